// Seeded crash trials: the client is killed with SIGKILL around a tool call and restarted with
// the call pending; the call never runs twice and the service always learns its real outcome.

#include "tests/session/ledger_crash.h"

#include <gtest/gtest.h>

#include <random>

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
  }
}

// A hundred seeded restart trials of a mutating run_command that waits for its approval, killed
// before the approval, after it or after its result; half the restarted sessions get the call
// again, half the first clients never learnt the service's session id. Not one runs it twice,
// nor asks for it again.
TEST(LedgerCrashTest, AfterARestartACallOfTheNamedRunIsNeitherAskedNorRunAgain) {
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
  }
  EXPECT_EQ(double_runs, 0);
}

}  // namespace
}  // namespace fenwyr::agentsvc::crash
