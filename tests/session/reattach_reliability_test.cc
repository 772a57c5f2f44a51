// Sessions broken once at seeded random points, every pairing of a break kind with a way the
// reattach goes: each completes or ends interrupted, and no server event is lost or applied
// twice, on screen or in the history.

#include <gtest/gtest.h>

#include <random>

#include "tests/session/reattach_reliability.h"

namespace fenwyr::agentsvc::reliability {
namespace {

TEST(ReattachReliabilityTest, EveryBrokenSessionCompletesOrIsInterruptedWithNothingLost) {
  auto runner = Runner::Start();
  ASSERT_TRUE(runner) << runner.error().message();
  std::mt19937_64 rng(20261217);
  int completed = 0;
  for (int i = 0; i < 12; ++i) {
    Plan plan = RandomPlan(rng, 6);
    plan.kind = kBreakKinds[i % std::size(kBreakKinds)];
    plan.reattach = kReattachKinds[i % std::size(kReattachKinds)];
    SCOPED_TRACE(Describe(plan));
    const Outcome out = (*runner)->Run(plan);
    EXPECT_TRUE(out.violations.empty()) << testing::PrintToString(out.violations);
    completed += out.ending == "completed";
  }
  // Without a reattach that works the property would hold trivially.
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace fenwyr::agentsvc::reliability
