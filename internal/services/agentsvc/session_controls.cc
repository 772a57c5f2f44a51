// Configuration changes and cancellation of the running session, and the terminal bindings. Like
// steering, each goes out on the open stream, waits in the offline queue while the stream is
// being reattached, or goes to the active live session when this record runs none itself.

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/tools/terminal/terminal.h"
#include "internal/utils/logx/logx.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Splits on whitespace, so "  ls  -la " gives "ls" and "-la". The views point into the caller's
// string, which must outlive them. The cast to unsigned char is needed because isspace is
// undefined for a negative char, which bytes of non-ASCII text can be.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // After trailing whitespace both indexes stand at the end; the test keeps an empty word out of
    // the result.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Tries three routes in order: the open stream, the offline queue, then the active live worker.
// One blank field is accepted and goes out empty beside the other; both blank is an error before
// any route is tried.
base::Status Service::UpdateSessionConfigLocal(const std::string& model_family,
                                               const std::string& reasoning_effort) {
  const std::string family(TrimSpace(model_family));
  const std::string effort(protocolconst::NormalizeReasoningEffort(reasoning_effort));
  if (family.empty() && effort.empty()) return base::Fail("agentsvc: no config field to update");
  protocolconst::AgentProtocolCapabilities caps;
  std::shared_ptr<DiagnosisStream> stream = transport_->ActiveStream(&caps);
  const bool can_steer = caps.steer;
  std::shared_ptr<TranscriptRecorder> recorder;
  {
    // The lock covers just the copy of the pointer. The copy keeps the recorder alive through the
    // send below, which runs without mu_ held.
    base::MutexLock lock(mu_);
    recorder = transcript_;
  }
  if (stream != nullptr) {
    // An open stream whose server lacks steer ends the call here; the change is neither queued nor
    // handed to a live worker.
    if (!can_steer) return base::Fail("agentsvc: server does not support steer");
    v1::ClientFrame frame;
    auto* steer = frame.mutable_steer_request();
    steer->set_model_family(family);
    steer->set_reasoning_effort(effort);
    steer->set_client_op_id("config-" + base::NewID());
    if (auto st = transport_->SendFrame(*stream, frame); !st) {
      Log().Error("send config SteerRequest failed", {logx::Err(st.error())});
      return base::Fail(base::Error::Wrap("agentsvc: send config steer request", st.error()));
    }
    // Comes after the successful send, so the transcript does not show a configuration that failed
    // to go out.
    if (recorder != nullptr) recorder->UpdateConfig(family, effort);
    Log().Info("session config updated", {{"model_family", family}, {"reasoning_effort", effort}});
    return base::Ok();
  }
  if (transport_->ShouldQueueOfflineControl()) {
    base::Json payload{{"model_family", family}, {"reasoning_effort", effort}};
    return transport_->EnqueueOfflineControl(
        base::Context::Background(), transport::kControlConfigUpdate, "", payload, std::nullopt);
  }
  if (live_manager_ != nullptr) {
    auto worker = live_manager_->ActiveWorker();
    // When this record is itself the active worker, forwarding would call this same method again
    // without end, so it falls through to the error instead.
    if (worker != nullptr && worker.get() != this) {
      return worker->UpdateSessionConfigLocal(family, effort);
    }
  }
  return base::Fail("agentsvc: no active session to update config");
}

// Takes the same three routes as a configuration change, but needs no steer capability. A blank
// reason becomes "user_cancelled", and that filled-in text is what the frame, the queue or the
// worker receives.
base::Status Service::CancelSession(const std::string& reason) {
  std::string why(TrimSpace(reason));
  if (why.empty()) why = "user_cancelled";
  std::shared_ptr<DiagnosisStream> stream = transport_->StreamForCancel();
  if (stream != nullptr) {
    // Done before the frame is sent, so the local tools are told to cancel even if the send then
    // fails.
    tool_runner_->CancelActive(false, false);
    v1::ClientFrame frame;
    auto* cancel = frame.mutable_cancel();
    cancel->set_reason(why);
    cancel->set_client_op_id("cancel-" + base::NewID());
    auto st = transport_->SendFrame(*stream, frame);
    // A send that itself ended as cancelled counts as success and falls through to Ok; other send
    // errors are logged and returned.
    if (!st && !st.error().Is(base::kCanceled)) {
      Log().Error("send CancelRequest failed", {logx::Err(st.error())});
      return base::Fail(base::Error::Wrap("agentsvc: send cancel request", st.error()));
    }
    Log().Info("cancel requested", {{"reason", why}});
    return base::Ok();
  }
  if (transport_->ShouldQueueOfflineControl()) {
    return transport_->EnqueueOfflineControl(base::Context::Background(), transport::kControlCancel,
                                             "", base::Json{{"reason", why}}, std::nullopt);
  }
  if (live_manager_ != nullptr) {
    auto worker = live_manager_->ActiveWorker();
    // This record is the active worker but has no stream to cancel, so the request succeeds with
    // nothing sent; forwarding would recurse. A null worker does not match here and reaches the
    // error below.
    if (worker.get() == this) return base::Ok();
    if (worker != nullptr) return worker->CancelSession(why);
  }
  return base::Fail("agentsvc: no active session to cancel");
}

// Matches the first word of the input against the user's command blacklist, then hands the whole
// input, unchanged, to the terminal manager. Blank input, such as a bare newline, has no words and
// goes straight to the write.
base::Status Service::TerminalWriteStdin(const std::string& terminal_id, const std::string& input) {
  if (terminal_id.empty()) return base::Fail("agentsvc: terminal_id is required");
  const auto words = Words(input);
  // A first word that is exactly Ctrl-C (0x03) or Ctrl-D (0x04) skips the blacklist, so a pattern
  // as broad as "*" cannot keep the user from interrupting a program or ending its input.
  if (!words.empty() && words[0] != "\x03" && words[0] != "\x04") {
    const std::string word(words[0]);
    const std::string base_name = danger::CommandBaseName(word);
    if (!base_name.empty()) {
      for (const auto& entry : settings_->GetAccessPolicy().command_blacklist) {
        if (!entry.enabled) continue;
        // A pattern may be written for the bare command name or for the word as typed, so either
        // match blocks the input. The first enabled entry that matches supplies the reason.
        if (!policy::MatchGlob(entry.pattern, base_name) &&
            !policy::MatchGlob(entry.pattern, word)) {
          continue;
        }
        const std::string why =
            entry.reason.empty() ? "命令 " + word + " 在黑名单中" : entry.reason;
        return base::Fail("输入被安全策略拦截：" + why +
                          "。如果你确实需要执行此操作，请在系统终端（非本软件）中手动操作。");
      }
    }
  }
  // The terminal manager runs its own checks on the input (dangerous text, a closed session).
  const terminal::WriteOutcome out = terminal::Default().WriteStdin(terminal_id, input);
  // The manager reports failure through a non-empty code, which is put in the error text beside
  // its message.
  if (!out.code.empty()) {
    return base::Fail("agentsvc: terminal write failed (" + out.code + "): " + out.message);
  }
  return base::Ok();
}

std::string Service::TerminalSnapshotJSON(const std::string& terminal_id) {
  return terminal::Default().SnapshotJSON(terminal_id);
}

std::string Service::TerminalListJSON() { return terminal::Default().ListJSON(); }

}  // namespace fenwyr::agentsvc
