#include "internal/base/keyed_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fenwyr::base {
namespace {

TEST(KeyedMutexTest, OneKeyExcludesOtherKeysDoNot) {
  KeyedMutex locks;
  int counter = 0;  // guarded by the key "k" alone
  {
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          const KeyedMutex::Held held = locks.Lock("k");
          ++counter;
        }
      });
    }
  }
  EXPECT_EQ(counter, 40000);

  // While "a" is held, "b" is taken and given back on another thread without waiting.
  {
    const KeyedMutex::Held a = locks.Lock("a");
    EXPECT_EQ(locks.SizeForTesting(), 1u);
    std::jthread other([&] { const KeyedMutex::Held b = locks.Lock("b"); });
  }
  EXPECT_EQ(locks.SizeForTesting(), 0u);

  KeyedMutex::Held moved = locks.Lock("m");
  KeyedMutex::Held taken = std::move(moved);
  EXPECT_EQ(locks.SizeForTesting(), 1u);
}

}  // namespace
}  // namespace fenwyr::base
