/*
 * Runs live sessions through the service's registry for a caller that is not at the screen. Start
 * launches one and returns its id together with a context; State looks the session up by that id,
 * and Stop cancels by the id and then waits on the context. The context is cancelled by a callback
 * handed to the registry at start, so a caller learns of the task's end from it without polling
 * State.
 */
#include "internal/services/agentsvc/unattended.h"

#include <memory>
#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/live/manager.h"
#include "internal/services/agentsvc/log.h"

namespace fenwyr::agentsvc {

base::Result<UnattendedSession> UnattendedSessions::Start(Service& svc,
                                                          const std::string& project_root,
                                                          const std::string& prompt,
                                                          const std::string& model_family,
                                                          const std::string& title) {
  live::Manager* registry = svc.LiveRegistry();
  if (registry == nullptr) return base::Fail("agentsvc: live session manager not initialized");
  // The trimmed text is both checked and started with, so the root that passed the check is the
  // one the session gets.
  const std::string root(base::TrimSpace(project_root));
  // The driver refuses such a root too, but only after the session is on the interface's list.
  if (std::string refusal = ProjectRootRefusal(root, svc.Store()); !refusal.empty()) {
    return base::Fail(refusal);
  }
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  // Shared so that copies of the callback end the same context, and so that the cancel function
  // outlives this call, which returns while the session runs.
  auto done = std::make_shared<base::CancelFunc>(std::move(end));
  live::StartArgs args{.project_root = root,
                       .prompt = prompt,
                       .model_family = std::string(base::TrimSpace(model_family)),
                       .title = title,
                       .unattended = true,
                       .run_returned = [done] { (*done)(); }};
  auto handle = registry->Start(args);
  if (!handle) return base::Fail(handle.error());
  return UnattendedSession{handle->client_session_id, ended};
}

base::Result<UnattendedState> UnattendedSessions::State(Service& svc,
                                                        const std::string& client_session_id) {
  live::Manager* registry = svc.LiveRegistry();
  if (registry == nullptr) return base::Fail("agentsvc: live session manager not initialized");
  auto record = registry->Get(client_session_id);
  if (record == nullptr) {
    return base::Fail("agentsvc: live session " + client_session_id + " not found");
  }
  // One handle is taken and read from, so the fields of the answer come from the same copy.
  live::SessionHandle h = record->Handle();
  return UnattendedState{h.running, h.status, h.error, h.server_session_id, h.refused_unattended};
}

bool UnattendedSessions::Stop(Service& svc, const UnattendedSession& session,
                              const std::string& reason, std::chrono::milliseconds bound) {
  if (live::Manager* registry = svc.LiveRegistry()) {
    // The local cancel happens whatever the service was told.
    if (auto st = registry->Cancel(session.client_session_id, reason); !st) {
      Log().Warn("cancel unattended session: the service was not told",
                 {{"client_session_id", session.client_session_id}, logx::Err(st.error())});
    }
  }
  // Reached even without a registry or after a failed cancel: the answer depends on the task
  // having returned, not on the cancel having been accepted.
  return session.ended.WaitFor(bound);
}

}  // namespace fenwyr::agentsvc
