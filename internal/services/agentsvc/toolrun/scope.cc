/*
 * Gives a tool execution a cancellable context and lets code deep in the tool chain find it
 * through thread-local state. A ToolScopeBinding installs the scope and call id on the running
 * thread; MarkToolContextInterruptible then opens a wait for the user on that scope, and
 * EndToolContextWait closes it. The two settle races with a failing stream through the scope's
 * atomic wait state, so the mark must come before the wait and the end after it.
 */
#include "internal/services/agentsvc/toolrun/scope.h"

#include <utility>

#include "internal/services/agentsvc/runtimetools/runtime.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "shared/errcodes/errcodes.h"
#include "shared/toolpolicy/toolpolicy.h"

namespace fenwyr::agentsvc::toolrun {
namespace {

// The scope of the execution running on this thread.
thread_local std::shared_ptr<ToolExecutionScope> current_scope;
thread_local std::string current_call_id;

}  // namespace

const base::Error kErrPendingInteractionTimedOut =
    base::Error::Sentinel("pending interaction timed out");

ToolResult UnavailableToolResult(std::string_view tool) {
  return {.ok = false,
          .output = "tool " + std::string(tool) + " is not available in this build",
          .error_code = std::string(errcodes::kToolUnsupported)};
}

std::pair<ToolResult, ToolFinalizer> UnavailableToolExecutor::ExecuteToolForSend(
    const base::Context& ctx, const base::Context& /*session_ctx*/, const v1::ToolCall& call,
    const std::string& project_root) {
  // Interception comes first, so a call it handles never reaches the plan-mode gate. When neither
  // gives a result, the call falls through to the unavailable answer.
  if (runtime_ != nullptr) {
    if (auto handled =
            runtimetools::InterceptRuntimeToolContext(*runtime_, ctx, call, project_root)) {
      return {std::move(*handled), nullptr};
    }
    if (auto refused = runtimetools::PlanModeGate(runtime_->Plan().get(), call.tool())) {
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
  // A child of `parent`: cancelling the parent ends this scope too, while Cancel() leaves the
  // parent running.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

bool IsInterruptibleTool(std::string_view tool) {
  return toolpolicy::RuntimeToolNames().contains(tool) || tool == "run_command" ||
         tool == "terminal";
}

// Moves the outer binding aside for the destructor to put back, so bindings nest, but they must
// end in reverse order on the thread that made them.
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

const ToolExecutionScope* CurrentToolScopeOf(const ToolRunner* runner) {
  const ToolExecutionScope* scope = current_scope.get();
  return scope != nullptr && scope->owner_ == runner ? scope : nullptr;
}

void MarkToolContextInterruptible(const base::Context&) {
  // Before the user is asked: a crash from here on leaves a call that never ran.
  NoteCallAwaitsUser(true);
  const std::shared_ptr<ToolExecutionScope> scope = current_scope;
  if (scope == nullptr) return;
  scope->SetInterruptible();
  scope->wait_.store(ToolExecutionScope::kWaiting);
  // Nobody can answer on a stream that is already gone: the wait would only hold up the reattach.
  if (scope->owner_ == nullptr) return;
  // Read after kWaiting is stored, so a stream that failed before the wait became visible is still
  // caught here. A pending lifecycle frame alone cancels the scope without marking the question
  // withdrawn.
  const bool stream_gone = scope->owner_->StreamReceiveFailed();
  if (stream_gone || scope->owner_->LifecycleFramePending()) {
    if (stream_gone) scope->wait_.store(ToolExecutionScope::kWithdrawn);
    scope->MarkAbandoned();
    scope->Cancel();
  }
}

void EndToolContextWait() {
  if (current_scope == nullptr) {
    NoteCallAwaitsUser(false);
    return;
  }
  // The exchange succeeds just from kWaiting; otherwise it loads the actual state into `waiting`,
  // which the check below reads.
  int waiting = ToolExecutionScope::kWaiting;
  if (current_scope->wait_.compare_exchange_strong(waiting, ToolExecutionScope::kIdle)) {
    NoteCallAwaitsUser(false);
    return;
  }
  // Withdrawn as it was answered: the call must not start on that answer.
  if (waiting == ToolExecutionScope::kWithdrawn) current_scope->Cancel();
}

}  // namespace fenwyr::agentsvc::toolrun
