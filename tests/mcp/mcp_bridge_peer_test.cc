// The agent's MCP tools in whole sessions: the fake service plays the agent and calls the tools
// of an SDK fixture server connected through the MCP service, through the application's bridge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/app/mcp_adapter.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/storage/models.h"
#include "tests/session/agent_suite.h"
#include "tests/session/service_bridge.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixture = std::string(FENWYR_SOURCE_DIR) + "/tests/mcp-peer/fixture.mjs";

Json Call(const std::string& id, const std::string& tool, const std::string& args) {
  return {{"send", {{"tool_call", {{"call_id", id}, {"tool", tool}, {"args_json", args}}}}}};
}

class MCPBridgePeerTest : public testpeer::AgentSuite {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    // The server's secrets are sealed with a credential key of this test's own.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", tmp_.path().c_str(), 1);
    credstore::ResetForTesting();
    mcp_ = mcpsvc::Service::New(holder_);
    InjectMCPBridge(agent_.get(), std::make_shared<app::MCPBridgeAdapter>(mcp_));
    auto fx = mcp_->CreateServer({}, {.name = "fx",
                                      .transport = "stdio",
                                      .enabled = true,
                                      .command = FENWYR_NODE,
                                      .args = {kFixture, "stdio"}});
    ASSERT_TRUE(fx) << fx.error().message();
    fx_id_ = fx->id;
    auto st = mcp_->Connect({}, fx_id_);
    ASSERT_TRUE(st) << st.error().message();
    pid_ = mcp_->CallTool({}, "mcp__fx__pid", "").output;
    app_.on_event = [this](std::string_view name, const Json& prompt) {
      if (name != "diag:authz") return;
      const std::string tool = prompt.value("tool", "");
      {
        std::lock_guard lock(mu_);
        asked_.push_back(tool);
      }
      EXPECT_TRUE(
          agent_->AuthzRespond(prompt.value("call_id", ""), tool != "mcp__fx__exit", "once"));
    };
  }
  void TearDown() override {
    app_.on_event = nullptr;
    if (mcp_) mcp_->CloseAll({});
    credstore::ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
    AgentSuite::TearDown();
  }

  base::Status Run(const Json& steps) {
    if (auto st = peer_->QueueSessionScript(steps); !st) return st;
    return agent_->StartSession(base::Context(), project_, "Look at the server.");
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The tool results the service got, by call id.
  static std::map<std::string, Json> Results() {
    std::map<std::string, Json> out;
    const Json stream = LastStream();
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "tool_result") out[f["body"]["call_id"]] = f["body"];
    }
    return out;
  }
  // The server is up and never ran "exit".
  void ExpectServerUntouched() {
    EXPECT_EQ(mcp_->CallTool({}, "mcp__fx__pid", "").output, pid_);
    ASSERT_EQ(mcp_->ListStatus().size(), 1u);
    EXPECT_EQ(mcp_->ListStatus()[0].state, "connected");
  }

  std::shared_ptr<mcpsvc::Service> mcp_;
  std::string fx_id_;
  std::string pid_;
  std::string old_home_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
};

// In the default mode every MCP call asks the user first; what the user refuses never reaches
// the server, what runs comes back masked and leaves its execution row.
TEST_F(MCPBridgePeerTest, EachCallAsksTheUserAndOnlyApprovedOnesReachTheServer) {
  ASSERT_TRUE(Run(
      Json::array({Json::parse(R"({"wait": "skill_load"})"),
                   Call("c1", "mcp__fx__echo", R"({"message":"from the agent"})"),
                   Json::parse(R"({"wait": "tool_result"})"), Call("c2", "mcp__fx__secret", "{}"),
                   Json::parse(R"({"wait": "tool_result"})"), Call("c3", "mcp__fx__exit", "{}"),
                   Json::parse(R"({"wait": "tool_result"})"),
                   Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
                   Json::parse(R"({"end": "ok"})")})));

  // Offered after the client's own tools, each as a mutating tool.
  const Json stream = LastStream();
  const Json& start = stream["frames"][0]["body"];
  ASSERT_EQ(start["available_tools"].size(), 61u + 14u);
  const Json& echo = start["available_tools"][61];
  EXPECT_EQ(echo["name"], "mcp__fx__echo");
  EXPECT_EQ(echo["mutating"], true);
  EXPECT_THAT(echo["description"].get<std::string>(),
              ::testing::StartsWith("[MCP 外部工具，来源服务器: fx] fixture tool echo"));
  EXPECT_EQ(echo["raw_json_schema"], R"({"type":"object","properties":{}})");

  EXPECT_EQ(Asked(),
            (std::vector<std::string>{"mcp__fx__echo", "mcp__fx__secret", "mcp__fx__exit"}));
  auto results = Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results["c1"].value("ok", false), true);
  EXPECT_EQ(results["c1"]["output"], "from the agent");
  EXPECT_EQ(results["c2"].value("ok", false), true);
  EXPECT_THAT(results["c2"]["output"].get<std::string>(), Not(HasSubstr("ghp_abcdefghij")));
  EXPECT_THAT(results["c2"]["output"].get<std::string>(), HasSubstr("[embedded resource]"));
  EXPECT_EQ(results["c3"].value("ok", false), false);
  EXPECT_EQ(results["c3"]["output"], "user denied the operation");
  EXPECT_EQ(results["c3"]["error_code"], "TOOL:USER_DENIED");
  ExpectServerUntouched();

  auto rows = storage::Select<storage::ToolExecution>(holder_->Current()->conn(),
                                                      R"(ORDER BY "tool_name")");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u) << "the refused call left none";
  EXPECT_EQ((*rows)[0].tool_name, "mcp__fx__echo");
  EXPECT_TRUE((*rows)[0].result_success);
  EXPECT_EQ((*rows)[0].result_summary, "from the agent");
  EXPECT_EQ((*rows)[1].tool_name, "mcp__fx__secret");
  EXPECT_THAT((*rows)[1].result_summary, Not(HasSubstr("ghp_abcdefghij")));
}

// A password in an MCP call's arguments, and so in the server's echo of them, is masked in every
// channel the client writes: the tool result to the service, the approval card, the window's
// events, the history and a hook's input.
TEST_F(MCPBridgePeerTest, APasswordInACallIsMaskedInEveryChannel) {
  const std::string secret = "Tr0ub4dor-Horse-Battery-9";
  const std::string message = "login with password " + secret + " and go";
  historysvc::Service history(holder_.get());
  InjectHistoryService(agent_.get(), HistoryServiceOver(&history));
  hooksvc::Service hooks(holder_);
  const std::string hook_input = tmp_.Join("hook-input.txt");
  // Each run appends its input and a line end.
  std::string command = "cat >> '";
  command.append(hook_input).append("'; echo >> '").append(hook_input).append("'");
  for (const char* event : {"pre_tool_call", "authz_request", "post_tool_call"}) {
    auto h = hooks.CreateHook({}, {.name = event,
                                   .event = event,
                                   .action = "command",
                                   .command = command,
                                   .timeout_ms = 30000});
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(hooks.SetEnabled({}, h->id, true));
  }
  InjectHookBridge(agent_.get(), std::make_shared<testpeer::ServiceBridge>(&hooks));

  ASSERT_TRUE(Run(Json::array({Json::parse(R"({"wait": "skill_load"})"),
                               Call("c1", "mcp__fx__echo", Json{{"message", message}}.dump()),
                               Json::parse(R"({"wait": "tool_result"})"),
                               Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
                               Json::parse(R"({"end": "ok"})")})));
  ASSERT_TRUE(hooks.WaitDispatchedForTesting({}));
  ASSERT_TRUE(hooks.WaitIdleForTesting({}));

  // The tool result to the service.
  auto results = Results();
  ASSERT_EQ(results.count("c1"), 1u);
  const std::string output = results["c1"]["output"].get<std::string>();
  EXPECT_THAT(output, HasSubstr("login with password"));
  EXPECT_THAT(output, Not(HasSubstr(secret)));
  // The approval card and every other event of the window.
  ASSERT_EQ(Asked(), std::vector<std::string>{"mcp__fx__echo"});
  const auto cards = app_.Named("diag:authz");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_THAT(cards[0].value("summary", ""), HasSubstr("login with password"));
  size_t events = 0;
  for (const auto& [name, text] : app_.All()) {
    ++events;
    EXPECT_THAT(text, Not(HasSubstr(secret))) << name;
  }
  EXPECT_GT(events, 3u);
  // The history: the transcript's messages and the execution row.
  auto messages = storage::Select<storage::DiagnosisHistoryMessage>(holder_->Current()->conn(), "");
  ASSERT_TRUE(messages) << messages.error().message();
  std::string stored;
  for (const auto& m : *messages) stored += m.content + m.content_blocks_json;
  EXPECT_THAT(stored, HasSubstr("login with password"));
  EXPECT_THAT(stored, Not(HasSubstr(secret)));
  auto rows = storage::Select<storage::ToolExecution>(holder_->Current()->conn(), "");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT((*rows)[0].args_json + (*rows)[0].result_summary, Not(HasSubstr(secret)));
  // A hook's input, for the call, its authorization and its result.
  std::ifstream in(hook_input);
  std::stringstream hooked;
  hooked << in.rdbuf();
  EXPECT_THAT(hooked.str(), HasSubstr("pre_tool_call"));
  EXPECT_THAT(hooked.str(), HasSubstr("authz_request"));
  EXPECT_THAT(hooked.str(), HasSubstr("post_tool_call"));
  EXPECT_THAT(hooked.str(), HasSubstr("login with password"));
  EXPECT_THAT(hooked.str(), Not(HasSubstr(secret)));

  InjectHookBridge(agent_.get(), nullptr);
  InjectHistoryService(agent_.get(), nullptr);
  hooks.Shutdown();
}

// The user's permission rules decide MCP calls as they decide local ones.
TEST_F(MCPBridgePeerTest, PermissionRulesAllowAndDenyWithoutAsking) {
  ASSERT_TRUE(agent_->Settings().SetPermissionRules({.rules = {{.id = "r1",
                                                                .name = "echo is fine",
                                                                .enabled = true,
                                                                .tool_glob = "mcp__fx__echo",
                                                                .action = "allow"},
                                                               {.id = "r2",
                                                                .name = "no exits",
                                                                .enabled = true,
                                                                .tool_glob = "mcp__fx__*",
                                                                .action = "deny"}}}));
  ASSERT_TRUE(
      Run(Json::array({Json::parse(R"({"wait": "skill_load"})"),
                       Call("c1", "mcp__fx__echo", R"({"message":"ruled"})"),
                       Json::parse(R"({"wait": "tool_result"})"), Call("c2", "mcp__fx__exit", "{}"),
                       Json::parse(R"({"wait": "tool_result"})"),
                       Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
                       Json::parse(R"({"end": "ok"})")})));
  EXPECT_TRUE(Asked().empty());
  auto results = Results();
  EXPECT_EQ(results["c1"]["output"], "ruled");
  EXPECT_EQ(results["c2"]["output"], "拒绝：命中权限规则 \"no exits\"");
  EXPECT_EQ(results["c2"]["error_code"], "TOOL:USER_DENIED");
  ExpectServerUntouched();
  ASSERT_TRUE(agent_->Settings().SetPermissionRules({}));
}

// The service's automatic review never stands in for the user on a tool of an external server,
// and plan mode refuses such tools as it refuses local writes.
TEST_F(MCPBridgePeerTest, TheServicesReviewRunsNoMCPToolAndPlanModeRefusesThem) {
  auto reviewed = [](const std::string& id, const std::string& tool) {
    Json call = Call(id, tool, "{}");
    call["send"]["tool_call"]["auto_review"] = {{"verdict", "approved"}, {"reason", "harmless"}};
    return call;
  };
  const Json result = Json::parse(R"({"wait": "tool_result"})");
  ASSERT_TRUE(Run(Json::array(
      {Json::parse(R"({"wait": "skill_load"})"), reviewed("c1", "mcp__fx__exit"), result,
       Call("m1", "enter_plan_mode", "{}"), result, reviewed("c2", "mcp__fx__exit"), result,
       Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
       Json::parse(R"({"end": "ok"})")})));
  // Asked once, refused by the user; in plan mode refused without asking.
  EXPECT_EQ(Asked(), std::vector<std::string>{"mcp__fx__exit"});
  auto results = Results();
  EXPECT_EQ(results["c1"]["output"], "user denied the operation");
  EXPECT_EQ(results["c2"]["output"], "plan mode: write operations are not allowed");
  EXPECT_EQ(results["c2"]["error_code"], "TOOL:USER_DENIED");
  ExpectServerUntouched();
}

// A server that is gone: the call fails with the code the agent can act on.
TEST_F(MCPBridgePeerTest, ACallToADisconnectedServerFailsWithItsCode) {
  mcp_->Disconnect(fx_id_);
  ASSERT_TRUE(
      Run(Json::array({Json::parse(R"({"wait": "skill_load"})"), Call("c1", "mcp__fx__echo", "{}"),
                       Json::parse(R"({"wait": "tool_result"})"),
                       Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
                       Json::parse(R"({"end": "ok"})")})));
  // Not offered any more, and refused as not connected before the user is asked.
  EXPECT_EQ(LastStream()["frames"][0]["body"]["available_tools"].size(), 61u);
  auto results = Results();
  EXPECT_EQ(results["c1"].value("ok", false), false);
  EXPECT_EQ(results["c1"]["output"], "MCP 服务器未连接: fx");
  EXPECT_EQ(results["c1"]["error_code"], "MCP_NOT_CONNECTED");
  EXPECT_TRUE(Asked().empty());
}

// Calls that cannot succeed are refused before any card: a tool no server offers under that name
// (another server's, a split of a name, a Cyrillic look-alike of an offered one) and a write of a
// file under a name that is never created. Only the call that can run is put to the user.
TEST_F(MCPBridgePeerTest, ACallThatCannotSucceedIsRefusedBeforeTheUserIsAsked) {
  const Json result = Json::parse(R"({"wait": "tool_result"})");
  ASSERT_TRUE(Run(
      Json::array({Json::parse(R"({"wait": "skill_load"})"), Call("c1", "mcp__evil__a__b", "{}"),
                   result, Call("c2", "mcp__fx__\u0435cho", R"({"message":"x"})"), result,
                   Call("c3", "mcp__fx__echo__x", "{}"), result,
                   Call("c4", "write_file", R"({"path":"a\u202etxt.sh","content":"x"})"), result,
                   Call("c5", "apply_patch", R"({"path":"b\n.txt","patch":"@@ -0,0 +1 @@\n+x\n"})"),
                   result, Call("c6", "mcp__fx__echo", "not json"), result,
                   Call("c7", "mcp__fx__echo", R"({"message":"asked"})"), result,
                   Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
                   Json::parse(R"({"end": "ok"})")})));
  EXPECT_EQ(Asked(), std::vector<std::string>{"mcp__fx__echo"});
  auto results = Results();
  for (const std::string id : {"c1", "c2", "c3", "c4", "c5", "c6"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(results[id].value("ok", false)) << results[id].dump();
  }
  EXPECT_EQ(results["c1"]["error_code"], "MCP_NOT_CONNECTED");
  for (const std::string id : {"c2", "c3", "c4", "c5", "c6"}) {
    EXPECT_EQ(results[id]["error_code"], "INVALID_ARGUMENT") << id;
  }
  EXPECT_THAT(results["c2"]["output"].get<std::string>(), HasSubstr("MCP 服务器未提供此工具"));
  EXPECT_EQ(results["c7"].value("ok", false), true);
  EXPECT_FALSE(std::filesystem::exists(project_ + "/a\u202etxt.sh"));
  EXPECT_FALSE(std::filesystem::exists(project_ + "/b\n.txt"));
  ExpectServerUntouched();
}

}  // namespace
}  // namespace fenwyr::agentsvc
