#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <future>

namespace fenwyr::base {
namespace {

TEST(BlockingQueueTest, HandsOverInOrderAndDrainsAfterClose) {
  BlockingQueue<int> q(2);
  const Context ctx;
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) {
      if (!q.Push(ctx, i)) return false;
    }
    q.Close();
    return true;
  });
  std::vector<int> got;
  while (auto v = q.Pop(ctx)) got.push_back(*v);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(q.Push(ctx, 9));
}

TEST(BlockingQueueTest, WaitsEndWithTheirContext) {
  BlockingQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context());
  ASSERT_TRUE(q.Push(ctx, 1));
  auto blocked_push = std::async(std::launch::async, [&, c = ctx] { return q.Push(c, 2); });
  cancel();
  EXPECT_FALSE(blocked_push.get());
  EXPECT_FALSE(q.Pop(ctx).has_value());

  BlockingQueue<int> empty(1);
  auto [ctx2, cancel2] = Context::WithCancel(Context());
  auto blocked_pop = std::async(std::launch::async, [&, c = ctx2] { return empty.Pop(c); });
  cancel2();
  EXPECT_FALSE(blocked_pop.get().has_value());
}

}  // namespace
}  // namespace fenwyr::base
