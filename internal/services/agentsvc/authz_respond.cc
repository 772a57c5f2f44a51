// The user's answer to an authorization request, wherever the request waits; and the record's
// gate chain, which its tool runner owns.

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

base::Status Service::AuthzRespond(const std::string& id, bool approved, const std::string& scope) {
  auto local = tool_runner_->Authz().RespondLocal(id, approved, scope);
  // Found here (answered, expired or ambiguous): nobody else holds this request.
  if (local || !local.error().message().starts_with("authz: unknown")) return local;
  if (live_manager_ != nullptr) {
    auto routed = live_manager_->AuthzRespond("", id, approved, scope);
    if (routed) return routed;
    if (live_session_ != nullptr) return routed;  // a worker: the root decides the rest
  }
  if (transport_->ShouldQueueOfflineControl()) {
    base::Json payload = {{"call_id", id},
                          {"approved", approved},
                          {"scope", base::TrimSpace(scope) == "session" ? "session" : "once"}};
    auto st = transport_->EnqueueOfflineControl(
        base::Context::Background(), transport::kControlAuthzResult, id, payload,
        std::chrono::system_clock::now() + std::chrono::seconds(120));
    if (st) return st;
    if (base::Is(st.error(), transport::kErrControlInteractionExpired)) return st;
    Log().Warn("queue authz result failed", {logx::Err(st.error())});
  }
  return local;
}

}  // namespace fenwyr::agentsvc
