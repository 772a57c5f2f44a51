// The tool calls a session snapshot lists as still pending after a reattach: each is answered
// with the result the ledger kept, else run through the tool-call entry like a received call.

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

base::Status Service::ReplayPendingToolCallsFromSnapshot(const base::Context& session_ctx,
                                                         const base::Context& ctx,
                                                         DiagnosisStream& stream,
                                                         const v1::SessionSnapshot& snapshot,
                                                         const std::string& project_root,
                                                         TranscriptRecorder* recorder) {
  for (const v1::PendingToolCallSnapshot& pending : snapshot.pending_tool_calls()) {
    v1::ToolCall call;
    call.set_call_id(pending.call_id());
    call.set_tool(pending.tool());
    call.set_args_sha256(pending.args_sha256());
    call.set_args_size_bytes(pending.args_size_bytes());
    call.set_mutating(pending.mutating());
    if (pending.has_args_ref()) *call.mutable_args_ref() = pending.args_ref();

    if (auto stored = tool_runner_->ReplayFromLedger(ctx, &call, pending.args_sha256())) {
      if (recorder != nullptr) {
        recorder->RecordToolResult(&call, stored->ok, stored->output, stored->error_code,
                                   stored->truncated);
      }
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
    UnavailableToolExecutor unavailable(this);
    ToolExecutor& chain = tool_executor_ != nullptr ? *tool_executor_ : unavailable;
    auto scope = BeginToolExecutionScope(session_ctx, ctx, IsInterruptibleTool(resolved->tool()));
    auto [result, finalize] = [&] {
      ToolScopeBinding bind(scope, resolved->call_id());
      return ExecuteToolForSend(scope->ctx(), scope->session_ctx(), *resolved, project_root, chain);
    }();
    base::Status sent = base::Fail(scope->ctx().Err());
    if (!scope->ctx().Done()) {
      if (recorder != nullptr) {
        recorder->RecordToolResult(&*resolved, result.ok, result.output, result.error_code,
                                   result.truncated);
      }
      sent = SendToolResult(scope->ctx(), stream, *resolved, result.ok, result.output,
                            result.error_code, result.truncated);
    }
    if (finalize) finalize(sent ? base::Error() : sent.error());
    const bool scope_ended = scope->ctx().Done();
    EndToolExecutionScope(scope);
    if (ctx.Done()) return base::Fail(ctx.Err());
    // A call the user cancelled is not a broken stream: the other pending calls are answered.
    if (!sent && !scope_ended) return sent;
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
