// The server frames that keep a session resumable: canonical events, reconnect grants and
// session snapshots.

#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// Keeps a session resumable by applying snapshots, adopting the server's session id, passing on
// canonical events and taking reconnect grants. A snapshot is negotiated first, then reaches the
// run record, the transport and the live session, and only then are its pending tool calls
// replayed. Snapshots and grants both adopt the session id through the same method. A snapshot or
// replay that fails ends the loop, while a bad canonical event is logged and dropped.
base::Status Service::ApplySessionSnapshot(const v1::SessionSnapshot& snapshot,
                                           ToolReportMeta* report) {
  if (auto st = transport_->NegotiateFromSnapshot(snapshot); !st) return st;
  const std::string session_id = Trimmed(snapshot.session_id());
  const std::string client_session_id = Trimmed(snapshot.client_session_id());
  // A blank id leaves the round number and session id as they were, but the remaining steps still
  // run.
  if (!session_id.empty()) {
    {
      // The lock is confined to this block because AdoptServerSession takes the same mutex itself.
      base::MutexLock lock(mu_);
      run_->round_no = snapshot.round_no();
    }
    AdoptServerSession(session_id, report);
  }
  transport_->ApplyReattachSnapshot(snapshot, RunIdentity(*this).Current().run_id);
  // A snapshot naming another client is kept from the live session, but one naming no client is
  // accepted. The other steps run either way.
  if (live_session_ != nullptr &&
      (client_session_id.empty() || client_session_id == live_session_->ClientID())) {
    live_session_->ApplyServerSnapshot(snapshot);
  }
  transport_->ApplyOfflineControlConfirmationsFromSnapshot(base::Context::Background(), snapshot);
  transport_->EmitConnectionEvent("reattached",
                                  {{"session_id", session_id},
                                   {"client_session_id", client_session_id},
                                   {"status", Trimmed(snapshot.status())},
                                   {"round_no", snapshot.round_no()},
                                   {"latest_sequence", snapshot.latest_sequence()},
                                   {"replayed_from_sequence", snapshot.replayed_from_sequence()},
                                   {"pending_interactions", snapshot.pending_interactions_size()},
                                   {"pending_tool_calls", snapshot.pending_tool_calls_size()}});
  return base::Ok();
}

void Service::AdoptServerSession(const std::string& session_id, ToolReportMeta* report) {
  // A blank id returns early, so an id already known is not cleared.
  const std::string id = Trimmed(session_id);
  if (id.empty()) return;
  {
    base::MutexLock lock(mu_);
    run_->session_id = id;
  }
  if (live_session_ != nullptr) live_session_->AdoptServerSessionID(id);
  if (report != nullptr) {
    report->session_id = id;
    // The id is replaced each time, but the start time is set only while zero: adopted at 1000 and
    // again at 5000, it stays 1000.
    if (report->started_at == 0) report->started_at = base::NowUnixMs();
  }
}

base::Status FrameHandlers::ServerEvent(const v1::ServerEvent& event) {
  auto log = logx::For("agentsvc");
  auto emitted =
      parts_.events.EmitServerEventEnvelope(event.has_event() ? &event.event() : nullptr);
  if (!emitted) {
    log.Warn("drop invalid canonical server event", {logx::Err(emitted.error())});
    return base::Ok();
  }
  // The result has two layers: an error means the event was invalid, while false stops quietly,
  // with nothing marked or announced.
  if (!*emitted) return base::Ok();
  // Marked only after the emitter has returned true, so a dropped event does not count towards the
  // reattach sequence. A failed announcement below does not undo the mark.
  parts_.transport.MarkReattachSequenceForEvent(event.event());
  if (auto st =
          parts_.events.AnnounceCanonicalClientEvent(parts_.transport, stream_, event.event());
      !st) {
    log.Warn("send canonical client event failed", {logx::Err(st.error())});
  }
  return base::Ok();
}

base::Status FrameHandlers::ReconnectGrant(const v1::ReconnectGrant& grant) {
  // The grant names the service's session: calls that come before any snapshot or status event
  // are kept under it, as a restarted client will know them.
  if (parts_.transport.ApplyReconnectGrant(grant)) {
    host_.AdoptServerSession(grant.session_id(), &state_.report);
  }
  return base::Ok();
}

base::Status FrameHandlers::SessionSnapshot(const v1::SessionSnapshot& snapshot) {
  if (auto st = host_.ApplySessionSnapshot(snapshot, &state_.report); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: apply session snapshot", st.error()));
  }
  // Must follow the snapshot's application, so that replay starts with the adopted session id and
  // round number in place.
  if (auto st = parts_.tools.ReplayPendingToolCallsFromSnapshot(session_ctx_, loop_ctx_, stream_,
                                                                snapshot, project_root_, recorder_);
      !st) {
    return base::Fail(base::Error::Wrap("agentsvc: replay snapshot pending tools", st.error()));
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
