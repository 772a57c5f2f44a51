// The sign-in and account services' bound methods, called by name as the interface calls them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "internal/app/bindings.h"
#include "internal/auth/opener.h"
#include "internal/credstore/credstore.h"
#include "internal/services/accountsvc/accountsvc.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/storage/storage_testing.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr {
namespace {

using base::Json;
using testsupport::FakeService;

// A bound method's full name is one of these prefixes plus the method name. Note the lower-case
// "service" in the first and the capital in the second.
constexpr char kAuth[] = "fenwyr/internal/services/authsvc.service.";
constexpr char kAccount[] = "fenwyr/internal/services/accountsvc.Service.";

// Puts the sign-in and account services behind one binder, with a shared storage holder and the
// same peer. The account service takes its tokens from the sign-in service through a broker, so a
// sign-in made with kAuth calls is what lets kAccount calls succeed.
class BindingsPeerTest : public PeerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->Configure(
        {{"authorize", "ok"}, {"refresh", "ok"}, {"accessTtl", 3600}, {"catalog", "ok"}}));
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    auth_ = std::make_shared<authsvc::Service>(holder_, peer_->URL());
    account_ = std::make_unique<accountsvc::Service>(*holder_, authsvc::NewTokenBroker(auth_),
                                                     peer_->URL());
    // The binder is given raw pointers; auth_ and account_ keep the ownership and must outlive
    // every call made through binder_.
    ASSERT_TRUE(app::BindInterfaceServices(
        binder_, app::Services{.auth = auth_.get(), .account = account_.get()}));
    // The browser does nothing; the test follows the link itself, as the user would.
    previous_launcher_ = auth::SetBrowserLauncher([this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      // The URL is recorded in either case, so a test can look at the link even when the launcher
      // reports a failure.
      return browser_ok_ ? base::Ok() : base::Status(base::Fail("no browser"));
    });
  }
  void TearDown() override {
    // The launcher from SetUp captures `this`, so it must not stay installed once the fixture is
    // gone. This also replaces a launcher that a test has installed itself, as BlockingLogin does.
    auth::SetBrowserLauncher(previous_launcher_);
    PeerSuite::TearDown();
  }

  // `args` by value: a braced {x} must make a one-element array, where a reference binds to x.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  base::Result<Json> Call(const std::string& name, Json args = Json::array()) {
    return binder_.CallByName(base::Context(), name, args);
  }
  // On success the text begins with "(no error)" and carries the result, so a comparison with an
  // expected error fails and shows what came back instead.
  std::string ErrorOf(const std::string& name, Json args = Json::array()) {
    auto r = Call(name, std::move(args));
    return r ? "(no error) " + r->dump() : r.error().message();
  }
  // Starts a browser sign-in and follows its link; returns the start result.
  Json StartAndFollow() {
    auto start = Call(std::string(kAuth) + "StartBrowserLogin");
    EXPECT_TRUE(start) << start.error().message();
    auto visit = testsupport::VisitLikeABrowser((*start)["login_url"]);
    EXPECT_TRUE(visit) << visit.error().message();
    return *start;
  }
  // Goes through the whole sign-in: start, follow the link, complete. A failed ASSERT in here
  // returns from SignIn only, and the calling test carries on.
  void SignIn() {
    StartAndFollow();
    auto done = Call(std::string(kAuth) + "CompleteBrowserLogin");
    ASSERT_TRUE(done) << done.error().message();
  }

  storage::testing::TempDir home_, dir_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<authsvc::Service> auth_;
  std::unique_ptr<accountsvc::Service> account_;
  // Declared after the services, so it is destroyed before the objects its pointers refer to.
  shell::Binder binder_;
  auth::BrowserLauncher previous_launcher_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  // Read each time the launcher runs, so a test can change it between two sign-ins.
  bool browser_ok_ = true;
};

// Follows one user from signed out to signed in and back. The calls build on each other: the
// account and session calls need the sign-in before them, and the last ones need the logout.
TEST_F(BindingsPeerTest, SignInThroughTheBrowserUseTheAccountAndSignOut) {
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "ValidateCachedAuth"), "authsvc: not logged in");
  // CheckConnection reports being signed out as a normal result, a pair of success flag and
  // reason, while ValidateCachedAuth returns an error for the same state.
  EXPECT_EQ(Call(std::string(kAuth) + "CheckConnection"), (Json::array({false, "not_logged_in"})));

  Json start = StartAndFollow();
  EXPECT_EQ(start["browser_opened"], true);
  // One entry means that the launcher ran once, with the very link that the caller was given.
  EXPECT_EQ(opened_, std::vector<std::string>{start["login_url"].get<std::string>()});
  auto done = Call(std::string(kAuth) + "CompleteBrowserLogin");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["user_id"], "user-1");
  EXPECT_EQ((*done)["email"], "ada@example.test");

  auto state = Call(std::string(kAuth) + "GetAuthState");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["server_url"], peer_->URL());
  EXPECT_EQ((*state)["role"], "ROLE_USER");
  EXPECT_TRUE(Call(std::string(kAuth) + "ValidateCachedAuth"));
  EXPECT_EQ(Call(std::string(kAuth) + "CheckConnection"), (Json::array({true, ""})));

  auto announcements = Call(std::string(kAccount) + "GetAnnouncements");
  ASSERT_TRUE(announcements);
  EXPECT_EQ(announcements->size(), 4u);
  // Asked before and after DismissAnnouncement, so the later true can only come from the
  // dismissal.
  EXPECT_EQ(Call(std::string(kAccount) + "IsDismissed", {"ann-new"}), Json(false));
  EXPECT_TRUE(Call(std::string(kAccount) + "DismissAnnouncement", {"ann-new"}));
  EXPECT_EQ(Call(std::string(kAccount) + "IsDismissed", {"ann-new"}), Json(true));
  EXPECT_EQ((*Call(std::string(kAccount) + "GetAccountInfo"))["balance"], 42.5);

  EXPECT_TRUE(Call(std::string(kAuth) + "InterruptSession", {"remote-1"}));
  EXPECT_EQ(peer_->Last("InterruptSession")["session_id"], "remote-1");
  // The peer's own error stays visible behind the prefix that names the failed operation.
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "InterruptSession", {"other"}),
            "authsvc: interrupt session: not_found: session not found");

  EXPECT_TRUE(Call(std::string(kAuth) + "Logout", {""}));
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "GetAuthState"), "authsvc: not logged in");
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "InterruptSession", {"remote-1"}),
            "authsvc: not logged in");
  // After the logout the account service has no token to send, and GetAnnouncements turns that
  // into an empty list, not an error.
  EXPECT_TRUE(Call(std::string(kAccount) + "GetAnnouncements")->empty());
}

TEST_F(BindingsPeerTest, BlockingLogin) {
  // This browser follows the link at once.
  auth::SetBrowserLauncher([](const std::string& url) {
    auto visit = testsupport::VisitLikeABrowser(url);
    return visit ? base::Ok() : base::Status(base::Fail(visit.error()));
  });
  // Login starts and completes the sign-in in one call, so the link has to be followed from inside
  // the launcher. With the launcher from SetUp, which just records the URL, nobody would visit it.
  auto r = Call(std::string(kAuth) + "Login", {""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["user_id"], "user-1");
  EXPECT_TRUE(credstore::Exists());
}

TEST_F(BindingsPeerTest, OnlyTheLatestBrowserSignInCompletes) {
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "CompleteBrowserLogin"),
            "authsvc: no pending browser login");
  auto first = Call(std::string(kAuth) + "StartBrowserLogin");
  ASSERT_TRUE(first);
  // From here on the launcher fails. The start must still succeed and return a usable link, which
  // StartAndFollow then visits.
  browser_ok_ = false;
  Json second = StartAndFollow();
  EXPECT_EQ(second["browser_opened"], false);  // the link is still there to open by hand
  EXPECT_NE(second["login_url"], (*first)["login_url"]);
  // The first sign-in's listener is gone.
  EXPECT_FALSE(testsupport::VisitLikeABrowser((*first)["login_url"]));
  // Completing uses up the pending sign-in, so a second attempt fails just like the one made
  // before any start.
  ASSERT_TRUE(Call(std::string(kAuth) + "CompleteBrowserLogin"));
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "CompleteBrowserLogin"),
            "authsvc: no pending browser login");
}

TEST_F(BindingsPeerTest, APendingSignInEndsWithItsCall) {
  // Started, never followed: a stop of the client cancels the call that waits for it.
  ASSERT_TRUE(Call(std::string(kAuth) + "StartBrowserLogin"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the call is made, so the wait ends without any timing in the
  // test.
  cancel();
  auto done = binder_.CallByName(ctx, std::string(kAuth) + "CompleteBrowserLogin", Json::array());
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().message().starts_with("authsvc: complete browser login: auth: login canceled"))
      << done.error().message();
  // A cancelled sign-in must leave no credentials behind.
  EXPECT_FALSE(credstore::Exists());
}

TEST_F(BindingsPeerTest, RejectedTokensAndRefreshes) {
  SignIn();
  ASSERT_TRUE(peer_->RevokeAccess());
  // The stored token still looks valid, so it goes out and the service refuses it.
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "InterruptSession", {"remote-1"}),
            "authsvc: interrupt session: unauthenticated: invalid or expired access token");
  // The check falls back to a refresh, which the service refuses: signed out for good.
  ASSERT_TRUE(peer_->Configure({{"refresh", "invalid"}}));
  // The reason tells the cases apart: with "invalid_refresh_token" the stored credentials are
  // gone, while "connection_failed" in the next test leaves them in place.
  EXPECT_EQ(Call(std::string(kAuth) + "CheckConnection"),
            (Json::array({false, "invalid_refresh_token"})));
  EXPECT_FALSE(credstore::Exists());
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "ValidateCachedAuth"), "authsvc: not logged in");
}

// A refresh that gets no answer does not prove that the refresh token is bad, so the user must
// stay signed in, unlike after the refusal in RejectedTokensAndRefreshes.
TEST_F(BindingsPeerTest, UnreachableRefreshKeepsTheSignIn) {
  SignIn();
  ASSERT_TRUE(peer_->RevokeAccess());
  ASSERT_TRUE(peer_->Configure({{"refresh", "hold"}}));
  // The refresh has 5 s; the held call outlives it.
  EXPECT_EQ(Call(std::string(kAuth) + "CheckConnection"),
            (Json::array({false, "connection_failed"})));
  EXPECT_TRUE(credstore::Exists());
  ASSERT_TRUE(peer_->Release());
}

TEST_F(BindingsPeerTest, InterruptSessionTimesOut) {
  // Signing in comes before the peer is set to hold, so that the call under test is the one that
  // waits.
  SignIn();
  ASSERT_TRUE(peer_->Configure({{"catalog", "hold"}}));
  // The held call ends at the service's own limit, here shorter than the product's 10 s.
  authsvc::Service auth(holder_, peer_->URL(),
                        {.session_call_timeout = std::chrono::milliseconds(500)});
  shell::Binder binder;
  // The sign-in was made through auth_, yet it counts for this second service too; otherwise the
  // call would end with "not logged in" and never reach its time limit. No account service is
  // given, and the binding still succeeds.
  ASSERT_TRUE(app::BindInterfaceServices(binder, app::Services{.auth = &auth}));
  auto r = binder.CallByName(base::Context(), std::string(kAuth) + "InterruptSession",
                             Json::array({"remote-1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("authsvc: interrupt session: deadline_exceeded", 0), 0u)
      << r.error().message();
}

TEST_F(BindingsPeerTest, RemoteSessionListAndDetail) {
  EXPECT_EQ(ErrorOf(std::string(kAuth) + "ListSessions", {1, 20, ""}), "authsvc: not logged in");
  SignIn();
  // An empty result has null for its sessions, not [], next to a total of 0.
  EXPECT_EQ(Call(std::string(kAuth) + "ListSessions", {2, 20, "/srv/app"}),
            (Json{{"sessions", nullptr}, {"total", 0}}));
  // The positional arguments arrive as page, page size and project root. Their values all differ,
  // so a swap would show.
  EXPECT_EQ(peer_->Last("ListSessions"),
            (Json{{"page", 2}, {"page_size", 20}, {"project_root", "/srv/app"}}));

  auto detail = Call(std::string(kAuth) + "GetSessionDetail", {"remote-1"});
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ((*detail)["session"]["model_family"], "standard");
  EXPECT_EQ((*detail)["session"]["ended_at_unix_ms"], 1700000060000);
  EXPECT_EQ((*detail)["usages"],
            Json::parse(R"([{"id":"u1","session_id":"remote-1","model":"m1","prompt_tokens":10,
                "completion_tokens":5,"cost_credit":0.25,"status":"ok","round_no":1,
                "created_at_unix_ms":1700000001000}])"));
  // A message without blocks gives [], whereas missing usages and messages, checked at the end of
  // this test, give null.
  EXPECT_EQ((*detail)["messages"][0]["content_blocks"], Json::array());
  EXPECT_EQ((*detail)["messages"][1]["content_blocks"],
            Json::parse(R"([{"kind":"text","text":"a"},{"kind":"reasoning","text":"b"}])"));

  // An unknown session is not an error here: the call succeeds with an empty id and zero times, so
  // a caller has to look at the id. InterruptSession, in contrast, answers not_found.
  auto empty = Call(std::string(kAuth) + "GetSessionDetail", {"gone"});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)["session"]["id"], "");
  EXPECT_EQ((*empty)["session"]["created_at_unix_ms"], 0);
  EXPECT_TRUE((*empty)["usages"].is_null());
  EXPECT_TRUE((*empty)["messages"].is_null());
}

TEST_F(BindingsPeerTest, ToolExecutionSummaryReport) {
  SignIn();
  // The rows of recent_items are positional: tool, path, success, truncated, duration,
  // authorization result. The two rows have opposite flags (true, false and false, true), so
  // exchanging success and truncated would fail the comparison below.
  authsvc::ToolExecutionSummary summary{
      .session_id = "remote-1",
      .project_root = "/srv/app",
      .total_count = 3,
      .failed_count = 1,
      .truncated_count = 1,
      .recent_items = {{"write_file", "a.txt", true, false, 12, "auto"},
                       {"run_command", "", false, true, 900, "user"}},
      .is_fork = true};
  // Called on auth_ directly, not by name through the binder.
  ASSERT_TRUE(auth_->ReportToolExecutionSummary(summary));
  EXPECT_EQ(peer_->Last("ReportToolExecutionSummary"), Json::parse(R"({
      "session_id":"remote-1","project_root":"/srv/app","total_count":3,"failed_count":1,
      "truncated_count":1,"is_fork":true,"recent_items":[
        {"tool_name":"write_file","target_path":"a.txt","success":true,"truncated":false,
         "duration_ms":12,"authz_result":"auto"},
        {"tool_name":"run_command","target_path":"","success":false,"truncated":true,
         "duration_ms":900,"authz_result":"user"}]})"));
  ASSERT_TRUE(peer_->RevokeAccess());
  // The same summary is sent again, so the revoked token is the only difference from the call that
  // succeeded.
  EXPECT_EQ(auth_->ReportToolExecutionSummary(summary).error().message(),
            "authsvc: report tool execution summary: unauthenticated: invalid or expired access "
            "token");
}

}  // namespace
}  // namespace fenwyr
