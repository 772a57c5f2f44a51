// The service's side of the tool-call entry: the runner that owns the entry and the execution
// ledger reaches the session through this link.

#include <memory>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc {

class ToolRunnerLink : public toolrun::Host {
 public:
  explicit ToolRunnerLink(std::weak_ptr<Service> svc) : svc_(std::move(svc)) {}
  CallOwner Owner() override {
    auto s = svc_.lock();
    if (!s) return {};
    const std::string run_id = s->CurrentCanonicalIdentity().run_id;
    std::string live_server, live_client;
    if (s->live_session_ != nullptr) {
      live_server = Trimmed(s->live_session_->ServerID());
      live_client = Trimmed(s->live_session_->ClientID());
    }
    std::string current;
    {
      base::MutexLock lock(s->mu_);
      current = Trimmed(s->current_session_id_);
    }
    std::string client = !live_client.empty() ? live_client : current;
    if (client.empty()) client = s->transport_->ReattachSnapshot().client_session_id;
    std::string server = !live_server.empty() ? live_server : current;
    return {std::move(client), std::move(server), run_id};
  }
  std::string ResumeSourceID() override {
    auto s = svc_.lock();
    if (!s) return "";
    base::MutexLock lock(s->mu_);
    return s->resume_source_id_;
  }
  void Emit(std::string_view name, const base::Json& fields) override {
    if (auto s = svc_.lock()) s->EmitJSONEvent(name, fields);
  }

 private:
  std::weak_ptr<Service> svc_;
};

std::shared_ptr<toolrun::ToolRunner> Service::NewToolRunner(const std::shared_ptr<Service>& svc) {
  return std::make_shared<toolrun::ToolRunner>(std::make_shared<ToolRunnerLink>(svc));
}

void Service::InitPhase2Runtime(const base::Context& ctx) {
  transport_->OpenOfflineQueue();
  tool_runner_->OpenLedger(ctx, holder_.get());
}

std::pair<ToolResult, ToolFinalizer> Service::ExecuteToolForSend(const base::Context& ctx,
                                                                 const base::Context& session_ctx,
                                                                 const v1::ToolCall& call,
                                                                 const std::string& project_root,
                                                                 ToolExecutor& chain) {
  return tool_runner_->Execute(
      ctx, call, [&] { return chain.ExecuteToolForSend(ctx, session_ctx, call, project_root); });
}

}  // namespace fenwyr::agentsvc
