// The server frames that keep a session resumable: canonical events, reconnect grants and
// session snapshots.

#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

base::Status FrameHandlers::ServerEvent(const v1::ServerEvent& event) {
  auto log = logx::For("agentsvc");
  auto emitted = svc_.EmitServerEventEnvelope(event.has_event() ? &event.event() : nullptr);
  if (!emitted) {
    log.Warn("drop invalid canonical server event", {logx::Err(emitted.error())});
    return base::Ok();
  }
  if (!*emitted) return base::Ok();
  svc_.MarkReattachSequenceForEvent(event.event());
  if (auto st = svc_.AnnounceCanonicalClientEvent(stream_, event.event()); !st) {
    log.Warn("send canonical client event failed", {logx::Err(st.error())});
  }
  return base::Ok();
}

base::Status FrameHandlers::ReconnectGrant(const v1::ReconnectGrant& grant) {
  svc_.ApplyReconnectGrant(grant);
  return base::Ok();
}

base::Status FrameHandlers::SessionSnapshot(const v1::SessionSnapshot& snapshot) {
  if (auto st = svc_.ApplySessionSnapshot(snapshot, &state_.report); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: apply session snapshot", st.error()));
  }
  if (auto st = svc_.ReplayPendingToolCallsFromSnapshot(session_ctx_, loop_ctx_, stream_, snapshot,
                                                        project_root_, recorder_);
      !st) {
    return base::Fail(base::Error::Wrap("agentsvc: replay snapshot pending tools", st.error()));
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
