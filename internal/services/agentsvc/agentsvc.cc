/*
 * Holds the thin entry points of the agent record: forwarding to its compaction and question
 * owners, wiring in bridges at start-up, the running check and the session fork. A fork passes its
 * checks, stores the prompt under mu_, sends one frame on the active stream, and only then drops
 * the old session's authorization state and tool call. A record without a stream hands the fork to
 * the active live worker, which goes through the same steps on its own state.
 */
#include "internal/services/agentsvc/agentsvc.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

}  // namespace

base::Status Service::RequestCompact() {
  return compaction_->RequestCompactWithReason("user_manual");
}

base::Status Service::OverrideCompactSummary(int64_t compact_seq, const std::string& summary) {
  return compaction_->OverrideCompactSummary(compact_seq, summary);
}

base::Status Service::AskRespond(const std::string& call_id, const std::string& answers) {
  return questions_->Respond(call_id, answers);
}

void Service::AttachApp(App* app) {
  base::MutexLock lock(mu_);
  app_ = app;
}

void InjectAuthService(Service* svc, std::shared_ptr<authsvc::Runtime> runtime) {
  if (svc != nullptr) svc->transport_->SetTokens(std::move(runtime));
}
void AttachRestartGate(Service* svc, std::shared_ptr<RestartGate> gate) {
  if (svc != nullptr) svc->bridges_->restart_gate = std::move(gate);
}
void InjectMCPBridge(Service* svc, std::shared_ptr<MCPBridge> bridge) {
  if (svc == nullptr) return;
  // The tool runner takes a copy first, because the move on the next line leaves `bridge` empty.
  svc->tool_runner_->SetMCPTools(bridge);
  svc->bridges_->mcp = std::move(bridge);
}
void InjectHookBridge(Service* svc, std::shared_ptr<HookBridge> bridge) {
  if (svc != nullptr) svc->bridges_->hooks = std::move(bridge);
}
void InjectRoutineBridge(Service* svc, std::shared_ptr<RoutineBridge> bridge) {
  if (svc != nullptr) svc->customisations_->SetRoutineBridge(std::move(bridge));
}
void InjectHistoryService(Service* svc, std::shared_ptr<HistoryService> history) {
  if (svc != nullptr) svc->bridges_->history = std::move(history);
}
void InstallGateChain(Service* svc) { svc->tool_runner_->InstallGateChain(); }

bool IsRunning(Service* svc) { return svc != nullptr && svc->IsRunning(); }

// The record's own flag is read under mu_, and the lock is released before the live manager is
// asked, so mu_ is never held during that call.
bool Service::IsRunning() {
  {
    base::MutexLock lock(mu_);
    if (running_) return true;
  }
  return live_manager_ != nullptr && live_manager_->HasRunningSessions();
}

base::Status Service::ForkSession(const std::string& source_session_id, const std::string& prompt,
                                  const std::string& inherit_mode) {
  if (TrimSpace(prompt).empty()) return base::Fail("agentsvc: fork prompt is empty");
  // The match is exact and case-sensitive: "Compressed" or an empty string becomes "full".
  const std::string mode = inherit_mode == "compressed" ? "compressed" : "full";
  protocolconst::AgentProtocolCapabilities caps;
  // One call yields both the stream and its capabilities. The shared pointer keeps the stream
  // alive until the frame is sent.
  std::shared_ptr<DiagnosisStream> stream = transport_->ActiveStream(&caps);
  const bool can_fork = caps.fork_session;
  if (stream == nullptr) {
    if (live_manager_ != nullptr) {
      auto worker = live_manager_->ActiveWorker();
      // The manager may name this very record as the active worker; without the comparison the
      // call would recurse without end.
      if (worker != nullptr && worker.get() != this) {
        return worker->ForkSession(source_session_id, prompt, mode);
      }
    }
    return base::Fail("agentsvc: no active session to fork");
  }
  // Checked before anything is stored or sent, so a refusal leaves the current session as it was.
  if (!can_fork) return base::Fail("agentsvc: server does not support fork_session");

  v1::ClientFrame frame;
  auto* request = frame.mutable_fork_request();
  request->set_source_session_id(source_session_id);
  request->set_new_prompt(prompt);
  request->set_inherit_mode(mode);
  // Kept before the request goes out: the service's answer may be handled before SendFrame
  // returns, and it takes the prompt for the fork's history.
  {
    // The lock covers the assignment alone and is free before SendFrame, so a handler that needs
    // mu_ to take the prompt is not blocked by the send.
    base::MutexLock lock(mu_);
    run_->pending_fork_prompt = prompt;
  }
  if (auto st = transport_->SendFrame(*stream, frame); !st) {
    {
      // No answer will come for a request that was not sent; a prompt left here could be taken for
      // a later fork's.
      base::MutexLock lock(mu_);
      run_->pending_fork_prompt.clear();
    }
    Log().Error("send ForkSessionRequest failed", {logx::Err(st.error())});
    return base::Fail(base::Error::Wrap("agentsvc: send fork request", st.error()));
  }
  // Reached only after a successful send, so a failed fork keeps the consent the user gave to the
  // running session.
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
