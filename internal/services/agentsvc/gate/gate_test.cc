#include "internal/services/agentsvc/gate/gate.h"

#include <gtest/gtest.h>

#include <mutex>

namespace fenwyr::agentsvc::gate {
namespace {

using base::Json;

const base::Error kTimedOut = base::Error::Sentinel("pending interaction timed out");
const base::Error kExpired =
    base::Error::Sentinel("offline control queue: interaction expired fail-closed");

// The session as the chain sees it: policies, danger verdict and the user's answer are set by the
// test; tools, events and rows are recorded.
class FakeHost : public Host {
 public:
  FakeHost()
      : authz_({.emit = [this](std::string_view n, const Json& f) { OnEvent(n, f); },
                .timeout = [this] { return timeout; },
                .timed_out = kTimedOut,
                .expired = kExpired}) {}

  Authorizations& Authz() override { return authz_; }
  std::string CanonicalArgsDigest(std::string_view args) override {
    return "sha:" + std::string(args);
  }
  std::string RedactArgs(std::string_view args) override { return std::string(args); }
  std::string TargetPath(std::string_view) override { return "t"; }
  std::optional<ToolResult> InterceptRuntimeTool(const base::Context&, const v1::ToolCall& call,
                                                 const std::string&) override {
    if (call.tool() != "update_plan") return std::nullopt;
    return ToolResult{.ok = true, .output = "runtime"};
  }
  bool PlanModeActive() override { return plan_mode; }
  bool IsMCPTool(const std::string& tool) override { return tool == "mcp_x"; }
  ToolResult ExecuteMCP(const base::Context&, const std::string& tool,
                        const std::string&) override {
    ran.push_back(tool);
    return tool_result;
  }
  ToolResult ExecuteLocal(const base::Context&, const std::string& tool, const std::string&,
                          const std::string&) override {
    ran.push_back(tool);
    if (during_run) during_run();
    return tool_result;
  }
  policy::AuthzPolicyConfig AuthzPolicy() override { return authz_policy; }
  policy::AccessPolicyConfig AccessPolicy() override { return access; }
  std::vector<policy::PermissionRule> PermissionRules() override { return rules; }
  danger::ReflectionDecision Danger(const std::string&, const std::string&) override {
    return decision;
  }
  std::string AuthzSummary(const v1::ToolCall& call) override { return "summary " + call.tool(); }
  void Emit(std::string_view name, const Json& fields) override { OnEvent(name, fields); }
  std::string SnapshotBeforeWrite(const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    return snapshot_refusal;
  }
  CommandGuard PrepareCommandChanges(const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::vector<std::string>&,
                                     bool) override {
    return {command_refusal, [this] { ++finished_commands; }};
  }
  void LogToolExecution(ExecutionRecord record) override { rows.push_back(std::move(record)); }
  SidecarInjector* Sidecar() override { return &sidecar; }
  void Info(std::string_view, const Json&) override {}
  std::optional<ToolResult> Unsupported(const std::string& tool) override {
    if (tool != unsupported) return std::nullopt;
    return ToolResult{
        .ok = false, .output = tool + ": no window", .error_code = "TOOL_UNSUPPORTED"};
  }

  // The user answers each prompt as set (none: the prompt times out).
  void OnEvent(std::string_view name, const Json& fields) {
    events.emplace_back(std::string(name), fields);
    if (name == "diag:authz" && answer) {
      EXPECT_TRUE(authz_.RespondLocal(fields["call_id"], answer->approved, answer->scope));
    }
  }
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const auto& [name, f] : events) {
      if (name == "diag:tool") out.push_back(f["phase"]);
    }
    return out;
  }
  // The finished-call event of a refused call: what the window shows of the refusal.
  const Json* Refusal() const {
    for (const auto& [name, f] : events) {
      if (name == "diag:tool" && f.contains("refused")) return &f;
    }
    return nullptr;
  }
  const Json* Prompt() const {
    for (const auto& [name, f] : events) {
      if (name == "diag:authz") return &f;
    }
    return nullptr;
  }

  std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(1);
  std::optional<AuthDecision> answer = AuthDecision{"", true, "once"};
  bool plan_mode = false;
  policy::AuthzPolicyConfig authz_policy;
  policy::AccessPolicyConfig access;
  std::vector<policy::PermissionRule> rules;
  danger::ReflectionDecision decision{.action = "allow", .reason = ""};
  std::string snapshot_refusal, command_refusal;
  std::string unsupported;  // the tool Unsupported answers for
  ToolResult tool_result{.ok = true, .output = "done"};
  std::function<void()> during_run;
  SidecarInjector sidecar;

  std::vector<std::string> ran;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<ExecutionRecord> rows;
  int finished_commands = 0;

 private:
  Authorizations authz_;
};

v1::ToolCall Call(std::string tool, std::string args = R"({"path":"a.txt"})") {
  v1::ToolCall call;
  call.set_call_id("c1");
  call.set_tool(std::move(tool));
  call.set_args_json(std::move(args));
  return call;
}

policy::PermissionRule Rule(std::string action) {
  return {.id = "r1",
          .name = "my \"rule\"",
          .enabled = true,
          .tool_glob = "*",
          .action = std::move(action)};
}

TEST(GateChainTest, DecidesWhetherACallRunsAsksOrIsRefused) {
  enum Preapproval { kNone, kSame, kOther };
  struct Case {
    std::string name;
    std::string tool;
    std::string mode;
    std::string danger;  // the danger gate's action
    std::string rule;    // the matching rule's action; empty: no rule
    Preapproval preapproval;
    std::string review;  // the service's automatic review verdict
    bool consent;        // the user approved the tool for the session before
    bool asked;
    std::string refusal;  // empty: the call ran
  };
  const std::string kDenied = "user denied the operation";
  const Case cases[] = {
      {"a tool that changes nothing runs at once", "read_file", "always", "block", "deny", kNone,
       "", false, false, ""},
      {"an MCP tool is guarded", "mcp_x", "per_tool", "allow", "", kNone, "", false, true, ""},
      {"mode never runs a write", "write_file", "never", "allow", "", kNone, "", false, false, ""},
      {"mode never still asks for delete_file", "delete_file", "never", "allow", "", kNone, "",
       false, true, ""},
      {"mode never asks when the danger gate wants the user", "write_file", "never", "require_user",
       "", kNone, "", false, true, ""},
      {"per tool asks", "write_file", "per_tool", "allow", "", kNone, "", false, true, ""},
      {"per tool with session consent runs without a prompt", "write_file", "per_tool", "allow", "",
       kNone, "", true, false, ""},
      {"session consent never covers commands", "run_command", "per_session", "allow", "", kNone,
       "", true, true, ""},
      {"per session with consent runs", "edit", "per_session", "allow", "", kNone, "", true, false,
       ""},
      {"consent does not answer a forced call", "edit", "per_session", "require_user", "", kNone,
       "", true, true, ""},
      {"danger block refuses", "write_file", "never", "block", "allow", kSame, "approved", true,
       false, "blocked by danger gate: why"},
      {"a deny rule refuses", "write_file", "never", "allow", "deny", kSame, "", false, false,
       "拒绝：命中权限规则 \"my \\\"rule\\\"\""},
      {"an allow rule runs in mode always", "write_file", "always", "allow", "allow", kNone, "",
       false, false, ""},
      {"an allow rule turns into a prompt when the danger gate wants the user", "write_file",
       "never", "require_user", "allow", kNone, "", false, true, ""},
      {"an ask rule asks in mode never", "write_file", "never", "allow", "ask", kNone, "", false,
       true, ""},
      {"a pre-approval runs a forced call", "write_file", "always", "require_user", "", kSame, "",
       false, false, ""},
      {"a pre-approval of other arguments is not honoured", "write_file", "per_tool", "allow", "",
       kOther, "", false, true, ""},
      {"automatic review runs a call the user left to it", "write_file", "per_tool", "allow", "",
       kNone, "approved", false, false, ""},
      {"automatic review does not overrule the danger gate", "write_file", "per_tool",
       "require_user", "", kNone, "approved", false, true, ""},
      {"automatic review does not overrule mode always", "write_file", "always", "allow", "", kNone,
       "approved", false, true, ""},
      {"automatic review does not overrule an always-ask tool", "browser", "never", "allow", "",
       kNone, "approved", false, true, ""},
      {"a review that is not an approval asks", "write_file", "per_tool", "allow", "", kNone,
       "escalate", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.authz_policy.mode = c.mode;
    host.decision = {.action = c.danger, .reason = "why"};
    if (!c.rule.empty()) host.rules = {Rule(c.rule)};
    v1::ToolCall call = Call(c.tool);
    if (c.preapproval != kNone) {
      host.Authz().SavePreapproval("c1", c.tool,
                                   c.preapproval == kSame ? "sha:" + call.args_json() : "sha:{}");
    }
    if (!c.review.empty()) call.mutable_auto_review()->set_verdict(c.review);
    if (c.consent) host.Authz().CacheConsent(c.tool);

    ToolResult r = ExecuteToolDirect(host, base::Context::Background(), call, "/p");
    EXPECT_EQ(host.Prompt() != nullptr, c.asked);
    if (c.refusal.empty()) {
      EXPECT_EQ(r, (ToolResult{.ok = true, .output = "done"}));
      EXPECT_EQ(host.ran.size(), 1u);
      EXPECT_EQ(host.Phases(), (std::vector<std::string>{"started", "completed"}));
      EXPECT_EQ(host.rows.size(), 1u);
    } else {
      EXPECT_EQ(r,
                (ToolResult{.ok = false, .output = c.refusal, .error_code = "TOOL:USER_DENIED"}));
      EXPECT_TRUE(host.ran.empty());
      // Refused before it ran, the call still finishes in the window, with its reason.
      EXPECT_EQ(host.Phases(), std::vector<std::string>{"completed"});
      ASSERT_NE(host.Refusal(), nullptr);
      EXPECT_EQ((*host.Refusal())["ok"], false);
      EXPECT_EQ((*host.Refusal())["refused"], c.danger == "block" ? "danger" : "rule");
      EXPECT_EQ((*host.Refusal())["reason"], c.danger == "block" ? "why" : "my \"rule\"");
      EXPECT_TRUE(host.rows.empty());
    }
    // Whatever happened, the pre-approval is used up.
    EXPECT_FALSE(host.Authz().ConsumePreapproval("c1", c.tool, "sha:" + call.args_json()));
  }
}

TEST(GateChainTest, RefusalsBeforeTheDangerGateAndFromTheUser) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&, v1::ToolCall&)> setup;
    std::string output;
    std::string refused, reason;  // as the window is told
  } cases[] = {
      {"plan mode", [](FakeHost& h, v1::ToolCall&) { h.plan_mode = true; },
       "plan mode: write operations are not allowed", "plan_mode", ""},
      {"access policy",
       [](FakeHost& h, v1::ToolCall& c) {
         h.access.command_blacklist = {{.pattern = "rm", .enabled = true, .reason = "no rm"}};
         c = Call("run_command", R"({"name":"rm","args":["-rf","x"]})");
       },
       "命令被策略拒绝：no rm", "policy", "no rm"},
      {"the user says no", [](FakeHost& h, v1::ToolCall&) { h.answer->approved = false; },
       "user denied the operation", "denied", ""},
      {"nobody answers", [](FakeHost& h, v1::ToolCall&) { h.answer.reset(); },
       "authorization timed out", "timeout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    v1::ToolCall call = Call("write_file");
    c.setup(host, call);
    EXPECT_EQ(ExecuteToolDirect(host, base::Context::Background(), call, "/p"),
              (ToolResult{.ok = false, .output = c.output, .error_code = "TOOL:USER_DENIED"}));
    EXPECT_TRUE(host.ran.empty());
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(host.Phases(), std::vector<std::string>{"completed"});
    ASSERT_NE(host.Refusal(), nullptr);
    EXPECT_EQ((*host.Refusal())["refused"], c.refused);
    EXPECT_EQ((*host.Refusal())["reason"], c.reason);
    EXPECT_EQ((*host.Refusal())["error_code"], "TOOL:USER_DENIED");
    EXPECT_EQ((*host.Refusal())["output_preview"], c.output);
  }
  // Plan mode refuses an edit as it refuses write_file; a guarded tool that writes nothing goes to
  // the user.
  FakeHost host;
  host.plan_mode = true;
  EXPECT_EQ(ExecuteToolDirect(host, base::Context::Background(), Call("edit"), "/p").output,
            "plan mode: write operations are not allowed");
  EXPECT_EQ(host.Prompt(), nullptr);
  EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("browser"), "/p").ok);
  EXPECT_NE(host.Prompt(), nullptr);
}

TEST(GateChainTest, ThePromptCarriesTheDangerReasonAndTheReviewNote) {
  FakeHost host;
  host.authz_policy.mode = "always";
  host.decision = {.action = "allow", .reason = "read-only tool"};
  v1::ToolCall call = Call("write_file");
  call.mutable_auto_review()->set_verdict("approved");
  call.mutable_auto_review()->set_reason("  ");
  ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), call, "/p").ok);
  ASSERT_NE(host.Prompt(), nullptr);
  EXPECT_EQ((*host.Prompt())["summary"],
            "[服务端自动审查认为可执行：未给出理由]\n[但本地安全判定要求你亲自确认]\n\n"
            "[Danger Gate: read-only tool]\n\nsummary write_file");
}

TEST(GateChainTest, AnApprovalForTheSessionIsRemembered) {
  FakeHost host;
  host.answer = AuthDecision{"", true, "session"};
  ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("write_file"), "/p").ok);
  host.answer.reset();  // a second prompt would time out
  host.events.clear();
  EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("write_file"), "/p").ok);
  EXPECT_EQ(host.Prompt(), nullptr);
  EXPECT_EQ(host.ran.size(), 2u);
}

TEST(GateChainTest, TheRunStep) {
  {
    SCOPED_TRACE("the checkpoint refuses: announced and finished as refused, not run, no row");
    FakeHost host;
    host.snapshot_refusal = "snapshot: failed";
    EXPECT_EQ(
        DoExecuteAndSidecar(host, base::Context::Background(), "c1", "write_file", "{}", "/p",
                            false, {}, false),
        (ToolResult{
            .ok = false, .output = "snapshot: failed", .error_code = "TOOL:EXECUTION_FAILED"}));
    EXPECT_EQ(host.Phases(), (std::vector<std::string>{"started", "completed"}));
    ASSERT_NE(host.Refusal(), nullptr);
    EXPECT_EQ((*host.Refusal())["refused"], "checkpoint");
    EXPECT_TRUE(host.ran.empty());
    EXPECT_TRUE(host.rows.empty());
  }
  {
    SCOPED_TRACE("the command protection refuses");
    FakeHost host;
    host.command_refusal = "no rollback";
    EXPECT_EQ(DoExecuteAndSidecar(host, base::Context::Background(), "c1", "run_command", "{}",
                                  "/p", false, {}, true)
                  .error_code,
              "TOOL:USER_DENIED");
    EXPECT_TRUE(host.ran.empty());
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(host.Phases(), (std::vector<std::string>{"started", "completed"}));
  }
  {
    SCOPED_TRACE("a tool that ends after the cancel is reported and recorded as cancelled");
    FakeHost host;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto shared = std::make_shared<base::CancelFunc>(std::move(cancel));
    host.during_run = [shared] { (*shared)(); };
    ToolResult r = DoExecuteAndSidecar(host, ctx, "c1", "write_file", "{}", "/p", false, {}, false);
    EXPECT_EQ(r, (ToolResult{.ok = false,
                             .output = "write_file canceled: context canceled",
                             .error_code = "TOOL:USER_DENIED"}));
    ASSERT_EQ(host.rows.size(), 1u);
    EXPECT_EQ(host.rows[0].result_summary,
              "Error: TOOL:USER_DENIED - write_file canceled: context canceled");
    EXPECT_EQ(host.finished_commands, 1);
  }
  {
    SCOPED_TRACE("events, row and sidecar notes of a run");
    FakeHost host;
    host.tool_result = {.ok = true, .output = std::string(900, 'x') + "é"};
    host.sidecar.Add("tool_result", "s", "note");
    host.sidecar.Add("after_tools", "s", "later");
    ToolResult r = DoExecuteAndSidecar(host, base::Context::Background(), "c1", "read_file",
                                       R"({"file_path":"b.txt"})", "/p", false, {}, false);
    EXPECT_EQ(r.output, host.tool_result.output + "\n\n[sidecar:note]");
    ASSERT_EQ(host.events.size(), 2u);
    const Json& started = host.events[0].second;
    EXPECT_EQ(started["mutating"], false);
    const Json& done = host.events[1].second;
    EXPECT_EQ(done["output_preview"], std::string(800, 'x') + "...");
    EXPECT_EQ(done["ok"], true);
    ASSERT_EQ(host.rows.size(), 1u);
    EXPECT_EQ(host.rows[0].target_path, "b.txt");
    EXPECT_EQ(host.rows[0].result_summary, std::string(500, 'x') + "...");
    EXPECT_EQ(host.sidecar.InjectAfterTools(), "[sidecar:later]");
  }
  {
    SCOPED_TRACE("a failed result gets no sidecar note; a guarded tool is announced mutating");
    FakeHost host;
    host.tool_result = {.ok = false, .output = "bad", .error_code = "E"};
    host.sidecar.Add("tool_result", "s", "note");
    EXPECT_EQ(DoExecuteAndSidecar(host, base::Context::Background(), "c1", "edit", "{}", "/p",
                                  false, {}, false)
                  .output,
              "bad");
    EXPECT_EQ(host.events[0].second["mutating"], true);
  }
}

TEST(GateChainTest, CancellationAndRuntimeTools) {
  FakeHost host;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ExecuteToolDirect(host, ctx, Call("write_file"), "/p").output,
            "write_file canceled: context canceled");
  EXPECT_EQ(ExecuteToolDirect(host, base::Context::Background(), Call("update_plan"), "/p").output,
            "runtime");
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.rows.empty());

  // A wait for the user ended by the session's context.
  FakeHost waiting;
  waiting.timeout.reset();
  waiting.answer.reset();
  auto [wctx, wcancel] = base::Context::WithCancel(base::Context::Background());
  waiting.during_run = nullptr;
  std::thread canceller([&waiting, cancel = &wcancel] {
    while (waiting.Authz().PendingCountForTesting() == 0) std::this_thread::yield();
    (*cancel)();
  });
  ToolResult r = ExecuteToolDirect(waiting, wctx, Call("write_file"), "/p");
  canceller.join();
  EXPECT_EQ(r.output, "authorization canceled: context canceled");
  EXPECT_TRUE(waiting.ran.empty());
  ASSERT_NE(waiting.Refusal(), nullptr);
  EXPECT_EQ((*waiting.Refusal())["refused"], "canceled");
}

TEST(GateChainTest, ACallThatCannotRunHereIsRefusedBeforeTheUserIsAsked) {
  FakeHost host;
  host.unsupported = "browser";
  const ToolResult r = ExecuteToolDirect(host, base::Context::Background(),
                                         Call("browser", R"({"action":"navigate"})"), "/p");
  EXPECT_EQ(r, (ToolResult{
                   .ok = false, .output = "browser: no window", .error_code = "TOOL_UNSUPPORTED"}));
  EXPECT_EQ(host.Prompt(), nullptr);
  EXPECT_TRUE(host.ran.empty());
  ASSERT_NE(host.Refusal(), nullptr);
  EXPECT_EQ((*host.Refusal())["refused"], "unsupported");
  // A tool this build runs is asked about as before.
  host.events.clear();
  EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("write_file"), "/p").ok);
  EXPECT_NE(host.Prompt(), nullptr);
}

TEST(GateChainTest, ThePromptOffersOnlyTheAnswersTheGateHonours) {
  struct Case {
    std::string tool, mode;
    Json scopes;
  } cases[] = {
      {"write_file", "per_tool", Json::array({"once", "session"})},
      {"edit", "per_session", Json::array({"once", "session"})},
      {"write_file", "always", Json::array({"once"})},
      {"run_command", "per_tool", Json::array({"once"})},
      {"terminal", "per_session", Json::array({"once"})},
      {"browser", "per_tool", Json::array({"once"})},
      {"screen_read", "per_tool", Json::array({"once"})},
      // An always-ask tool in mode never counts as always.
      {"delete_file", "never", Json::array({"once"})},
      {"delete_file", "per_tool", Json::array({"once", "session"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.mode);
    FakeHost host;
    host.authz_policy.mode = c.mode;
    // The danger gate asks for the user, so mode never asks too.
    host.decision = {.action = "require_user", .reason = "risky"};
    ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call(c.tool), "/p").ok);
    ASSERT_NE(host.Prompt(), nullptr);
    const Json& view = (*host.Prompt())["view"];
    EXPECT_EQ(view["scopes"], c.scopes);
    EXPECT_EQ(view["danger"], "risky");
  }
  // Per-tool overrides decide the tool's mode; an "ask" rule is named.
  FakeHost host;
  host.authz_policy = {.mode = "per_tool", .overrides = {{"write_file", "always"}}};
  host.rules = {Rule("ask")};
  ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("write_file"), "/p").ok);
  ASSERT_NE(host.Prompt(), nullptr);
  EXPECT_EQ((*host.Prompt())["view"]["scopes"], Json::array({"once"}));
  EXPECT_EQ((*host.Prompt())["view"]["rule"], "my \"rule\"");
  EXPECT_FALSE((*host.Prompt())["view"].contains("danger"));
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
