// Steering a running session: a message the user adds while the agent works. It goes out on the
// open stream, or waits in the offline queue while the stream is being reattached.

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/attachments.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// Trims and normalizes a steering message, then takes the first route that applies: the open
// stream, the offline queue, or another live worker. The short form passes an empty attachment
// list to the full form, so both obey the same rules. On a stream, attachments are prepared before
// anything is sent, and the server's upload support decides whether their chunks go before or
// after the request. Without a stream, the queue is tried before the live manager, and with no
// route left the call fails.
base::Status Service::SteerSession(const std::string& message, const std::string& position,
                                   bool interrupt) {
  return SteerSessionWithAttachments(message, position, interrupt, {});
}

base::Status Service::SteerSessionWithAttachments(
    const std::string& message, const std::string& position, bool interrupt,
    const std::vector<std::string>& attachment_paths) {
  const std::string text(base::TrimSpace(message));
  const bool attachments = std::any_of(attachment_paths.begin(), attachment_paths.end(),
                                       [](const auto& p) { return !base::TrimSpace(p).empty(); });
  if (text.empty() && !attachments) return base::Fail("agentsvc: steer message is empty");
  // Any position but exactly "front" becomes "back", and "front" forces the interrupt: ("front",
  // false) leaves as ("front", true), while ("middle", false) leaves as ("back", false).
  const std::string where = position == "front" ? "front" : "back";
  if (where == "front") interrupt = true;

  protocolconst::AgentProtocolCapabilities caps;
  std::shared_ptr<DiagnosisStream> stream = transport_->ActiveStream(&caps);
  const bool can_steer = caps.steer;
  std::string project_root;
  {
    // The root is copied so that mu_ is released before files are prepared and frames are sent.
    base::MutexLock lock(mu_);
    project_root = checkpoints_.root;
  }
  if (stream != nullptr) {
    if (!can_steer) return base::Fail("agentsvc: server does not support steer");
    AttachmentPreparer preparer(holder_.get(), *transport_);
    std::vector<PreparedAttachment> prepared;
    if (attachments) {
      auto made = preparer.Prepare(base::Context::Background(), attachment_paths, project_root);
      if (!made) return base::Fail(made.error());
      prepared = std::move(*made);
    }
    const bool upload = transport_->DataUploadSupported();
    auto send_chunks = [&](bool acknowledged) -> base::Status {
      if (prepared.empty()) return base::Ok();
      auto st = preparer.SendChunks(base::Context::Background(), *stream, prepared, acknowledged);
      if (!st)
        return base::Fail(base::Error::Wrap("agentsvc: send steer attachment chunks", st.error()));
      return base::Ok();
    };
    // With upload support the chunks go first, in acknowledged mode, and a failure stops the
    // request from being sent. Otherwise they follow the request unacknowledged, so an error there
    // comes back after the request has gone out.
    if (upload) {
      if (auto st = send_chunks(true); !st) return st;
    }
    v1::ClientFrame frame;
    auto* steer = frame.mutable_steer_request();
    steer->set_message(text);
    steer->set_position(where);
    steer->set_interrupt_current(interrupt);
    for (const auto& a : prepared) *steer->add_input_attachments() = a.message;
    steer->set_client_op_id("steer-" + base::NewID());
    if (auto st = transport_->SendFrame(*stream, frame); !st) {
      Log().Error("send SteerRequest failed", {logx::Err(st.error())});
      return base::Fail(base::Error::Wrap("agentsvc: send steer request", st.error()));
    }
    if (!upload) {
      if (auto st = send_chunks(false); !st) return st;
    }
    Log().Info("steer requested", {{"position", where},
                                   {"interrupt", interrupt},
                                   {"attachments", static_cast<int64_t>(prepared.size())}});
    return base::Ok();
  }
  if (transport_->ShouldQueueOfflineControl()) {
    // The queued payload holds just text, position and interrupt flag, so it has no place for
    // files.
    if (attachments) return base::Fail("agentsvc: offline steer with attachments is not supported");
    base::Json payload{{"message", text}, {"position", where}, {"interrupt_current", interrupt}};
    return transport_->EnqueueOfflineControl(base::Context::Background(), transport::kControlSteer,
                                             "", payload, std::nullopt);
  }
  if (live_manager_ != nullptr) {
    auto worker = live_manager_->ActiveWorker();
    // Comparing with this keeps a service that is itself the active worker from calling itself
    // without end. The normalized values pass through the worker's own normalization unchanged.
    if (worker != nullptr && worker.get() != this) {
      return worker->SteerSessionWithAttachments(text, where, interrupt, attachment_paths);
    }
  }
  return base::Fail("agentsvc: no active session to steer");
}

}  // namespace fenwyr::agentsvc
