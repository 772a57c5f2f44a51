#pragma once

// Browser sign-in: OAuth 2.0 authorization code with PKCE (S256) through the system browser and a
// one-shot listener on the loopback interface.
//
//   auto client = auth::NewOAuthClient(url);
//   auto session = client->BeginLogin(ctx);      // listener up, sign-in page known
//   (*session)->OpenBrowser(ctx);                // or show (*session)->RedirectURL()
//   auto result = (*session)->Complete(ctx, 0s); // wait for the callback, exchange the code

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/auth/callback_listener.h"
#include "internal/auth/pkce.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::v1::fenwyrv1connect {
class AuthServiceClient;
}

namespace fenwyr::auth {

// How long a sign-in waits for the browser to come back.
inline constexpr std::chrono::seconds kLoginWait{120};
// The limit of each of a sign-in's calls to the service (the sign-in page, the code exchange):
// the caller's context may have none, and a call the service never answers must not hold the
// sign-in for good.
inline constexpr std::chrono::seconds kSignInCallTimeout{30};

// The tokens and identity a code exchange or a refresh grants.
struct TokenGrant {
  std::string access_jwt;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string role;  // the role enum value's name, "ROLE_UNSPECIFIED" when none was sent
  std::string user_id;
  std::string email;
  std::string device_id;
  std::string trust_level;
};

// One browser sign-in in progress. The first callback request with the right state decides the
// outcome; a request with a wrong or missing state is answered 400 and changes nothing, so no
// other local process can end the sign-in. The listener closes when Complete returns, on Close,
// or, when nobody is waiting in Complete, at the end of the sign-in's wait.
class LoginSession : public std::enable_shared_from_this<LoginSession> {
 public:
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // The sign-in page that the service returned; the browser opens it.
  const std::string& RedirectURL() const { return redirect_url_; }
  // "http://127.0.0.1:<port>/callback".
  const std::string& CallbackURL() const { return callback_url_; }

  // Waits for the callback (a time-out of zero or less means kLoginWait), then exchanges the code
  // for tokens. The listener is closed on every way out.
  base::Result<TokenGrant> Complete(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // Opens RedirectURL in the default browser.
  base::Status OpenBrowser(const base::Context& ctx) const;
  // Ends the sign-in: a waiting Complete fails with "login session closed".
  void Close();

 private:
  friend class OAuthClient;
  LoginSession() = default;

  base::Status Start(std::chrono::nanoseconds lifetime);
  void HandleCallback(std::string_view target, int* status, std::string* body);
  void CloseServer();
  void Watch(std::chrono::steady_clock::time_point deadline);

  std::string redirect_url_;
  std::string callback_url_;
  std::shared_ptr<const v1::fenwyrv1connect::AuthServiceClient> client_;
  std::chrono::nanoseconds call_timeout_ = kSignInCallTimeout;
  PKCEParams pkce_;

  std::unique_ptr<CallbackListener> listener_;
  std::once_flag server_closed_;
  std::thread watchdog_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool signaled_ GUARDED_BY(mu_) = false;   // the callback was handled or the sign-in closed
  bool completed_ GUARDED_BY(mu_) = false;  // later callbacks are turned away
  std::string code_ GUARDED_BY(mu_);
  std::string callback_err_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;  // Complete calls waiting for the signal
  bool destroying_ GUARDED_BY(mu_) = false;
};

class OAuthClient {
 public:
  // The base URL without trailing "/".
  const std::string& server_url() const { return server_url_; }

  // Starts the listener on 127.0.0.1 and asks the service for the sign-in page.
  base::Result<std::shared_ptr<LoginSession>> BeginLogin(const base::Context& ctx) const;
  // Begins, opens the browser (a failure is only logged) and completes within the login wait.
  base::Result<TokenGrant> Login(const base::Context& ctx) const;
  base::Result<TokenGrant> Refresh(const base::Context& ctx,
                                   const std::string& refresh_token) const;
  base::Status Logout(const base::Context& ctx, const std::string& refresh_token,
                      bool all_devices) const;

  // The login wait (kLoginWait unless a test shortens it): Login's wait for the callback and the
  // life of a listener that nobody waits on.
  void set_login_wait(std::chrono::nanoseconds wait) { login_wait_ = wait; }
  // The limit of each sign-in call (kSignInCallTimeout unless a test shortens it).
  void set_call_timeout(std::chrono::nanoseconds limit) { call_timeout_ = limit; }

 private:
  friend base::Result<OAuthClient> NewOAuthClient(std::string_view server_url);

  std::string server_url_;
  std::shared_ptr<const v1::fenwyrv1connect::AuthServiceClient> auth_client_;
  std::chrono::nanoseconds login_wait_ = kLoginWait;
  std::chrono::nanoseconds call_timeout_ = kSignInCallTimeout;
};

// A client for the service at `server_url` over the shared RPC client of its scheme.
base::Result<OAuthClient> NewOAuthClient(std::string_view server_url);

}  // namespace fenwyr::auth
