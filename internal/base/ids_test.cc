/*
 * Checks hex conversion and the shape and uniqueness of generated identifiers. The uniqueness test
 * exercises the per-thread batches of random bytes, including the copy a forked child inherits.
 */
#include "internal/base/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace fenwyr::base {
namespace {

TEST(IdsTest, HexDecodeInvertsHexEncode) {
  // The explicit length keeps the leading NUL, which would otherwise end the text.
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(HexDecode("00FFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("0g"), std::nullopt);
}

TEST(IdsTest, NewIDIsThirtyTwoLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Ids come from batches of random bytes: across batches, threads and a fork none repeats.
TEST(IdsTest, NewIDsDoNotRepeatAcrossBatchesThreadsAndFork) {
  // Each thread fills only its own vector, so no lock is needed. An id takes 16 bytes and a batch
  // holds 512, or 32 ids, so 500 ids make every thread refill many times.
  std::vector<std::vector<std::string>> drawn(4);
  {
    std::vector<std::thread> threads;
    for (auto& ids : drawn) {
      threads.emplace_back([&ids] {
        for (int i = 0; i < 500; ++i) ids.push_back(NewID());
      });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> seen;
  for (const auto& ids : drawn) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), 2000u);

  NewID();  // this thread now holds a batch a child would inherit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The other threads are joined by now, so the child is a copy of a process with only this
  // thread.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = NewID();
    // _exit skips the exit handlers and stream flushing that the child shares with its parent.
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With the parent's write end closed, the read below sees end of file instead of blocking if the
  // child dies without writing.
  close(fds[1]);
  const std::string parent = NewID();
  std::string child(32, '\0');
  EXPECT_EQ(read(fds[0], child.data(), child.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(child, parent);
}

TEST(IdsTest, FallsBackToNanosecondsWithoutRandomSource) {
  auto id = NewIDWith([](void*, size_t) { return false; });
  // The fallback is decimal nanoseconds since 1970, a 19-digit number at present.
  EXPECT_GE(id.size(), 18u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(IdsTest, UUIDShape) {
  auto u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  // The variant bits force the top of byte 8 to binary 10, so its first hex digit is 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace fenwyr::base
