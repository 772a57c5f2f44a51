// The receive loop's dispatch: each kind of server frame to its handler.

#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// Routes each server frame to its handler by the body that is set, and returns the handler's
// status unchanged. Some kinds must first pass a check with the transport; a frame of a kind not
// agreed on is reported to the transport and dropped with Ok, so the loop goes on.
bool FrameHandlers::Negotiated(std::string_view kind) {
  if (parts_.transport.ServerFrameNegotiated(kind)) return true;
  parts_.transport.RejectUnnegotiatedServerFrame(kind);
  return false;
}

base::Status FrameHandlers::Dispatch(const v1::ServerFrame& frame) {
  using F = v1::ServerFrame;
  switch (frame.body_case()) {
    case F::kText:
      return Text(frame.text());
    case F::kToolCall:
      return ToolCall(frame.tool_call());
    case F::kAuthz:
      return Authz(frame.authz());
    case F::kUsage:
      return Usage(frame.usage());
    case F::kSwitch:
      return Switch(frame.switch_());
    case F::kEnd:
      return End(frame.end());
    case F::kErrorDetail:
      return ErrorDetail(frame);
    case F::kToolCallBatch:
      // The handler runs only if the check passes. The string is the key the transport looks up,
      // so a newly gated kind needs its name in the form the transport knows.
      return Negotiated("ToolCallBatch") ? ToolCallBatch(frame.tool_call_batch()) : base::Ok();
    case F::kContextUsage:
      return ContextUsage(frame.context_usage());
    case F::kToolUseChunk:
      // Ignored on purpose: without this case each such frame would reach the default and log a
      // warning.
      return base::Ok();
    case F::kSubagentEvent:
      return SubagentEvent(frame.subagent_event());
    case F::kSkillSpec:
      return SkillSpec(frame);
    case F::kForkResponse:
      return ForkResponse(frame.fork_response());
    case F::kQueueStatus:
      return QueueStatus(frame.queue_status());
    case F::kSummaryModelStatus:
      return SummaryModelStatus(frame.summary_model_status());
    case F::kRuntimeConfigSnapshot:
      return RuntimeConfigSnapshot(frame.runtime_config_snapshot());
    case F::kDataChunk:
      return Negotiated("DataChunk") ? DataChunk(frame.data_chunk()) : base::Ok();
    case F::kDataAck:
      return DataAck(frame.data_ack());
    case F::kTransportStatus:
      return Negotiated("TransportStatus") ? TransportStatus(frame.transport_status()) : base::Ok();
    case F::kReasoningTranslation:
      return ReasoningTranslation(frame.reasoning_translation());
    case F::kServerEvent:
      return Negotiated("ServerEvent") ? ServerEvent(frame.server_event()) : base::Ok();
    case F::kReconnectGrant:
      return Negotiated("ReconnectGrant") ? ReconnectGrant(frame.reconnect_grant()) : base::Ok();
    case F::kSessionSnapshot:
      return Negotiated("SessionSnapshot") ? SessionSnapshot(frame.session_snapshot()) : base::Ok();
    default: {
      // With no body set the case number is 0, which no field can have, so the lookup gives null
      // and the type is logged as empty. A body kind newer than this build arrives the same way,
      // because protobuf keeps it among the unknown fields.
      const auto* field = F::descriptor()->FindFieldByNumber(frame.body_case());
      logx::For("agentsvc")
          .Warn("unknown frame type", {{"type", field ? field->message_type()->name() : ""}});
      return base::Ok();
    }
  }
}

}  // namespace fenwyr::agentsvc
