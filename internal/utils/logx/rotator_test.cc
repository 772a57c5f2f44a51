/*
 * Checks the rotator against real files in a temporary directory: which record lands in which
 * backup, how it behaves once it has no file, and which modes the files get. The files are read
 * back while the rotator still exists, which works because Write hands its bytes straight to
 * write(2).
 */
#include "internal/utils/logx/rotator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/utils/logx/testutil.h"

namespace fenwyr::logx {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;

TEST(FileRotatorTest, RotationTable) {
  const std::string x12(12, 'x');
  struct Case {
    const char* name;
    const char* existing;  // content of app.log before opening; nullptr: no file
    int64_t max_size;
    std::vector<std::string> records;
    // ReadFile gives nullopt for a missing file, so "" here demands an empty backup, as left when
    // an oversize record rotates a fresh file.
    std::vector<std::string> want;  // app.log, app.log.1, ...: exactly the files that exist
  } cases[] = {
      {"exactly max stays", nullptr, 10, {"aaaaa", "bbbbb"}, {"aaaaabbbbb"}},
      {"one byte more rotates first", nullptr, 10, {"aaaaa", "bbbbbb"}, {"bbbbbb", "aaaaa"}},
      {"oversize record on empty file", nullptr, 10, {x12}, {x12, ""}},
      {"oversize record then next rotates", nullptr, 10, {x12, "c"}, {"c", x12, ""}},
      {"existing file counts", "eeeeeeee", 10, {"ff", "g"}, {"g", "eeeeeeeeff"}},
      {"fourth rotation drops oldest",
       nullptr,
       4,
       {"1111", "2222", "3333", "4444", "5555"},
       {"5555", "4444", "3333", "2222"}},
  };
  // Two rows traced: 8 existing bytes plus "ff" make exactly 10 and stay, so only "g" rotates. At
  // limit 4 each of the last four records rotates, moving "1111" through .1, .2 and .3 until
  // "2222" replaces it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "app.log";
    if (c.existing) std::ofstream(path) << c.existing;
    FileRotator r(path, c.max_size, 3);
    ASSERT_TRUE(r.Open());
    for (const auto& rec : c.records) ASSERT_TRUE(r.Write(rec));

    std::set<std::string> want_names;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string name = i == 0 ? "app.log" : "app.log." + std::to_string(i);
      want_names.insert(name);
      EXPECT_EQ(ReadFile(dir / name), c.want[i]) << name;
    }
    EXPECT_EQ(ListDir(dir.path()), want_names);
    EXPECT_EQ(r.size(), static_cast<int64_t>(c.want[0].size()));
  }
}

TEST(FileRotatorTest, ClosedWriter) {
  TempDir dir;
  FileRotator r(dir / "app.log", 100, 3);
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.Close());
  auto st = r.Write("late\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWriterClosed()));
  EXPECT_EQ(st.error().message(), "logx: writer is closed");
  EXPECT_EQ(ReadFile(dir / "app.log"), "");
}

TEST(FileRotatorTest, FailedRecreationLeavesItClosed) {
  TempDir dir;
  const std::string sub = dir / "logs";
  std::filesystem::create_directory(sub);
  FileRotator r(sub + "/app.log", 4, 3);
  ASSERT_TRUE(r.Open());
  // The open descriptor outlives the directory, so the 8-byte record gets as far as rotating at
  // limit 4, and re-creating the file by its path then fails.
  std::filesystem::remove_all(sub);
  auto st = r.Write("rotates\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("logx: open " + sub + "/app.log"), std::string::npos);
  // Even a record that fits stays out: the rotator has no file for good.
  std::filesystem::create_directory(sub);
  st = r.Write("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWriterClosed()));
}

TEST(FileRotatorTest, OwnerOnlyFiles) {
  TempDir dir;
  const std::string path = dir / "app.log";
  std::ofstream(path) << "old\n";
  // Set explicitly, since the mode a new file gets depends on the umask.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  FileRotator r(path, 8, 3);
  ASSERT_TRUE(r.Open());
  EXPECT_EQ(testing::FileMode(path), 0600u);
  // 4 + 8 bytes exceed the limit of 8, so this record goes to a newly created file, whose mode is
  // checked next.
  ASSERT_TRUE(r.Write("rotated\n"));
  EXPECT_EQ(testing::FileMode(path), 0600u);
  EXPECT_EQ(ReadFile(path + ".1"), "old\n");
}

}  // namespace
}  // namespace fenwyr::logx
