/*
 * Signs in, refreshes and signs out against the fake service, with a scripted browser and a
 * throwaway home folder. The OAuth client opens a loopback listener, the browser visit brings the
 * code back to it, and Complete() exchanges the code for a session. The credential store then
 * carries that session to the authsvc services, which refresh a stale token and erase the
 * credentials on sign-out or a final refusal. Several tests make the fake hold a call until
 * Release(), which fixes the order of the threads; they must release it before joining a thread
 * that still waits on it.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/auth/device.h"
#include "internal/auth/oauth.h"
#include "internal/auth/opener.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/authsvc.h"
#include "tests/fakeservice/fake_service.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BrowserVisit;
using testsupport::FakeService;

// Whether something still listens at a loopback URL's port.
bool Listening(const std::string& url) {
  int port = 0;
  // Scanning stops after the port, so a path such as /callback doesn't matter. A URL of any other
  // form counts as not listening.
  if (std::sscanf(url.c_str(), "http://127.0.0.1:%d", &port) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so this succeeds even before the
  // listener accepts it.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that nothing listens on; 0 when none could be had.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which lets the kernel choose a free one; getsockname then tells
  // which. The socket is bound but never put into listening.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// Gives each test its own HOME, a reset credential store and a launcher that acts as the browser.
// Tests either run the browser flow through Client() or start from a stored session through
// SignedIn().
class SigninPeerTest : public PeerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    // Tests switch single modes to "deny", "hold" and others, so each one starts by putting these
    // four back to known values.
    ASSERT_TRUE(peer_->Configure(
        {{"authorize", "ok"}, {"refresh", "ok"}, {"exchange", "ok"}, {"accessTtl", 3600}}));
    char tmpl[] = "/tmp/signin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Copied into a string first, because setenv may invalidate the pointer getenv returned.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    // Drops what the store keeps in memory, not the credentials it has saved; the first test
    // relies on that to act as a new process.
    credstore::ResetForTesting();
    // The test's browser: fetches the sign-in page and follows it back to our listener.
    previous_launcher_ = auth::SetBrowserLauncher([this](const std::string& url) {
      // The visit runs to its final page before the launcher returns, so a test can look at
      // Visits() right after OpenBrowser(). The lock is taken only afterwards and isn't held
      // during the fetch.
      auto visit = testsupport::VisitLikeABrowser(url);
      if (!visit) return base::Status(base::Fail(visit.error()));
      std::lock_guard lock(mu_);
      visits_.push_back(*visit);
      return base::Ok();
    });
  }

  void TearDown() override {
    // The test's launcher captures this fixture, so it has to be replaced before the fixture goes
    // away.
    auth::SetBrowserLauncher(previous_launcher_);
    credstore::ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
    PeerSuite::TearDown();
  }

  auth::OAuthClient Client() {
    // The added slash makes each sign-in here also check that a server address ending in one is
    // accepted.
    auto c = auth::NewOAuthClient(peer_->URL() + "/");
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  // Stores a session minted by the service, its access token living `ttl` seconds.
  credstore::Credentials SignedIn(int ttl) {
    // The services refresh ahead of expiry: a token with 20 seconds left already counts as stale,
    // while one with 3,600 is used as it is. Tests that want a refresh therefore pass 20.
    auto s = peer_->MintSession(ttl);
    EXPECT_TRUE(s) << s.error().message();
    credstore::Credentials c;
    c.user_id = (*s)["user_id"];
    c.email = (*s)["email"];
    c.role = (*s)["role"];
    c.server_url = peer_->URL();
    c.access_jwt = (*s)["access_jwt"];
    c.refresh_token = (*s)["refresh_token"];
    c.device_id = (*s)["device_id"];
    c.trust_level = (*s)["trust_level"];
    EXPECT_TRUE(credstore::Save(c));
    return c;
  }

  std::vector<BrowserVisit> Visits() {
    // Returns a copy, so the caller can read it without holding the lock.
    std::lock_guard lock(mu_);
    return visits_;
  }

  fs::path home_;
  std::string old_home_;
  auth::BrowserLauncher previous_launcher_;
  std::mutex mu_;
  std::vector<BrowserVisit> visits_;  // guarded by mu_
};

// Follows one session through its whole life: browser sign-in, saving, a restart, a check that
// needs a refresh, and sign-out.
TEST_F(SigninPeerTest, BrowserSignInStaysSignedInAndSignsOut) {
  // Counts are read beforehand and compared as differences, so calls made earlier to the fake
  // don't matter.
  const int exchanges = peer_->Calls("ExchangeCode");
  auto result = Client().Login({});
  ASSERT_TRUE(result) << result.error().message();
  auto visits = Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
  EXPECT_EQ(visits[0].body,
            "Login successful! You can close this window and return to Fenwyr Client.");
  EXPECT_EQ(result->user_id, "user-1");
  EXPECT_EQ(result->role, "ROLE_USER");
  EXPECT_EQ(result->expires_in, 3600);
  EXPECT_FALSE(result->refresh_token.empty());

  // The service checked the verifier against the challenge; it also saw who we are.
  EXPECT_EQ(peer_->Calls("ExchangeCode"), exchanges + 1);
  auto exchange = peer_->Last("ExchangeCode");
  const std::string host = auth::HostName();
  EXPECT_EQ(exchange["platform"], "linux");
  // Computed here from the same host name, so the service must have received exactly what the
  // device helpers produce.
  EXPECT_EQ(exchange["device_label"], auth::DeviceLabel(host));
  EXPECT_EQ(exchange["device_fingerprint"], auth::DeviceFingerprint(host));
  auto authorize = peer_->Last("Authorize");
  EXPECT_EQ(authorize["client_id"], "fenwyr");
  EXPECT_EQ(authorize["code_challenge_method"], "S256");
  EXPECT_FALSE(Listening(authorize["callback_url"])) << "the listener is gone after sign-in";

  {
    // This service is gone at the end of the block, so what the next one knows can't come from its
    // memory.
    authsvc::Service svc(nullptr, peer_->URL());
    auto done = svc.FinishLogin(*result, peer_->URL());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->device_id, result->device_id);
  }

  // A new process: the sealed credentials are all it has.
  credstore::ResetForTesting();
  auto svc = std::make_shared<authsvc::Service>(nullptr, peer_->URL());
  auto state = svc->GetAuthState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->user_id, "user-1");
  EXPECT_EQ(state->server_url, peer_->URL());
  const int refreshes = peer_->Calls("Refresh");
  auto broker = authsvc::NewTokenBroker(svc);
  // The token still has about an hour to live, so it comes straight from the store; the unchanged
  // refresh count confirms it.
  EXPECT_EQ(broker->GetValidAccessToken({}), result->access_jwt);
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes);

  EXPECT_EQ(svc->CheckConnection(), std::make_pair(true, std::string()));
  auto probe = peer_->Last("ListSessions");
  // The connection check is a session listing cut down to a single entry.
  EXPECT_EQ(probe["page"], 1);
  EXPECT_EQ(probe["page_size"], 1);
  // A token the service no longer takes: the check refreshes and is connected again.
  ASSERT_TRUE(peer_->RevokeAccess());
  EXPECT_EQ(svc->CheckConnection(), std::make_pair(true, std::string()));
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes + 1);
  EXPECT_NE(credstore::Load()->access_jwt, result->access_jwt);

  // Read again before signing out: the refresh above may have replaced the token from the sign-in,
  // and Logout erases the store.
  const std::string refresh_token = credstore::Load()->refresh_token;
  ASSERT_TRUE(svc->Logout(""));
  EXPECT_FALSE(credstore::Exists());
  auto logout = peer_->Last("Logout");
  EXPECT_EQ(logout["refresh_token"], refresh_token);
  EXPECT_EQ(logout["all_devices"], false);
  // The broker works on the same service and has to notice the sign-out instead of handing out a
  // token it had before.
  EXPECT_EQ(broker->GetValidAccessToken({}).error().message(), "authsvc: not logged in");
}

// The refusal comes back through the callback like a code would. The browser gets a normal page
// with status 200, the caller gets the error, and no code exchange is attempted.
TEST_F(SigninPeerTest, RefusedSignInReachesTheCaller) {
  ASSERT_TRUE(peer_->Configure({{"authorize", "deny"}}));
  const int exchanges = peer_->Calls("ExchangeCode");
  auto result = Client().Login({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "auth: callback error: access_denied");
  auto visits = Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
  EXPECT_EQ(visits[0].body, "Login cancelled or failed: access_denied");
  EXPECT_EQ(peer_->Calls("ExchangeCode"), exchanges);
}

// A launcher that fails doesn't end the sign-in: the listener stays up, and the address from
// RedirectURL() can be opened by other means.
TEST_F(SigninPeerTest, WithoutABrowserTheUserOpensTheAddressByHand) {
  auth::SetBrowserLauncher([](const std::string&) { return base::Fail("no display"); });
  auto session = Client().BeginLogin({});
  ASSERT_TRUE(session) << session.error().message();
  auto opened = (*session)->OpenBrowser({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "no display");
  auto visit = testsupport::VisitLikeABrowser((*session)->RedirectURL());
  ASSERT_TRUE(visit) << visit.error().message();
  EXPECT_EQ(visit->status, 200);
  // The callback arrived before this call; the session has kept it, so Complete() only has the
  // exchange left to do.
  auto result = (*session)->Complete({}, 10s);
  ASSERT_TRUE(result) << result.error().message();
}

// A callback without the right state must neither complete nor fail the session, otherwise any
// local process could end a sign-in. The session is tried with made-up queries first, then with a
// browser that the service sends back with a wrong state.
TEST_F(SigninPeerTest, WrongOrMissingStateIsTurnedAwayWithoutEndingTheSignIn) {
  auto client = Client();
  auto session = client.BeginLogin({});
  ASSERT_TRUE(session) << session.error().message();
  const std::string callback = (*session)->CallbackURL();
  EXPECT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
  EXPECT_TRUE(callback.ends_with("/callback")) << callback;

  // Another local process guessing at the listener, then a browser sent back with another
  // sign-in's state: each gets the 400 page and the sign-in goes on.
  for (const char* query : {"?code=stolen&state=guess", "?code=stolen", "?error=x"}) {
    auto visit = testsupport::VisitLikeABrowser(callback + query);
    ASSERT_TRUE(visit) << visit.error().message();
    EXPECT_EQ(visit->status, 400) << query;
    EXPECT_EQ(visit->body, "Login failed: state mismatch. Please try again.");
  }
  ASSERT_TRUE(peer_->Configure({{"authorize", "wrong_state"}}));
  // OpenBrowser() still reports success, since the visit itself worked; the rejection shows only
  // in the status of the page.
  ASSERT_TRUE((*session)->OpenBrowser({}));
  ASSERT_EQ(Visits().back().status, 400);

  // The real browser still completes it.
  auto again = client.BeginLogin({});
  ASSERT_TRUE(again);
  ASSERT_TRUE(peer_->Configure({{"authorize", "ok"}}));
  ASSERT_TRUE((*again)->OpenBrowser({}));
  auto result = (*again)->Complete({}, 10s);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->user_id, "user-1");
  // Each session has its own listener: the first one is still up and still refusing after the
  // second has completed.
  auto late = testsupport::VisitLikeABrowser((*session)->CallbackURL() + "?code=c");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
  (*session)->Close();
  // The session remembers that it was closed and reports this, not a timeout after ten seconds.
  auto closed = (*session)->Complete({}, 10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "auth: callback error: login session closed");
  EXPECT_FALSE(Listening(callback));
}

TEST_F(SigninPeerTest, SecondCallbackGetsTheCompletedPage) {
  auto session = Client().BeginLogin({});
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->OpenBrowser({}));
  // This query has no state and would get the 400 page on a fresh session. Once a callback has
  // been accepted, the completed page is served instead.
  auto again = testsupport::VisitLikeABrowser((*session)->CallbackURL() + "?code=other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body,
            "Login already completed. You can close this window and return to Fenwyr Client.");
  // The code from the first callback is the one exchanged; "other" has not replaced it.
  auto result = (*session)->Complete({}, 10s);
  ASSERT_TRUE(result) << result.error().message();
}

// Covers three ways for a wait to end without a callback, each of which must also take the
// listener down.
TEST_F(SigninPeerTest, WaitsEndByTimeOutCancellationOrAbandonment) {
  auto client = Client();
  auto session = client.BeginLogin({});
  ASSERT_TRUE(session);
  // No browser was opened, so nothing can arrive; the limit passed here is repeated in the
  // message.
  auto timed_out = (*session)->Complete({}, 5ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "auth: login timeout (5ms)");
  EXPECT_FALSE(Listening((*session)->CallbackURL()));

  auto canceled = client.BeginLogin({});
  ASSERT_TRUE(canceled);
  auto [ctx, cancel] = base::Context::WithCancel({});
  // Cancelled before Complete() is called, so the wait must end through the context and not after
  // its ten seconds.
  cancel();
  auto result = (*canceled)->Complete(ctx, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "auth: login canceled: context canceled");
  EXPECT_FALSE(Listening((*canceled)->CallbackURL()));

  // Begun and never completed: the listener goes at the end of the sign-in's wait.
  client.set_login_wait(20ms);
  auto abandoned = client.BeginLogin({});
  ASSERT_TRUE(abandoned);
  const std::string callback = (*abandoned)->CallbackURL();
  // The listener closes on its own schedule, so this polls: up to 1,000 tries 10 ms apart, about
  // ten seconds at most, and usually far fewer.
  for (int i = 0; i < 1000 && Listening(callback); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Listening(callback));
  auto late = (*abandoned)->Complete({}, 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "auth: callback error: login session closed");
}

// A service that takes the code and never answers: the sign-in ends at its call limit, even for a
// caller whose context has none, and the listener goes with it.
TEST_F(SigninPeerTest, AnExchangeTheServiceNeverAnswersEndsAtItsLimit) {
  // The fake keeps the exchange unanswered until Release() is called.
  ASSERT_TRUE(peer_->Configure({{"exchange", "hold"}}));
  const int exchanges = peer_->Calls("ExchangeCode");
  auto client = Client();
  client.set_call_timeout(200ms);
  auto session = client.BeginLogin({});
  ASSERT_TRUE(session) << session.error().message();
  // The code is already in hand after this, so Complete() goes on to the exchange, where the 200
  // ms limit strikes long before the ten seconds of the wait.
  ASSERT_TRUE((*session)->OpenBrowser({}));
  auto result = (*session)->Complete({}, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "auth: exchange code: deadline_exceeded: context deadline exceeded");
  // The call did reach the service, so the deadline cut a running exchange and not an earlier
  // step.
  EXPECT_EQ(peer_->Calls("ExchangeCode"), exchanges + 1);
  EXPECT_FALSE(Listening((*session)->CallbackURL()));
  // Lets the held call go, so that it doesn't stay behind in the fake.
  ASSERT_TRUE(peer_->Release());
}

// Two threads ask one broker for a token while the stored one is stale. The first is held inside
// its refresh until the second has looked at the clock, so their requests are sure to overlap.
TEST_F(SigninPeerTest, StaleTokenIsRefreshedOnceForConcurrentCallers) {
  const auto stored = SignedIn(20);
  ASSERT_TRUE(peer_->Configure({{"refresh", "hold"}}));
  const int refreshes = peer_->Calls("Refresh");

  // The clock tells us when the second caller has seen the stale token.
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  authsvc::Service::Options opts;
  // Judging a token's age needs the clock, so the number of reads shows how far the callers have
  // come.
  opts.now = [&] {
    {
      std::lock_guard lock(mu);
      reads++;
    }
    cv.notify_all();
    return std::chrono::system_clock::now();
  };
  auto svc = std::make_shared<authsvc::Service>(nullptr, "", opts);
  auto broker = authsvc::NewTokenBroker(svc);

  base::Result<std::string> first, second;
  std::thread a([&] { first = broker->GetValidAccessToken({}); });
  // The second thread starts only once the first has its refresh in flight; otherwise either of
  // them could be the one that refreshes.
  EXPECT_TRUE(peer_->WaitForCalls("Refresh", refreshes + 1));
  std::thread b([&] { second = broker->GetValidAccessToken({}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reads >= 3; });  // a: fast path and re-check; b: fast path
  }
  // Release() returns how many calls it let go; a second refresh sent by the other caller would
  // make it 2.
  EXPECT_EQ(peer_->Release(), 1);
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // The second caller ends up with the token that the first one's refresh brought.
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, stored.access_jwt);
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes + 1);
  auto now = credstore::Load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->access_jwt, *first);
  EXPECT_NE(now->refresh_token, stored.refresh_token) << "the service rotated it";
}

// Reports what reaches the service through it.
class WatchedRemote : public authsvc::Remote {
 public:
  base::Result<auth::TokenGrant> Refresh(const base::Context& ctx, const std::string& url,
                                         const std::string& refresh_token) override {
    {
      // Counted before the call is passed on, because a held refresh wouldn't return in time to be
      // seen.
      std::lock_guard lock(mu_);
      refreshes_++;
    }
    cv_.notify_all();
    return real_->Refresh(ctx, url, refresh_token);
  }
  base::Status Logout(const base::Context& ctx, const std::string& url,
                      const std::string& refresh_token, bool all_devices) override {
    return real_->Logout(ctx, url, refresh_token, all_devices);
  }
  base::Status ProbeSessions(const base::Context& ctx, const std::string& url,
                             const std::string& access_token) override {
    return real_->ProbeSessions(ctx, url, access_token);
  }
  // Whether a refresh was sent within `wait`.
  bool RefreshSent(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a refresh sent earlier isn't missed.
    return cv_.wait_for(lock, wait, [&] { return refreshes_ > 0; });
  }

 private:
  std::shared_ptr<authsvc::Remote> real_ = authsvc::NewRemote();
  std::mutex mu_;
  std::condition_variable cv_;
  int refreshes_ = 0;  // guarded by mu_
};

TEST_F(SigninPeerTest, ServicesOfOneProcessRefreshOneAtATime) {
  // The agent service makes a service of its own for each session's summary: its refresh and
  // the broker's must not both spend the one refresh token.
  const auto stored = SignedIn(20);
  ASSERT_TRUE(peer_->Configure({{"refresh", "hold"}}));
  const int refreshes = peer_->Calls("Refresh");
  // The two services share no object, so only something common to the whole process can keep them
  // apart. Just the second has a watched remote, since the first one's refresh is expected.
  authsvc::Service broker_side(nullptr, "");
  auto watched = std::make_shared<WatchedRemote>();
  authsvc::Service summary_side(nullptr, "", {.remote = watched});

  base::Result<std::string> first, second;
  std::thread a([&] { first = broker_side.ValidAccessToken({}); });
  ASSERT_TRUE(peer_->WaitForCalls("Refresh", refreshes + 1));
  std::thread b([&] { second = summary_side.ValidAccessToken({}); });
  // Waits for a refresh that must not come; once it would have reached the service, both calls
  // are held there.
  if (watched->RefreshSent(1s)) {
    EXPECT_TRUE(peer_->WaitForCalls("Refresh", refreshes + 2));
  }
  // The first refresh can now finish. The second service then finds a fresh token in the store and
  // has no need to send its own.
  EXPECT_TRUE(peer_->Release());
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes + 1);
  auto now = credstore::Load();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->access_jwt, *first);
  EXPECT_NE(now->refresh_token, stored.refresh_token);
}

TEST_F(SigninPeerTest, RefreshWithoutNewRefreshTokenKeepsTheOldOne) {
  const auto stored = SignedIn(20);
  ASSERT_TRUE(peer_->Configure({{"refresh", "no_refresh_token"}}));
  authsvc::Service svc(nullptr, "");
  auto token = svc.ValidAccessToken({});
  ASSERT_TRUE(token) << token.error().message();
  auto now = credstore::Load();
  // An answer without a refresh token must not blank the stored one, or the session would end with
  // the next refresh.
  EXPECT_EQ(now->refresh_token, stored.refresh_token);
  EXPECT_EQ(now->user_id, stored.user_id);
  // And it still works.
  ASSERT_TRUE(peer_->Configure({{"refresh", "ok"}}));
  EXPECT_TRUE(svc.RefreshToken({}));
}

// The stored sign-in is erased only when the service rejects the refresh token itself as expired,
// revoked or absent. A service under maintenance says nothing about the token, so the credentials
// are kept for a later try.
TEST_F(SigninPeerTest, RefreshFailuresClearOnlyWhenTerminal) {
  struct Case {
    const char* mode;
    const char* error;
    const char* klass;
    bool cleared;
  } cases[] = {
      {"expired", "authsvc: refresh: auth: refresh: unauthenticated: refresh token expired",
       authsvc::kAuthExpired, true},
      {"invalid", "authsvc: refresh: auth: refresh: unauthenticated: refresh token revoked",
       authsvc::kInvalidRefreshToken, true},
      {"required", "authsvc: refresh: auth: refresh: invalid_argument: refresh token required",
       authsvc::kNotLoggedIn, true},
      {"unavailable", "authsvc: refresh: auth: refresh: unavailable: service under maintenance",
       authsvc::kConnectionFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Signs in afresh for each case, because the case before may have erased the credentials.
    SignedIn(20);
    ASSERT_TRUE(peer_->Configure({{"refresh", c.mode}}));
    authsvc::Service svc(nullptr, "");
    auto token = svc.ValidAccessToken({});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.error);
    EXPECT_EQ(authsvc::ClassifyRefreshError(token.error()), c.klass);
    EXPECT_EQ(credstore::Exists(), !c.cleared);
    if (c.cleared) {
      // After the erasure the error changes: callers hear that nobody is logged in, not the
      // service's refusal once more.
      EXPECT_EQ(svc.ValidAccessToken({}).error().message(), "authsvc: not logged in");
      EXPECT_EQ(svc.CheckConnection(), std::make_pair(false, std::string(authsvc::kNotLoggedIn)));
    }
  }

  // Nobody listening at the stored address: the service is unavailable, the sign-in stays.
  auto c = SignedIn(20);
  // Only the address is changed; the tokens stay those of a real session, so the failed connection
  // is the one thing wrong.
  c.server_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_TRUE(credstore::Save(c));
  authsvc::Service svc(nullptr, "");
  EXPECT_EQ(svc.CheckConnection(), std::make_pair(false, std::string(authsvc::kServerUnavailable)));
  EXPECT_TRUE(credstore::Exists());
}

// A refresh that is under way when the user signs out must not bring the session back, whichever
// way the refresh ends.
TEST_F(SigninPeerTest, LogoutDuringRefreshStaysLoggedOut) {
  // The held call is answered after the sign-out, or ends unanswered: cut off by its caller
  // here, as a deadline would cut it.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    SignedIn(20);
    ASSERT_TRUE(peer_->Configure({{"refresh", "hold"}}));
    const int refreshes = peer_->Calls("Refresh");
    const int logouts = peer_->Calls("Logout");
    authsvc::Service svc(nullptr, "");
    auto [ctx, cancel] = base::Context::WithCancel({});
    base::Result<std::string> token;
    std::thread a([&, c = ctx] { token = svc.ValidAccessToken(c); });
    // The refresh has to be in flight before the sign-out, or the thread could find an empty store
    // and not call the service.
    EXPECT_TRUE(peer_->WaitForCalls("Refresh", refreshes + 1));
    // Returns while the refresh is still held, so a sign-out doesn't wait for a slow refresh.
    EXPECT_TRUE(svc.Logout(""));
    EXPECT_EQ(peer_->Calls("Logout"), logouts + 1);
    if (!answered) {
      cancel();
      // Joined before the release, so the refresh has certainly ended by cancellation and not by a
      // late answer.
      a.join();
    }
    // Also 1 in the unanswered case: the fake still holds the call although its caller has left.
    EXPECT_EQ(peer_->Release(), 1);
    if (answered) a.join();
    ASSERT_FALSE(token);
    // Both endings give the same error: the sign-out wins over the cancellation and over the new
    // token alike.
    EXPECT_EQ(token.error().message(), "authsvc: not logged in");
    // In the answered case the service did return new tokens; they must be dropped and not saved.
    EXPECT_FALSE(credstore::Exists());
  }
}

}  // namespace
}  // namespace fenwyr
