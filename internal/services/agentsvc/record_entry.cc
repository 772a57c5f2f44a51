// The record's entry: the making of a record with its owners (the root, and the worker of a live
// session), and the start and resume of its own sessions. It alone of the record's files reaches
// the session files, so that the rest stand below them.

#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Blank paths count as no attachment: {"", "  "} gives false, while {"", "a.log"} gives true at
// the second entry. Resuming relies on this to decide whether a blank prompt may pass.
bool HasAttachmentPath(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!TrimSpace(p).empty()) return true;
  }
  return false;
}

// The worker's view of its record. Weak: the record owns the worker, not the other way round.
class RecordLink : public LiveSession {
 public:
  explicit RecordLink(std::weak_ptr<live::Session> record) : record_(std::move(record)) {}
  // As in the overrides below, the locked pointer stays in a local for the whole call, so the
  // record cannot be destroyed halfway through. Once the record is gone, reads give empty values
  // and updates do nothing.
  CanonicalIdentity CurrentIdentity() override {
    auto r = record_.lock();
    if (!r) return {};
    auto ids = r->CanonicalIdentity();
    return {ids.thread_id, ids.branch_id, ids.run_id};
  }
  void AdoptCanonicalIdentity(const std::string& thread_id, const std::string& branch_id,
                              const std::string& run_id) override {
    if (auto r = record_.lock()) r->AdoptCanonicalIdentity(thread_id, branch_id, run_id);
  }
  std::string ServerID() override {
    auto r = record_.lock();
    return r ? r->ServerID() : "";
  }
  std::string ClientID() override {
    auto r = record_.lock();
    return r ? r->ClientID() : "";
  }
  void AdoptServerSessionID(const std::string& id) override {
    if (auto r = record_.lock()) r->AdoptServerSessionID(id);
  }
  // With the record gone the text comes back unchanged, so the caller still has an event to pass
  // on; it just has not been recorded.
  std::string RecordEvent(std::string_view name, std::string text) override {
    auto r = record_.lock();
    return r ? r->RecordEvent(name, text) : text;
  }
  // The object is taken by non-const reference, so the record may change it while recording.
  // Without a record it is only serialised as it stands.
  std::string RecordEventObject(std::string_view name, nlohmann::json& obj) override {
    auto r = record_.lock();
    return r ? r->RecordEventObject(name, obj) : base::WriteJSON(obj);
  }
  // False means the record is gone and `*out` was not written, so a caller must check the result
  // before reading it.
  bool RecordTextDelta(const live::TextDelta& delta, std::string_view event_id,
                       live::RecordedText* out) override {
    auto r = record_.lock();
    if (!r) return false;
    *out = r->RecordTextDelta(delta, event_id);
    return true;
  }
  void ApplyServerSnapshot(const v1::SessionSnapshot& snapshot) override {
    if (auto r = record_.lock()) r->ApplyServerSnapshot(snapshot);
  }
  void ResolvePending(const std::string& call_id) override {
    if (auto r = record_.lock()) r->ResolvePending(call_id);
  }
  std::string LockedTitle() override {
    auto r = record_.lock();
    return r ? r->RecorderIdentity().second : "";
  }

 private:
  std::weak_ptr<live::Session> record_;
};

}  // namespace

// The record as its transport reaches it. Weak: the transport's connection manager may report
// while the record is destroyed, and must never keep it alive.
class Service::Links::TransportLink : public transport::Host {
 public:
  explicit TransportLink(std::weak_ptr<Service> svc) : svc_(std::move(svc)) {}
  // `events_` is used without a null check, which holds because InstallOwners makes the emitter
  // before the transport that is given this link. Once the last owner lets go of the record, the
  // lock fails and the event is dropped.
  void Emit(std::string_view name, const base::Json& fields) override {
    if (auto s = svc_.lock()) s->events_->EmitJSONEvent(name, fields);
  }
  void EmitText(std::string_view name, std::string_view text) override {
    if (auto s = svc_.lock()) s->events_->EmitEvent(name, text);
  }
  std::string RunID() override {
    auto s = svc_.lock();
    if (!s) return "";
    // Taken after `s`, so it is released before `s` lets go of the record: were `s` the last
    // owner, the mutex would otherwise be destroyed while held. A caller must not already hold the
    // record's `mu_`.
    base::MutexLock lock(s->mu_);
    return s->run_->run_id;
  }
  std::string ClientSessionID() override {
    auto s = svc_.lock();
    // Only a worker is given a live session here; the root has none and answers with an empty id.
    return s && s->live_session_ != nullptr ? s->live_session_->ClientID() : "";
  }

 private:
  std::weak_ptr<Service> svc_;
};

// Reads `holder_` and `server_url_` from the record, so both must be set before the owners are
// installed.
std::shared_ptr<transport::Transport> Service::Links::NewTransport(
    const std::shared_ptr<Service>& svc) {
  return std::make_shared<transport::Transport>(std::make_shared<TransportLink>(svc), svc->holder_,
                                                svc->server_url_);
}

// The pointer is plain, unlike the transport's weak link, because the record itself holds the
// Questions that this link is handed to.
class Service::Links::QuestionsLink : public QuestionHost {
 public:
  explicit QuestionsLink(Service* svc) : svc_(svc) {}
  LiveSession* Live() override { return svc_->live_session_.get(); }
  // Worked out from the settings at each call and not kept, so a changed runtime setting applies
  // to the next question.
  std::optional<std::chrono::nanoseconds> AskTimeout() override {
    return transport::AskTimeout(svc_->settings_->GetClientRuntime());
  }
  base::Status AskLiveSessions(const std::string& call_id, const std::string& answers) override {
    // A worker is never given a manager, so there the answer fails with the call id in the
    // message, as it does on a root whose manager is not made yet.
    if (svc_->live_manager_ != nullptr)
      return svc_->live_manager_->AskRespond("", call_id, answers);
    return base::Fail("ask: unknown or expired call_id " + call_id);
  }

 private:
  Service* svc_;
};

// Used for the root and for workers alike. The order matters: the transport's link reports through
// `events_`, the compaction takes `transport_`, and the questions take both, dereferencing the
// emitter at once. Moving one of them above what it uses would hand it a null pointer.
void Service::Links::InstallOwners(const std::shared_ptr<Service>& svc) {
  svc->settings_ = std::make_unique<UserSettings>(svc->holder_);
  svc->customisations_ = std::make_unique<UserCustomisations>(svc->holder_);
  // The root's registry is made after its owners; a worker has none.
  svc->live_ = std::make_unique<LiveSessions>([self = svc.get()] { return self->LiveRegistry(); });
  svc->events_ = NewEmitter(svc.get());
  svc->transport_ = NewTransport(svc);
  svc->tool_runner_ = NewToolRunner(svc);
  // The function looks up the worker when it is called, not now: `live_manager_` is still null at
  // this point, since New sets it only after the owners are in place.
  svc->compaction_ = std::make_unique<Compaction>(
      svc->transport_, [self = svc.get()]() -> std::shared_ptr<Compaction> {
        auto worker = OtherActiveWorker(self->live_manager_.get(), self);
        // Aliasing: the worker stays alive while its compaction runs.
        return worker ? std::shared_ptr<Compaction>(worker, worker->compaction_.get()) : nullptr;
      });
  svc->questions_ = std::make_unique<Questions>(std::make_unique<QuestionsLink>(svc.get()),
                                                *svc->events_, svc->transport_);
}

std::shared_ptr<Service> Service::New(std::string_view server_url,
                                      std::shared_ptr<storage::Holder> holder) {
  // The record must be held by a shared_ptr before its owners are installed, because the
  // transport's link takes a weak reference from it.
  std::shared_ptr<Service> svc(new Service());
  svc->holder_ = std::move(holder);
  svc->server_url_ = std::string(TrimSpace(server_url));
  Links::InstallOwners(svc);
  svc->tool_runner_->SetPlan(std::make_shared<PlanMode>());
  base::MutexLock lock(svc->mu_);
  // The record holds the manager, so a strong reference kept there would form a cycle and neither
  // would ever be destroyed.
  std::weak_ptr<Service> weak = svc;
  InstallGateChain(svc.get());
  svc->live_manager_ = Links::NewLiveSessionManager(weak);
  return svc;
}

// These three exist from construction on, before there are owners: NewLiveWorker fills `bridges_`
// ahead of InstallOwners, and the transport's link reads `run_` without a null check.
Service::Service()
    : run_(std::make_unique<RunState>()),
      runtime_(std::make_unique<RuntimeToolState>()),
      bridges_(std::make_unique<Bridges>()) {}
// Defined here because destroying the unique_ptr members needs their complete types, which this
// file includes.
Service::~Service() = default;

// Builds a second Service for one live session. It takes the holder, server address, bridges,
// tokens and runtime configuration from the root, but gets its own owners, gate chain and plan
// mode. No manager is set, so a worker does not start workers of its own through one.
std::shared_ptr<Service> Service::Links::NewLiveWorker(
    Service& root, const std::shared_ptr<live::Session>& record) {
  std::shared_ptr<Service> w(new Service());
  w->holder_ = root.holder_;
  w->server_url_ = root.server_url_;
  // Copied once: assigning a new gate, hooks or history to the root later does not reach a worker
  // that is already made.
  w->bridges_->restart_gate = root.bridges_->restart_gate;
  w->bridges_->hooks = root.bridges_->hooks;
  w->bridges_->history = root.bridges_->history;
  w->live_session_ = std::make_shared<RecordLink>(record);
  InstallOwners(w);
  // From here on the worker's owners are dereferenced, so these steps must stay after
  // InstallOwners.
  w->customisations_->SetRoutineBridge(root.customisations_->Routines());
  InjectMCPBridge(w.get(), root.bridges_->mcp);
  w->transport_->SetTokens(root.transport_->Tokens());
  w->transport_->CopyRuntimeConfigFrom(*root.transport_);
  // The worker's own authorizations, consent and tool chain: its tool calls pass the gates as the
  // root's do, and an answer reaches only the session that asked.
  InstallGateChain(w.get());
  App* app = nullptr;
  {
    // The root's lock is given up before the worker's is taken. The two are not held together
    // here, so no lock order between records has to be kept.
    base::MutexLock lock(root.mu_);
    app = root.app_;
  }
  base::MutexLock lock(w->mu_);
  w->app_ = app;
  // Plan mode, goals, pipelines and todos belong to the one session: a session entering plan mode
  // must not stop another one's writes. The driver makes the goals and the pipeline at its start.
  w->tool_runner_->SetPlan(std::make_shared<PlanMode>());
  return w;
}

base::Status Service::StartSession(const base::Context& ctx, const std::string& project_root,
                                   const std::string& prompt) {
  // The driver is a temporary that lives until Run returns, so a session's driver state does not
  // carry over to the next one.
  return SessionDriver(NewDriverParts(*this), {.project_root = project_root, .prompt = prompt})
      .Run(ctx);
}

base::Status Service::StartSessionWithAttachments(
    const base::Context& ctx, const std::string& project_root, const std::string& prompt,
    const std::vector<std::string>& attachment_paths) {
  return SessionDriver(
             NewDriverParts(*this),
             {.project_root = project_root, .prompt = prompt, .attachment_paths = attachment_paths})
      .Run(ctx);
}

// Passes no attachments, so a blank prompt always fails on this path.
base::Status Service::ResumeSession(const base::Context& ctx, const std::string& source_session_id,
                                    const std::string& project_root, const std::string& prompt,
                                    const std::string& inherit_mode) {
  return ResumeSessionWithAttachments(ctx, source_session_id, project_root, prompt, inherit_mode,
                                      {});
}

base::Status Service::ResumeSessionWithAttachments(
    const base::Context& ctx, const std::string& source_session_id, const std::string& project_root,
    const std::string& prompt, const std::string& inherit_mode,
    const std::vector<std::string>& attachment_paths) {
  // A view into the caller's string; it is copied into a string of its own when the driver's
  // parameters are built.
  std::string_view source = TrimSpace(source_session_id);
  if (source.empty()) return base::Fail("agentsvc: resume source session id is empty");
  // A prompt of "  " with {"a.log"} goes on, but with {""} it fails. Both checks come before the
  // driver is made, so a refused resume has started nothing.
  if (TrimSpace(prompt).empty() && !HasAttachmentPath(attachment_paths)) {
    return base::Fail("agentsvc: resume prompt is empty");
  }
  // Only the source id is passed on trimmed; the prompt and the paths go to the driver as given,
  // blank paths included.
  return SessionDriver(NewDriverParts(*this), {.project_root = project_root,
                                               .prompt = prompt,
                                               .resume_source_id = std::string(source),
                                               .inherit_mode = inherit_mode,
                                               .attachment_paths = attachment_paths})
      .Run(ctx);
}

}  // namespace fenwyr::agentsvc
