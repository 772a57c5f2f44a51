// The agent's events reach the user's hooks in whole sessions against the fake service, and no
// hook holds up or changes a tool call.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/services/hooksvc/hooksvc.h"
#include "tests/session/agent_suite.h"
#include "tests/session/service_bridge.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

// Keeps every event it is handed.
class RecordingBridge : public HookBridge {
 public:
  void Dispatch(const std::string& event_name, Json data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event_name, data);
  }
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

using testpeer::ServiceBridge;

class HooksPeerTest : public testpeer::AgentSuite {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(project_ + "/notes.txt") << "the disk is nearly full\n";
  }
  void TearDown() override {
    // Workers emit until their records end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agent_ && agent_->IsRunning() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    AgentSuite::TearDown();
  }
  static Json Call(const std::string& id, const std::string& tool, const Json& args) {
    return {
        {"send", {{"tool_call", {{"call_id", id}, {"tool", tool}, {"args_json", args.dump()}}}}}};
  }
  static Json Script() {
    const Json result = {{"wait", "tool_result"}};
    return Json::array(
        {{{"wait", "skill_load"}},
         Call("r1", "read_file", {{"path", "notes.txt"}, {"api_key", "k-should-not-show"}}),
         result,
         Call("w1", "write_file", {{"path", "out.txt"}, {"content", "x"}}),
         result,
         Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
         {{"end", "ok"}}});
  }
  // The tool results of the last stream, by call id.
  static std::map<std::string, Json> Results() {
    std::map<std::string, Json> out;
    const Json stream = LastStream();
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "tool_result") out[f["body"]["call_id"].get<std::string>()] = f["body"];
    }
    return out;
  }
  void ApproveEverything() {
    app_.on_event = [this](std::string_view name, const Json& prompt) {
      if (name == "diag:authz") {
        EXPECT_TRUE(agent_->AuthzRespond(prompt.value("call_id", ""), true, "once"));
      }
    };
  }
};

TEST_F(HooksPeerTest, EverySessionEventReachesTheBridge) {
  auto bridge = std::make_shared<RecordingBridge>();
  InjectHookBridge(agent_.get(), bridge);
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("always"));
  ApproveEverything();
  ASSERT_TRUE(peer_->QueueSessionScript(Script()));
  ASSERT_TRUE(agent_->StartSession(base::Context(), project_, "why is the disk full?"));
  // A root the agent may not work in fails before the session starts.
  EXPECT_FALSE(agent_->StartSession(base::Context(), tmp_.Join("data"), "x"));
  app_.on_event = nullptr;

  std::vector<std::string> names;
  std::map<std::string, Json> first;
  for (const auto& [name, data] : bridge->Events()) {
    names.push_back(name +
                    (data.contains("call_id") ? ":" + data["call_id"].get<std::string>() : ""));
    first.try_emplace(name + data.value("call_id", ""), data);
    EXPECT_TRUE(data.contains("session_id")) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "session_start", "pre_tool_call:r1", "post_tool_call:r1", "pre_tool_call:w1",
                       "authz_request:w1", "post_tool_call:w1", "session_end", "error"}));
  const Json& start = first["session_start"];
  EXPECT_EQ(start["project_root"], project_);
  EXPECT_FALSE(start["session_id"].get<std::string>().empty());
  const Json& pre = first["pre_tool_callr1"];
  EXPECT_EQ(pre["tool"], "read_file");
  EXPECT_NE(pre["args_json"].get<std::string>().find("notes.txt"), std::string::npos);
  // What a hook gets of it has the key's value masked.
  EXPECT_EQ(hooks::RedactPayload(nlohmann::json(pre)).dump().find("k-should-not-show"),
            std::string::npos);
  const Json& post = first["post_tool_callr1"];
  EXPECT_EQ(post["ok"], true);
  EXPECT_NE(post["output"].get<std::string>().find("nearly full"), std::string::npos);
  EXPECT_GE(post["duration_ms"].get<int64_t>(), 0);
  EXPECT_EQ(first["authz_requestw1"]["tool"], "write_file");
  EXPECT_EQ(first["post_tool_callw1"]["ok"], true);
  EXPECT_EQ(first["session_end"]["status"], "completed");
  EXPECT_EQ(first["session_end"]["session_id"], start["session_id"]);
  EXPECT_EQ(first["error"]["code"], "PROJECT_ROOT_REJECTED");
}

// A session the service names by its reconnect grant alone, run at the root and as a live
// session: every hook event after the grant names it by the service's id, the end and an error
// among them; the start, before the service spoke, by the client's.
TEST_F(HooksPeerTest, EveryEventAfterTheServiceNamedTheSessionCarriesItsID) {
  auto bridge = std::make_shared<RecordingBridge>();
  InjectHookBridge(agent_.get(), bridge);
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("always"));
  ApproveEverything();
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "root");
    const size_t from = bridge->Events().size();
    const size_t ends = app_.Named("diag:end").size();
    Json script = Script();
    script.erase(script.end() - 2, script.end());
    script.insert(script.begin() + 1,
                  Json::parse(R"({"send": {"runtime_config_snapshot": {"server_capabilities": {
                    "min_protocol_version": 1, "max_protocol_version": 3, "reattach_v1": true,
                    "session_snapshot_v1": true}}}})"));
    script.insert(script.begin() + 2, Json::parse(R"({"send": {"reconnect_grant": {
                    "session_id": "srv-hooks", "reconnect_token": "rt-hooks"}}})"));
    // An ending the client cannot reattach from: an error of the stream.
    script.push_back(Json::parse(R"({"end": {"code": "permission_denied", "message": "no"}})"));
    ASSERT_TRUE(peer_->QueueSessionScript(script));
    if (live) {
      ASSERT_TRUE(agent_->Live().StartLiveSession(base::Context(), project_, "named", "", "", ""));
      ASSERT_TRUE(app_.WaitFor("diag:end", ends + 1));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (agent_->IsRunning()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      EXPECT_FALSE(agent_->StartSession(base::Context(), project_, "named"));
    }
    std::vector<std::pair<std::string, std::string>> ids;
    const auto events = bridge->Events();
    for (size_t i = from; i < events.size(); ++i) {
      ids.emplace_back(events[i].first, events[i].second.value("session_id", ""));
    }
    ASSERT_EQ(ids.size(), 8u) << testing::PrintToString(ids);
    EXPECT_EQ(ids[0].first, "session_start");
    EXPECT_NE(ids[0].second, "srv-hooks");
    EXPECT_FALSE(ids[0].second.empty());
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].second, "srv-hooks") << ids[i].first;
    EXPECT_EQ(ids[6].first, "error");
    EXPECT_EQ(ids[7].first, "session_end");
  }
  app_.on_event = nullptr;
}

// Hooks that sleep far longer than the session lasts: the session runs to its end as it would
// without them, with the same results, while the hooks are still running.
TEST_F(HooksPeerTest, SlowHooksHoldUpAndChangeNothing) {
  hooksvc::Service hooks(holder_);
  for (const char* event : {"session_start", "pre_tool_call", "post_tool_call", "authz_request"}) {
    auto h = hooks.CreateHook(base::Context(), {.name = event,
                                                .event = event,
                                                .action = "command",
                                                .command = "sleep 30; exit 1",
                                                .timeout_ms = 60000});
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(hooks.SetEnabled(base::Context(), h->id, true));
  }
  InjectHookBridge(agent_.get(), std::make_shared<ServiceBridge>(&hooks));
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("always"));
  ApproveEverything();
  ASSERT_TRUE(peer_->QueueSessionScript(Script()));
  // A live session: the worker record carries the root's bridge.
  auto h = agent_->Live().StartLiveSession(base::Context(), project_, "slow hooks", "", "", "");
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(app_.WaitFor("diag:end"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (agent_->IsRunning()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app_.on_event = nullptr;

  // The start, two calls before and after, one authorization: none has finished.
  ASSERT_TRUE(hooks.WaitDispatchedForTesting(base::Context()));
  auto counts = hooks.CountsForTesting();
  EXPECT_EQ(counts.running + static_cast<int>(counts.pending), 6);
  EXPECT_TRUE(hooks.ListExecutions(base::Context(), "", 100)->empty());
  auto results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["r1"]["ok"], true);
  EXPECT_NE(results["r1"]["output"].get<std::string>().find("nearly full"), std::string::npos);
  EXPECT_EQ(results["w1"]["ok"], true);
  std::ifstream written(project_ + "/out.txt");
  std::string content;
  std::getline(written, content);
  EXPECT_EQ(content, "x");
  EXPECT_EQ(app_.Named("diag:end").back()["status"], "completed");
  InjectHookBridge(agent_.get(), nullptr);
  hooks.Shutdown();
}

}  // namespace
}  // namespace fenwyr::agentsvc
