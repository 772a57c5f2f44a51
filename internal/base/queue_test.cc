#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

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

TEST(BlockingQueueTest, BoundedByWeight) {
  BlockingQueue<std::string> q(100, 10, [](const std::string& s) { return s.size(); });
  const Context ctx;
  ASSERT_TRUE(q.Push(ctx, std::string(6, 'a')));
  ASSERT_TRUE(q.Push(ctx, std::string(4, 'b')));
  // Full by weight though far from full by count: the push waits for room.
  auto blocked = std::async(std::launch::async, [&] { return q.Push(ctx, "cc"); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(q.Pop(ctx)->size(), 6u);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(q.Pop(ctx)->size(), 4u);
  EXPECT_EQ(q.Pop(ctx)->size(), 2u);
  // Heavier than the bound alone: accepted into an empty queue, so nothing waits for ever.
  EXPECT_TRUE(q.Push(ctx, std::string(50, 'd')));
  EXPECT_EQ(q.Pop(ctx)->size(), 50u);

  // A batch stops at its weight, but always takes the first item.
  for (size_t n : {3, 3, 3, 1}) ASSERT_TRUE(q.Push(ctx, std::string(n, 'e')));
  std::vector<std::string> got;
  EXPECT_EQ(q.PopBatch(ctx, 10, 2, got), 1u);
  EXPECT_EQ(q.PopBatch(ctx, 10, 6, got), 2u);
  EXPECT_EQ(q.PopBatch(ctx, 10, 6, got), 1u);
  EXPECT_EQ(got.size(), 4u);
}

TEST(BlockingQueueTest, BatchesKeepOrderAndMakeRoom) {
  BlockingQueue<int> q(4);
  const Context ctx;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(ctx, i));
  auto blocked = std::async(std::launch::async, [&] { return q.Push(ctx, 4); });
  std::vector<int> got;
  // No more than asked for, however many wait.
  EXPECT_EQ(q.PopBatch(ctx, 3, 100, got), 3u);
  EXPECT_TRUE(blocked.get());
  q.Close();
  while (q.PopBatch(ctx, 3, 100, got) > 0) {
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));

  // An ended context takes nothing, though items wait.
  BlockingQueue<int> full(2);
  auto [ended, cancel] = Context::WithCancel(Context());
  ASSERT_TRUE(full.Push(ended, 7));
  cancel();
  got.clear();
  EXPECT_EQ(full.PopBatch(ended, 2, 100, got), 0u);
  EXPECT_TRUE(got.empty());
}

// Items pushed without waking reach a sleeping taker with Wake, or as soon as a push has to wait
// for the room that only the taker can make (else both would wait for ever).
TEST(BlockingQueueTest, HeldBackWakeUpsComeBeforeAPushWaitsForRoom) {
  BlockingQueue<std::string> q(100, 10, [](const std::string& s) { return s.size(); });
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(30));
  auto taker = std::async(std::launch::async, [&, c = ctx] {
    std::vector<std::string> got;
    while (got.size() < 4 && q.PopBatch(c, 10, 100, got) > 0) {
    }
    return got;
  });
  EXPECT_TRUE(q.Push(ctx, std::string(6, 'a'), false));
  EXPECT_TRUE(q.Push(ctx, std::string(4, 'b'), false));
  EXPECT_TRUE(q.Push(ctx, std::string(2, 'c'), false));  // full by weight: waits for the taker
  EXPECT_TRUE(q.Push(ctx, std::string(1, 'd'), false));
  q.Wake();
  const auto got = taker.get();
  EXPECT_EQ(got, (std::vector<std::string>{"aaaaaa", "bbbb", "cc", "d"}));
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace fenwyr::base
