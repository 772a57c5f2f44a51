// Live sessions on the root service: each runs on a worker copy of this record, made for it
// alone, and is reached through the registry in live/. The bound methods here delegate to it.

#include "internal/services/agentsvc/live_sessions.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/live/manager.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

}  // namespace

// A live session's worker record as the registry runs it.
class Service::Links::WorkerLink : public live::Worker {
 public:
  // Shares ownership of the worker's service, so the service lives at least as long as the
  // registry holds this link.
  explicit WorkerLink(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  const std::shared_ptr<Service>& service() const { return svc_; }

  base::Status Run(const base::Context& ctx, const RunArgs& a) override {
    // Set before the driver starts, so that authorization requests from the run's first tool calls
    // already see the right mode.
    svc_->tool_runner_->Authz().SetUnattended(a.unattended);
    // The driver is a temporary that lives until Run returns, so the whole session happens within
    // this statement. Its status is kept, not returned at once, because a failure must be
    // announced first.
    auto st = SessionDriver(NewDriverParts(*svc_), {.project_root = a.project_root,
                                                    .prompt = a.prompt,
                                                    .resume_source_id = a.resume_source,
                                                    .inherit_mode = a.mode,
                                                    .model_family = a.model_family,
                                                    .reasoning_effort = a.reasoning_effort,
                                                    .attachment_paths = a.attachment_paths})
                  .Run(ctx);
    // A run that failed (a refused start, a stream lost for good) ends with no end frame: the
    // record, and every window that shows the session, learn it from this status.
    if (!st && !st.error().Is(base::kCanceled)) {
      // Cancellation is excluded above, since this event would show a session that was stopped on
      // request as failed. The event has no message; the error's text leaves this method in the
      // returned status.
      svc_->events_->EmitJSONEvent("diag:status", base::Json{{"status", "error"}});
    }
    return st;
  }
  base::Status Steer(const std::string& message, const std::string& position, bool interrupt,
                     const std::vector<std::string>& paths) override {
    return svc_->SteerSessionWithAttachments(message, position, interrupt, paths);
  }
  base::Status UpdateConfig(const std::string& family, const std::string& effort) override {
    return svc_->UpdateSessionConfigLocal(family, effort);
  }
  base::Status Cancel(const std::string& reason) override { return svc_->CancelSession(reason); }
  // Answers on the worker's own tool runner, the same one whose unattended mode Run sets. The
  // root's runner is a different object and is not consulted.
  base::Status AuthzRespondLocal(const std::string& call_id, bool approved,
                                 const std::string& scope) override {
    return svc_->tool_runner_->Authz().RespondLocal(call_id, approved, scope);
  }
  // Questions are kept apart from authorizations: they are answered through the service's
  // questions_ member, not the tool runner.
  base::Status AskRespondLocal(const std::string& call_id, const std::string& answers) override {
    return svc_->questions_->RespondLocal(call_id, answers);
  }
  bool ShouldQueueOfflineControl() override {
    return svc_->transport_->ShouldQueueOfflineControl();
  }
  // Only raises a flag on the worker's record and returns; it does not itself cancel the run.
  void Quitting() override { svc_->quitting_.store(true); }
  base::Status EnqueueOfflineControl(
      const std::string& type, const std::string& interaction_id, const base::Json& payload,
      std::optional<std::chrono::system_clock::time_point> expires_at) override {
    // The Worker interface passes no context here, so the background one is used and no caller's
    // cancellation reaches this call.
    return svc_->transport_->EnqueueOfflineControl(base::Context::Background(), type,
                                                   interaction_id, payload, expires_at);
  }

 private:
  std::shared_ptr<Service> svc_;
};

// Joins two interfaces: the root record knows LiveSessionManager, while the registry deals in
// live::Worker. Service::LiveRegistry casts back to this class when it needs the registry's full
// set of methods.
class Service::Links::ManagerLink : public LiveSessionManager {
 public:
  explicit ManagerLink(std::shared_ptr<live::Manager> m) : m_(std::move(m)) {}
  // The reference is borrowed and good only while something keeps the registry alive, as this link
  // does.
  live::Manager& manager() { return *m_; }
  bool HasRunningSessions() override { return m_->HasRunningSessions(); }
  std::shared_ptr<Service> ActiveWorker() override {
    // The cast gives null both when there is no active worker and when the worker is not a
    // WorkerLink. Otherwise the caller gets shared ownership, so the service stays alive even if
    // the registry lets the session go meanwhile.
    auto w = std::dynamic_pointer_cast<WorkerLink>(m_->ActiveWorker());
    return w ? w->service() : nullptr;
  }
  base::Status AskRespond(const std::string& id, const std::string& call_id,
                          const std::string& answers) override {
    return m_->AskRespond(id, call_id, answers);
  }
  // Replaces the interface's default, which refuses every id as unknown or expired.
  base::Status AuthzRespond(const std::string& id, const std::string& call_id, bool approved,
                            const std::string& scope) override {
    return m_->AuthzRespond(id, call_id, approved, scope);
  }

 private:
  std::shared_ptr<live::Manager> m_;
};

namespace {

// Shared by the bound methods that can report an error. AttachActiveLiveSession and
// ListLiveSessions have no error to return and answer null or an empty array instead.
base::Error NotInitialized() {
  return base::Error::New("agentsvc: live session manager not initialized");
}

}  // namespace

// The hooks hold the root weakly. The root owns this link, the link owns the registry and the
// registry gets the hooks, so a strong pointer here would close a cycle and none of them would be
// freed.
std::shared_ptr<LiveSessionManager> Service::Links::NewLiveSessionManager(
    const std::weak_ptr<Service>& root) {
  live::ManagerHooks hooks;
  // The gate is looked up on each call, so one installed after the registry was made still takes
  // effect. With the root gone or no gate set, the step runs unguarded and its own status is
  // returned.
  hooks.admit = [root](const std::function<base::Status()>& step) -> base::Status {
    // The local shared pointer keeps the root, and with it the gate, alive until the step has
    // finished.
    auto svc = root.lock();
    if (svc == nullptr || svc->bridges_->restart_gate == nullptr) return step();
    return svc->bridges_->restart_gate->Admit(step);
  };
  hooks.new_worker =
      [root](const std::shared_ptr<live::Session>& record) -> std::shared_ptr<live::Worker> {
    auto svc = root.lock();
    // A root that is already gone yields no worker, so whoever calls this hook must be ready for
    // null.
    if (svc == nullptr) return nullptr;
    // Each call makes a new service for the given session record, so sessions do not share a
    // worker.
    return std::make_shared<WorkerLink>(NewLiveWorker(*svc, record));
  };
  return std::make_shared<ManagerLink>(live::Manager::New(std::move(hooks)));
}

bool Service::ShutdownLiveSessions(std::chrono::milliseconds limit) {
  live::Manager* registry = LiveRegistry();
  // Without a registry there is nothing to stop, which counts as success. The short circuit also
  // keeps the null pointer from being used.
  return registry == nullptr || registry->Shutdown(limit);
}

live::Manager* Service::LiveRegistry() {
  // A dynamic_cast of a null pointer gives null, so a record without a manager and one with
  // another implementation both end up as "no registry". The returned pointer is borrowed and must
  // not outlive the record.
  auto* link = dynamic_cast<Links::ManagerLink*>(live_manager_.get());
  return link != nullptr ? &link->manager() : nullptr;
}

base::Result<base::Json> LiveSessions::StartLiveSession(const base::Context& ctx,
                                                        const std::string& project_root,
                                                        const std::string& prompt,
                                                        const std::string& model_family,
                                                        const std::string& reasoning_effort,
                                                        const std::string& title) {
  // The start and resume variants all end in ResumeLiveSessionWithAttachments, the one place here
  // that calls the registry's Start. A change to how sessions begin belongs there.
  return StartLiveSessionWithAttachments(ctx, project_root, prompt, model_family, reasoning_effort,
                                         title, {});
}

base::Result<base::Json> LiveSessions::StartLiveSessionWithAttachments(
    const base::Context& ctx, const std::string& project_root, const std::string& prompt,
    const std::string& model_family, const std::string& reasoning_effort, const std::string& title,
    const std::vector<std::string>& attachment_paths) {
  // A fresh start is a resume with an empty source session id and an empty mode.
  return ResumeLiveSessionWithAttachments(ctx, "", project_root, prompt, "", model_family,
                                          reasoning_effort, title, attachment_paths);
}

base::Result<base::Json> LiveSessions::ResumeLiveSession(
    const base::Context& ctx, const std::string& source_session_id, const std::string& project_root,
    const std::string& prompt, const std::string& mode, const std::string& model_family,
    const std::string& reasoning_effort, const std::string& title) {
  return ResumeLiveSessionWithAttachments(ctx, source_session_id, project_root, prompt, mode,
                                          model_family, reasoning_effort, title, {});
}

// The context is left unnamed because it is not passed on: the session runs in the background, and
// cancelling the request that started it does not reach it through here.
base::Result<base::Json> LiveSessions::ResumeLiveSessionWithAttachments(
    const base::Context&, const std::string& source_session_id, const std::string& project_root,
    const std::string& prompt, const std::string& mode, const std::string& model_family,
    const std::string& reasoning_effort, const std::string& title,
    const std::vector<std::string>& attachment_paths) {
  // The root's registry is made with the root and never replaced; workers have none.
  live::Manager* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  // The fields are filled by position, and their order differs from the parameters: project root
  // and prompt come before the source id. The first seven are strings, so a swapped pair would
  // still compile.
  auto handle = registry->Start({project_root, prompt, source_session_id, mode, model_family,
                                 reasoning_effort, title, attachment_paths});
  if (!handle) return base::Fail(handle.error());
  // The caller gets a view of the session's handle, not the outcome of its run; later state comes
  // from attaching or listing.
  return live::HandleJSON(*handle);
}

base::Status LiveSessions::UpdateSessionConfig(const std::string& client_session_id,
                                               const std::string& model_family,
                                               const std::string& reasoning_effort) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  return registry->Config(client_session_id, model_family, reasoning_effort);
}

// Fails for a missing registry or with the registry's own error, unlike AttachActiveLiveSession,
// where having no session is an ordinary answer.
base::Result<base::Json> LiveSessions::AttachLiveSession(const std::string& client_session_id) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  auto snap = registry->Snapshot(client_session_id);
  if (!snap) return base::Fail(snap.error());
  return live::SnapshotJSON(*snap);
}

base::Json LiveSessions::AttachActiveLiveSession() {
  auto* registry = registry_();
  // The null pointer becomes a JSON null, so a caller cannot tell a missing registry from the lack
  // of an active session.
  if (registry == nullptr) return nullptr;
  auto snap = registry->ActiveSnapshot();
  if (!snap) return nullptr;
  return live::SnapshotJSON(*snap);
}

base::Json LiveSessions::ListLiveSessions() {
  // Begun as an array so that no registry or no sessions gives [] and not null, which lets a
  // caller iterate without a check.
  base::Json out = base::Json::array();
  if (auto* registry = registry_()) {
    for (const auto& h : registry->List()) out.push_back(live::HandleJSON(h));
  }
  return out;
}

base::Status LiveSessions::SendLiveMessage(const std::string& client_session_id,
                                           const std::string& message, const std::string& position,
                                           bool interrupt) {
  return SendLiveMessageWithAttachments(client_session_id, message, position, interrupt, {});
}

base::Status LiveSessions::SendLiveMessageWithAttachments(
    const std::string& client_session_id, const std::string& message, const std::string& position,
    bool interrupt, const std::vector<std::string>& attachment_paths) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  // The registry finds the session by its client id and reaches the worker's Steer from there;
  // this method does not touch the worker itself.
  return registry->Steer(client_session_id, message, position, interrupt, attachment_paths);
}

base::Status LiveSessions::CancelLiveSession(const std::string& client_session_id,
                                             const std::string& reason) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  return registry->Cancel(client_session_id, reason);
}

base::Status LiveSessions::RespondLiveAuthz(const std::string& client_session_id,
                                            const std::string& call_id, bool approved,
                                            const std::string& scope) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  // The call goes by way of the registry, not straight to the root's runner, because the request
  // waits on the worker of the session that raised it.
  return registry->AuthzRespond(client_session_id, call_id, approved, scope);
}

base::Status LiveSessions::RespondLiveAsk(const std::string& client_session_id,
                                          const std::string& call_id, const std::string& answers) {
  auto* registry = registry_();
  if (registry == nullptr) return base::Fail(NotInitialized());
  return registry->AskRespond(client_session_id, call_id, answers);
}

base::Status LiveSessions::RespondLiveCompact(const std::string&, bool) {
  // This method fails on either path. The registry check comes first so that a record without one
  // gives the same error here as in the other bound methods; both arguments are ignored.
  if (registry_() == nullptr) return base::Fail(NotInitialized());
  return base::Fail("compact: ContextAction is deprecated and ignored");
}

}  // namespace fenwyr::agentsvc
