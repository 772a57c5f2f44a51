// The session driver's third step: the session's first stream, and the record taking the ids the
// session runs under.

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// On failure the interface gets a HANDSHAKE_FAILED event and the caller a wrapped error. The
// host's run and the reattach state are reset after a successful open, so a failed one does not
// reach those steps.
base::Result<SessionDriver::Opened> SessionDriver::Open(const base::Context& ctx,
                                                        const Connection& connection) {
  auto stream = parts_.transport.OpenStream(ctx, *connection.client, connection.access_token, "");
  if (!stream) {
    logx::For("agentsvc")
        .Error("open diagnosis stream failed",
               {logx::Err(stream.error()), {"server_url", connection.server_url}});
    parts_.events.EmitError("HANDSHAKE_FAILED", "HANDSHAKE_FAILED", stream.error().message());
    return base::Fail(base::Error::Wrap("agentsvc: open diagnosis stream", stream.error()));
  }
  parts_.transport.NoteConnectionGood();

  Opened out;
  out.stream = std::move(*stream);
  candidate_id_ = host_.ClientSessionCandidate();
  // The session id is the host's candidate, also kept in candidate_id_, while the run id is new
  // for each successful open.
  out.session_id = candidate_id_;
  out.run_id = base::NewID();
  parts_.transport.ResetReattachState(out.session_id, out.run_id);
  out.started_at = base::NowUnixMs();
  host_.BeginRun(out.session_id, out.run_id);
  parts_.questions.ForgetEndedByStreamLoss();
  // Follows the resets above, so the stream is attached under the new ids. It is read from out
  // because *stream has been moved from.
  parts_.transport.AttachStream(out.stream.stream);
  host_.OpenCheckpoints(options_.project_root);
  return out;
}

}  // namespace fenwyr::agentsvc
