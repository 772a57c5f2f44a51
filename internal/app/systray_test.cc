/*
 * Tests the balance check, the monitor that repeats it and the tray's set-up, using a fake host
 * that records what it is asked to do and a real HTTP server on the loopback interface.
 * PollBalance is called directly first, so an answer or failure can be matched to its event or to
 * none. The monitor tests then go through SystrayService, whose timing is chosen per test, and
 * wait on the host's condition variable instead of sleeping. There the server and host are
 * declared before the service, so they outlive the monitor thread that uses them.
 */
#include "internal/app/systray.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/app/fake_host_test.h"

namespace fenwyr::app {
namespace {

using testing::FakeHost;
using testing::FakeTray;

// Gives the same stored result on every call and ignores the context, so one class covers a usable
// token, an empty one and a failed lookup.
class FakeTokens : public authsvc::Runtime {
 public:
  explicit FakeTokens(base::Result<std::string> token) : token_(std::move(token)) {}
  base::Result<std::string> GetValidAccessToken(const base::Context&) override { return token_; }

 private:
  base::Result<std::string> token_;
};

// The account endpoint on 127.0.0.1, answering with a settable status and body.
class AccountServer {
 public:
  // The handler runs on the server's threads while the test thread sets answers and reads
  // counters, so both sides take mu_. The port is picked at bind time, which lets two servers run
  // in one test.
  AccountServer() {
    server_.Get("/api/account/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before any status is applied, so a request answered with 401 or 500 is a hit too.
      ++hits_;
      last_auth_ = req.get_header_value("Authorization");
      last_ua_ = req.get_header_value("User-Agent");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.set_keep_alive_max_count(1);  // a kept connection would hold Stop up
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost; this httplib has no readiness signal.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~AccountServer() { Stop(); }
  // May be called twice: a test can stop the server early and the destructor calls this again,
  // when the thread is no longer joinable.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  std::string last_auth() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }
  std::string last_ua() {
    std::lock_guard lock(mu_);
    return last_ua_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  // Low for a threshold of 10, so a test that never calls Answer gets an event from each completed
  // check.
  std::string body_ = R"({"balance": 5})";
  int hits_ = 0;
  std::string last_auth_, last_ua_;
};

// The threshold is 10 throughout. The emitting range excludes 0 and includes the threshold: 10
// emits, while 10.000001, 0 and -3 do not. The 401 and 500 cases carry a low balance, so only the
// status can be what keeps them quiet.
TEST(PollBalanceTest, EmitsOnlyAtOrBelowTheThreshold) {
  AccountServer server;
  FakeTokens tokens(std::string("tok-1"));
  struct Case {
    int status;
    std::string body;
    bool emits;
  } cases[] = {
      {200, R"({"balance": 5, "email": "a@b"})", true},
      {200, R"({"balance": 10})", true},
      {200, R"({"balance": 10.000001})", false},
      {200, R"({"balance": 12})", false},
      {200, R"({"balance": 0})", false},
      {200, R"({"balance": -3})", false},
      {200, R"({"name": "no balance"})", false},
      {200, R"({"balance": "5"})", false},
      // An answer past any account's size is not read to its end.
      {200, R"({"balance": 5, "pad": ")" + std::string(2 << 20, 'x') + R"("})", false},
      {200, "not json", false},
      {401, R"({"balance": 5})", false},
      {500, R"({"balance": 5})", false},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps its event count separate; the server is shared and only its
    // answer changes.
    FakeHost host;
    server.Answer(c.status, c.body);
    PollBalance(base::Context::Background(), server.url(), &host, &tokens, 10);
    auto events = host.Events();
    if (c.emits) {
      ASSERT_EQ(events.size(), 1u) << c.body;
      EXPECT_EQ(events[0].name, "app:balance-low");
      ASSERT_TRUE(events[0].data.has_value());
      EXPECT_DOUBLE_EQ((*events[0].data)["threshold"].get<double>(), 10);
      EXPECT_DOUBLE_EQ((*events[0].data)["balance"].get<double>(),
                       base::ParseJSON(c.body)->at("balance").get<double>());
    } else {
      // The cut to 80 characters keeps the padded body, over 2 MiB, out of a failure message.
      EXPECT_TRUE(events.empty()) << c.status << " " << c.body.substr(0, 80);
    }
  }
  EXPECT_EQ(server.last_auth(), "Bearer tok-1");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the string open.
  EXPECT_EQ(server.last_ua().rfind("fenwyr/", 0), 0u) << server.last_ua();
}

// The three calls without a usable token come first, so that the hit count can be checked before
// any call that has one. The event check at the end covers all six calls.
TEST(PollBalanceTest, FailuresEndTheCheckSilently) {
  AccountServer server;
  FakeHost host;
  FakeTokens no_token(base::Fail("not logged in"));
  FakeTokens empty_token(std::string(""));
  FakeTokens token(std::string("t"));
  PollBalance(base::Context::Background(), server.url(), &host, nullptr, 10);
  PollBalance(base::Context::Background(), server.url(), &host, &no_token, 10);
  PollBalance(base::Context::Background(), server.url(), &host, &empty_token, 10);
  EXPECT_EQ(server.hits(), 0);  // no request without a token

  // The context is already cancelled when the check begins, so a valid token and a reachable
  // server must still give no event.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  PollBalance(ended, server.url(), &host, &token, 10);
  // A bearer token is not sent in the clear to another machine.
  PollBalance(base::Context::Background(), "http://192.0.2.1:1", &host, &token, 10);
  // Once the server has stopped, nothing listens on this port, which makes the check fail at
  // connecting.
  std::string gone = server.url();
  server.Stop();
  PollBalance(base::Context::Background(), gone, &host, &token, 10);
  EXPECT_TRUE(host.Events().empty());
}

// Checks fall at about 0, 20 and 40 ms, so three events take little time, and the long request
// timeout does not cut off a slow answer.
BalanceTiming Fast() {
  return {.first_delay = std::chrono::milliseconds(0),
          .interval = std::chrono::milliseconds(20),
          .request_timeout = std::chrono::seconds(10)};
}

// Here n is the total since the host was created, not the number of new events, so a caller that
// wants two more passes its earlier count plus 2. Events already recorded satisfy the wait at
// once.
void WaitForEvents(FakeHost& host, size_t n) {
  std::unique_lock lock(host.mu);
  host.cv.wait(lock, [&] { return host.events.size() >= n; });
}

TEST(BalanceAlertTest, RepeatsWhileLowAndStops) {
  AccountServer server;
  FakeHost host;
  SystrayService svc("png", Fast());
  svc.AttachApp(&host);
  svc.AttachAuthService(std::make_shared<FakeTokens>(std::string("t")));
  svc.StartBalanceAlert(server.url(), 10);
  WaitForEvents(host, 3);
  svc.StopBalanceAlert();
  // Both counts are taken after the stop, when no monitor thread is left to change them.
  int hits = server.hits();
  size_t events = host.Events().size();
  // Stop has joined the monitor: nothing more arrives.
  svc.StopBalanceAlert();
  EXPECT_EQ(server.hits(), hits);
  EXPECT_EQ(host.Events().size(), events);
  for (const auto& e : host.Events()) EXPECT_EQ(e.name, "app:balance-low");
}

TEST(BalanceAlertTest, ASecondStartReplacesTheFirst) {
  AccountServer first, second;
  first.Answer(200, R"({"balance": 1})");
  second.Answer(200, R"({"balance": 2})");
  FakeHost host;
  SystrayService svc("png", Fast());
  svc.AttachApp(&host);
  svc.AttachAuthService(std::make_shared<FakeTokens>(std::string("t")));
  svc.StartBalanceAlert(first.url(), 10);
  // The balance of 2 and the threshold of 3 both differ from the first monitor's 1 and 10, so each
  // event shows which monitor sent it.
  svc.StartBalanceAlert(second.url(), 3);
  // The first monitor has been joined: what it emitted is all in, one event per check it made.
  const size_t before = host.Events().size();
  WaitForEvents(host, before + 2);
  svc.StopBalanceAlert();
  auto events = host.Events();
  for (size_t i = before; i < events.size(); ++i) {
    EXPECT_DOUBLE_EQ((*events[i].data)["balance"].get<double>(), 2) << i;
    EXPECT_DOUBLE_EQ((*events[i].data)["threshold"].get<double>(), 3) << i;
  }
  // One more check may have been cut off in flight; its server counts it whenever its own
  // thread gets to it, which no event of ours can wait for.
  EXPECT_LE(first.hits(), static_cast<int>(before) + 1);
}

TEST(BalanceAlertTest, UnusableArgumentsLeaveNoMonitor) {
  AccountServer server;
  FakeHost host;
  // No delay and then an hour's interval means one check per monitor within the test. A monitor
  // wrongly started later would check at once and raise the hit count.
  SystrayService with_auth(
      "png", {.first_delay = std::chrono::milliseconds(0), .interval = std::chrono::hours(1)});
  with_auth.AttachApp(&host);
  with_auth.AttachAuthService(std::make_shared<FakeTokens>(std::string("t")));
  with_auth.StartBalanceAlert(server.url(), 10);
  // Lets the first check finish; otherwise the next call could cancel it in flight and the final
  // count of 1 would not be certain.
  WaitForEvents(host, 1);
  // Each of these stops the running monitor and starts none.
  with_auth.StartBalanceAlert(server.url(), 0);
  with_auth.StartBalanceAlert(server.url(), -1);
  with_auth.StartBalanceAlert("", 10);
  SystrayService without_auth("png", Fast());
  without_auth.AttachApp(&host);
  without_auth.StartBalanceAlert(server.url(), 10);
  without_auth.StopBalanceAlert();
  with_auth.StopBalanceAlert();
  EXPECT_EQ(server.hits(), 1);
}

// The stop has to interrupt the hour's wait: a join that sat it out would hold the test up just as
// long.
TEST(BalanceAlertTest, StoppedBeforeTheFirstCheckMakesNone) {
  AccountServer server;
  FakeHost host;
  SystrayService svc("png", {.first_delay = std::chrono::hours(1)});
  svc.AttachApp(&host);
  svc.AttachAuthService(std::make_shared<FakeTokens>(std::string("t")));
  svc.StartBalanceAlert(server.url(), 10);
  svc.StopBalanceAlert();
  EXPECT_EQ(server.hits(), 0);
  EXPECT_TRUE(host.Events().empty());
}

// Covers the whole life of the tray: refused without an application, built once for two calls,
// removed, and built again. Menu actions are called directly in place of clicks.
TEST(SystrayTest, EnableBuildsTheTrayOnce) {
  FakeHost host;
  SystrayService svc("icon-bytes");
  svc.Enable();  // no application yet
  EXPECT_FALSE(svc.IsEnabled());
  svc.AttachApp(&host);
  svc.Enable();
  svc.Enable();
  EXPECT_TRUE(svc.IsEnabled());
  ASSERT_EQ(host.trays.size(), 1u);
  FakeTray& tray = *host.trays[0];
  EXPECT_EQ(tray.icon, "icon-bytes");
  EXPECT_EQ(tray.dark_icon, "icon-bytes");
  EXPECT_EQ(tray.offset, 5);
  EXPECT_TRUE(tray.right_click_menu);
  ASSERT_EQ(host.windows.size(), 1u);
  EXPECT_EQ(tray.panel, host.windows[0]);
  const auto& o = host.windows[0]->options;
  EXPECT_EQ(o.name, "systray-panel");
  EXPECT_EQ(o.url, "/systray.html");
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 420);
  EXPECT_TRUE(o.always_on_top && o.frameless && o.hidden && o.hidden_from_taskbar);
  EXPECT_FALSE(o.resizable);

  ASSERT_EQ(tray.menu.size(), 3u);
  EXPECT_EQ(tray.menu[0].label, "Show Window");
  // An empty label stands for the separator between the two entries.
  EXPECT_EQ(tray.menu[1].label, "");
  EXPECT_EQ(tray.menu[2].label, "Quit");
  tray.menu[0].action();
  ASSERT_EQ(host.Events().size(), 1u);
  // The entry only emits an event; the quit count checked next shows that the two actions are not
  // mixed up.
  EXPECT_EQ(host.Events()[0].name, "app:show-window");
  EXPECT_EQ(host.quits, 0);
  tray.menu[2].action();
  EXPECT_EQ(host.quits, 1);

  svc.Disable();
  EXPECT_FALSE(svc.IsEnabled());
  EXPECT_TRUE(host.windows[0]->closed);
  svc.Enable();
  EXPECT_TRUE(svc.IsEnabled());
}

// Without a tray the service must stay disabled and create no panel window, since nothing could
// open it.
TEST(SystrayTest, NoTrayOnThisDesktop) {
  FakeHost host;
  host.has_tray = false;
  SystrayService svc("icon");
  svc.AttachApp(&host);
  svc.Enable();
  EXPECT_FALSE(svc.IsEnabled());
  EXPECT_TRUE(host.windows.empty());
}

}  // namespace
}  // namespace fenwyr::app
