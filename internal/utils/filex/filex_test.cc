/*
 * Runs the file helpers against a real temporary directory and checks contents, permission bits
 * and leftovers. The fixture creates a directory for each test and removes it afterwards, and the
 * same fixture serves the read and rename tests under another suite name. Failures are provoked
 * with real conditions, such as a directory in the target's place or a file-size limit, so the
 * cleanup in WriteAtomic is exercised as well as its errors.
 */
#include "internal/utils/filex/filex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fenwyr::filex {
namespace {

namespace fs = std::filesystem;

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filex-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so an unexpected one would fail the
    // comparison.
    return st.st_mode & 07777;
  }
  // Names in `d` other than `keep`: leftovers of a write.
  static std::vector<std::string> Others(const fs::path& d, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename());
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(WriteAtomicTest, ReplacesFileWithModeAndLeavesNothingElse) {
  fs::path target = dir_ / "storage.json";
  std::ofstream(target) << "old";
  ASSERT_TRUE(WriteAtomic(target, "new content", 0600));
  EXPECT_EQ(Read(target), "new content");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_TRUE(Others(dir_, "storage.json").empty());

  // Empty data is a valid write: the target is replaced by an empty file, not left alone.
  ASSERT_TRUE(WriteAtomic(target, "", 0644));
  EXPECT_EQ(Read(target), "");
  EXPECT_EQ(Mode(target), 0644u);  // not narrowed by the umask
}

TEST_F(WriteAtomicTest, CreatesMissingDirectoriesOwnerOnly) {
  fs::path target = dir_ / "a" / "b" / "key";
  ASSERT_TRUE(WriteAtomic(target, "k", 0600));
  EXPECT_EQ(Read(target), "k");
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
}

TEST_F(WriteAtomicTest, FailuresLeaveTargetAndNoTemporaryFile) {
  // A directory in the target's place makes the rename fail.
  fs::path busy = dir_ / "busy";
  // The child lets the test prove that the directory's contents survive the failed rename.
  fs::create_directories(busy / "child");
  // A regular file where a parent directory should be.
  std::ofstream(dir_ / "plain") << "x";

  // Each prefix names the step that must fail, in the order WriteAtomic runs them: path check,
  // parent directories, temporary file, rename. The /proc/self parent exists, so EnsureDir passes
  // there and creating the file is what fails.
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {"", "filex: empty path"},
      {(dir_ / "plain" / "sub" / "f").string(), "filex: ensure dir: "},
      {"/proc/self/fenwyr-filex-test", "filex: create tmp: "},
      {busy.string(), "filex: rename: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = WriteAtomic(c.path, "data", 0600);
    ASSERT_FALSE(st);
    // rfind with position 0 is a starts-with test; the system's own error text after the prefix is
    // left open.
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << st.error().message();
  }
  EXPECT_TRUE(fs::is_directory(busy / "child"));
  EXPECT_EQ(Read(dir_ / "plain"), "x");
  EXPECT_TRUE(Others(busy, "child").empty());
  // A forgotten temporary file would raise this count to 2.
  EXPECT_EQ(Others(dir_, "busy").size(), 1u);  // only "plain"
}

TEST_F(WriteAtomicTest, FailedWriteKeepsOldContent) {
  fs::path target = dir_ / "credentials";
  std::ofstream(target) << "old secret";
  // A file-size limit makes the write of a larger file fail with EFBIG.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process; when it is ignored, write returns EFBIG
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowering the soft limit alone lets the test raise it again without privileges. Of the 23
  // bytes, the first write can store 4, and the retry in WriteAll then fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteAtomic(target, "much longer new content", 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // Limit and handler are restored before this line because a failed ASSERT returns from the test
  // at once, which would leave later tests under the 4-byte limit.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("filex: write tmp: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().has_cause());
  EXPECT_EQ(Read(target), "old secret");
  EXPECT_TRUE(Others(dir_, "credentials").empty());
}

// The same temporary directory serves the reads and renames.
using FileOpsTest = WriteAtomicTest;

TEST_F(FileOpsTest, ReadFileTellsAMissingFileFromOtherFailures) {
  std::ofstream(dir_ / "data") << "bytes";
  EXPECT_EQ(*ReadFile(dir_ / "data"), "bytes");

  auto missing = ReadFile(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  // A directory opens but cannot be read: a failure, and not one that says "missing".
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(kNotExist));
}

TEST_F(FileOpsTest, RenameNoReplaceNeverOverwrites) {
  std::ofstream(dir_ / "a") << "A";
  std::ofstream(dir_ / "b") << "B";
  auto taken = RenameNoReplace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(kExists));
  // Both files are compared, since a refused rename must leave the source in place as well as the
  // target.
  EXPECT_EQ(Read(dir_ / "a"), "A");
  EXPECT_EQ(Read(dir_ / "b"), "B");

  ASSERT_TRUE(RenameNoReplace(dir_ / "a", dir_ / "c"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(Read(dir_ / "c"), "A");
  // "a" was moved to "c" above, so the source is now missing while the target name is free.
  EXPECT_TRUE(RenameNoReplace(dir_ / "a", dir_ / "d").error().Is(kNotExist));
}

}  // namespace
}  // namespace fenwyr::filex
