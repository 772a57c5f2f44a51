/*
 * Runs real scans over temporary trees and checks which files they record, where the limits stop
 * them and which changes a diff reports. Each test builds its own tree, so none depends on
 * another. The limit tests lean on the walk's fixed order and on the scan storing a file before it
 * checks the count, so their numbers must change along with those rules.
 */
#include "internal/tools/checkpoint/fingerprint.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "internal/tools/checkpoint/checkpoint_testing.h"

namespace fenwyr::checkpoint {
namespace {

using testing::TempDir;
using ::testing::UnorderedElementsAreArray;
using testing::WriteFile;
namespace fs = std::filesystem;

// The map has no fixed order, so callers must compare the result without regard to order.
std::vector<std::string> Keys(const ScanResult& r) {
  std::vector<std::string> keys;
  keys.reserve(r.files.size());
  for (const auto& [k, v] : r.files) keys.push_back(k);
  return keys;
}

TEST(FingerprintTest, WhatAScanSees) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.Join("secret.txt"), "x");
  // Node_Modules shows that skipped names are matched by case, and src/build that they are skipped
  // at depth as well as at the top.
  for (const char* f : {"a.txt", "src/b.c", "src/build/out.o", ".git/HEAD", "node_modules/m/i.js",
                        "Node_Modules/kept.js", "dist/bundle.js", "src/deeper/c.h"}) {
    WriteFile(dir.Join(f), "x");
  }
  fs::create_directory_symlink(outside.path(), dir.Join("linked"));
  fs::create_symlink(outside.Join("secret.txt"), dir.Join("link.txt"));
  ::mkfifo(dir.Join("pipe").c_str(), 0600);

  // Several spellings of one file must yield a single key. The last row mixes paths outside the
  // project, links, a missing name and a pipe, which must all be passed over without marking the
  // scan truncated.
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> keys;
  } cases[] = {
      {{"."}, {"a.txt", "src/b.c", "Node_Modules/kept.js", "src/deeper/c.h"}},
      {{""}, {"a.txt", "src/b.c", "Node_Modules/kept.js", "src/deeper/c.h"}},
      {{"src"}, {"src/b.c", "src/deeper/c.h"}},
      // A skipped name given directly is walked; its own skipped children are not.
      {{"node_modules", "src/build"}, {"node_modules/m/i.js", "src/build/out.o"}},
      {{"src/b.c", "src\\b.c", "./src/b.c"}, {"src/b.c"}},
      {{"../x", "/etc", "linked", "linked/secret.txt", "link.txt", "missing", "pipe"}, {}},
  };
  for (const auto& c : cases) {
    ScanResult r = ScanFingerprints(dir.path(), c.paths);
    EXPECT_THAT(Keys(r), UnorderedElementsAreArray(c.keys)) << c.paths[0];
    EXPECT_FALSE(r.truncated);
  }
}

TEST(FingerprintTest, Limits) {
  TempDir dir;
  // Makes 14 nested folders. From the root the 13th is at depth 13, past the limit of 12, so the
  // walk stops before reaching the file. Started at d/d, the innermost folder is at depth 12 and
  // its file is found.
  std::string deep = "d";
  for (int i = 0; i < 13; ++i) deep += "/d";
  WriteFile(dir.Join(deep + "/f"), "x");
  ScanResult r = ScanFingerprints(dir.path(), {"."});
  EXPECT_TRUE(r.truncated);
  // Twelve levels below the start are still walked.
  r = ScanFingerprints(dir.path(), {"d/d"});
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.files.size(), 1u);

  TempDir many;
  fs::create_directories(many.Join("f"));
  // The `<=` makes one file more than the limit, the smallest number that truncates a scan.
  for (int i = 0; i <= kMaxScanFiles; ++i) {
    int fd = ::open(many.Join("f/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  r = ScanFingerprints(many.path(), {"."});
  EXPECT_TRUE(r.truncated);
  // The file that crosses the limit is stored before the count is checked, hence the extra one.
  EXPECT_EQ(r.files.size(), static_cast<size_t>(kMaxScanFiles) + 1);
}

TEST(FingerprintTest, FoldersReadSideBySideStopAtTheSameFileAsAWalkInOrder) {
  // Enough folders on one level to be read by several threads; the limit falls in the last one.
  TempDir many;
  const int per_folder = 500;
  // 20000 / 500 + 1 gives 41 folders: a00 to a39 hold exactly the limit, so the first file of a40
  // is the one that crosses it.
  const int folders = kMaxScanFiles / per_folder + 1;
  for (int f = 0; f < folders; ++f) {
    char folder[8];
    // Zero padding makes the byte order of the names, which the scan sorts by, the same as their
    // numeric order.
    std::snprintf(folder, sizeof folder, "a%02d", f);
    fs::create_directories(many.Join(folder));
    for (int i = 0; i < per_folder; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%s/%04d", folder, i);
      int fd = ::open(many.Join(name).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  ScanResult r = ScanFingerprints(many.path(), {"."});
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.files.size(), static_cast<size_t>(kMaxScanFiles) + 1);
  char last[8];
  std::snprintf(last, sizeof last, "a%02d", folders - 1);
  // Only the first file of the last folder may be present, although its whole listing had been
  // read by then.
  EXPECT_EQ(r.files.count(std::string(last) + "/0000"), 1u);
  EXPECT_EQ(r.files.count(std::string(last) + "/0001"), 0u);
  EXPECT_EQ(r.files.count("a00/0499"), 1u);
}

TEST(FingerprintTest, DiffSeesSizeTimeAndModeButNotSameSizeRewrites) {
  TempDir dir;
  for (const char* f : {"same", "touched", "chmod", "rewritten", "deleted", "z-deleted"}) {
    WriteFile(dir.Join(f), "1234");
  }
  ScanResult before = ScanFingerprints(dir.path(), {"."});
  // UTIME_OMIT leaves the access time alone; only the modification time moves.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, dir.Join("touched").c_str(), later, 0);
  ::chmod(dir.Join("chmod").c_str(), 0444);
  // Same size, and the modification time put back: not seen, by design.
  struct stat st {};
  ::stat(dir.Join("rewritten").c_str(), &st);
  // Four bytes again and the same default mode, so the modification time is all that could give
  // the rewrite away to the diff.
  WriteFile(dir.Join("rewritten"), "abcd");
  struct timespec back[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::utimensat(AT_FDCWD, dir.Join("rewritten").c_str(), back, 0);
  fs::remove(dir.Join("deleted"));
  fs::remove(dir.Join("z-deleted"));
  // Created in reverse order, as the diff must return its lists sorted.
  WriteFile(dir.Join("b-new"), "");
  WriteFile(dir.Join("a-new"), "");
  ScanResult after = ScanFingerprints(dir.path(), {"."});

  FingerprintDiff d = DiffFingerprints(before, after);
  EXPECT_EQ(d.added, (std::vector<std::string>{"a-new", "b-new"}));
  // The rewritten file is missing here although its change time moved: the scan records that time,
  // but DiffFingerprints does not compare it.
  EXPECT_EQ(d.modified, (std::vector<std::string>{"chmod", "touched"}));
  EXPECT_EQ(d.deleted, (std::vector<std::string>{"deleted", "z-deleted"}));
}

}  // namespace
}  // namespace fenwyr::checkpoint
