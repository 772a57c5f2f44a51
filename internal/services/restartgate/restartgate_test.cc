/*
 * Checks the gate's states in order on one thread, then races a start against a restart on two.
 * The callbacks count their runs or set a flag, so the tests see whether they ran as well as what
 * was returned.
 */
#include "internal/services/restartgate/restartgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fenwyr::restartgate {
namespace {

base::Status Ran(int* runs) {
  ++*runs;
  return base::Ok();
}

TEST(RestartGateTest, NullGateNeverBlocks) {
  int runs = 0;
  EXPECT_TRUE(Admit(nullptr, [&] { return Ran(&runs); }));
  EXPECT_TRUE(Begin(nullptr, [] { return true; }));
  // Without a gate the answer is simply what idle returns.
  EXPECT_FALSE(Begin(nullptr, [] { return false; }));
  Cancel(nullptr);
  EXPECT_TRUE(Admit(nullptr, [&] { return Ran(&runs); }));
  EXPECT_EQ(runs, 2);
}

TEST(RestartGateTest, States) {
  Gate g;
  int runs = 0;
  EXPECT_FALSE(g.Begin([] { return false; })) << "busy: the gate stays open";
  EXPECT_TRUE(g.Admit([&] { return Ran(&runs); }));
  EXPECT_EQ(g.Admit([] { return base::Status(base::Fail("boom")); }).error().message(), "boom");

  EXPECT_TRUE(g.Begin([] { return true; }));
  bool asked = false;
  // The assignment yields true, so only the closed gate can make this false.
  EXPECT_FALSE(g.Begin([&] { return asked = true; })) << "already closed";
  EXPECT_FALSE(asked);
  base::Status st = g.Admit([&] { return Ran(&runs); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kRestartPending));
  EXPECT_EQ(st.error().message(), "application restart is pending");
  EXPECT_EQ(runs, 1);

  g.Cancel();
  EXPECT_TRUE(g.Admit([&] { return Ran(&runs); }));
  EXPECT_EQ(runs, 2);
}

// Either a start is counted before the idle test looks, or it is refused; never both a restart
// and new work.
TEST(RestartGateTest, StartAndRestartNeverBoth) {
  for (int round = 0; round < 200; ++round) {
    Gate g;
    std::atomic<int> running{0};
    bool admitted = false, restarted = false;
    std::thread a([&] {
      admitted = g.Admit([&] {
                    running.fetch_add(1);
                    return base::Ok();
                  }).has_value();
    });
    std::thread b([&] { restarted = g.Begin([&] { return running.load() == 0; }); });
    a.join();
    b.join();
    ASSERT_FALSE(admitted && restarted) << round;
    // If a gets the lock first, running is 1 and the restart is refused; if b does, running is 0,
    // the gate closes and the start is refused. One side succeeds either way.
    ASSERT_TRUE(admitted || restarted) << round;
  }
}

}  // namespace
}  // namespace fenwyr::restartgate
