// A tool call's way from the service's frame to its result: the scope it runs in, the entry and
// the chain, the transcript and the hooks around it, and the result on the stream. Single calls,
// batches (in parallel when the service allows it), authorizations the service requests, and the
// calls a reattach snapshot lists as pending.

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/toolrun/log.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"
#include "shared/toolpolicy/toolpolicy.h"

namespace fenwyr::agentsvc::toolrun {
namespace {

// HandleToolCallBatch asks this of each call, and a single runtime tool is enough to make the
// whole batch run in order.
bool IsRuntimeTool(std::string_view tool) { return toolpolicy::RuntimeToolNames().contains(tool); }

// The loop stops when a cancelled handler finds the loop's own context ended.
base::Status AfterScope(const base::Context& loop_ctx, bool scope_ended) {
  // Both conditions are needed: a scope that ended while the loop's context is still alive was
  // cancelled for this call alone, so the loop goes on to the next frame.
  if (scope_ended && loop_ctx.Done()) return base::Fail(loop_ctx.Err());
  return base::Ok();
}

// A send error that is the scope's own cancellation does not end the loop.
bool IsScopeCancellation(const base::Error& send_err, const base::Error& scope_err) {
  // The empty check comes first because an empty scope error means the scope is still running, and
  // then no send error can be its cancellation.
  return !scope_err.empty() && base::Is(send_err, scope_err);
}

// What a tool-call frame returns once its scope is over: its send's error, unless that was the
// scope's own cancellation, else whether the loop goes on.
base::Status ToolFrameOutcome(const base::Context& loop_ctx, const base::Error& scope_err,
                              const std::optional<base::Error>& send_err, const char* what) {
  // Example: the user cancels, so the scope error is the cancellation and the send fails with that
  // same error; it is dropped and AfterScope decides. If the send fails with a different error,
  // that error is wrapped and returned even though the scope has ended.
  const bool scope_ended = !scope_err.empty();
  if (send_err && !(scope_ended && IsScopeCancellation(*send_err, scope_err))) {
    return base::Fail(base::Error::Wrap(what, *send_err));
  }
  return AfterScope(loop_ctx, scope_ended);
}

// A null recorder is accepted, so callers need no check of their own before recording.
void Record(ResultRecorder* recorder, const v1::ToolCall& call, const ToolResult& r) {
  if (recorder != nullptr) {
    recorder->RecordToolResult(&call, r.ok, r.output, r.error_code, r.truncated);
  }
}

// Records each call's result of a batch; positions without a call or a result are skipped.
void RecordToolResults(ResultRecorder* recorder, const std::vector<v1::ToolCall>& calls,
                       const std::vector<std::optional<ToolResult>>& results) {
  for (size_t i = 0; i < calls.size() && i < results.size(); ++i) {
    if (results[i]) Record(recorder, calls[i], *results[i]);
  }
}

}  // namespace

// Opens the scope one call or one whole batch runs in and makes it the active one, which is how
// CancelActive and CancelWaitingForUser find it. Each BeginScope needs an EndScope once the result
// has been dealt with.
std::shared_ptr<ToolExecutionScope> ToolRunner::BeginScope(const base::Context& session_ctx,
                                                           const base::Context& ctx,
                                                           bool interruptible) {
  auto scope = std::make_shared<ToolExecutionScope>(session_ctx, ctx, interruptible);
  scope->owner_ = this;
  scope->ids_ = host_->IDs();
  {
    base::MutexLock lock(mu_);
    // Registered before the pending check below: a cancel arriving from here on finds the scope
    // through active_scope_, and a lifecycle frame that was already waiting is caught by the
    // check. The other order would leave a gap between the two.
    active_scope_ = scope;
  }
  // The scope is still returned, already cancelled, so the handler takes its normal path and sees
  // the ended context instead of needing a separate early exit.
  if (interruptible && LifecycleFramePending()) {
    scope->MarkAbandoned();
    scope->Cancel();
  }
  return scope;
}

// Null is ignored. Cancel runs even after a normal finish, so whatever still waits on the scope's
// context is released; a handler must therefore read the context's state before calling this.
void ToolRunner::EndScope(const std::shared_ptr<ToolExecutionScope>& scope) {
  if (scope == nullptr) return;
  {
    base::MutexLock lock(mu_);
    // Cleared only if it is still this scope, so ending an older one cannot unregister a scope
    // that has since replaced it.
    if (active_scope_ == scope) active_scope_.reset();
  }
  scope->Cancel();
}

// The scope is copied under the lock and cancelled after it is released: the copy keeps the scope
// alive if EndScope drops it meanwhile, and code woken by the cancel can take mu_.
void ToolRunner::CancelActive(bool only_interruptible, bool mark_abandoned) {
  std::shared_ptr<ToolExecutionScope> scope;
  {
    base::MutexLock lock(mu_);
    scope = active_scope_;
  }
  if (scope == nullptr) return;
  if (only_interruptible && !scope->interruptible()) return;
  // Marked before the cancel, since HandleAuthzRequired reads the mark as soon as the cancelled
  // context lets it go on; in the other order it could still see the scope as not abandoned.
  if (mark_abandoned) scope->MarkAbandoned();
  scope->Cancel();
}

// Cancels the active scope only while it is waiting for the user. A scope in another state is left
// running.
void ToolRunner::CancelWaitingForUser() {
  std::shared_ptr<ToolExecutionScope> scope;
  {
    base::MutexLock lock(mu_);
    scope = active_scope_;
  }
  if (scope == nullptr) return;
  int waiting = ToolExecutionScope::kWaiting;
  // Moving from kWaiting to kWithdrawn in one atomic step settles the race with an answer: if the
  // wait has just ended the exchange fails and nothing is cancelled. On success withdrawn() lets
  // the handlers report kErrWithdrawnBeforeRun instead of a plain cancellation.
  if (!scope->wait_.compare_exchange_strong(waiting, ToolExecutionScope::kWithdrawn)) return;
  scope->MarkAbandoned();
  scope->Cancel();
}

// In a parallel batch several threads are in here at once with the same scope and executor, so the
// executor and the host's hook must cope with concurrent calls. The finalizer is handed back
// uncalled, because the result's fate is known only after the send.
std::pair<ToolResult, ToolFinalizer> ToolRunner::ExecuteInScope(
    ToolExecutor& executor, const std::shared_ptr<ToolExecutionScope>& scope,
    const v1::ToolCall& call, const std::string& project_root) {
  ToolScopeBinding bind(scope, call.call_id());
  // The hook fires twice per call: here with no result and zero duration, and after the run with
  // the result and the elapsed milliseconds.
  host_->ToolCallHook(call, nullptr, 0);
  const auto start = base::Clock::now();
  auto out = ExecuteToolForSend(scope->ctx(), scope->session_ctx(), call, project_root, executor);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  host_->ToolCallHook(call, &out.first, took);
  return out;
}

// Chooses what a finalizer is told: kept for the reattach when the stream is gone or its error is
// one a reattach can follow, the send's own error otherwise, and an empty error when the result
// went out.
base::Error ToolRunner::ResultFate(bool stream_gone, const std::optional<base::Error>& send_err) {
  if (stream_gone || (send_err && transport_->ReattachReadyForError(*send_err))) {
    return kErrResultKeptForReattach;
  }
  return send_err.value_or(base::Error());
}

// Three outcomes: with the scope ended, neither fate nor error is set; with the stream failed, the
// fate is set but there is no error; otherwise both reflect the send. Callers also record inside
// `send`, so a skipped send records nothing here.
ToolRunner::ToolSend ToolRunner::SendUnlessStreamGone(const ToolExecutionScope& scope,
                                                      const std::function<base::Status()>& send) {
  ToolSend sent;
  if (scope.ctx().Done()) return sent;
  // A stream that already failed cannot carry the result; the reattach's replay sends it.
  const bool stream_gone = StreamReceiveFailed();
  if (!stream_gone) {
    if (auto st = send(); !st) sent.err = st.error();
  }
  sent.fate = ResultFate(stream_gone, sent.err);
  return sent;
}

base::Status ToolRunner::HandleToolCall(const base::Context& session_ctx,
                                        const base::Context& loop_ctx, DiagnosisStream& stream,
                                        const std::string& project_root, ResultRecorder* recorder,
                                        const v1::ToolCall& call, std::string* last_call_id) {
  if (recorder != nullptr) recorder->FlushAssistant();
  // Set before the arguments are resolved, so a call that is refused below also counts as the last
  // one seen.
  if (last_call_id != nullptr) *last_call_id = call.call_id();

  auto resolved = transport_->ResolveToolCallArgs(&call);
  if (!resolved) {
    const std::string text = resolved.error().message();
    if (recorder != nullptr)
      recorder->RecordToolResult(&call, false, text, "DATA:INVALID_ARGS_REF", false);
    // No scope exists yet, so the refusal goes out on the loop's context. The tool is not run and
    // the loop goes on, unless the send itself fails.
    if (auto st =
            SendToolResult(loop_ctx, stream, call, false, text, "DATA:INVALID_ARGS_REF", false);
        !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send invalid args ToolResult", st.error()));
    }
    return base::Ok();
  }

  // The shared pointer keeps the chain alive for the whole call even if SetExecutor replaces it
  // meanwhile. Without a chain the local fallback stands in, so every call still gets a result.
  std::shared_ptr<ToolExecutor> chain = Executor();
  UnavailableToolExecutor unavailable(&host_->RuntimeTools());
  ToolExecutor& executor = chain != nullptr ? *chain : unavailable;
  auto scope = BeginScope(session_ctx, loop_ctx, IsInterruptibleTool(resolved->tool()));
  auto executed = ExecuteInScope(executor, scope, *resolved, project_root);
  const ToolResult& result = executed.first;
  const ToolFinalizer& finalize = executed.second;

  ToolSend sent = SendUnlessStreamGone(*scope, [&] {
    Record(recorder, *resolved, result);
    return SendToolResult(scope->ctx(), stream, *resolved, result.ok, result.output,
                          result.error_code, result.truncated);
  });
  if (sent.fate && finalize) finalize(*sent.fate);
  // Read before EndScope, which cancels the scope and would make every finished call look
  // cancelled.
  const base::Error scope_err = scope->ctx().Err();
  // Covers a scope that ended before the send: SendUnlessStreamGone then left no fate, and the
  // finalizer learns the reason here.
  if (!scope_err.empty() && !sent.err && finalize) {
    finalize(scope->withdrawn() ? kErrWithdrawnBeforeRun : scope_err);
  }
  EndScope(scope);
  return ToolFrameOutcome(loop_ctx, scope_err, sent.err, "agentsvc: send ToolResult");
}

base::Status ToolRunner::HandleToolCallBatch(const base::Context& session_ctx,
                                             const base::Context& loop_ctx, DiagnosisStream& stream,
                                             const std::string& project_root,
                                             ResultRecorder* recorder,
                                             const v1::ToolCallBatch& batch,
                                             std::string* last_call_id) {
  if (recorder != nullptr) recorder->FlushAssistant();

  const size_t n = static_cast<size_t>(batch.calls_size());
  std::vector<v1::ToolCall> calls(batch.calls().begin(), batch.calls().end());
  // Results, finalizers and calls share one index. Both vectors get their full size up front, so
  // parallel tasks can write to their own elements without a lock and nothing is reallocated under
  // them.
  std::vector<std::optional<ToolResult>> results(n);
  std::vector<ToolFinalizer> finalizers(n);
  for (size_t i = 0; i < n; ++i) {
    if (last_call_id != nullptr) *last_call_id = calls[i].call_id();
    auto resolved = transport_->ResolveToolCallArgs(&calls[i]);
    if (!resolved) {
      // A result filled in now makes both execution loops below skip this position, while the
      // refusal still travels in the batch's answer beside the other results.
      results[i] = ToolResult{
          .ok = false, .output = resolved.error().message(), .error_code = "DATA:INVALID_ARGS_REF"};
      continue;
    }
    calls[i] = std::move(*resolved);
  }

  // The answer carries the number the host returns, not the one in the frame.
  const int32_t round_no = host_->TakeRound(batch.round_no());

  bool parallel = batch.parallel() && n >= 2;
  bool interruptible = false;
  for (const auto& c : calls) {
    // Example: a batch of three marked parallel with one runtime tool among them runs in order,
    // all three calls included.
    if (IsRuntimeTool(c.tool())) parallel = false;
    // The batch shares one scope, so one interruptible call makes all of it interruptible: a
    // cancel meant for that call ends the others too.
    if (IsInterruptibleTool(c.tool())) interruptible = true;
  }

  std::shared_ptr<ToolExecutor> chain = Executor();
  UnavailableToolExecutor unavailable(&host_->RuntimeTools());
  ToolExecutor& executor = chain != nullptr ? *chain : unavailable;
  auto scope = BeginScope(session_ctx, loop_ctx, interruptible);
  if (parallel) {
    // A batch may hold any number of calls: a bounded number of tasks each take the next call
    // not yet started. A call's slots are written only by the task that took it; they are read
    // after every task is joined.
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic counter hands each index to exactly one task. With three calls and two tasks,
      // the tasks take 0 and 1, whichever finishes first takes 2, and the values 3 and 4 end the
      // two loops.
      for (size_t i = next++; i < n; i = next++) {
        // As in a batch that runs in order, no call starts once the scope has ended.
        if (scope->ctx().Done()) return;
        if (results[i]) continue;
        auto [r, f] = ExecuteInScope(executor, scope, calls[i], project_root);
        results[i] = std::move(r);
        finalizers[i] = std::move(f);
      }
    };
    std::vector<std::jthread> tasks;
    tasks.reserve(std::min(n, kMaxParallelToolTasks));
    try {
      while (tasks.size() < std::min(n, kMaxParallelToolTasks)) tasks.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the tasks already started, or this one, take the calls.
      if (tasks.empty()) work();
    }
    // Destroying the threads joins them. This has to come before any result or finalizer is read,
    // and before the locals that `work` captures by reference go away.
    tasks.clear();
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (results[i]) continue;
      // After the stream failed, the questions left in the batch still go on screen; their
      // answers wait for the reattach. Everything else stops.
      if (scope->ctx().Done() &&
          !(calls[i].tool() == "ask_user_question" && StreamReceiveFailed())) {
        // The positions left have neither a result nor a finalizer.
        break;
      }
      auto [r, f] = ExecuteInScope(executor, scope, calls[i], project_root);
      results[i] = std::move(r);
      finalizers[i] = std::move(f);
    }
  }

  ToolSend sent = SendUnlessStreamGone(*scope, [&] {
    RecordToolResults(recorder, calls, results);
    // Emitted after the calls have run and just before the send. A batch of three gives
    // {"tool":"parallel","count":3,"parallel":true}.
    if (parallel) {
      host_->EmitText("diag:tool", "{\"tool\":\"parallel\",\"count\":" + std::to_string(n) +
                                       ",\"parallel\":true}");
    }
    return SendToolResultBatch(scope->ctx(), stream, calls, round_no, results, batch.batch_id());
  });
  const base::Error scope_err = scope->ctx().Err();
  // One fate serves the whole batch, since its results travel in one frame. Each finalizer present
  // is called once: with the send's fate, or with the scope's error when the scope ended before a
  // send was tried.
  for (auto& finalize : finalizers) {
    if (finalize) finalize(sent.fate.value_or(scope_err));
  }
  EndScope(scope);
  return ToolFrameOutcome(loop_ctx, scope_err, sent.err, "agentsvc: send ToolResultBatch");
}

base::Status ToolRunner::HandleAuthzRequired(const base::Context& session_ctx,
                                             const base::Context& loop_ctx, DiagnosisStream& stream,
                                             const v1::AuthzRequired& req) {
  std::shared_ptr<ToolExecutor> chain = Executor();
  UnavailableToolExecutor unavailable(&host_->RuntimeTools());
  ToolExecutor& executor = chain != nullptr ? *chain : unavailable;
  // Interruptible without asking which tool it is for, because all that happens in this scope is
  // obtaining a decision.
  auto scope = BeginScope(session_ctx, loop_ctx, true);
  base::Result<AuthDecision> decision = [&] {
    ToolScopeBinding bind(scope);
    return executor.RequestServerAuthzContext(scope->ctx(), req);
  }();
  // Both flags are read before EndScope, whose cancel would make every scope look ended.
  const bool scope_ended = scope->ctx().Done();
  const bool abandoned = scope->abandoned_by_lifecycle();
  EndScope(scope);

  // An error instead of a decision counts as a refusal, and the service is still answered.
  const bool approved = decision.has_value() && decision->approved;
  // Anything but "session" after trimming is sent as "once", so an unknown or empty scope gives
  // the narrower grant.
  const bool session_scope = decision.has_value() && base::TrimSpace(decision->scope) == "session";
  // The service's operation id is returned when it has text in it; a blank one is replaced by a
  // fresh id with the "authz-" prefix.
  std::string op_id(base::TrimSpace(req.client_op_id()));
  if (op_id.empty()) op_id = "authz-" + base::NewID();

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
  // The send takes no context, so a refusal can still go out after the scope was cancelled. A
  // failure ends the loop, except for an abandoned scope.
  if (auto st = transport_->SendFrame(stream, frame); !st) {
    if (!abandoned) return base::Fail(base::Error::Wrap("agentsvc: send AuthzResult", st.error()));
    Log().Warn("send canceled AuthzResult failed; continuing to queued lifecycle frame",
               {logx::Err(st.error()), {"call_id", req.call_id()}});
  } else if (approved) {
    // Saved only once the approval has gone out, and tied to the call id, the tool and the
    // arguments' digest.
    Authz().SavePreapproval(req.call_id(), req.tool(), req.args_sha256());
  }
  return AfterScope(loop_ctx, scope_ended);
}

base::Status ToolRunner::ReplayPendingToolCallsFromSnapshot(const base::Context& session_ctx,
                                                            const base::Context& ctx,
                                                            DiagnosisStream& stream,
                                                            const v1::SessionSnapshot& snapshot,
                                                            const std::string& project_root,
                                                            ResultRecorder* recorder) {
  for (const v1::PendingToolCallSnapshot& pending : snapshot.pending_tool_calls()) {
    // The snapshot carries no arguments here, only their digest, size and perhaps a reference, so
    // they must be resolved before the call can run.
    v1::ToolCall call;
    call.set_call_id(pending.call_id());
    call.set_tool(pending.tool());
    call.set_args_sha256(pending.args_sha256());
    call.set_args_size_bytes(pending.args_size_bytes());
    call.set_mutating(pending.mutating());
    if (pending.has_args_ref()) *call.mutable_args_ref() = pending.args_ref();

    // The ledger is asked first: a call whose result is stored is answered from it and not
    // executed again, which matters most for calls that change something.
    if (auto stored = ReplayFromLedger(ctx, &call, pending.args_sha256())) {
      Record(recorder, call, *stored);
      if (auto st = SendToolResult(ctx, stream, call, stored->ok, stored->output,
                                   stored->error_code, stored->truncated);
          !st) {
        return st;
      }
      continue;
    }

    auto resolved = transport_->ResolveToolCallArgs(&call);
    if (!resolved) {
      if (auto st = SendToolResult(ctx, stream, call, false, resolved.error().message(),
                                   "DATA:INVALID_ARGS_REF", false);
          !st) {
        return st;
      }
      continue;
    }

    // Run like a received call: in a scope the user's cancel reaches.
    std::shared_ptr<ToolExecutor> chain = Executor();
    UnavailableToolExecutor unavailable(&host_->RuntimeTools());
    ToolExecutor& executor = chain != nullptr ? *chain : unavailable;
    auto scope = BeginScope(session_ctx, ctx, IsInterruptibleTool(resolved->tool()));
    auto [result, finalize] = [&] {
      ToolScopeBinding bind(scope, resolved->call_id());
      return ExecuteToolForSend(scope->ctx(), scope->session_ctx(), *resolved, project_root,
                                executor);
    }();
    // Starts as the scope's error, which stands if the scope ended during the run; otherwise the
    // send below overwrites it.
    base::Status sent = base::Fail(scope->ctx().Err());
    if (!scope->ctx().Done()) {
      Record(recorder, *resolved, result);
      sent = SendToolResult(scope->ctx(), stream, *resolved, result.ok, result.output,
                            result.error_code, result.truncated);
    }
    if (finalize) {
      // An empty error tells the finalizer the result went out. A withdrawn question is reported
      // as such; anything else gets the send's or the scope's error.
      finalize(sent ? base::Error() : scope->withdrawn() ? kErrWithdrawnBeforeRun : sent.error());
    }
    const bool scope_ended = scope->ctx().Done();
    EndScope(scope);
    // The outer context ending stops the whole replay, while a cancelled scope costs only its own
    // call.
    if (ctx.Done()) return base::Fail(ctx.Err());
    // A call the user cancelled is not a broken stream: the other pending calls are answered.
    if (!sent && !scope_ended) return sent;
  }
  return base::Ok();
}

base::Status ToolRunner::SendToolResult(const base::Context& ctx, DiagnosisStream& stream,
                                        const v1::ToolCall& call, bool ok,
                                        const std::string& output, const std::string& error_code,
                                        bool truncated) {
  return transport_->SendToolResult(
      ctx, stream, call.call_id(),
      {.ok = ok, .output = output, .error_code = error_code, .truncated = truncated});
}

// Every position of `results` yields an entry, so the service gets an answer for each call: of
// three calls with the second empty, the second goes out as TOOL:EMPTY_RESULT.
base::Status ToolRunner::SendToolResultBatch(const base::Context& ctx, DiagnosisStream& stream,
                                             const std::vector<v1::ToolCall>& calls,
                                             int32_t round_no,
                                             const std::vector<std::optional<ToolResult>>& results,
                                             const std::string& batch_id) {
  v1::ClientFrame frame;
  auto* batch = frame.mutable_tool_result_batch();
  for (size_t i = 0; i < results.size(); ++i) {
    // Checked for each result because wiring one may involve an upload, and a cancelled batch
    // should not start the next.
    if (ctx.Done()) return base::Fail(ctx.Err());
    const std::string call_id = i < calls.size() ? calls[i].call_id() : "";
    const ToolResult r = results[i].value_or(ToolResult{
        .ok = false, .output = "tool returned nil result", .error_code = "TOOL:EMPTY_RESULT"});
    auto wire = transport_->WireToolResult(
        ctx, stream, call_id, r, "tool result upload failed; sending failure ToolResult in batch");
    if (!wire) return base::Fail(wire.error());
    *batch->add_results() = std::move(*wire);
  }
  // SendFrame is given no context, so this is the last point at which a cancellation can keep the
  // frame from going out.
  if (ctx.Done()) return base::Fail(ctx.Err());
  batch->set_round_no(round_no);
  // Protobuf string fields must hold valid UTF-8, so the id is cleaned before it is set.
  batch->set_batch_id(base::ToValidUTF8(batch_id));
  return transport_->SendFrame(stream, frame);
}

}  // namespace fenwyr::agentsvc::toolrun
