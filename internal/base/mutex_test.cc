#include "internal/base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace fenwyr::base {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, CondVarWakesTheWaiterAndTimesOut) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    // Nobody signals again: a timed wait ends at its deadline (retried over spurious wake-ups).
    bool woken = true;
    for (int i = 0; i < 100 && woken; ++i) woken = cv.WaitFor(mu, 1ms);
    EXPECT_FALSE(woken);
    // A scope can give the mutex up and take it back.
    lock.Unlock();
    if (mu.try_lock()) {
      mu.unlock();
    } else {
      ADD_FAILURE() << "the mutex stayed locked";
    }
    lock.Lock();
  }
  setter.join();
}

}  // namespace
}  // namespace fenwyr::base
