#pragma once

// The gate chain: every tool call the service sends is decided here (pre-approval, runtime
// tools, plan mode, danger gate, access policy, permission rules, the user's mode and answer)
// and, when allowed, run with its announcements, checkpoint and execution row. The chain reaches
// the session only through Host.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/danger/reflection.h"
#include "internal/services/agentsvc/gate/consent.h"
#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/policy/authz_policy.h"
#include "internal/services/agentsvc/policy/permission_rules.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc::gate {

using tools::ToolResult;

inline constexpr std::string_view kUserDenied = "TOOL:USER_DENIED";
inline constexpr std::string_view kExecutionFailed = "TOOL:EXECUTION_FAILED";
inline constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";

// The first line of a prompt for a call the user approved on the service's request, put to the
// user again because the user's rules want a person to see the call itself.
inline constexpr std::string_view kPreapprovalNote =
    "[你已批准服务端对此调用的请求；本地安全判定要求你按下面的实际参数再次确认]";

// The danger line of a change of git's own files, in both languages.
inline constexpr std::string_view kGitFilesDanger =
    "changes git's configuration or hooks, which run commands / "
    "修改 git 的配置或钩子，而它们会运行命令";

// Tools whose calls pass the authorization gates: they change files, run programs or reach the
// user's screen and browser.
bool IsGuardedTool(std::string_view tool);

// Notes appended to tool results.
class SidecarInjector {
 public:
  void Add(std::string target, std::string source, std::string content);
  std::string InjectToolResult(const std::string& output);
  std::string InjectAfterTools();
  void Clear();

 private:
  struct Sidecar {
    std::string target, source, content;
  };
  base::Mutex mu_;
  std::vector<Sidecar> list_ GUARDED_BY(mu_);
};

// One run as the execution row records it; the host adds the ids and writes it.
struct ExecutionRecord {
  std::string tool_name;
  std::string target_path;
  std::string args_json;  // redacted
  bool result_success = false;
  std::string result_summary;
  int64_t duration_ms = 0;
  std::string authz_result;
  bool truncated = false;
  std::string project_root;
};

// What the chain needs of the session running it.
class Host {
 public:
  virtual ~Host() = default;
  virtual Authorizations& Authz() = 0;
  // The SHA-256 of the call's canonical arguments, lower-case hex; empty when they have none.
  virtual std::string CanonicalArgsDigest(std::string_view args_json) = 0;
  virtual std::string RedactArgs(std::string_view args_json) = 0;
  virtual std::string TargetPath(std::string_view args_json) = 0;
  // The runtime tool's result when `call` is one.
  virtual std::optional<ToolResult> InterceptRuntimeTool(const base::Context& ctx,
                                                         const v1::ToolCall& call,
                                                         const std::string& project_root) = 0;
  virtual bool PlanModeActive() = 0;
  // False without an MCP bridge.
  virtual bool IsMCPTool(const std::string& tool) = 0;
  virtual ToolResult ExecuteMCP(const base::Context& ctx, const std::string& tool,
                                const std::string& args_json) = 0;
  virtual ToolResult ExecuteLocal(const base::Context& ctx, const std::string& tool,
                                  const std::string& args_json,
                                  const std::string& project_root) = 0;
  virtual policy::AuthzPolicyConfig AuthzPolicy() = 0;
  virtual policy::AccessPolicyConfig AccessPolicy() = 0;
  virtual std::vector<policy::PermissionRule> PermissionRules() = 0;
  virtual danger::ReflectionDecision Danger(const std::string& tool,
                                            const std::string& args_json) = 0;
  // The user-facing text of what the call will do.
  virtual std::string AuthzSummary(const v1::ToolCall& call) = 0;
  virtual void Emit(std::string_view name, const base::Json& fields) = 0;
  // Empty when the write may go ahead; else why it may not.
  virtual std::string SnapshotBeforeWrite(const std::string& call_id, const std::string& tool,
                                          const std::string& args_json,
                                          const std::string& project_root) = 0;
  struct CommandGuard {
    std::string refusal;           // non-empty: the command may not run
    std::function<void()> finish;  // after the command, whatever its result; may be empty
  };
  virtual CommandGuard PrepareCommandChanges(const std::string& call_id, const std::string& tool,
                                             const std::string& args_json,
                                             const std::string& project_root,
                                             const std::vector<std::string>& affected_paths,
                                             bool destructive) = 0;
  // Returns at once; the row is written elsewhere.
  virtual void LogToolExecution(ExecutionRecord record) = 0;
  // May be null.
  virtual SidecarInjector* Sidecar() = 0;
  virtual void Info(std::string_view message, const base::Json& attrs) = 0;
  // A local tool this client cannot run here (no window for the browser, a tool not in this
  // build): its failed result, given before the user is asked to approve a call that would fail.
  virtual std::optional<ToolResult> Unsupported(const std::string& tool) {
    (void)tool;
    return std::nullopt;
  }
  // The argument fields of one of this client's own tools, as its schema names them; empty for
  // any other tool.
  virtual std::vector<std::string> ArgumentFields(const std::string& tool) {
    (void)tool;
    return {};
  }
  // The failed result the call would get before its tool acts: arguments the tool refuses on
  // reading them (a name it will not create, a path the guard refuses, a patch that does not
  // apply), an MCP tool no server offers.
  virtual std::optional<ToolResult> Precheck(const std::string& tool, const std::string& args_json,
                                             const std::string& project_root) {
    (void)tool;
    (void)args_json;
    (void)project_root;
    return std::nullopt;
  }
};

// A local request: without `forced`, the user's mode ("never", or a session consent under
// "per_tool" and "per_session") may answer for the user. The window learns from the prompt's
// "view" which answers count ("scopes": "session" only where a session consent is honoured),
// with `view`'s members (may be null) beside them.
base::Result<AuthDecision> RequestAuthzContextForced(Host& host, const base::Context& ctx,
                                                     const v1::ToolCall& call,
                                                     const std::string& prompt,
                                                     const std::string& tool, bool forced,
                                                     const base::Json* view = nullptr);

// The answers a local request for `tool` under `mode` (the tool's effective mode) offers: "once",
// and "session" where a session consent is later honoured.
base::Json OfferedScopes(std::string_view tool, std::string_view mode);

// What the gate makes of one call: read from the user's policies, the danger check and what the
// call says of itself, nothing of it carried out yet. (Its null Json is made without throwing;
// clang-tidy sees only the general constructor that the null one delegates to.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Verdict {
  enum class Kind { kRun, kRefuse, kAsk };
  Kind kind = Kind::kRun;
  // Run and ask: what the danger check found; the run takes its paths and whether it destroys.
  danger::ReflectionDecision danger;
  // Run: the service's automatic review answered for the user.
  bool by_review = false;
  // Refuse: the failed result, and the kind and reason the window shows.
  ToolResult refusal;
  std::string refused_kind;
  std::string reason;
  // Ask: whether only the user may answer (neither mode "never" nor a session consent), the
  // card's prompt, what the window shows beside it, and the service's words set aside for it.
  bool forced = false;
  std::string prompt;
  base::Json view;
  bool review_approved = false;
  bool preapproved = false;

  static Verdict Run(danger::ReflectionDecision found) {
    Verdict v;
    v.danger = std::move(found);
    return v;
  }
  static Verdict Refuse(ToolResult result, std::string_view kind, std::string_view reason = {}) {
    Verdict v;
    v.kind = Kind::kRefuse;
    v.refusal = std::move(result);
    v.refused_kind = std::string(kind);
    v.reason = std::string(reason);
    return v;
  }
};

// A refusal of arguments no step may read as they stand: one key in two spellings, or a client
// tool's field in another letter case. Comes before the runtime tools, which read them too.
std::optional<Verdict> RefuseArguments(Host& host, const v1::ToolCall& call);

// Who may answer for the user on a call that is not a runtime tool's, and so whether it runs,
// is refused or is put to the user: the plan mode, the user's rules, modes and session consents,
// the danger check, a change of git's own files, the service's pre-approval (`preapproved`, the
// one this call used up) and its automatic review, in that order of weight. Reads only.
Verdict Decide(Host& host, const v1::ToolCall& call, const std::string& project_root,
               bool preapproved);

// The whole chain; never fails: a refusal is a failed result.
ToolResult ExecuteToolDirect(Host& host, const base::Context& ctx, const v1::ToolCall& call,
                             const std::string& project_root);

// Runs one call the chain allowed.
ToolResult DoExecuteAndSidecar(Host& host, const base::Context& ctx, const std::string& call_id,
                               const std::string& tool, const std::string& args_json,
                               const std::string& project_root, bool mutating,
                               const std::vector<std::string>& affected_paths, bool destructive);

// "Error: <code> - <output>" for a failure, both redacted, cut at `max_bytes` with "...".
std::string ExecutionSummary(const ToolResult& r, size_t max_bytes);

}  // namespace fenwyr::agentsvc::gate
