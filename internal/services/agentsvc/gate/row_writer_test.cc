/*
 * Checks the order, the draining on destruction and the back-pressure of RowWriter, using plain
 * lambdas in place of database writes.
 */
#include "internal/services/agentsvc/gate/row_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace fenwyr::agentsvc::gate {
namespace {

// 100 jobs go through a queue of four, and leaving the scope destroys the writer, which has to
// finish the rest.
TEST(RowWriterTest, WritesEveryRowInOrderAlsoWhenStoppedAtOnce) {
  std::mutex mu;
  std::vector<int> written;
  {
    RowWriter writer(4, 1 << 20);
    for (int i = 0; i < 100; ++i) {
      writer.Post(10, [&, i] {
        std::lock_guard lock(mu);
        written.push_back(i);
      });
    }
  }  // stopped with rows still queued
  ASSERT_EQ(written.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(written[i], i);
}

TEST(RowWriterTest, AFullQueueHoldsTheCallerUntilThereIsRoom) {
  for (const bool by_bytes : {false, true}) {
    SCOPED_TRACE(by_bytes ? "bytes" : "jobs");
    // Two jobs queued at most, or 100 bytes of them.
    RowWriter writer(by_bytes ? 100 : 2, 100);
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done = 0;
    writer.Post(1, [&] {
      started.set_value();
      released.wait();
      ++done;
    });
    // Once the first job runs it has left the queue, so the next two fill it exactly.
    started.get_future().wait();  // the database is stuck on the first row
    writer.Post(50, [&] { ++done; });
    writer.Post(50, [&] { ++done; });
    EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(20)));
    std::atomic<bool> posted = false;
    std::thread flood([&] {
      writer.Post(50, [&] { ++done; });
      posted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(posted.load());
    release.set_value();
    // Joined before the flush, so that the fourth job is among those Flush waits for.
    flood.join();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 4);
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
