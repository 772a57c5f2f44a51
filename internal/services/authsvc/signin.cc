// The sign-in bindings of the authentication service and its remote session calls.
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "internal/auth/opener.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::authsvc {

void to_json(base::Json& j, const BrowserLoginStartResult& r) {
  j = base::Json{{"login_url", r.LoginURL}, {"browser_opened", r.BrowserOpened}};
}

base::Result<LoginResult> Service::Login(std::string_view) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto client = auth::NewOAuthClient(*url);
  if (!client) return base::Fail(client.error());
  auto result = client->Login(base::Context::Background());
  if (!result) return base::Fail(base::Error::Wrap("authsvc: login", result.error()));
  return FinishLogin(*result, *url);
}

base::Result<BrowserLoginStartResult> Service::StartBrowserLogin() {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto client = auth::NewOAuthClient(*url);
  if (!client) return base::Fail(client.error());
  auto session = client->BeginLogin(base::Context::Background());
  if (!session) {
    return base::Fail(base::Error::Wrap("authsvc: start browser login", session.error()));
  }
  std::shared_ptr<auth::LoginSession> previous;
  {
    std::lock_guard lock(login_mu_);
    previous = std::exchange(login_session_, *session);
  }
  if (previous) previous->Close();
  BrowserLoginStartResult out{(*session)->RedirectURL(), true};
  if (auto st = (*session)->OpenBrowser(base::Context::Background()); !st) {
    out.BrowserOpened = false;
    logx::For("authsvc").Warn("open browser failed, user must navigate manually",
                              {logx::Err(st.error()), {"url", out.LoginURL}});
  }
  return out;
}

base::Result<LoginResult> Service::CompleteBrowserLogin() {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  std::shared_ptr<auth::LoginSession> session;
  {
    std::lock_guard lock(login_mu_);
    session = login_session_;
  }
  if (!session) return base::Fail("authsvc: no pending browser login");
  auto result = session->Complete(base::Context::Background(), kBrowserLoginWait);
  {
    std::lock_guard lock(login_mu_);
    if (login_session_ == session) login_session_.reset();
  }
  if (!result)
    return base::Fail(base::Error::Wrap("authsvc: complete browser login", result.error()));
  return FinishLogin(*result, *url);
}

base::Status Service::OpenBrowser(std::string_view address) {
  return auth::OpenBrowserWithContext(base::Context::Background(), address);
}

struct Service::AccountCall {
  std::string token;
  std::shared_ptr<v1::fenwyrv1connect::AccountServiceClient> client;
};

base::Result<Service::AccountCall> Service::PrepareAccountCall() {
  auto token = ValidAccessToken(base::Context::Background());
  if (!token) return base::Fail(token.error());
  auto creds = credstore::Load();
  if (!creds) return base::Fail("authsvc: not logged in");
  auto url = EffectiveServerURL(creds->ServerURL);
  if (!url) return base::Fail(url.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) return base::Fail(base::Error::Wrap("authsvc: connect rpc client", http.error()));
  return AccountCall{*token,
                     std::make_shared<v1::fenwyrv1connect::AccountServiceClient>(*http, *url)};
}

base::Status Service::InterruptSession(std::string_view session_id) {
  auto call = PrepareAccountCall();
  if (!call) return base::Fail(call.error());
  connect::Request<v1::InterruptSessionRequest> req;
  req.msg.set_session_id(std::string(session_id));
  req.header.Set("Authorization", "Bearer " + call->token);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kSessionCallTimeout);
  auto resp = call->client->InterruptSession(ctx, req);
  cancel();
  if (!resp) return base::Fail(base::Error::Wrap("authsvc: interrupt session", resp.error()));
  return base::Ok();
}

}  // namespace fenwyr::authsvc
