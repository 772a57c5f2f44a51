/*
 * Keeps the user signed in: it stores, refreshes and clears the credentials and checks whether the
 * server accepts them. ValidAccessToken hands out the stored token while enough of its life is
 * left and otherwise refreshes under refresh_mu_, one lock for all services of the process. The
 * store can change during a remote call, so a refresh's outcome is applied only if the stored
 * refresh token is still the one that was sent. Errors are reduced to codes, and only the terminal
 * ones erase the record. LoadCredentials first waits for the background contact stamp.
 */
#include "internal/services/authsvc/authsvc.h"

#include <system_error>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/connect/code.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::authsvc {

namespace {

logx::Logger Log() { return logx::For("authsvc"); }

// The one error for "signed out" in this code. The refresh also returns it from inside a store
// update and recognises it afterwards with base::Is.
const base::Error& kNotLoggedInErr = ErrNotLoggedIn();

// Only a missing file means "not logged in": one that is there but cannot be read (another
// owner, no permission, damaged) is reported as what it is.
base::Result<credstore::Credentials> ReadCredentials() {
  auto creds = credstore::Load();
  if (creds) return creds;
  if (base::Is(creds.error(), credstore::ErrNoCredentials)) return base::Fail(kNotLoggedInErr);
  Log().Warn("stored credentials cannot be read", {logx::Err(creds.error())});
  return base::Fail(base::Error::Wrap("authsvc: stored credentials cannot be read", creds.error()));
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Unpadded base64url; nullopt for anything else (a trailing "=" included).
std::optional<std::string> DecodeSegment(std::string_view seg) {
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single
  // character left over holds six bits, less than a byte, so no valid text has that length.
  if (seg.size() % 4 == 1) return std::nullopt;
  std::string std_form(seg);
  for (char& c : std_form) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // These belong to the standard alphabet or its padding. Passed through, they would be
      // accepted by the decoder below although the segment is not base64url.
      return std::nullopt;
    }
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  // The text is now a multiple of four long: a segment of 6 characters got two "=", one of 7 got
  // one.
  return base::Base64Decode(std_form);
}

// The token's "exp" in Unix seconds; nullopt when it has none that counts.
std::optional<int64_t> JWTExpiry(std::string_view token) {
  auto parts = base::Split(token, '.');
  // Of the three parts, the middle one, the payload, is decoded; header and signature are not
  // looked at.
  if (parts.size() != 3) return std::nullopt;
  auto payload = DecodeSegment(parts[1]);
  if (!payload) return std::nullopt;
  auto json = base::ParseJSON(*payload);
  if (!json || !json->is_object()) return std::nullopt;
  auto exp = json->find("exp");
  // A fractional or textual "exp" counts as none, which makes TokenValidAt answer false and leads
  // to a refresh.
  if (exp == json->end() || !exp->is_number_integer()) return std::nullopt;
  // Checked before the signed read below, where such a number would wrap to a negative one.
  if (exp->is_number_unsigned() && exp->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return std::nullopt;
  }
  int64_t v = exp->get<int64_t>();
  if (v <= 0) return std::nullopt;
  return v;
}

// Derived from the caller's context, so the call ends at the caller's cancel or at the timeout,
// whichever comes first. The caller runs the returned cancel function once the call is back.
std::pair<base::Context, base::CancelFunc> RemoteCallContext(const base::Context& parent) {
  return base::Context::WithTimeout(parent, kRemoteCallTimeout);
}

// Holds no state: a client is built for each call, because the address comes with the call.
class DefaultRemote : public Remote {
 public:
  base::Result<auth::TokenGrant> Refresh(const base::Context& ctx, const std::string& url,
                                         const std::string& refresh_token) override {
    auto client = auth::NewOAuthClient(url);
    if (!client) return base::Fail(client.error());
    return client->Refresh(ctx, refresh_token);
  }

  base::Status Logout(const base::Context& ctx, const std::string& url,
                      const std::string& refresh_token, bool all_devices) override {
    auto client = auth::NewOAuthClient(url);
    if (!client) {
      Log().Warn("build oauth client for logout failed", {logx::Err(client.error())});
      return base::Fail(client.error());
    }
    return client->Logout(ctx, refresh_token, all_devices);
  }

  base::Status ProbeSessions(const base::Context& ctx, const std::string& url,
                             const std::string& access_token) override {
    auto http = httpx::ConnectRPCClient(url);
    if (!http) {
      Log().Warn("connection check build account client failed", {logx::Err(http.error())});
      return base::Fail(http.error());
    }
    auto client = v1::fenwyrv1connect::NewAccountServiceClient(*http, url);
    connect::Request<v1::ListSessionsRequest> req;
    // One entry is the least to ask for. The list itself is thrown away; what counts is whether
    // the server accepts the token.
    req.msg.set_page(1);
    req.msg.set_page_size(1);
    req.header.Set("Authorization", "Bearer " + access_token);
    auto resp = client.ListSessions(ctx, req);
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }
};

}  // namespace

// ---- classification and validity ----------------------------------------------------------

bool IsTerminalRefreshCode(std::string_view code) {
  // A terminal code means that trying again with the same refresh token is useless, so the record
  // may be erased. The codes of ClassifyNetworkError are not among these and leave it in place.
  return code == kNotLoggedIn || code == kAuthExpired || code == kInvalidRefreshToken;
}

std::string ClassifyNetworkError(const base::Error& err) {
  if (err.empty()) return "";
  const connect::Code code = connect::CodeOf(err);
  // Tested before the text, so a call that ran out of time reads as kConnectionFailed even if its
  // message also mentions a refused connection.
  if (base::Is(err, base::kDeadlineExceeded) || base::Is(err, base::kCanceled) ||
      code == connect::Code::kDeadlineExceeded) {
    return kConnectionFailed;
  }
  const std::string text = base::ToLowerASCII(err.message());
  // The last is libcurl's word for a refused connection (it does not name the errno).
  if (Contains(text, "connection refused") || Contains(text, "actively refused") ||
      Contains(text, "no connection could be made") ||
      Contains(text, "couldn't connect to server")) {
    return kServerUnavailable;
  }
  // Whatever is left ends here, including an error the server itself answered with.
  return kConnectionFailed;
}

// Sorts a failed refresh into signed out, refused by the server, or not decided because of the
// connection. The order counts: the two "no token" cases are picked out before the code is used to
// separate a refusal from the rest.
std::string ClassifyRefreshError(const base::Error& err) {
  if (err.empty()) return "";
  const std::string text = base::ToLowerASCII(err.message());
  const connect::Code code = connect::CodeOf(err);
  // The first text is the one RefreshTokenWithCredentials puts in its own error when no refresh
  // token is stored, so the two must be changed together.
  if (Contains(text, "no refresh token") ||
      (code == connect::Code::kInvalidArgument && Contains(text, "refresh token required"))) {
    return kNotLoggedIn;
  }
  // Without a plain refusal the refresh token may still be good; the network codes keep the stored
  // record alive.
  if (code != connect::Code::kUnauthenticated) return ClassifyNetworkError(err);
  // Both codes are terminal, so the wording changes what the user is told and not whether the
  // record goes.
  return Contains(text, "expired") ? kAuthExpired : kInvalidRefreshToken;
}

bool TokenValidAt(std::string_view token, std::chrono::system_clock::time_point t,
                  std::chrono::nanoseconds margin) {
  auto exp = JWTExpiry(token);
  // A token whose expiry cannot be read counts as expired, so the caller refreshes it.
  if (!exp) return false;
  using std::chrono::nanoseconds;
  const int64_t limit_ns =
      std::chrono::duration_cast<nanoseconds>((t + margin).time_since_epoch()).count();
  // An expiry beyond the clock's range is far in the future.
  if (*exp > INT64_MAX / 1000000000) return true;
  // The token must outlive the margin strictly. With t at 1000 s and a margin of 30 s the limit is
  // 1030 s: an "exp" of 1030 fails and 1031 passes. The check above keeps this product from
  // overflowing.
  return *exp * 1000000000 > limit_ns;
}

void to_json(base::Json& j, const LoginResult& r) {
  j = base::Json::object();
  j["user_id"] = r.user_id;
  j["email"] = r.email;
  j["expires_in"] = r.expires_in;
  j["role"] = r.role;
  j["device_id"] = r.device_id;
  j["trust_level"] = r.trust_level;
}

void to_json(base::Json& j, const AuthState& s) {
  j = base::Json::object();
  j["user_id"] = s.user_id;
  j["email"] = s.email;
  j["server_url"] = s.server_url;
  j["role"] = s.role;
  j["device_id"] = s.device_id;
  j["trust_level"] = s.trust_level;
  // The two times carry an "_at" in JSON that the struct's fields lack. They are Unix
  // milliseconds, unlike "exp", which is in seconds.
  j["last_verified_at"] = s.last_verified;
  j["last_server_contact_at"] = s.last_server_contact;
}

std::shared_ptr<Remote> NewRemote() { return std::make_shared<DefaultRemote>(); }

// ---- Service -------------------------------------------------------------------------------

base::Mutex Service::refresh_mu_;

// Options left empty fall back to the real remote and the system clock. The address is trimmed, so
// one of blanks alone counts as not configured. `now_` is used to judge a token's age; the times
// written to the store come from base::NowUnixMs.
Service::Service(std::shared_ptr<storage::Holder> holder, std::string_view configured_url,
                 Options options)
    : holder_(std::move(holder)),
      server_url_(base::TrimSpace(configured_url)),
      remote_(options.remote ? std::move(options.remote) : NewRemote()),
      now_(options.now ? std::move(options.now)
                       : NowFunc([] { return std::chrono::system_clock::now(); })),
      session_call_timeout_(options.session_call_timeout) {}

// A std::thread destroyed while still joinable would end the process.
Service::~Service() { AwaitStamp(); }

base::Result<credstore::Credentials> Service::LoadCredentials() {
  // A stamp still being written would otherwise be missing from what is read here.
  AwaitStamp();
  return ReadCredentials();
}

void Service::AwaitStamp() {
  // Joined under the lock, so two callers cannot join the same thread; the second finds it no
  // longer joinable.
  base::MutexLock lock(stamp_mu_);
  if (stamp_.joinable()) stamp_.join();
}

void Service::StampContact() {
  base::MutexLock lock(stamp_mu_);
  // Assigning to a thread that is still joinable would end the process, so the previous stamp is
  // waited for first.
  if (stamp_.joinable()) stamp_.join();
  // Captures nothing of the service. The result is dropped: a stamp that fails does not turn a
  // good connection check into a bad one.
  auto stamp = [] { (void)credstore::TouchServerContact(kContactStampInterval); };
  try {
    stamp_ = std::thread(stamp);
  } catch (const std::system_error&) {
    // No thread could be started, so the stamp is written on this one; the caller waits a little
    // longer but the contact is still recorded.
    stamp();
  }
}

base::Result<std::string> Service::ConfiguredServerURL() const {
  if (server_url_.empty()) return base::Fail("authsvc: server url is not configured");
  return NormalizeServerURL(server_url_);
}

// A configured address wins over the one stored at sign-in, which serves only when none is
// configured.
base::Result<std::string> Service::EffectiveServerURL(std::string_view stored) const {
  if (!server_url_.empty()) return NormalizeServerURL(server_url_);
  return NormalizeServerURL(stored);
}

// Checks the token twice, first without the lock and again under it, so callers with a good token
// do not queue behind a running refresh.
base::Result<std::string> Service::ValidAccessToken(const base::Context& ctx) {
  auto creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  if (!creds->access_jwt.empty() && TokenValidAt(creds->access_jwt, now_(), kTokenMargin)) {
    return creds->access_jwt;
  }

  // One refresh at a time: an answer can bring a new refresh token, and a second call running
  // beside it could still send the one just replaced.
  base::MutexLock lock(refresh_mu_);
  creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  // Whoever held the lock before us may have refreshed already.
  if (!creds->access_jwt.empty() && TokenValidAt(creds->access_jwt, now_(), kTokenMargin)) {
    return creds->access_jwt;
  }
  if (auto refreshed = RefreshTokenWithCredentials(ctx, *creds); !refreshed) {
    return base::Fail(refreshed.error());
  }
  // The token is taken from the store and not from the grant, so a sign-out that came right after
  // the refresh is respected.
  creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  if (creds->access_jwt.empty())
    return base::Fail("authsvc: failed to load refreshed access token");
  return creds->access_jwt;
}

// Refreshes even when the stored token is still good. It takes refresh_mu_ itself, so
// ValidAccessToken, which already holds that lock, calls the inner function instead.
base::Result<auth::TokenGrant> Service::RefreshToken(const base::Context& ctx) {
  base::MutexLock lock(refresh_mu_);
  auto creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  return RefreshTokenWithCredentials(ctx, *creds);
}

// Both callers hold refresh_mu_ and pass credentials read under it. That lock orders refreshes
// among themselves but does not hold back a sign-out, which is why the stored refresh token is
// compared again after the call, on failure as on success.
base::Result<auth::TokenGrant> Service::RefreshTokenWithCredentials(
    const base::Context& ctx, const credstore::Credentials& creds) {
  auto url = EffectiveServerURL(creds.server_url);
  if (!url) return base::Fail(url.error());
  if (creds.refresh_token.empty()) {
    auto err = base::Error::New("authsvc: no refresh token");
    // This error classifies as kNotLoggedIn, which is terminal, so the useless record is erased
    // unless a sign-in has stored a refresh token since.
    ClearCredentialsAfterRefreshFailure(err, creds.refresh_token);
    return base::Fail(err);
  }
  auto [call_ctx, cancel] = RemoteCallContext(ctx);
  auto resp = remote_->Refresh(call_ctx, *url, creds.refresh_token);
  cancel();
  if (!resp) {
    // A sign-out (or a new sign-in) while the call ran wins however the call ended, so a call
    // that timed out meanwhile reads the same as one that was answered.
    auto stored = credstore::Load();
    // With a readable record, a different token means a new sign-in. With none, only a missing
    // record means a sign-out; any other read error falls through, and the failure of the refresh
    // itself is reported.
    if (stored ? stored->refresh_token != creds.refresh_token
               : base::Is(stored.error(), credstore::ErrNoCredentials)) {
      Log().Info("failed refresh dropped: signed out meanwhile");
      return base::Fail(kNotLoggedInErr);
    }
    auto err = base::Error::Wrap("authsvc: refresh", resp.error());
    ClearCredentialsAfterRefreshFailure(err, creds.refresh_token);
    return base::Fail(err);
  }

  const std::string used_token = creds.refresh_token;
  const int64_t now_ms = base::NowUnixMs();
  // A sign-out (or a new sign-in) while the call ran wins: the answer is dropped rather than
  // written over what is stored now.
  auto updated = credstore::UpdateExisting([&](credstore::Credentials& c) -> base::Status {
    // Failing here keeps the update from being stored, and the error comes back below, where it is
    // told apart from a failed write.
    if (c.refresh_token != used_token) return base::Fail(kNotLoggedInErr);
    c.server_url = *url;
    // Taken even when empty; ValidAccessToken tests for that after the refresh.
    c.access_jwt = resp->access_jwt;
    // Without a new refresh token the one we have stays good.
    if (!resp->refresh_token.empty()) c.refresh_token = resp->refresh_token;
    // Fields the answer leaves blank keep their stored values: a grant with nothing but an access
    // token does not wipe the email or the role.
    if (!resp->user_id.empty()) c.user_id = resp->user_id;
    if (!resp->email.empty()) c.email = resp->email;
    if (!resp->role.empty()) c.role = resp->role;
    if (!resp->device_id.empty()) c.device_id = resp->device_id;
    if (!resp->trust_level.empty()) c.trust_level = resp->trust_level;
    c.last_verified = c.last_server_contact = c.updated_at = now_ms;
    return base::Ok();
  });
  if (!updated) {
    // The two faces of a sign-out meanwhile: the record is gone, or it now holds another refresh
    // token.
    if (base::Is(updated.error(), credstore::ErrNoCredentials) ||
        base::Is(updated.error(), kNotLoggedInErr)) {
      Log().Info("refreshed token dropped: signed out meanwhile");
      return base::Fail(kNotLoggedInErr);
    }
    return base::Fail(base::Error::Wrap("authsvc: persist refreshed token", updated.error()));
  }
  // Built from the merged record, so the caller also gets the values the answer left out. The
  // lifetime is not part of the record and comes from the answer.
  auth::TokenGrant out;
  out.access_jwt = updated->access_jwt;
  out.refresh_token = updated->refresh_token;
  out.expires_in = resp->expires_in;
  out.role = updated->role;
  out.user_id = updated->user_id;
  out.email = updated->email;
  out.device_id = updated->device_id;
  out.trust_level = updated->trust_level;
  return out;
}

void Service::ClearCredentialsAfterRefreshFailure(const base::Error& err,
                                                  const std::string& used_refresh_token) {
  const std::string code = ClassifyRefreshError(err);
  // A timeout or an unreachable server must not sign the user out.
  if (!IsTerminalRefreshCode(code)) return;
  // A sign-out and a new sign-in may have happened while the call ran: only the record whose
  // token was refused goes.
  auto cleared = credstore::ClearIf(
      [&](const credstore::Credentials& c) { return c.refresh_token == used_refresh_token; });
  if (!cleared) {
    Log().Warn("clear credentials after refresh rejection failed",
               {{"code", code}, logx::Err(cleared.error())});
    return;
  }
  // Logged only if a record was really removed; the one stored now may belong to a newer sign-in.
  if (*cleared) Log().Info("cleared credentials after refresh rejection", {{"code", code}});
}

// Turns a grant into a stored sign-in. The record is written whole, so nothing of an earlier user
// remains, and the listener runs after the write, so it can already read the new credentials.
base::Result<LoginResult> Service::FinishLogin(const auth::TokenGrant& grant,
                                               const std::string& server_url) {
  credstore::Credentials c;
  c.user_id = grant.user_id;
  c.email = grant.email;
  c.server_url = server_url;
  c.access_jwt = grant.access_jwt;
  c.refresh_token = grant.refresh_token;
  c.role = grant.role;
  c.device_id = grant.device_id;
  c.trust_level = grant.trust_level;
  c.last_verified = c.last_server_contact = c.updated_at = base::NowUnixMs();
  // Without stored credentials the user is not signed in, whatever the service said.
  if (auto st = credstore::Save(c); !st) {
    Log().Error("persist credentials failed", {logx::Err(st.error())});
    return base::Fail(base::Error::Wrap("authsvc: persist credentials", st.error()));
  }
  Log().Info("login successful",
             {{"user_id", grant.user_id}, {"email", grant.email}, {"role", grant.role}});
  std::function<void()> listener;
  {
    base::MutexLock lock(listener_mu_);
    // Copied under the lock and called outside it, so the listener may itself call
    // SetSignInListener without blocking on listener_mu_. It runs on the caller's thread, before
    // the result is returned.
    listener = on_signed_in_;
  }
  if (listener) listener();
  return LoginResult{grant.user_id, grant.email,     grant.expires_in,
                     grant.role,    grant.device_id, grant.trust_level};
}

// There is one listener: a new one replaces the old, and an empty function turns the notice off. A
// sign-in that has already copied the old listener still calls it.
void Service::SetSignInListener(std::function<void()> listener) {
  base::MutexLock lock(listener_mu_);
  on_signed_in_ = std::move(listener);
}

// Answers from the store without asking the server. A record without an access token is an error,
// and a blank role is reported as ROLE_USER.
base::Result<AuthState> Service::GetAuthState() {
  auto creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  if (creds->access_jwt.empty()) return base::Fail("authsvc: failed to load access token");
  auto url = EffectiveServerURL(creds->server_url);
  if (!url) return base::Fail(url.error());
  return AuthState{creds->user_id,
                   creds->email,
                   *url,
                   creds->role.empty() ? "ROLE_USER" : creds->role,
                   creds->device_id,
                   creds->trust_level,
                   creds->last_verified,
                   creds->last_server_contact};
}

base::Result<AuthState> Service::ValidateCachedAuth() {
  // Nothing stored is a plain "not logged in", not a refresh to defer.
  if (auto creds = LoadCredentials(); !creds) return base::Fail(creds.error());
  // Forces a refresh even if the access token looks good, because only the server can say whether
  // the sign-in still stands.
  if (auto refreshed = RefreshToken(base::Context::Background()); !refreshed) {
    const std::string code = ClassifyRefreshError(refreshed.error());
    // Only a terminal code fails the check. On any other the stored state is used, so the user
    // stays signed in while the server is out of reach.
    if (IsTerminalRefreshCode(code)) return base::Fail(refreshed.error());
    Log().Warn("cached auth validation deferred", {logx::Err(refreshed.error()), {"code", code}});
  }
  // Reads the store again, so a refresh that succeeded shows its new values, and a sign-out that
  // came meanwhile is reported as such.
  return GetAuthState();
}

// Signs out here first and tells the server afterwards, so a slow or failing server cannot keep
// the user signed in on this machine. The argument is ignored.
base::Status Service::Logout(std::string_view) {
  auto creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  // Worked out before the record is cleared, since the remote call needs it. An unusable address
  // does not stop the local sign-out; it only skips the remote part.
  auto url = EffectiveServerURL(creds->server_url);
  const std::string refresh_token = creds->refresh_token;
  if (auto st = credstore::Clear(); !st) {
    return base::Fail(base::Error::Wrap("authsvc: clear auth state", st.error()));
  }
  Log().Info("logged out", {{"user_id", creds->user_id}});
  if (url && !url->empty() && !refresh_token.empty()) {
    auto [ctx, cancel] = RemoteCallContext(base::Context::Background());
    // The false limits the sign-out to this device. A failure is logged and Ok is still returned,
    // as the local record is already gone.
    if (auto st = remote_->Logout(ctx, *url, refresh_token, false); !st) {
      Log().Warn("remote logout failed", {logx::Err(st.error())});
    }
    cancel();
  }
  return base::Ok();
}

// The argument is ignored: what goes into the record is the configured address, and without one
// the call fails. It also fails when nobody is signed in, before anything is written.
base::Status Service::SetServerURL(std::string_view) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto creds = LoadCredentials();
  if (!creds) return base::Fail(creds.error());
  auto updated = credstore::Update([&](credstore::Credentials& c) {
    c.server_url = *url;
    c.updated_at = base::NowUnixMs();
  });
  if (!updated) return base::Fail(base::Error::Wrap("authsvc: update server url", updated.error()));
  Log().Info("server url updated", {{"user_id", creds->user_id}, {"server_url", *url}});
  return base::Ok();
}

// Returns whether the server accepted the credentials, with a code that is empty on success. An
// access token the server refuses is not yet a failure: the refresh decides.
std::pair<bool, std::string> Service::CheckConnection() {
  auto creds = LoadCredentials();
  if (!creds) return {false, kNotLoggedIn};
  auto url = EffectiveServerURL(creds->server_url);
  if (!url) {
    Log().Warn("connection check server url unusable", {logx::Err(url.error())});
    return {false, kConnectionFailed};
  }
  // Without an access token there is nothing to probe with; the refresh takes the place of the
  // probe.
  if (creds->access_jwt.empty()) return RefreshDuringCheck();

  auto [ctx, cancel] = RemoteCallContext(base::Context::Background());
  auto st = remote_->ProbeSessions(ctx, *url, creds->access_jwt);
  cancel();
  if (!st) {
    // The server answered, so the connection works and only the token is in doubt, perhaps merely
    // expired.
    if (connect::CodeOf(st.error()) == connect::Code::kUnauthenticated) {
      return RefreshDuringCheck();
    }
    const std::string code = ClassifyNetworkError(st.error());
    Log().Warn("connection check failed", {{"error", st.error().message()}, {"code", code}});
    return {false, code};
  }
  // Recorded in the background, so the check does not wait for the write.
  StampContact();
  return {true, ""};
}

std::pair<bool, std::string> Service::RefreshDuringCheck() {
  auto refreshed = RefreshToken(base::Context::Background());
  // No stamp is needed here: a successful refresh has already written the time of contact with the
  // new token.
  if (refreshed) return {true, ""};
  const std::string code = ClassifyRefreshError(refreshed.error());
  Log().Warn("connection check refresh rejected",
             {{"error", refreshed.error().message()}, {"code", code}});
  return {false, code};
}

// ---- TokenBroker ---------------------------------------------------------------------------

base::Result<std::string> TokenBroker::GetValidAccessToken(const base::Context& ctx) {
  // A broker may be built without a service; it then answers with an error.
  if (!svc_) return base::Fail("authsvc: token broker unavailable");
  return svc_->ValidAccessToken(ctx);
}

// The broker shares ownership, so the service lives at least as long as the broker does.
std::shared_ptr<TokenBroker> NewTokenBroker(std::shared_ptr<Service> svc) {
  return std::make_shared<TokenBroker>(std::move(svc));
}

}  // namespace fenwyr::authsvc
