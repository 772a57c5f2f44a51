/*
 * Checks the state names, the back-off sequence, the reconnect cycle and the heartbeat on a fake
 * clock, so that pauses of many seconds can be compared exactly. ManagerFixture wires a
 * ConnectionManager to scripted token and probe answers and records events and probe times.
 * Because the manager works on its own thread, the tests wait for a number of events or sleeps
 * before they look at results or take the next step. An auto-advancing clock lets a cycle run
 * through by itself, while a manual one holds it in a pause.
 */
#include "internal/services/agentsvc/transport/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "internal/services/agentsvc/transport/testing.h"

namespace fenwyr::agentsvc::transport {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Events = testing::EventLog::Events;

const std::pair<std::string, std::string> kReconnecting{"connection:state", "reconnecting"};
const std::pair<std::string, std::string> kConnected{"connection:state", "connected"};
const std::pair<std::string, std::string> kRestored{"connection:restored", "{}"};
const std::pair<std::string, std::string> kOffline{"connection:state", "offline"};

// The enum has int as its fixed underlying type, so casting 4 or -1 to it is well defined and
// reaches the fallback after the switch.
TEST(ConnectionStateTest, Names) {
  const std::pair<int, const char*> cases[] = {{0, "connected"}, {1, "reconnecting"},
                                               {2, "offline"},   {3, "degraded"},
                                               {4, "unknown"},   {-1, "unknown"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(String(static_cast<ConnectionState>(v)), name);
}

// With seven retries the sixth and seventh delays would be 32 and 64 s, and both are capped at 30.
// Next is called twice after the last delay to show that an exhausted Backoff stays exhausted.
TEST(BackoffTest, DoublesFromOneSecondUpToThirtyAndStops) {
  const struct {
    int64_t retries;
    std::vector<int64_t> want_sec;
  } cases[] = {
      {5, {1, 2, 4, 8, 16}},
      {7, {1, 2, 4, 8, 16, 30, 30}},
      {0, {}},
  };
  for (const auto& c : cases) {
    auto b = Backoff::ForReconnect(c.retries);
    for (int64_t s : c.want_sec) EXPECT_EQ(b.Next(), seconds(s)) << c.retries;
    EXPECT_EQ(b.Next(), nanoseconds(-1)) << c.retries;
    EXPECT_EQ(b.Next(), nanoseconds(-1)) << c.retries;
  }
  // Far along the sequence the uncapped value, 2^49 s for the last attempt, no longer fits in
  // 64-bit nanoseconds, so this also covers the cap being applied before the conversion.
  auto fifty = Backoff::ForReconnect(50);
  for (int i = 0; i < 50; ++i) EXPECT_LE(fifty.Next(), seconds(30));
  EXPECT_EQ(fifty.Next(), nanoseconds(-1));
  Backoff fraction(nanoseconds(3), seconds(1), 1.5, 3);
  EXPECT_EQ(fraction.Next(), nanoseconds(3));
  EXPECT_EQ(fraction.Next(), nanoseconds(4));  // 4.5 truncated
  EXPECT_EQ(fraction.Next(), nanoseconds(6));  // 6.75 truncated
}

// A manager over a fake clock whose probes answer as the test says.
struct ManagerFixture {
  // The hooks capture this and a pointer to the clock, so the fixture must stay where it was
  // built.
  explicit ManagerFixture(bool auto_clock, int64_t retries = 5) : clock(auto_clock) {
    ConnectionManager::Hooks hooks;
    hooks.emit = log.Emitter();
    hooks.server_url = [this] { return url; };
    hooks.access_token = [this](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      // Each scripted failure is used up by one token request; after that the token is handed out
      // and the probe is reached.
      if (token_failures > 0) {
        --token_failures;
        return base::Fail("authsvc: refresh: unavailable");
      }
      return std::string("token");
    };
    hooks.max_retries = [retries] { return retries; };
    hooks.probe = [this](const base::Context&, std::string_view u, std::string_view t) {
      std::lock_guard lock(mu);
      // Recorded as time since the clock's epoch. The expected values in the tests, such as 1 s
      // for the first probe, rely on the fake clock starting there.
      probes.push_back(clock.Now() - base::Clock::time_point{});
      EXPECT_EQ(u, url);
      EXPECT_EQ(t, "token");
      return probe_ok ? base::Status() : base::Fail("unavailable: connection refused");
    };
    hooks.clock = &clock;
    mgr = std::make_unique<ConnectionManager>(std::move(hooks));
  }
  std::vector<nanoseconds> Probes() {
    std::lock_guard lock(mu);
    return probes;
  }
  void SetProbeOK(bool ok) {
    std::lock_guard lock(mu);
    probe_ok = ok;
  }

  testing::FakeClock clock;
  testing::EventLog log;
  std::string url = "http://127.0.0.1:1";
  std::mutex mu;
  int token_failures = 0;           // guarded by mu
  bool probe_ok = false;            // guarded by mu
  std::vector<nanoseconds> probes;  // guarded by mu; fake time of each probe
  // Declared last so that it is destroyed first: its destructor joins the worker while the clock,
  // log and mutex used by the hooks still exist.
  std::unique_ptr<ConnectionManager> mgr;
};

std::vector<nanoseconds> Secs(std::initializer_list<int64_t> s) {
  std::vector<nanoseconds> out;
  for (auto v : s) out.push_back(seconds(v));
  return out;
}

// Probe times are the running sums of the pauses: 1, 1 + 2 = 3, then 7, 15 and 31 s. The state can
// be read right after the event because FinishCycle sets it before the worker emits.
TEST(ConnectionManagerTest, UnreachableServiceGoesOfflineAfterTheBackoff) {
  ManagerFixture f(/*auto_clock=*/true);
  f.mgr->OnConnectionLost();
  EXPECT_EQ(f.log.WaitFor(2), (Events{kReconnecting, kOffline}));
  EXPECT_EQ(f.clock.sleeps(), Secs({1, 2, 4, 8, 16}));
  EXPECT_EQ(f.Probes(), Secs({1, 3, 7, 15, 31}));
  EXPECT_EQ(f.mgr->state(), ConnectionState::kOffline);
}

// Both cases leave the loop before its first sleep: an empty URL is caught ahead of the back-off,
// and with zero retries the first Next already returns -1 ns.
TEST(ConnectionManagerTest, GoesOfflineAtOnceWithoutAURLOrRetries) {
  ManagerFixture no_url(true);
  no_url.url = "";
  no_url.mgr->OnConnectionLost();
  EXPECT_EQ(no_url.log.WaitFor(2), (Events{kReconnecting, kOffline}));
  EXPECT_TRUE(no_url.clock.sleeps().empty());

  ManagerFixture no_retries(true, /*retries=*/0);
  no_retries.mgr->OnConnectionLost();
  EXPECT_EQ(no_retries.log.WaitFor(2), (Events{kReconnecting, kOffline}));
  EXPECT_TRUE(no_retries.clock.sleeps().empty());
  EXPECT_TRUE(no_retries.Probes().empty());
}

// The first attempt, at 1 s, ends at the token and never calls the probe. The second comes 2 s
// later, so the only recorded probe is at 3 s.
TEST(ConnectionManagerTest, AFailedTokenCountsAsAFailedProbe) {
  ManagerFixture f(true);
  f.token_failures = 1;
  f.SetProbeOK(true);
  f.mgr->OnConnectionLost();
  EXPECT_EQ(f.log.WaitFor(3), (Events{kReconnecting, kConnected, kRestored}));
  EXPECT_EQ(f.clock.sleeps(), Secs({1, 2}));
  EXPECT_EQ(f.Probes(), Secs({3}));
  EXPECT_EQ(f.mgr->state(), ConnectionState::kConnected);
}

TEST(ConnectionManagerTest, OneCycleAtATime) {
  ManagerFixture f(/*auto_clock=*/false);
  f.mgr->OnConnectionLost();
  // The manual clock holds the worker in its first pause, which guarantees that the second loss
  // arrives while the cycle is running.
  ASSERT_TRUE(f.clock.WaitForSleeps(1));
  f.mgr->OnConnectionLost();  // while reconnecting: nothing
  EXPECT_EQ(f.log.events(), (Events{kReconnecting}));
  EXPECT_EQ(f.mgr->state(), ConnectionState::kReconnecting);
  f.SetProbeOK(true);
  f.clock.Advance(seconds(1));
  EXPECT_EQ(f.log.WaitFor(3), (Events{kReconnecting, kConnected, kRestored}));
  EXPECT_EQ(f.clock.sleeps().size(), 1u);
}

// One retry gives each cycle a single probe. The awaited totals add up as 2 events for the failed
// cycle, 3 for the successful one, 2 for the next failure and 2 for NoteConnected, making 9.
TEST(ConnectionManagerTest, OfflineIsNotForTheRestOfTheProcess) {
  ManagerFixture f(true, /*retries=*/1);
  f.mgr->OnConnectionLost();
  ASSERT_EQ(f.log.WaitFor(2), (Events{kReconnecting, kOffline}));

  // A later loss starts a new cycle, which can succeed.
  f.SetProbeOK(true);
  f.mgr->OnConnectionLost();
  EXPECT_EQ(f.log.WaitFor(5),
            (Events{kReconnecting, kOffline, kReconnecting, kConnected, kRestored}));

  // A session that starts (or a connection check that passes) brings it back from offline.
  f.SetProbeOK(false);
  f.mgr->OnConnectionLost();
  ASSERT_EQ(f.log.WaitFor(7).back(), kOffline);
  f.mgr->NoteConnected();
  f.mgr->NoteConnected();  // already connected: nothing more
  EXPECT_EQ(f.log.WaitFor(9), (Events{kReconnecting, kOffline, kReconnecting, kConnected, kRestored,
                                      kReconnecting, kOffline, kConnected, kRestored}));
  EXPECT_EQ(f.mgr->state(), ConnectionState::kConnected);
}

TEST(ConnectionManagerTest, ProvenConnectionEndsARunningCycleQuietly) {
  ManagerFixture f(/*auto_clock=*/false);
  f.mgr->OnConnectionLost();
  ASSERT_TRUE(f.clock.WaitForSleeps(1));
  f.mgr->NoteConnected();
  EXPECT_EQ(f.log.WaitFor(3), (Events{kReconnecting, kConnected, kRestored}));
  // The superseded cycle ends without probing or reporting; a new loss starts a fresh one.
  f.mgr->OnConnectionLost();
  ASSERT_TRUE(f.clock.WaitForSleeps(2));
  // Two sleeps of 1 s show that the new cycle began with a fresh Backoff; a continued one would
  // have slept 2 s.
  EXPECT_EQ(f.clock.sleeps(), Secs({1, 1}));
  EXPECT_TRUE(f.Probes().empty());
  // The destructor joins the worker, so no event can follow and the log can be compared without
  // waiting.
  f.mgr.reset();  // ends the running cycle without a word
  EXPECT_EQ(f.log.events(), (Events{kReconnecting, kConnected, kRestored, kReconnecting}));
}

// Heartbeats on an auto-advancing clock with scripted send results.
TEST(HeartbeatTest, ThreeMissesInARowDeclareTheConnectionDead) {
  // A success resets the count, so the second script needs six sends: two misses, a success, then
  // three misses. Each script ends on its third miss in a row, which keeps the index in send
  // within bounds.
  const struct {
    std::vector<bool> results;
    size_t want_sends;
  } cases[] = {
      {{false, false, false}, 3},
      {{false, false, true, false, false, false}, 6},
      {{true, false, true, false, false, true, false, false, false}, 9},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock(/*auto_advance=*/true);
    std::vector<v1::ClientFrame> sent;
    auto send = [&](const v1::ClientFrame& f) -> base::Status {
      const bool ok = c.results[sent.size()];
      sent.push_back(f);
      return ok ? base::Ok() : base::Fail("unavailable: stream reset");
    };
    int lost = 0;
    RunHeartbeat(base::Context::Background(), send, {seconds(5), &clock}, [&] { ++lost; });
    EXPECT_EQ(lost, 1);
    ASSERT_EQ(sent.size(), c.want_sends);
    for (const auto& f : sent) {
      EXPECT_TRUE(f.has_heartbeat());
      // The timestamp comes from UnixMillisNow and not from the fake clock. The bound also catches
      // a wrong unit, as a present-day value in seconds would be about a thousand times smaller.
      EXPECT_GT(f.heartbeat().ts_unix_ms(), 1'700'000'000'000);
    }
    EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(c.want_sends, seconds(5)));
  }
}

TEST(HeartbeatTest, EndsWithItsContextAndSkipsTicksMissedDuringASlowSend) {
  testing::FakeClock clock;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int sends = 0;
  auto send = [&](const v1::ClientFrame&) -> base::Status {
    if (++sends == 1) clock.Advance(seconds(12));  // the first send takes 12 s
    return base::Ok();
  };
  bool lost = false;
  // The init-capture gives the lambda a plain reference to ctx, a structured binding, which a
  // lambda could not capture directly before C++20.
  auto done = std::async(std::launch::async, [&, &ctx = ctx] {
    RunHeartbeat(ctx, send, {seconds(5), &clock}, [&] { lost = true; });
  });
  ASSERT_TRUE(clock.WaitForSleeps(1));
  clock.Advance(seconds(5));  // first tick at 5 s; the send ends at 17 s
  ASSERT_TRUE(clock.WaitForSleeps(2));
  cancel();
  // Joining the task first makes it sound to read lost and sends, which it writes without a lock.
  done.get();
  EXPECT_FALSE(lost);
  EXPECT_EQ(sends, 1);
  // Ticks at 10 and 15 s are dropped: the next one is on the grid at 20 s.
  EXPECT_EQ(clock.sleeps(), Secs({5, 3}));
}

}  // namespace
}  // namespace fenwyr::agentsvc::transport
