/*
 * Tests the sign-in service against the credential store, kept in a temporary home directory, with
 * a scripted remote in place of the network. The helper tests at the start check token expiry and
 * error classes on their own. The fixture tests then save credentials, call the service, and read
 * back the returned value, the remote's counters and the store. The service's clock stands still
 * at kNow, so a token's remaining life is set only by the expiry written into it.
 */
#include "internal/services/authsvc/authsvc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/auth/pkce.h"
#include "internal/connect/code.h"

namespace fenwyr::authsvc {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// A whole number of seconds, so turning an offset such as kNow + 31 s into a JWT expiry loses
// nothing.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'800'000'000));

// Builds the three dot-separated parts of a JWT. The third part is plain text, which is enough
// because the expiry check does not verify the signature.
std::string JWT(int64_t exp) {
  return auth::Base64URLEncode(R"({"alg":"HS256"})") + "." +
         auth::Base64URLEncode(R"({"sub":"u-1","exp":)" + std::to_string(exp) + "}") + ".sig";
}

// The "exp" claim counts whole seconds since the epoch: kNow + 31 s becomes 1800000031.
std::string JWTAt(system_clock::time_point t) {
  return JWT(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
}

// Answers from a script; counts the calls.
class FakeRemote : public Remote {
 public:
  // Records its arguments before the hook runs and reads the answer after it, so a hook sees the
  // call as already made and the caller gets the answer as it stands when the hook is done.
  base::Result<auth::TokenGrant> Refresh(const base::Context&, const std::string& url,
                                         const std::string& refresh_token) override {
    refreshes++;
    last_url = url;
    last_refresh_token = refresh_token;
    if (during_call) during_call();
    return refresh_answer;
  }
  // Shares last_refresh_token with Refresh, so that field holds the token of whichever call came
  // last.
  base::Status Logout(const base::Context&, const std::string& url,
                      const std::string& refresh_token, bool) override {
    logouts++;
    last_refresh_token = refresh_token;
    return base::Ok();
  }
  base::Status ProbeSessions(const base::Context&, const std::string&,
                             const std::string& access_token) override {
    probes++;
    if (during_call) during_call();
    return probe_answer;
  }

  // Runs inside a refresh or probe call, as another caller would meanwhile.
  std::function<void()> during_call;
  int refreshes = 0, logouts = 0, probes = 0;
  std::string last_url, last_refresh_token;
  // A successful but empty grant. A test that expects a usable token from a refresh has to set its
  // own answer.
  base::Result<auth::TokenGrant> refresh_answer = auth::TokenGrant{};
  base::Status probe_answer = base::Ok();
};

// Gives each test its own home directory and fake remote, so credentials saved by one test cannot
// reach the next or touch the user's own.
class AuthsvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/authsvc-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Copied into a string before HOME is changed, since the pointer getenv returns may not
    // survive the setenv that follows.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    credstore::ResetForTesting();
    remote_ = std::make_shared<FakeRemote>();
  }
  void TearDown() override {
    credstore::ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }

  // Builds a service with no storage holder, the shared fake remote and the fixed clock. Service
  // cannot be copied, so it is returned as a temporary built directly in the caller's variable.
  // Services made in the same test share one remote, and with it the counters.
  Service Make(std::string_view configured = "") {
    return Service(nullptr, configured, {remote_, [] { return kNow; }});
  }

  // A complete sign-in whose token has an hour left unless the caller passes another. The fake
  // remote only records the server address and never connects to it.
  static credstore::Credentials Stored(std::string access = JWTAt(kNow + seconds(3600))) {
    credstore::Credentials c;
    c.user_id = "u-1";
    c.email = "ada@example.test";
    c.role = "ROLE_ADMIN";
    c.server_url = "http://127.0.0.1:1";
    c.access_jwt = std::move(access);
    c.refresh_token = "r-1";
    c.device_id = "d-1";
    c.trust_level = "trusted";
    return c;
  }

  fs::path home_;
  std::string old_home_;
  std::shared_ptr<FakeRemote> remote_;
};

// The limit is strict: with a 30-second margin the expiry must exceed 1800000030, so now + 31
// passes and now + 30 does not. INT64_MAX must count as far in the future and not overflow into
// the past. The quoted and fractional expiries lie beyond the limit as numbers, so those rows are
// rejected for their form, not their time.
TEST(TokenValidAtTest, ExpiryAgainstTimeAndMargin) {
  const int64_t now = 1'800'000'000;
  const auto t = system_clock::time_point(seconds(now));
  struct Case {
    std::string token;
    bool valid;
  } cases[] = {
      {JWT(now + 31), true},
      {JWT(now + 30), false},
      {JWT(now + 20), false},
      {JWT(INT64_MAX), true},
      {JWT(0), false},
      {JWT(-5), false},
      {"a.b", false},
      {"a.b.c.d", false},
      {"x." + auth::Base64URLEncode(R"({"sub":"u"})") + ".s", false},
      {"x." + auth::Base64URLEncode(R"({"exp":"1900000000"})") + ".s", false},
      {"x." + auth::Base64URLEncode(R"({"exp":1900000000.5})") + ".s", false},
      {"x.!!!.s", false},
      // The same payload padded: base64url in a JWT never carries "=".
      {"x.eyJleHAiOjE5MDAwMDAwMDB9.s", true},
      {"x.eyJleHAiOjE5MDAwMDAwMDB9=.s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenValidAt(c.token, t, kTokenMargin), c.valid) << c.token;
}

// The code alone does not decide the class. Two kInvalidArgument errors, and likewise two
// kUnauthenticated ones, land in different classes because of their message text. An unavailable
// service counts as server_unavailable only when the message tells of a failed connect.
TEST(ClassifyTest, RefreshAndNetworkClasses) {
  using connect::Code;
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {base::Error(), ""},
      {base::Error::New("authsvc: no refresh token"), kNotLoggedIn},
      {connect::NewError(Code::kInvalidArgument, "Refresh token required"), kNotLoggedIn},
      {connect::NewError(Code::kInvalidArgument, "bad request"), kConnectionFailed},
      {connect::NewError(Code::kUnauthenticated, "refresh token expired"), kAuthExpired},
      {connect::NewError(Code::kUnauthenticated, "refresh token revoked"), kInvalidRefreshToken},
      {base::Error::Wrap("authsvc: refresh", base::kDeadlineExceeded), kConnectionFailed},
      {connect::NewError(Code::kUnavailable, "Failed to connect: Connection refused"),
       kServerUnavailable},
      {connect::NewError(Code::kUnavailable,
                         "couldn't connect to server: Failed to connect to 127.0.0.1 port 9"),
       kServerUnavailable},
      {connect::NewError(Code::kUnavailable, "no route to host"), kConnectionFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRefreshError(c.err), c.want) << c.err.message();
  // Terminal classes lead to the stored credentials being cleared. An unreachable server must not
  // be one of them, or a network outage would sign the user out.
  EXPECT_TRUE(IsTerminalRefreshCode(kAuthExpired));
  EXPECT_FALSE(IsTerminalRefreshCode(kServerUnavailable));
}

TEST_F(AuthsvcTest, EffectiveURLPrefersTheConfiguredOne) {
  // Surrounding spaces and the trailing slash are dropped, while the path is kept.
  auto svc = Make(" http://127.0.0.1:9/api/ ");
  EXPECT_EQ(svc.EffectiveServerURL("https://stored.example"), "http://127.0.0.1:9/api");
  EXPECT_EQ(svc.ConfiguredServerURL(), "http://127.0.0.1:9/api");
  auto bad = Make("ftp://x");
  // A configured URL that is malformed is an error. Falling back to the stored one would send
  // tokens to a server other than the configured one.
  EXPECT_EQ(bad.EffectiveServerURL("https://stored.example").error().message(),
            "authsvc: server url must start with http:// or https://");
  auto none = Make();
  EXPECT_EQ(none.EffectiveServerURL("https://stored.example/"), "https://stored.example");
  EXPECT_EQ(none.ConfiguredServerURL().error().message(), "authsvc: server url is not configured");
}

TEST_F(AuthsvcTest, FreshTokenIsHandedOutWithoutRefresh) {
  // One second more than the 30-second margin, the shortest whole-second life that still avoids a
  // refresh.
  ASSERT_TRUE(credstore::Save(Stored(JWTAt(kNow + seconds(31)))));
  auto svc = Make();
  EXPECT_EQ(svc.ValidAccessToken({}), JWTAt(kNow + seconds(31)));
  EXPECT_EQ(remote_->refreshes, 0);
}

TEST_F(AuthsvcTest, RefreshAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  // Exactly at the margin, which no longer counts as valid, so the call has to refresh.
  ASSERT_TRUE(credstore::Save(Stored(JWTAt(kNow + seconds(30)))));
  auth::TokenGrant answer;
  answer.access_jwt = JWTAt(kNow + seconds(3600));
  // Not empty, so it replaces the stored ROLE_ADMIN, unlike the empty user id.
  answer.role = "ROLE_UNSPECIFIED";
  remote_->refresh_answer = answer;
  auto svc = Make();
  EXPECT_EQ(svc.ValidAccessToken({}), answer.access_jwt);
  EXPECT_EQ(remote_->refreshes, 1);
  EXPECT_EQ(remote_->last_url, "http://127.0.0.1:1");
  auto stored = credstore::Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "r-1");
  EXPECT_EQ(stored->user_id, "u-1");  // empty answers leave the identity alone
  EXPECT_EQ(stored->role, "ROLE_UNSPECIFIED");
  EXPECT_GT(stored->last_verified, 0);
  EXPECT_EQ(stored->last_verified, stored->last_server_contact);
}

TEST_F(AuthsvcTest, MissingRefreshTokenClearsTheStore) {
  // The access token expires at kNow, which forces the refresh path. With no refresh token the
  // failure arises before any remote call, and its class is terminal, so the store is cleared.
  auto c = Stored(JWTAt(kNow));
  c.refresh_token.clear();
  ASSERT_TRUE(credstore::Save(c));
  auto svc = Make();
  auto got = svc.ValidAccessToken({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "authsvc: no refresh token");
  EXPECT_FALSE(credstore::Exists());
  EXPECT_EQ(remote_->refreshes, 0);
  // The message differs from the first call's because the store is now empty and the call stops
  // before it looks for a refresh token.
  EXPECT_EQ(svc.ValidAccessToken({}).error().message(), "authsvc: not logged in");
}

TEST_F(AuthsvcTest, UnreachableServiceKeepsTheCredentials) {
  ASSERT_TRUE(credstore::Save(Stored(JWTAt(kNow))));
  // A timeout is classed as connection_failed, which is not terminal, so the credentials must
  // survive for a later attempt.
  remote_->refresh_answer = base::Fail(base::Error::Wrap("auth: refresh", base::kDeadlineExceeded));
  auto svc = Make();
  auto got = svc.ValidAccessToken({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "authsvc: refresh: auth: refresh: context deadline exceeded");
  EXPECT_TRUE(credstore::Exists());
  // Validation of the cached sign-in is deferred, not failed.
  auto state = svc.ValidateCachedAuth();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->user_id, "u-1");
}

TEST_F(AuthsvcTest, AuthStateAndFinishLogin) {
  auto svc = Make();
  int signed_in = 0;
  // The listener runs on the thread that calls FinishLogin, so a plain int is enough for the
  // count.
  svc.SetSignInListener([&signed_in] { ++signed_in; });
  EXPECT_EQ(svc.GetAuthState().error().message(), "authsvc: not logged in");
  EXPECT_TRUE(
      base::Is(svc.ValidAccessToken(base::Context::Background()).error(), ErrNotLoggedIn()));
  auth::TokenGrant r;
  r.access_jwt = JWTAt(kNow + seconds(900));
  r.refresh_token = "r-9";
  r.expires_in = 900;
  r.user_id = "u-9";
  r.email = "e@example.test";
  r.device_id = "d-9";
  r.trust_level = "new";
  auto done = svc.FinishLogin(r, "http://127.0.0.1:2");
  ASSERT_TRUE(done) << done.error().message();
  // The sign-in result passes on the empty role as granted, while GetAuthState below puts
  // ROLE_USER in its place.
  EXPECT_EQ(*done, (LoginResult{"u-9", "e@example.test", 900, "", "d-9", "new"}));
  EXPECT_EQ(signed_in, 1);
  auto state = svc.GetAuthState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->role, "ROLE_USER");
  EXPECT_EQ(state->server_url, "http://127.0.0.1:2");
  EXPECT_GT(state->last_verified, 0);

  // Credentials that exist without an access token give an error of their own, apart from not
  // being logged in.
  ASSERT_TRUE(credstore::Update([](credstore::Credentials& c) { c.access_jwt.clear(); }));
  EXPECT_EQ(svc.GetAuthState().error().message(), "authsvc: failed to load access token");
}

TEST_F(AuthsvcTest, FinishLoginFailsWhenTheCredentialsCannotBeSaved) {
  // A home directory that is a file: the store folder cannot be made.
  const std::string file_home = home_.string() + "/not-a-dir";
  { std::ofstream(file_home) << "x"; }
  ::setenv("HOME", file_home.c_str(), 1);
  // The store is reset again because HOME has moved since SetUp. The file lies inside home_, so
  // TearDown still removes it.
  credstore::ResetForTesting();
  auth::TokenGrant r;
  r.access_jwt = "t";
  auto svc = Make();
  bool signed_in = false;
  svc.SetSignInListener([&signed_in] { signed_in = true; });
  auto done = svc.FinishLogin(r, "http://127.0.0.1:2");
  ASSERT_FALSE(done);
  EXPECT_FALSE(signed_in) << "nothing was stored";
  EXPECT_TRUE(done.error().message().starts_with("authsvc: persist credentials: "))
      << done.error().message();
}

TEST_F(AuthsvcTest, LogoutClearsEvenWithoutAUsableURL) {
  // The address cannot be used, so the remote sign-out is skipped, yet the local one must still
  // succeed. Otherwise a bad address would keep the user signed in.
  auto c = Stored();
  c.server_url = "not a url";
  ASSERT_TRUE(credstore::Save(c));
  auto svc = Make();
  ASSERT_TRUE(svc.Logout(""));
  EXPECT_FALSE(credstore::Exists());
  EXPECT_EQ(remote_->logouts, 0);
  EXPECT_EQ(svc.Logout("").error().message(), "authsvc: not logged in");
}

TEST_F(AuthsvcTest, SetServerURLStoresTheConfiguredOne) {
  // The argument is ignored in both calls; only the configured URL counts, and without one the
  // call fails.
  EXPECT_EQ(Make().SetServerURL("https://ignored").error().message(),
            "authsvc: server url is not configured");
  ASSERT_TRUE(credstore::Save(Stored()));
  ASSERT_TRUE(Make("http://127.0.0.1:7/").SetServerURL("https://ignored"));
  EXPECT_EQ(credstore::Load()->server_url, "http://127.0.0.1:7");
}

TEST_F(AuthsvcTest, ConnectionCheck) {
  auto svc = Make();
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(false, std::string(kNotLoggedIn)));

  ASSERT_TRUE(credstore::Save(Stored()));
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(true, std::string()));
  // The stamp is written beside the answer; the service's next read of the sign-in sees it.
  const int64_t stamped = svc.GetAuthState()->last_server_contact;
  EXPECT_GT(stamped, 0);
  // Reads the store directly, which is reliable only after GetAuthState has waited for the stamp
  // being written on another thread.
  EXPECT_EQ(credstore::Load()->last_server_contact, stamped);
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(true, std::string()));
  EXPECT_EQ(svc.GetAuthState()->last_server_contact, stamped) << "stamped at most once a minute";

  remote_->probe_answer =
      base::Fail(connect::NewError(connect::Code::kUnavailable, "Connection refused"));
  // The refresh count of exactly 1 further down also shows that this failed probe did not set off
  // a refresh.
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(false, std::string(kServerUnavailable)));

  // A token the service refuses falls back to a refresh.
  remote_->probe_answer = base::Fail(connect::NewError(connect::Code::kUnauthenticated, "bad"));
  auth::TokenGrant answer;
  answer.access_jwt = JWTAt(kNow + seconds(3600));
  remote_->refresh_answer = answer;
  // The probe is still refused here, so the positive answer comes from the refresh alone.
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(true, std::string()));
  EXPECT_EQ(remote_->refreshes, 1);
  remote_->refresh_answer =
      base::Fail(connect::NewError(connect::Code::kUnauthenticated, "refresh token expired"));
  // The probe refuses the token again, and this time the refresh fails with a terminal class, so
  // the check also clears the store.
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(false, std::string(kAuthExpired)));
  EXPECT_FALSE(credstore::Exists());
}

TEST_F(AuthsvcTest, WhatHappensDuringACallNeverTouchesANewerSignIn) {
  // A refresh refused after a sign-out and a new sign-in leaves the new credentials alone.
  ASSERT_TRUE(credstore::Save(Stored(JWTAt(kNow))));
  auto svc = Make();
  // Runs while the refresh with "r-1" is under way and leaves "r-2" in the store. The refusal
  // concerns the token that was sent, so it must not clear a sign-in holding another one. A failed
  // ASSERT in here ends only the lambda, not the test.
  remote_->during_call = [] {
    ASSERT_TRUE(credstore::Clear());
    auto next = Stored();
    next.refresh_token = "r-2";
    ASSERT_TRUE(credstore::Save(next));
  };
  remote_->refresh_answer =
      base::Fail(connect::NewError(connect::Code::kUnauthenticated, "invalid refresh token"));
  ASSERT_FALSE(svc.ValidAccessToken({}));
  ASSERT_TRUE(credstore::Exists());
  EXPECT_EQ(credstore::Load()->refresh_token, "r-2");

  // A connection check answered after a sign-out stamps nothing and creates no file.
  remote_->during_call = [] { ASSERT_TRUE(credstore::Clear()); };
  // The new sign-in's token has an hour left, so the check goes to the probe, and the hook signs
  // out inside that call.
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(true, std::string()));
  EXPECT_FALSE(credstore::Exists());
  // Touching an empty store counts as success and still must not create a file.
  EXPECT_TRUE(credstore::TouchServerContact(std::chrono::milliseconds(0)));
  EXPECT_FALSE(credstore::Exists());
}

TEST_F(AuthsvcTest, NothingStoredOrUnreadableCredentials) {
  auto svc = Make();
  // Nothing stored: "not logged in", without a refresh attempt to defer.
  EXPECT_EQ(svc.ValidateCachedAuth().error().message(), "authsvc: not logged in");
  EXPECT_EQ(remote_->refreshes, 0);

  // A file that is there but cannot be read is not mistaken for a sign-out.
  ASSERT_TRUE(credstore::Save(Stored()));
  { std::ofstream(home_ / ".fenwyr" / "credentials.bin", std::ios::trunc) << "garbage"; }
  // Both calls finish before the first check, so the second also shows that the first left the
  // unreadable file as an error and did not turn it into a sign-out.
  for (const auto& err : {svc.ValidateCachedAuth().error(), svc.GetAuthState().error()}) {
    EXPECT_TRUE(err.message().starts_with("authsvc: stored credentials cannot be read: "))
        << err.message();
  }
  EXPECT_TRUE(fs::exists(home_ / ".fenwyr" / "credentials.bin"));
}

TEST_F(AuthsvcTest, BrokerWithoutService) {
  // A broker may be built without a service; it then answers with an error and does not
  // dereference the null pointer.
  TokenBroker broker(nullptr);
  EXPECT_EQ(broker.GetValidAccessToken({}).error().message(), "authsvc: token broker unavailable");
}

}  // namespace
}  // namespace fenwyr::authsvc
