#include "internal/services/agentsvc/agentsvc.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

bool HasAttachmentPath(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!TrimSpace(p).empty()) return true;
  }
  return false;
}

}  // namespace

// The record as its transport reaches it. Weak: the transport's connection manager may report
// while the record is destroyed, and must never keep it alive.
class Service::Links::TransportLink : public transport::Host {
 public:
  explicit TransportLink(std::weak_ptr<Service> svc) : svc_(std::move(svc)) {}
  void Emit(std::string_view name, const base::Json& fields) override {
    if (auto s = svc_.lock()) s->events_->EmitJSONEvent(name, fields);
  }
  void EmitText(std::string_view name, std::string_view text) override {
    if (auto s = svc_.lock()) s->events_->EmitEvent(name, text);
  }
  std::string RunID() override {
    auto s = svc_.lock();
    if (!s) return "";
    base::MutexLock lock(s->mu_);
    return s->run_->run_id;
  }
  std::string ClientSessionID() override {
    auto s = svc_.lock();
    return s && s->live_session_ != nullptr ? s->live_session_->ClientID() : "";
  }

 private:
  std::weak_ptr<Service> svc_;
};

std::shared_ptr<transport::Transport> Service::Links::NewTransport(
    const std::shared_ptr<Service>& svc) {
  return std::make_shared<transport::Transport>(std::make_shared<TransportLink>(svc), svc->holder_,
                                                svc->server_url_);
}

class Service::Links::QuestionsLink : public QuestionHost {
 public:
  explicit QuestionsLink(Service* svc) : svc_(svc) {}
  LiveSession* Live() override { return svc_->live_session_.get(); }
  std::optional<std::chrono::nanoseconds> AskTimeout() override {
    return transport::AskTimeout(svc_->settings_->GetClientRuntime());
  }
  base::Status AskLiveSessions(const std::string& call_id, const std::string& answers) override {
    if (svc_->live_manager_ != nullptr)
      return svc_->live_manager_->AskRespond("", call_id, answers);
    return base::Fail("ask: unknown or expired call_id " + call_id);
  }

 private:
  Service* svc_;
};

void Service::Links::InstallOwners(const std::shared_ptr<Service>& svc) {
  svc->settings_ = std::make_unique<UserSettings>(svc->holder_);
  svc->customisations_ = std::make_unique<UserCustomisations>(svc->holder_);
  // The root's registry is made after its owners; a worker has none.
  svc->live_ = std::make_unique<LiveSessions>([self = svc.get()] { return self->LiveRegistry(); });
  svc->events_ = NewEmitter(svc.get());
  svc->transport_ = NewTransport(svc);
  svc->tool_runner_ = NewToolRunner(svc);
  svc->compaction_ = std::make_unique<Compaction>(
      svc->transport_, [self = svc.get()]() -> std::shared_ptr<Compaction> {
        auto worker = OtherActiveWorker(self->live_manager_.get(), self);
        // Aliasing: the worker stays alive while its compaction runs.
        return worker ? std::shared_ptr<Compaction>(worker, worker->compaction_.get()) : nullptr;
      });
  svc->questions_ = std::make_unique<Questions>(std::make_unique<QuestionsLink>(svc.get()),
                                                *svc->events_, svc->transport_);
}

base::Status Service::RequestCompact() {
  return compaction_->RequestCompactWithReason("user_manual");
}

base::Status Service::OverrideCompactSummary(int64_t compact_seq, const std::string& summary) {
  return compaction_->OverrideCompactSummary(compact_seq, summary);
}

base::Status Service::AskRespond(const std::string& call_id, const std::string& answers) {
  return questions_->Respond(call_id, answers);
}

std::shared_ptr<Service> Service::New(std::string_view server_url,
                                      std::shared_ptr<storage::Holder> holder) {
  std::shared_ptr<Service> svc(new Service());
  svc->holder_ = std::move(holder);
  svc->server_url_ = std::string(TrimSpace(server_url));
  Links::InstallOwners(svc);
  svc->tool_runner_->SetPlan(std::make_shared<PlanMode>());
  base::MutexLock lock(svc->mu_);
  std::weak_ptr<Service> weak = svc;
  svc->InstallGateChain();
  svc->live_manager_ = Links::NewLiveSessionManager(weak);
  return svc;
}

Service::Service()
    : run_(std::make_unique<RunState>()),
      runtime_(std::make_unique<RuntimeToolState>()),
      bridges_(std::make_unique<Bridges>()) {}
Service::~Service() = default;

void Service::AttachApp(App* app) {
  base::MutexLock lock(mu_);
  app_ = app;
}

void Service::SetAuthService(std::shared_ptr<authsvc::Runtime> runtime) {
  transport_->SetTokens(std::move(runtime));
}
void Service::SetRestartGate(std::shared_ptr<RestartGate> gate) {
  bridges_->restart_gate = std::move(gate);
}
void Service::SetMCPBridge(std::shared_ptr<MCPBridge> bridge) {
  tool_runner_->SetMCPTools(bridge);
  bridges_->mcp = std::move(bridge);
}
void Service::SetHookBridge(std::shared_ptr<HookBridge> bridge) {
  bridges_->hooks = std::move(bridge);
}
void Service::SetRoutineBridge(std::shared_ptr<RoutineBridge> bridge) {
  customisations_->SetRoutineBridge(std::move(bridge));
}
void Service::SetHistoryService(std::shared_ptr<HistoryService> history) {
  bridges_->history = std::move(history);
}
void Service::InstallGateChain() { tool_runner_->InstallGateChain(); }

void InjectAuthService(Service* svc, std::shared_ptr<authsvc::Runtime> runtime) {
  if (svc != nullptr) svc->SetAuthService(std::move(runtime));
}
void AttachRestartGate(Service* svc, std::shared_ptr<RestartGate> gate) {
  if (svc != nullptr) svc->SetRestartGate(std::move(gate));
}
void InjectMCPBridge(Service* svc, std::shared_ptr<MCPBridge> bridge) {
  if (svc != nullptr) svc->SetMCPBridge(std::move(bridge));
}
void InjectHookBridge(Service* svc, std::shared_ptr<HookBridge> bridge) {
  if (svc != nullptr) svc->SetHookBridge(std::move(bridge));
}
void InjectRoutineBridge(Service* svc, std::shared_ptr<RoutineBridge> bridge) {
  if (svc != nullptr) svc->SetRoutineBridge(std::move(bridge));
}
void InjectHistoryService(Service* svc, std::shared_ptr<HistoryService> history) {
  if (svc != nullptr) svc->SetHistoryService(std::move(history));
}
void InstallGateChain(Service* svc) { svc->InstallGateChain(); }

bool IsRunning(Service* svc) { return svc != nullptr && svc->IsRunning(); }

bool Service::IsRunning() {
  {
    base::MutexLock lock(mu_);
    if (running_) return true;
  }
  return live_manager_ != nullptr && live_manager_->HasRunningSessions();
}

base::Status Service::StartSession(const base::Context& ctx, const std::string& project_root,
                                   const std::string& prompt) {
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
  std::string_view source = TrimSpace(source_session_id);
  if (source.empty()) return base::Fail("agentsvc: resume source session id is empty");
  if (TrimSpace(prompt).empty() && !HasAttachmentPath(attachment_paths)) {
    return base::Fail("agentsvc: resume prompt is empty");
  }
  return SessionDriver(NewDriverParts(*this), {.project_root = project_root,
                                               .prompt = prompt,
                                               .resume_source_id = std::string(source),
                                               .inherit_mode = inherit_mode,
                                               .attachment_paths = attachment_paths})
      .Run(ctx);
}

base::Status Service::ForkSession(const std::string& source_session_id, const std::string& prompt,
                                  const std::string& inherit_mode) {
  if (TrimSpace(prompt).empty()) return base::Fail("agentsvc: fork prompt is empty");
  const std::string mode = inherit_mode == "compressed" ? "compressed" : "full";
  protocolconst::AgentProtocolCapabilities caps;
  std::shared_ptr<DiagnosisStream> stream = transport_->ActiveStream(&caps);
  const bool can_fork = caps.fork_session;
  if (stream == nullptr) {
    if (live_manager_ != nullptr) {
      auto worker = live_manager_->ActiveWorker();
      if (worker != nullptr && worker.get() != this) {
        return worker->ForkSession(source_session_id, prompt, mode);
      }
    }
    return base::Fail("agentsvc: no active session to fork");
  }
  if (!can_fork) return base::Fail("agentsvc: server does not support fork_session");

  v1::ClientFrame frame;
  auto* request = frame.mutable_fork_request();
  request->set_source_session_id(source_session_id);
  request->set_new_prompt(prompt);
  request->set_inherit_mode(mode);
  // Kept before the request goes out: the service's answer may be handled before SendFrame
  // returns, and it takes the prompt for the fork's history.
  {
    base::MutexLock lock(mu_);
    run_->pending_fork_prompt = prompt;
  }
  if (auto st = transport_->SendFrame(*stream, frame); !st) {
    {
      base::MutexLock lock(mu_);
      run_->pending_fork_prompt.clear();
    }
    Log().Error("send ForkSessionRequest failed", {logx::Err(st.error())});
    return base::Fail(base::Error::Wrap("agentsvc: send fork request", st.error()));
  }
  tool_runner_->Authz().Clear();
  // The old session's tool call is of no use to the fork, whether or not it waits for the user.
  tool_runner_->CancelActive(false, false);
  // The prompt's text stays out of the info log; its first 60 bytes go to the debug log.
  std::vector<logx::Attr> attrs{{"source", source_session_id}};
  for (auto& a : PromptAttrs("prompt", prompt)) attrs.push_back(std::move(a));
  attrs.emplace_back("inherit", mode);
  Log().Log(logx::Level::kInfo, "fork session requested", attrs);
  Log().Debug("fork session prompt", {{"prompt", TruncateUTF8Bytes(prompt, 60)}});
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
