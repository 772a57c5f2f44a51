// Seeded crash trials: the client is killed with SIGKILL around a tool call and restarted with
// the call pending; the call never runs twice and the service always learns its real outcome.

#include "tests/session/ledger_crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>

#include "tests/fakeservice/fake_service.h"

namespace fenwyr::agentsvc::crash {
namespace {

TEST(LedgerCrashTest, AToolCallRunsAtMostOnceAndItsOutcomeReachesTheService) {
  auto runner = Runner::Start(FENWYR_LEDGER_CRASH_CLIENT);
  ASSERT_TRUE(runner) << runner.error().message();
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 16; ++i) {
    Plan plan = RandomPlan(rng);
    // Every fourth trial is killed just after its result went out.
    if (i % 4 == 3) plan.anchor = Anchor::kResultSent;
    // Every other trial gets the arguments on the reattached stream and the call once more.
    plan.resend = i % 2 == 1;
    SCOPED_TRACE(Describe(plan));
    const Outcome out = (*runner)->Run(plan);
    EXPECT_TRUE(out.violations.empty()) << testing::PrintToString(out.violations);
    ASSERT_EQ(out.stopped, "");
  }
}

// A hundred seeded restart trials of a mutating run_command that waits for its approval, killed
// before the approval, after it or after its result; half the restarted sessions get the call
// again, half the first clients never learnt the service's session id. Not one runs it twice;
// one killed while its approval waited is asked for again, never held pending, and one that may
// have run is never asked for again.
TEST(LedgerCrashTest, AfterARestartACallOfTheNamedRunNeverRunsTwiceAndOneThatNeverRanIsAskedAgain) {
  auto runner = Runner::Start(FENWYR_LEDGER_CRASH_CLIENT);
  ASSERT_TRUE(runner) << runner.error().message();
  std::mt19937_64 rng(20261224);
  int double_runs = 0;
  for (int i = 0; i < 100; ++i) {
    const RestartPlan plan = RestartPlanFor(i, rng);
    SCOPED_TRACE("trial " + std::to_string(i) + ": " + Describe(plan));
    const Outcome out = (*runner)->Restart(plan);
    double_runs += out.lines > 1;
    EXPECT_TRUE(out.violations.empty()) << testing::PrintToString(out.violations);
    ASSERT_EQ(out.stopped, "");
  }
  EXPECT_EQ(double_runs, 0);
}

// A trial whose service or client stops answering ends at the wait that ran out, and says which
// trial, which step and what it waited for; the service stopped is a process that still takes
// connections and never answers them.
TEST(LedgerCrashTest, ATrialWhosePeerStopsAnsweringEndsAtTheWaitThatRanOut) {
  using std::chrono::seconds;
  enum class Fault { kServiceStopped, kHandshakesHeld };
  struct Case {
    const char* name;
    Fault fault;
    bool restart;
    Bounds bounds;
    const char* stopped;  // how the report begins
    const char* service;  // what it says of the service's process, if anything
  };
  const Case cases[] = {
      {"service stopped, restart trial",
       Fault::kServiceStopped,
       true,
       {.service = seconds(2), .client = seconds(60)},
       "trial r1, clear the scripts: fake service: POST /control/session/scripts/clear: Read "
       "(waited at most 2000 ms)",
       "fake service's process: state T"},
      {"handshakes held, restart trial",
       Fault::kHandshakesHeld,
       true,
       {.service = seconds(60), .client = seconds(2)},
       "trial r1, wait for the first client to ask for the approval: \"asked call-r1\" on its "
       "status pipe, got no line within 2000 ms",
       ""},
      {"handshakes held, crash trial",
       Fault::kHandshakesHeld,
       false,
       {.service = seconds(5), .client = seconds(60)},
       "trial 1, wait for the first client's SessionFrame:skill_load: fake service: GET "
       "/control/wait?call=SessionFrame:skill_load&count=1: Read (waited at most 5000 ms)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::Start(FENWYR_LEDGER_CRASH_CLIENT, c.bounds);
    ASSERT_TRUE(runner) << runner.error().message();
    testsupport::FakeService& fake = (*runner)->fake();
    if (c.fault == Fault::kServiceStopped) {
      ASSERT_EQ(::kill(fake.pid(), SIGSTOP), 0);
    } else {
      ASSERT_TRUE(fake.Configure({{"handshake", "hold"}}));
    }
    std::mt19937_64 rng(1);
    const Outcome out = c.restart ? (*runner)->Restart(RestartPlanFor(0, rng)) : (*runner)->Run({});
    EXPECT_THAT(out.stopped, testing::StartsWith(c.stopped));
    EXPECT_THAT(out.stopped, testing::HasSubstr(c.service));
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc::crash
