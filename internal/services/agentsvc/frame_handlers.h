#pragma once

// The receive loop's handlers, one per kind of server frame. Dispatch picks the handler for a
// frame; a handler's error ends the loop, and a handler that ends the session says so in `state`.
// The handlers live in files named after what they handle: frame_progress.cc (what the interface
// is only told), frame_tool_calls.cc, frame_session_end.cc (end and fork), frame_data.cc
// (transfer settings and data) and frame_reattach.cc (canonical events, grants and snapshots).

#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/services/agentsvc/driver_host.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/receive_loop.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/tool_scope.h"

namespace fenwyr::agentsvc {

class FrameHandlers {
 public:
  // `parts` is the session run's way into its record, which outlives the handlers.
  FrameHandlers(const DriverParts& parts, const base::Context& session_ctx,
                const base::Context& loop_ctx, DiagnosisStream& stream,
                const std::string& project_root, TranscriptRecorder* recorder,
                ReceiveLoopState& state)
      : parts_(parts),
        host_(*parts.host),
        session_ctx_(session_ctx),
        loop_ctx_(loop_ctx),
        stream_(stream),
        project_root_(project_root),
        recorder_(recorder),
        state_(state) {}

  base::Status Dispatch(const v1::ServerFrame& frame);
  // The session id the interface knows the session by: the live session's server id when it
  // has one, else the record's.
  std::string SessionID() { return host_.SessionID(); }

 private:
  // Kinds the service may send only once both sides agreed on them; others are refused.
  bool Negotiated(std::string_view kind);

  // frame_progress.cc
  base::Status Text(const v1::TextDelta& t);
  base::Status Usage(const v1::UsageEvent& u);
  base::Status Switch(const v1::ProviderSwitch& s);
  base::Status ErrorDetail(const v1::ServerFrame& frame);
  base::Status ContextUsage(const v1::ContextUsage& c);
  base::Status SubagentEvent(const v1::SubagentEvent& e);
  base::Status SkillSpec(const v1::ServerFrame& frame);
  base::Status QueueStatus(const v1::QueueStatus& q);
  base::Status SummaryModelStatus(const v1::SummaryModelStatus& s);
  base::Status TransportStatus(const v1::TransportStatus& t);
  base::Status ReasoningTranslation(const v1::ReasoningTranslation& r);

  // frame_tool_calls.cc
  base::Status ToolCall(const v1::ToolCall& call);
  base::Status ToolCallBatch(const v1::ToolCallBatch& batch);
  base::Status Authz(const v1::AuthzRequired& req);

  // frame_session_end.cc
  base::Status End(const v1::SessionEnd& end);
  base::Status ForkResponse(const v1::ForkSessionResponse& fork);

  // frame_data.cc
  base::Status RuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot& snapshot);
  base::Status DataChunk(const v1::DataChunk& c);
  base::Status DataAck(const v1::DataAck& ack);

  // frame_reattach.cc
  base::Status ServerEvent(const v1::ServerEvent& event);
  base::Status ReconnectGrant(const v1::ReconnectGrant& grant);
  base::Status SessionSnapshot(const v1::SessionSnapshot& snapshot);

  const DriverParts& parts_;
  DriverHost& host_;
  // The session's context outlives this stream: terminals and other work a tool leaves running
  // are bound to it, calls to the loop's.
  const base::Context& session_ctx_;
  const base::Context& loop_ctx_;
  DiagnosisStream& stream_;
  const std::string& project_root_;
  TranscriptRecorder* recorder_;
  ReceiveLoopState& state_;
};

}  // namespace fenwyr::agentsvc
