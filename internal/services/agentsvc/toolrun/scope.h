#pragma once

// Tool executions as the runner sees them: the scope one execution runs in, the chain behind the
// entry, and the thread's binding to the execution it runs. A scope's flags are atomic; the
// runner that began it keeps the active one under its own lock.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/services/agentsvc/gate/consent.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc::runtimetools {
class Host;
}

namespace fenwyr::agentsvc::toolrun {

class ToolRunner;

using gate::AuthDecision;
using tools::ToolResult;

// Reports the fate of a result to whoever ran the call: called with the outcome of sending it (no
// error when sent), or with the scope's error when nothing was sent. May be empty.
using ToolFinalizer = std::function<void(const base::Error&)>;

// What a finaliser hears when the result did not reach the service because the stream was gone:
// the call ran, and its result is kept for the reattach to send.
extern const base::Error kErrResultKeptForReattach;

// What a finaliser hears when the call never ran: the user's question was withdrawn with the
// stream. The call may be begun again, and the user asked again.
extern const base::Error kErrWithdrawnBeforeRun;

// No answer came within the ask time-out. Compared by identity.
extern const base::Error kErrPendingInteractionTimedOut;

// The tool execution chain behind the ledger: gates, consent and the tools themselves. The
// finaliser it returns (may be empty) hears the fate of the result like the entry's does.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs one call. `ctx` is the execution's scope; `session_ctx` outlives it, for work a tool
  // leaves running for the session. Never fails: a failure is a failed result.
  virtual std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(
      const base::Context& ctx, const base::Context& session_ctx, const v1::ToolCall& call,
      const std::string& project_root) = 0;
  // Asks the user about an authorization the service requested; waits until an answer, the
  // context's end or the request's expiry.
  virtual base::Result<AuthDecision> RequestServerAuthzContext(const base::Context& ctx,
                                                               const v1::AuthzRequired& req) = 0;
};

// Where a session's transcript keeps what the tool calls did.
class ResultRecorder {
 public:
  virtual ~ResultRecorder() = default;
  // Writes the gathered output as one assistant message.
  virtual void FlushAssistant() = 0;
  // Writes one tool result; nothing for a null call.
  virtual void RecordToolResult(const v1::ToolCall* call, bool ok, const std::string& output,
                                const std::string& error_code, bool truncated) = 0;
};

// The tools of the user's MCP servers, as the gate runs them.
class MCPTools {
 public:
  virtual ~MCPTools() = default;
  virtual bool IsMCPTool(const std::string& tool_name) = 0;
  virtual tools::ToolResult ExecuteForAgent(const base::Context& ctx, const std::string& tool_name,
                                            const std::string& args_json) = 0;
  // The failed result a call would get before it reaches a server: a name no server offers, a
  // server not connected, arguments that are not JSON. None when it would reach one.
  virtual std::optional<tools::ToolResult> Precheck(const std::string& tool_name,
                                                    const std::string& args_json) {
    (void)tool_name;
    (void)args_json;
    return std::nullopt;
  }
};

// The failed result of a call to a tool this build does not run.
ToolResult UnavailableToolResult(std::string_view tool);

// What a record without the tool execution chain answers: the runtime tools of `runtime` (when
// given) run through its interception, plan mode refuses its write tools, every other call fails
// saying the tool is not available, and no authorization is granted.
class UnavailableToolExecutor : public ToolExecutor {
 public:
  explicit UnavailableToolExecutor(runtimetools::Host* runtime = nullptr) : runtime_(runtime) {}
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(const base::Context& ctx,
                                                          const base::Context& session_ctx,
                                                          const v1::ToolCall& call,
                                                          const std::string& project_root) override;
  base::Result<AuthDecision> RequestServerAuthzContext(const base::Context& ctx,
                                                       const v1::AuthzRequired& req) override;

 private:
  runtimetools::Host* runtime_;
};

// The ids a call of a session is kept under; any may be empty before the service named it.
struct CallOwner {
  std::string client_session_id;
  std::string server_session_id;
  std::string run_id;
};

// What the session's calls are known by at one moment: the owner the ledger keeps them under and
// the session id their execution rows are written under.
struct ScopeIDs {
  CallOwner owner;
  std::string row_session_id;
};

// The context one tool execution runs in. Cancelled by its end, by the user's cancel or fork, or
// by an end or fork response from the service while it is interruptible.
class ToolExecutionScope {
 public:
  // A scope under `parent`, for a session whose own context is `session_ctx`.
  ToolExecutionScope(base::Context session_ctx, const base::Context& parent, bool interruptible);

  const base::Context& ctx() const { return ctx_; }
  // The session's ids when the scope began: only the frames the loop handles change them, and it
  // handles none while the scope's calls run.
  const ScopeIDs& ids() const { return ids_; }
  // The context work left running for the session is bound to: it outlives the scope and the
  // stream the call came on, and ends with the session.
  const base::Context& session_ctx() const { return session_ctx_; }
  bool interruptible() const { return interruptible_.load(); }
  bool abandoned_by_lifecycle() const { return abandoned_by_lifecycle_.load(); }
  bool waiting_for_user() const { return wait_.load() == kWaiting; }
  // The user's question was withdrawn with the stream before an answer was acted on: the call
  // did not run.
  bool withdrawn() const { return wait_.load() == kWithdrawn; }
  void SetInterruptible() { interruptible_.store(true); }
  void MarkAbandoned() { abandoned_by_lifecycle_.store(true); }
  void Cancel() const { cancel_(); }

 private:
  friend class ToolRunner;
  friend void MarkToolContextInterruptible(const base::Context& ctx);
  friend void EndToolContextWait();
  friend const ToolExecutionScope* CurrentToolScopeOf(const ToolRunner* runner);
  base::Context session_ctx_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  ToolRunner* owner_ = nullptr;  // set by ToolRunner::BeginScope; outlives the scope
  ScopeIDs ids_;                 // set by ToolRunner::BeginScope
  std::atomic<bool> interruptible_;
  std::atomic<bool> abandoned_by_lifecycle_{false};
  // A wait for the user ends either way, never both: by its answer (kWaiting to kIdle) or by its
  // withdrawal (kWaiting to kWithdrawn).
  enum Wait { kIdle, kWaiting, kWithdrawn };
  std::atomic<int> wait_{kIdle};
};

// Whether an end or fork response from the service may cancel a call of `tool`: runtime tools,
// "run_command" and "terminal".
bool IsInterruptibleTool(std::string_view tool);

// The scope of the tool execution running on this thread, made interruptible and marked as
// waiting for the user; without one, nothing happens. A wait for the user calls it before it
// starts waiting. `ctx` is the execution's context.
void MarkToolContextInterruptible(const base::Context& ctx);

// The wait for the user of the execution running on this thread is over: a stream that fails
// from now on no longer stops it.
void EndToolContextWait();

// The service's id of the tool call this thread executes; empty outside one.
std::string CurrentToolCallID();

// The scope of the execution running on this thread, when `runner` began it; null otherwise.
const ToolExecutionScope* CurrentToolScopeOf(const ToolRunner* runner);

// Binds `scope` and the id of the call it runs (empty for none) to the calling thread for the
// life of the binding, so that waits inside the tool chain can find them.
class ToolScopeBinding {
 public:
  explicit ToolScopeBinding(std::shared_ptr<ToolExecutionScope> scope, std::string call_id = "");
  ~ToolScopeBinding();
  ToolScopeBinding(const ToolScopeBinding&) = delete;
  ToolScopeBinding& operator=(const ToolScopeBinding&) = delete;

 private:
  std::shared_ptr<ToolExecutionScope> previous_;
  std::string previous_call_id_;
};

}  // namespace fenwyr::agentsvc::toolrun
