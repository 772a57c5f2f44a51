/*
 * Runs a browser sign-in from the service's Authorize call to the exchange of the returned code
 * for tokens, and offers refresh and logout over the same RPC client. BeginLogin starts the
 * session's loopback listener first, because the sign-in request carries its URL. The listener's
 * handler, the watchdog thread, Close and Complete then meet on mu_ and cv_: completed_ fixes the
 * outcome once, and signaled_ releases Complete. The listener is stopped without holding mu_,
 * since a running callback needs that lock to finish.
 */
#include "internal/auth/oauth.h"

#include <openssl/crypto.h>

#include <optional>

#include "fenwyr/v1/enum_names.h"
#include "fenwyr/v1/fenwyrv1connect/auth.connect.h"
#include "internal/auth/device.h"
#include "internal/auth/opener.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::auth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kClientID[] = "fenwyr";
constexpr char kClosedReason[] = "login session closed";

logx::Logger Log() { return logx::For("auth"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the string: "%41" has size 3 and passes at i = 0, giving 4 *
      // 16 + 1 = 65, "A", while "%4" has size 2 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in the query of a request target ("" when absent). Only the target's
// query counts: a form body never does.
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Broken pairs are skipped, not fatal: a pair with ";" or a bad escape is passed over and the
    // search goes on, so "?code=%zz&code=x" yields "x".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the reply time does not tell how
// much of a guess was right. The sizes are compared first because it reads a.size() bytes from
// both.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A template because the code exchange and the refresh answer with separate message types that
// share these accessors.
template <typename Msg>
TokenGrant GrantOf(const Msg& m) {
  TokenGrant r;
  r.access_jwt = m.access_jwt();
  r.refresh_token = m.refresh_token();
  r.expires_in = m.expires_in();
  r.role = v1::EnumName(m.role());
  r.user_id = m.user_id();
  r.email = m.email();
  r.device_id = m.device_id();
  r.trust_level = m.trust_level();
  return r;
}

}  // namespace

// ---- LoginSession --------------------------------------------------------------------------

LoginSession::~LoginSession() {
  {
    // The watchdog uses a raw pointer to this session, so it is told to quit and joined before any
    // member goes away. Without the flag the join would last until the deadline.
    base::MutexLock lock(mu_);
    destroying_ = true;
  }
  cv_.NotifyAll();
  if (watchdog_.joinable()) watchdog_.join();
  Close();
}

base::Status LoginSession::Start(std::chrono::nanoseconds lifetime) {
  listener_ = std::make_unique<CallbackListener>([this](std::string_view, std::string_view target) {
    CallbackReply reply;
    // The path must match exactly, so a browser's request for something else, such as an icon,
    // gets 404 and leaves the sign-in untouched.
    if (target.substr(0, target.find('?')) != "/callback") return CallbackReply{404, ""};
    HandleCallback(target, &reply.status, &reply.body);
    return reply;
  });
  auto port = listener_->Start();
  if (!port) {
    return base::Fail("auth: start callback server: cannot listen on 127.0.0.1: " +
                      port.error().message());
  }
  callback_url_ = "http://127.0.0.1:" + std::to_string(*port) + "/callback";

  const auto deadline = Clock::now() + lifetime;
  watchdog_ = std::thread([this, deadline] { Watch(deadline); });
  return base::Ok();
}

void LoginSession::HandleCallback(std::string_view target, int* status, std::string* body) {
  const std::string code = QueryValue(target, "code");
  const std::string error = QueryValue(target, "error");
  const std::string state = QueryValue(target, "state");
  base::MutexLock lock(mu_);
  // Tested before the state, so once the outcome is fixed a reloaded callback page gets this
  // friendly answer and cannot replace the code or the error.
  if (completed_) {
    *status = 200;
    *body = "Login already completed. You can close this window and return to Fenwyr Client.";
    return;
  }
  if (!SameSecret(state, pkce_.state)) {
    // Any local process can reach the listener: only a request that knows the state may end
    // the sign-in.
    *status = 400;
    *body = "Login failed: state mismatch. Please try again.";
    Log().Warn("login callback with a wrong or missing state ignored");
    return;
  }
  completed_ = true;
  *status = 200;
  if (!error.empty()) {
    callback_err_ = error;
    *body = "Login cancelled or failed: " + error;
  } else {
    code_ = code;
    *body = "Login successful! You can close this window and return to Fenwyr Client.";
  }
  signaled_ = true;
  cv_.NotifyAll();
}

void LoginSession::Watch(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  // Wakes from callbacks and Close just loop back to waiting; the thread leaves at the deadline or
  // when the destructor sets destroying_.
  while (!destroying_ && cv_.WaitUntil(mu_, deadline)) {
  }
  if (destroying_) return;
  if (waiting_ > 0) return;  // that Complete closes the listener when it returns
  if (!completed_) {
    completed_ = true;
    callback_err_ = kClosedReason;
  }
  signaled_ = true;
  lock.Unlock();
  cv_.NotifyAll();
  Log().Info("login listener closed at the end of its wait");
  CloseServer();
}

void LoginSession::CloseServer() {
  // Complete, Close and the watchdog may all get here, even at once. call_once lets one of them
  // stop the listener and holds the others until that is done.
  std::call_once(server_closed_, [this] {
    if (listener_) listener_->Stop();
  });
}

void LoginSession::Close() {
  {
    base::MutexLock lock(mu_);
    // An outcome already recorded is kept: if the code arrived before Close, Complete can still
    // exchange it.
    if (!completed_) {
      completed_ = true;
      callback_err_ = kClosedReason;
    }
    signaled_ = true;
  }
  cv_.NotifyAll();
  CloseServer();
}

base::Status LoginSession::OpenBrowser(const base::Context& ctx) const {
  if (base::TrimSpace(redirect_url_).empty())
    return base::Fail("auth: login redirect url is empty");
  return OpenBrowserWithContext(ctx, redirect_url_);
}

base::Result<TokenGrant> LoginSession::Complete(const base::Context& ctx,
                                                std::chrono::nanoseconds timeout) {
  // Declared before the lock so that it is destroyed after it: on every return mu_ is released
  // first, and then the listener is stopped.
  base::ScopeExit close_server([this] { CloseServer(); });
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kLoginWait;
  const auto deadline = Clock::now() + timeout;

  // Wakes the wait below when the context ends; it may run on another thread after we return.
  auto registration = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Taking mu_ before notifying closes the gap between the wait loop's test of ctx.Done() and
      // its going to sleep; a notification in that gap would be lost. The weak pointer covers a
      // session that is already gone.
      base::MutexLock lock(self->mu_);
      self->cv_.NotifyAll();
    }
  });

  base::MutexLock lock(mu_);
  waiting_++;
  while (!signaled_ && !ctx.Done() && cv_.WaitUntil(mu_, deadline)) {
  }
  waiting_--;
  // A signal wins over a cancellation or time-out that comes at the same moment, so a callback
  // that made it in time is still used.
  if (!signaled_) {
    if (ctx.Done()) {
      return base::Fail(
          base::Error::WithCause("auth: login canceled: " + ctx.Err().message(), ctx.Err()));
    }
    return base::Fail("auth: login timeout (" + base::FormatDuration(timeout) + ")");
  }
  if (!callback_err_.empty()) return base::Fail("auth: callback error: " + callback_err_);
  if (code_.empty()) return base::Fail("auth: no authorization code received");
  connect::Request<v1::ExchangeCodeRequest> req;
  req.msg.set_code(code_);
  // The guarded code is copied by now. Holding mu_ during the network call would block the
  // handler, which can still receive repeated callbacks until this method returns.
  lock.Unlock();

  const std::string host = HostName();
  req.msg.set_code_verifier(pkce_.verifier);
  req.msg.set_device_label(DeviceLabel(host));
  req.msg.set_device_fingerprint(DeviceFingerprint(host));
  req.msg.set_platform(kPlatform);
  auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, call_timeout_);
  auto resp = client_->ExchangeCode(call_ctx, req);
  cancel();
  if (!resp) return base::Fail(base::Error::Wrap("auth: exchange code", resp.error()));
  return GrantOf(resp->msg);
}

// ---- OAuthClient ---------------------------------------------------------------------------

base::Result<OAuthClient> NewOAuthClient(std::string_view server_url) {
  std::string url(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto http = httpx::ConnectRPCClient(url);
  if (!http) return base::Fail(base::Error::Wrap("auth: connect rpc client", http.error()));
  OAuthClient c;
  c.server_url_ = url;
  c.auth_client_ = std::make_shared<const v1::fenwyrv1connect::AuthServiceClient>(
      v1::fenwyrv1connect::NewAuthServiceClient(*http, url));
  return c;
}

base::Result<std::shared_ptr<LoginSession>> OAuthClient::BeginLogin(
    const base::Context& ctx) const {
  auto pkce = GeneratePKCE();
  if (!pkce) return base::Fail(pkce.error());
  // The constructor is private, which rules out std::make_shared; a shared_ptr owner is needed for
  // weak_from_this in Complete.
  std::shared_ptr<LoginSession> session(new LoginSession());
  session->client_ = auth_client_;
  session->call_timeout_ = call_timeout_;
  session->pkce_ = *pkce;
  if (auto st = session->Start(login_wait_); !st) return base::Fail(st.error());

  connect::Request<v1::AuthorizeRequest> req;
  // Just the challenge is sent here. The verifier it was derived from stays in the session until
  // Complete sends it with the code, which ties the exchange to this client.
  req.msg.set_code_challenge(pkce->challenge);
  req.msg.set_code_challenge_method("S256");
  req.msg.set_callback_url(session->CallbackURL());
  req.msg.set_state(pkce->state);
  req.msg.set_client_id(kClientID);
  auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, call_timeout_);
  auto resp = auth_client_->Authorize(call_ctx, req);
  cancel();
  if (!resp) {
    session->Close();
    return base::Fail(base::Error::Wrap("auth: authorize", resp.error()));
  }
  session->redirect_url_ = resp->msg.redirect_url();
  return session;
}

base::Result<TokenGrant> OAuthClient::Login(const base::Context& ctx) const {
  auto session = BeginLogin(ctx);
  if (!session) return base::Fail(session.error());
  const std::string& url = (*session)->RedirectURL();
  Log().Info("opening browser for OAuth login", {{"url", url}});
  if (auto st = (*session)->OpenBrowser(ctx); !st) {
    Log().Warn("open browser failed, user must navigate manually",
               {logx::Err(st.error()), {"url", url}});
  }
  // This wait starts later than the watchdog's, which began in BeginLogin. With 120 s each and 5 s
  // spent in between, the watchdog fires at 120 s, sees waiting_ above zero and leaves the
  // listener open until Complete gives up at 125 s.
  return (*session)->Complete(ctx, login_wait_);
}

base::Result<TokenGrant> OAuthClient::Refresh(const base::Context& ctx,
                                              const std::string& refresh_token) const {
  connect::Request<v1::RefreshRequest> req;
  req.msg.set_refresh_token(refresh_token);
  // Runs under the caller's context alone, as Logout does; call_timeout_ applies to the two
  // sign-in calls.
  auto resp = auth_client_->Refresh(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap("auth: refresh", resp.error()));
  return GrantOf(resp->msg);
}

base::Status OAuthClient::Logout(const base::Context& ctx, const std::string& refresh_token,
                                 bool all_devices) const {
  connect::Request<v1::LogoutRequest> req;
  req.msg.set_refresh_token(refresh_token);
  req.msg.set_all_devices(all_devices);
  auto resp = auth_client_->Logout(ctx, req);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace fenwyr::auth
