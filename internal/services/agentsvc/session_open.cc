// The session driver's third step: the session's first stream, and the record taking the ids the
// session runs under.

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

base::Result<SessionDriver::Opened> SessionDriver::Open(const base::Context& ctx,
                                                        const Connection& connection) {
  auto stream = svc_.transport_->OpenStream(ctx, *connection.client, connection.access_token, "");
  if (!stream) {
    logx::For("agentsvc")
        .Error("open diagnosis stream failed",
               {logx::Err(stream.error()), {"server_url", connection.server_url}});
    svc_.events_->EmitError("HANDSHAKE_FAILED", "HANDSHAKE_FAILED", stream.error().message());
    return base::Fail(base::Error::Wrap("agentsvc: open diagnosis stream", stream.error()));
  }
  svc_.transport_->NoteConnectionGood();

  Opened out;
  out.stream = std::move(*stream);
  candidate_id_ = Service::RunIdentity(svc_).ClientSessionCandidate();
  out.session_id = candidate_id_;
  out.run_id = base::NewID();
  svc_.transport_->ResetReattachState(out.session_id, out.run_id);
  out.started_at = base::NowUnixMs();
  {
    base::MutexLock lock(svc_.mu_);
    svc_.run_->session_id = out.session_id;
    svc_.run_->thread_id.clear();
    svc_.run_->branch_id.clear();
    svc_.run_->run_id = out.run_id;
    svc_.run_->resume_source_id = options_.resume_source_id;
    svc_.run_->round_no = 0;
    svc_.runtime_->todos.clear();
  }
  svc_.questions_->ForgetEndedByStreamLoss();
  svc_.transport_->AttachStream(out.stream.stream);
  Service::CheckpointHost checkpoints(&svc_);
  snapshots::InitSnapshot(checkpoints, options_.project_root);
  return out;
}

}  // namespace fenwyr::agentsvc
