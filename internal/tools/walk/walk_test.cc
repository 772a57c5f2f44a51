#include "internal/tools/walk/walk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/support.h"

namespace fenwyr::walk {
namespace {

// A folder with more subfolders than the process may open files (a desktop session's soft limit
// is often 1024) is walked whole, also by one thread: the folders still to read are not each
// held open, which passed the rest over and left the whole client without descriptors meanwhile.
TEST(WalkTest, AWideTreeIsWalkedWithinTheDescriptorLimit) {
  testsupport::TempDir dir;
  constexpr int kFolders = 1500;
  for (int i = 0; i < kFolders; ++i) {
    const std::filesystem::path sub = std::filesystem::path(dir.path()) / std::to_string(i);
    std::filesystem::create_directories(sub);
    std::ofstream(sub / "f") << "x";
  }
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::atomic<int> files{0};
  const base::Status st =
      Walk({.root = dir.path(), .threads = 1, .on_file = [&](const FileEntry&) { ++files; }});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(files.load(), kFolders);
}

}  // namespace
}  // namespace fenwyr::walk
