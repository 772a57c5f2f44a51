// The server frames that end a session's run: its end, and the response to a fork.

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

using base::Json;
using base::TrimSpace;

// Derives a status from the server's reason, settles the message, then passes the outcome to the
// state, the recorder, the event and the log. An end for an error is still a frame handled well,
// so Ok is returned for it too.
base::Status FrameHandlers::End(const v1::SessionEnd& end) {
  const std::string session_id = SessionID();
  parts_.tools.NoteLifecycleFrameHandled();
  parts_.tools.Authz().Clear();
  const std::string status = EndStatusForReason(end.reason());
  std::string message = end.message();
  // Only an error end borrows the last error detail; a blank message of any other end stays as it
  // was sent.
  if (TrimSpace(message).empty() && end.reason() == v1::SessionEnd::REASON_ERROR) {
    message = state_.last_error_detail;
  }
  state_.end = {status, message};
  if (recorder_ != nullptr) {
    (void)recorder_->AdoptServerSessionID(session_id);
    recorder_->Finish(status, message);
  }
  const std::string reason = EndReasonName(end.reason());
  parts_.events.EmitJSONEvent("diag:end", Json{{"reason", reason},
                                               {"status", status},
                                               {"message", message},
                                               {"session_id", session_id}});
  logx::For("agentsvc")
      .Info("session ended", {{"reason", reason}, {"status", status}, {"session_id", session_id}});
  host_.ReportToolExecutionSummary(project_root_, state_.report);
  state_.ended = true;
  return base::Ok();
}

base::Status FrameHandlers::ForkResponse(const v1::ForkSessionResponse& fork) {
  parts_.tools.NoteLifecycleFrameHandled();
  parts_.tools.Authz().Clear();
  const std::string new_id(TrimSpace(fork.new_session_id()));
  const std::string parent_id(TrimSpace(fork.parent_session_id()));
  // Taken before the id is looked at, so the prompt is also taken when a blank new id means that
  // no fork begins.
  const std::string prompt = host_.TakePendingForkPrompt();
  // Without a new id the recorder, the host and the report stay as they were, and just the event,
  // with its empty id, tells of the response.
  if (!new_id.empty()) {
    if (recorder_ != nullptr) recorder_->BeginFork(parent_id, new_id, prompt);
    host_.AdoptForkedSession(new_id);
    state_.report = ToolReportMeta{new_id, base::NowUnixMs(), true};
  }
  parts_.events.EmitJSONEvent("diag:fork",
                              Json{{"new_session_id", new_id}, {"parent_session_id", parent_id}});
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
