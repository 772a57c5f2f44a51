// Sixteen seeded crash trials: the client is killed with SIGKILL around a tool call, restarted
// and reattached with the call pending; the call never runs twice and the service always learns
// its real outcome.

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

}  // namespace
}  // namespace fenwyr::agentsvc::crash
