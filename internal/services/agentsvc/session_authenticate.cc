// The session driver's second step: the server's address and a valid access token, and the
// client the session's streams are opened with.

#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// The address, the auth service and the token are checked in that order, and the first one missing
// decides which error code the interface gets. The connection is filled only after all checks
// pass, so a caller never receives a partial one.
base::Result<SessionDriver::Connection> SessionDriver::Authenticate(const base::Context& ctx) {
  auto log = logx::For("agentsvc");
  auto server_url = parts_.transport.ServerURL();
  if (!server_url) {
    log.Error("failed to get server URL", {logx::Err(server_url.error())});
    parts_.events.EmitError("NO_SERVER_URL", "UNAUTHORIZED", "Not logged in or server URL missing");
    return base::Fail(base::Error::Wrap("agentsvc: get server URL", server_url.error()));
  }
  // Holding the shared pointer keeps the auth runtime alive for the length of the token call.
  std::shared_ptr<authsvc::Runtime> tokens = parts_.transport.Tokens();
  if (tokens == nullptr) {
    log.Error("auth service is required");
    parts_.events.EmitError("AUTH_SERVICE_MISSING", "UNAUTHORIZED",
                            "Auth service is not available");
    return base::Fail("agentsvc: auth service required");
  }
  auto token = tokens->GetValidAccessToken(ctx);
  if (!token) {
    log.Error("failed to get valid access token", {logx::Err(token.error())});
    parts_.events.EmitError("AUTH_REFRESH_FAILED", "UNAUTHORIZED",
                            "Login expired or server unavailable");
    return base::Fail(base::Error::Wrap("agentsvc: get valid access token", token.error()));
  }
  // A successful result can still carry an empty string, which gets its own code so it can be told
  // apart from a failed refresh.
  if (token->empty()) {
    log.Error("auth service returned empty access token");
    parts_.events.EmitError("AUTH_TOKEN_MISSING", "UNAUTHORIZED", "Access token is not available");
    return base::Fail("agentsvc: access token required");
  }
  auto http = httpx::ConnectRPCClient(*server_url);
  if (!http) return base::Fail(base::Error::Wrap("agentsvc: connect rpc client", http.error()));
  Connection out;
  out.server_url = *server_url;
  // Moves the token out, so `token` must not be read after this.
  out.access_token = std::move(*token);
  // Shared because `BuildRun` later hands the same client to the factory that reopens streams.
  out.client = std::make_shared<v1::fenwyrv1connect::DiagnosisServiceClient>(
      v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, *server_url));
  return out;
}

}  // namespace fenwyr::agentsvc
