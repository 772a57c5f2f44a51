// Tool execution scopes and the tool-call frames of the service: single calls, batches (in
// parallel when the service allows it) and authorizations the service requests.

#include "internal/services/agentsvc/tool_scope.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"
#include "shared/errcodes/errcodes.h"
#include "shared/toolpolicy/toolpolicy.h"

namespace fenwyr::agentsvc {
namespace {

// The scope of the execution running on this thread.
thread_local std::shared_ptr<ToolExecutionScope> current_scope;
// Swapped together with current_scope, so each parallel task of a batch sees the id of its own
// call.
thread_local std::string current_call_id;

bool IsRuntimeTool(std::string_view tool) { return toolpolicy::RuntimeToolNames().contains(tool); }

// The loop stops when a cancelled handler finds the loop's own context ended.
base::Status AfterScope(const base::Context& loop_ctx, bool scope_ended) {
  // A scope cancelled on its own leaves loop_ctx running, and the loop goes on to its next frame.
  // Only when the loop's context has ended too does its error come back.
  if (scope_ended && loop_ctx.Done()) return base::Fail(loop_ctx.Err());
  return base::Ok();
}

// A send error that is the scope's own cancellation does not end the loop.
bool IsScopeCancellation(const base::Error& send_err, const base::Error& scope_err) {
  return !scope_err.empty() && base::Is(send_err, scope_err);
}

// What a tool-call frame returns once its scope is over: its send's error, unless that was the
// scope's own cancellation, else whether the loop goes on.
base::Status ToolFrameOutcome(const base::Context& loop_ctx, const base::Error& scope_err,
                              const std::optional<base::Error>& send_err, const char* what) {
  const bool scope_ended = !scope_err.empty();
  // A send that failed because the scope was cancelled under it falls through to AfterScope;
  // another send error ends the loop, even when the scope is over as well.
  if (send_err && !(scope_ended && IsScopeCancellation(*send_err, scope_err))) {
    return base::Fail(base::Error::Wrap(what, *send_err));
  }
  return AfterScope(loop_ctx, scope_ended);
}

}  // namespace

ToolResult UnavailableToolResult(std::string_view tool) {
  return {.ok = false,
          .output = "tool " + std::string(tool) + " is not available in this build",
          .error_code = std::string(errcodes::kToolUnsupported)};
}

// Tries the runtime tools first, so a call they handle never reaches the plan mode check; what
// neither takes is answered as unsupported. There is no finalizer on any of these paths, so
// callers must test for one before calling it.
std::pair<ToolResult, ToolFinalizer> UnavailableToolExecutor::ExecuteToolForSend(
    const base::Context& ctx, const base::Context& /*session_ctx*/, const v1::ToolCall& call,
    const std::string& project_root) {
  if (runtime_ != nullptr) {
    if (auto handled = runtime_->InterceptRuntimeToolContext(ctx, call, project_root)) {
      return {std::move(*handled), nullptr};
    }
    if (auto refused = runtime_->PlanModeRefusal(call.tool())) {
      return {std::move(*refused), nullptr};
    }
  }
  return {UnavailableToolResult(call.tool()), nullptr};
}

base::Result<AuthDecision> UnavailableToolExecutor::RequestServerAuthzContext(
    const base::Context&, const v1::AuthzRequired&) {
  return base::Fail("authz: not available in this build");
}

ToolExecutionScope::ToolExecutionScope(base::Context session_ctx, const base::Context& parent,
                                       bool interruptible)
    : session_ctx_(std::move(session_ctx)), interruptible_(interruptible) {
  // ctx_ is a child of the loop's context: it ends with the loop or by its own cancel_.
  // session_ctx_ is kept beside it and is not ended by that cancel.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Tools in this set may be cut short for a waiting lifecycle frame. Others, such as one that
// writes a file, are left to finish by a cancel that asks for interruptible scopes only.
bool IsInterruptibleTool(std::string_view tool) {
  return IsRuntimeTool(tool) || tool == "run_command" || tool == "terminal";
}

// The initializers move the outer scope and id aside before the body installs the new ones, so
// bindings can nest. Construct and destroy a binding on the same thread, since both variables are
// per thread.
ToolScopeBinding::ToolScopeBinding(std::shared_ptr<ToolExecutionScope> scope, std::string call_id)
    : previous_(std::move(current_scope)), previous_call_id_(std::move(current_call_id)) {
  current_scope = std::move(scope);
  current_call_id = std::move(call_id);
}

ToolScopeBinding::~ToolScopeBinding() {
  current_scope = std::move(previous_);
  current_call_id = std::move(previous_call_id_);
}

std::string CurrentToolCallID() { return current_call_id; }

// Works on the scope bound to the calling thread, not on the context passed in; on a thread
// without a binding it does nothing.
void MarkToolContextInterruptible(const base::Context&) {
  const std::shared_ptr<ToolExecutionScope> scope = current_scope;
  if (scope == nullptr) return;
  scope->SetInterruptible();
  // Set before the stream is checked below, so that a failure arriving after the check can still
  // find this scope through CancelToolExecutionWaitingForUser.
  scope->waiting_for_user_.store(true);
  // Nobody can answer on a stream that is already gone: the wait would only hold up the reattach.
  if (scope->owner_ != nullptr &&
      (scope->owner_->LifecycleFramePending() || scope->owner_->StreamReceiveFailed())) {
    scope->MarkAbandoned();
    scope->Cancel();
  }
}

void EndToolContextWait() {
  if (current_scope != nullptr) current_scope->waiting_for_user_.store(false);
}

// Compares two running counts: three frames queued and two handled means one is still waiting its
// turn.
bool Service::LifecycleFramePending() {
  return handled_lifecycle_frames_.load() < queued_lifecycle_frames_.load();
}

std::shared_ptr<ToolExecutionScope> Service::BeginToolExecutionScope(
    const base::Context& session_ctx, const base::Context& ctx, bool interruptible) {
  auto scope = std::make_shared<ToolExecutionScope>(session_ctx, ctx, interruptible);
  scope->owner_ = this;
  {
    base::MutexLock lock(mu_);
    // Published before the pending check below, so a lifecycle frame queued after that check can
    // still reach the scope through CancelActiveToolExecution.
    active_tool_scope_ = scope;
  }
  if (interruptible && LifecycleFramePending()) {
    // The scope is returned already cancelled instead of being refused, so the caller runs its
    // usual path and the executor sees an ended context.
    scope->MarkAbandoned();
    scope->Cancel();
  }
  return scope;
}

void Service::EndToolExecutionScope(const std::shared_ptr<ToolExecutionScope>& scope) {
  if (scope == nullptr) return;
  {
    base::MutexLock lock(mu_);
    // Clears the slot only if it still holds this scope; a scope begun later stays registered.
    if (active_tool_scope_ == scope) active_tool_scope_.reset();
  }
  // Runs after normal completion too, so a caller must read the scope's error before ending it, or
  // a finished call would look cancelled.
  scope->Cancel();
}

void Service::CancelActiveToolExecution(bool only_interruptible, bool mark_abandoned) {
  std::shared_ptr<ToolExecutionScope> scope;
  {
    base::MutexLock lock(mu_);
    // The copy keeps the scope alive after mu_ is released, and the cancellation then runs without
    // the lock held.
    scope = active_tool_scope_;
  }
  if (scope == nullptr) return;
  if (only_interruptible && !scope->interruptible()) return;
  if (mark_abandoned) scope->MarkAbandoned();
  scope->Cancel();
}

void Service::CancelToolExecutionWaitingForUser() {
  std::shared_ptr<ToolExecutionScope> scope;
  {
    base::MutexLock lock(mu_);
    scope = active_tool_scope_;
  }
  // A scope that is executing but not waiting for an answer is left alone, even an interruptible
  // one.
  if (scope == nullptr || !scope->waiting_for_user()) return;
  scope->MarkAbandoned();
  scope->Cancel();
}

bool Service::StreamReceiveFailed() { return transport_->ReceiveFailed(); }

void Service::SaveServerPreapproval(const std::string& call_id, const std::string& tool,
                                    const std::string& args_digest) {
  authz_->SavePreapproval(call_id, tool, args_digest);
}

std::pair<ToolResult, ToolFinalizer> Service::ExecuteInScope(
    ToolExecutor& executor, const std::shared_ptr<ToolExecutionScope>& scope,
    const v1::ToolCall& call, const std::string& project_root) {
  // Lives until the function returns, so both hooks and the executor run with this scope and call
  // id bound to the thread.
  ToolScopeBinding bind(scope, call.call_id());
  // With no hook bridge the hook payloads are not built and the clock is not read.
  if (hook_bridge_ == nullptr) {
    return ExecuteToolForSend(scope->ctx(), scope->session_ctx(), call, project_root, executor);
  }
  DispatchHook("pre_tool_call", PreToolCallHookData(call));
  const auto start = base::Clock::now();
  auto out = ExecuteToolForSend(scope->ctx(), scope->session_ctx(), call, project_root, executor);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  DispatchHook("post_tool_call", PostToolCallHookData(call, out.first, took));
  return out;
}

// Gives a finalizer one of three answers: the result is kept for the reattach, the send failed
// with this error, or, as an empty error, the send went through. A send error that the transport
// can recover by reattaching counts as kept.
base::Error Service::ResultFate(bool stream_gone, const std::optional<base::Error>& send_err) {
  if (stream_gone || (send_err && transport_->ReattachReadyForError(*send_err))) {
    return kErrResultKeptForReattach;
  }
  return send_err.value_or(base::Error());
}

Service::ToolSend Service::SendUnlessStreamGone(const ToolExecutionScope& scope,
                                                const std::function<base::Status()>& send) {
  ToolSend sent;
  // Leaves fate unset, which tells the caller that no send was tried because the scope had already
  // ended; the finalizer then gets the scope's error instead.
  if (scope.ctx().Done()) return sent;
  // A stream that already failed cannot carry the result; the reattach's replay sends it.
  const bool stream_gone = StreamReceiveFailed();
  if (!stream_gone) {
    if (auto st = send(); !st) sent.err = st.error();
  }
  sent.fate = ResultFate(stream_gone, sent.err);
  return sent;
}

// Takes one call from frame to answer: resolve its arguments, execute it in a fresh scope, send
// the result, tell the finalizer what became of it, and end the scope. The returned status speaks
// for the loop, not for the tool: a failed tool is an ordinary result.
base::Status Service::HandleToolCall(const base::Context& session_ctx,
                                     const base::Context& loop_ctx, DiagnosisStream& stream,
                                     const std::string& project_root, TranscriptRecorder* recorder,
                                     const v1::ToolCall& call, std::string* last_call_id) {
  if (recorder != nullptr) recorder->FlushAssistant();
  if (last_call_id != nullptr) *last_call_id = call.call_id();

  auto resolved = transport_->ResolveToolCallArgs(&call);
  // Arguments that cannot be resolved are answered as a failed result, and the loop goes on. No
  // scope exists yet, so this send runs on loop_ctx.
  if (!resolved) {
    const std::string text = resolved.error().message();
    if (recorder != nullptr)
      recorder->RecordToolResult(&call, false, text, "DATA:INVALID_ARGS_REF", false);
    if (auto st =
            SendToolResult(loop_ctx, stream, call, false, text, "DATA:INVALID_ARGS_REF", false);
        !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send invalid args ToolResult", st.error()));
    }
    return base::Ok();
  }

  UnavailableToolExecutor unavailable(this);
  ToolExecutor& executor = tool_executor_ != nullptr ? *tool_executor_ : unavailable;
  auto scope =
      BeginToolExecutionScope(session_ctx, loop_ctx, IsInterruptibleTool(resolved->tool()));
  auto executed = ExecuteInScope(executor, scope, *resolved, project_root);
  const ToolResult& result = executed.first;
  const ToolFinalizer& finalize = executed.second;

  ToolSend sent = SendUnlessStreamGone(*scope, [&] {
    // Recording is part of the send step, so a result held back by a dead stream or an ended scope
    // does not enter the transcript here.
    if (recorder != nullptr) {
      recorder->RecordToolResult(&*resolved, result.ok, result.output, result.error_code,
                                 result.truncated);
    }
    return SendToolResult(scope->ctx(), stream, *resolved, result.ok, result.output,
                          result.error_code, result.truncated);
  });
  if (sent.fate && finalize) finalize(*sent.fate);
  const base::Error scope_err = scope->ctx().Err();
  // Covers a scope that ended before the send: fate is unset then, and without this call the
  // finalizer would hear nothing.
  if (!scope_err.empty() && !sent.err && finalize) finalize(scope_err);
  EndToolExecutionScope(scope);
  return ToolFrameOutcome(loop_ctx, scope_err, sent.err, "agentsvc: send ToolResult");
}

// Answers a whole batch with one frame. All calls share one scope, so a cancellation reaches every
// one of them. calls, results and finalizers run in step by index, which keeps each result with
// its call whatever order the tasks finish in.
base::Status Service::HandleToolCallBatch(const base::Context& session_ctx,
                                          const base::Context& loop_ctx, DiagnosisStream& stream,
                                          const std::string& project_root,
                                          TranscriptRecorder* recorder,
                                          const v1::ToolCallBatch& batch,
                                          std::string* last_call_id) {
  if (recorder != nullptr) recorder->FlushAssistant();

  const size_t n = static_cast<size_t>(batch.calls_size());
  std::vector<v1::ToolCall> calls(batch.calls().begin(), batch.calls().end());
  // An empty slot means not executed yet. A call with bad arguments fills its slot here, and both
  // execution loops skip slots that are filled.
  std::vector<std::optional<ToolResult>> results(n);
  std::vector<ToolFinalizer> finalizers(n);
  for (size_t i = 0; i < n; ++i) {
    if (last_call_id != nullptr) *last_call_id = calls[i].call_id();
    auto resolved = transport_->ResolveToolCallArgs(&calls[i]);
    if (!resolved) {
      results[i] = ToolResult{
          .ok = false, .output = resolved.error().message(), .error_code = "DATA:INVALID_ARGS_REF"};
      continue;
    }
    calls[i] = std::move(*resolved);
  }

  int32_t round_no = 0;
  {
    base::MutexLock lock(mu_);
    // The batch's own round wins if positive; otherwise, with the current round at 4, this batch
    // becomes round 5. Reading and storing happen under one lock.
    round_no = batch.round_no() > 0 ? batch.round_no() : current_round_no_ + 1;
    current_round_no_ = round_no;
  }

  // Tasks are worth starting only for two calls or more, and a single runtime tool makes the whole
  // batch run in order. One interruptible call is enough to make the shared scope interruptible.
  bool parallel = batch.parallel() && n >= 2;
  bool interruptible = false;
  for (const auto& c : calls) {
    if (IsRuntimeTool(c.tool())) parallel = false;
    if (IsInterruptibleTool(c.tool())) interruptible = true;
  }

  UnavailableToolExecutor unavailable(this);
  ToolExecutor& executor = tool_executor_ != nullptr ? *tool_executor_ : unavailable;
  auto scope = BeginToolExecutionScope(session_ctx, loop_ctx, interruptible);
  if (parallel) {
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (results[i]) continue;
      // Each task writes only its own slots; they are read after every task is joined.
      tasks.emplace_back([&, i] {
        auto [r, f] = ExecuteInScope(executor, scope, calls[i], project_root);
        results[i] = std::move(r);
        finalizers[i] = std::move(f);
      });
    }
    // Destroying a jthread joins it, so when this line is done every slot is written and may be
    // read without a lock.
    tasks.clear();
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (results[i]) continue;
      // After the stream failed, the questions left in the batch still go on screen; their
      // answers wait for the reattach. Everything else stops.
      if (scope->ctx().Done() &&
          !(calls[i].tool() == "ask_user_question" && StreamReceiveFailed())) {
        // The calls from here on keep empty results and null finalizers, which the code below has
        // to accept.
        break;
      }
      auto [r, f] = ExecuteInScope(executor, scope, calls[i], project_root);
      results[i] = std::move(r);
      finalizers[i] = std::move(f);
    }
  }

  ToolSend sent = SendUnlessStreamGone(*scope, [&] {
    RecordToolResults(recorder, calls, results);
    if (parallel) {
      // The count is the size of the batch, including calls whose arguments could not be resolved
      // and that never ran.
      EmitEvent("diag:tool",
                "{\"tool\":\"parallel\",\"count\":" + std::to_string(n) + ",\"parallel\":true}");
    }
    return SendToolResultBatch(scope->ctx(), stream, calls, round_no, results, batch.batch_id());
  });
  const base::Error scope_err = scope->ctx().Err();
  for (auto& finalize : finalizers) {
    // Each finalizer is called once: with the fate of the shared send, or with the scope's error
    // when the scope ended before a send was tried.
    if (finalize) finalize(sent.fate.value_or(scope_err));
  }
  EndToolExecutionScope(scope);
  return ToolFrameOutcome(loop_ctx, scope_err, sent.err, "agentsvc: send ToolResultBatch");
}

// Asks the executor for a decision and sends an answer back even when the request failed or was
// cancelled. The scope is interruptible from the start, so a waiting lifecycle frame can end the
// question.
base::Status Service::HandleAuthzRequired(const base::Context& session_ctx,
                                          const base::Context& loop_ctx, DiagnosisStream& stream,
                                          const v1::AuthzRequired& req) {
  UnavailableToolExecutor unavailable(this);
  ToolExecutor& executor = tool_executor_ != nullptr ? *tool_executor_ : unavailable;
  auto scope = BeginToolExecutionScope(session_ctx, loop_ctx, true);
  // The lambda limits the binding to the request itself; the thread has its previous scope back
  // before the answer is built and sent.
  base::Result<AuthDecision> decision = [&] {
    ToolScopeBinding bind(scope);
    return executor.RequestServerAuthzContext(scope->ctx(), req);
  }();
  // Both flags are read before the scope is ended, as ending it cancels its context and would make
  // every request look interrupted.
  const bool scope_ended = scope->ctx().Done();
  const bool abandoned = scope->abandoned_by_lifecycle();
  EndToolExecutionScope(scope);

  // An error instead of a decision goes out as not approved, so a failure can never grant
  // anything.
  const bool approved = decision.has_value() && decision->approved;
  // Only "session", after trimming, widens the approval; an empty or unknown scope is answered as
  // "once".
  const bool session_scope = decision.has_value() && base::TrimSpace(decision->scope) == "session";
  std::string op_id(base::TrimSpace(req.client_op_id()));
  // A blank id from the request is replaced by a new one, so the answer does not go out without an
  // operation id.
  if (op_id.empty()) op_id = "authz-" + NewID();

  v1::ClientFrame frame;
  auto* answer = frame.mutable_authz_result();
  answer->set_call_id(req.call_id());
  answer->set_interaction_id(req.interaction_id());
  answer->set_authz_request_id(req.authz_request_id());
  answer->set_args_sha256(req.args_sha256());
  answer->set_expires_at(req.expires_at());
  answer->set_approved(approved);
  answer->set_scope(session_scope ? "session" : "once");
  answer->set_client_op_id(op_id);
  if (auto st = transport_->SendFrame(stream, frame); !st) {
    // When the scope was abandoned for a lifecycle frame, a failed answer is only logged, so that
    // the loop can get to that frame; otherwise the failure ends the loop.
    if (!abandoned) return base::Fail(base::Error::Wrap("agentsvc: send AuthzResult", st.error()));
    Log().Warn("send canceled AuthzResult failed; continuing to queued lifecycle frame",
               {logx::Err(st.error()), {"call_id", req.call_id()}});
  } else if (approved) {
    // Saved only after the answer was sent, so an approval whose frame failed leaves no
    // preapproval behind.
    SaveServerPreapproval(req.call_id(), req.tool(), req.args_sha256());
  }
  return AfterScope(loop_ctx, scope_ended);
}

}  // namespace fenwyr::agentsvc
