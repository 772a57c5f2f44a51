// The archive format against GNU tar, the independent reader and writer of the other side.

#include "internal/tools/checkpoint/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/checkpoint/seal.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::checkpoint {
namespace {

using testing::CompareFiles;
using testing::ModeOf;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

const std::string kLatin1Name = "caf\xe9-menu.txt";  // not UTF-8
const std::string kDeepName = std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.txt";
const std::string kLongLeaf = "src/" + std::string(140, 'n') + ".txt";

// A project with every kind of file the format must carry.
struct Fixture {
  TempDir dir;
  std::vector<std::string> files = {"empty.txt", "big.bin", kLatin1Name,   kDeepName,
                                    kLongLeaf,   "run.sh",  "private.key", "café/ü.txt"};
  Fixture() {
    WriteFile(dir.Join("empty.txt"), "");
    WriteFile(dir.Join(kLatin1Name), "menu\n");
    WriteFile(dir.Join(kDeepName), "deep\n");
    WriteFile(dir.Join(kLongLeaf), "long\n");
    WriteFile(dir.Join("run.sh"), "#!/bin/sh\necho hi\n", 0755);
    WriteFile(dir.Join("private.key"), "k", 0600);
    WriteFile(dir.Join("café/ü.txt"), "utf8\n");
    // 100 MB, sparse: quick to make, and its bytes still go through the archive.
    WriteFile(dir.Join("big.bin"), "");
    int fd = ::open(dir.Join("big.bin").c_str(), O_WRONLY);
    EXPECT_EQ(::ftruncate(fd, 100 << 20), 0);
    EXPECT_EQ(::pwrite(fd, "tail", 4, (100 << 20) - 4), 4);
    ::close(fd);
  }
};

TEST(ArchiveTest, GnuTarListsAndExtractsOurArchivesToTheSameBytes) {
  Fixture f;
  auto mgr = NewSnapshotManager(f.dir.path());
  ASSERT_TRUE(mgr) << mgr.error().message();
  // Parallel members, small enough that the big file spans many of them.
  (*mgr)->set_compression({.level = 1, .threads = 3, .member_bytes = 256 << 10});
  std::vector<std::string> paths = f.files;
  paths.push_back("gone.txt");  // a tombstone
  auto id = (*mgr)->Create(f.dir.path(), paths, "gnu");
  ASSERT_TRUE(id) << id.error().message();
  const std::string archive = (*mgr)->dir() + "/" + *id + ".tar.gz";
  // Tombstones appended after a command stay part of the one tar stream.
  ASSERT_TRUE((*mgr)->AppendTombstones(f.dir.path(), *id, {"made/later.txt"}).status);

  auto list = RunProgram({"tar", "--quoting-style=literal", "-tzf", archive});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  for (const auto& name : f.files) EXPECT_THAT(list.out, ::testing::HasSubstr(name + "\n"));
  EXPECT_THAT(list.out, ::testing::EndsWith("made/later.txt\n"));

  TempDir out;
  auto extract = RunProgram({"tar", "-xzf", archive, "-C", out.path()});
  ASSERT_EQ(extract.exit_code, 0) << extract.out;
  for (const auto& name : f.files) {
    EXPECT_EQ(CompareFiles(out.Join(name), f.dir.Join(name)), "") << name;
    EXPECT_EQ(ModeOf(out.Join(name)), ModeOf(f.dir.Join(name))) << name;
  }

  // Our own restore over a changed tree gives the same bytes as GNU tar did.
  ASSERT_EQ(::truncate(f.dir.Join("big.bin").c_str(), 10), 0);
  WriteFile(f.dir.Join(kLatin1Name), "changed", 0666);
  WriteFile(f.dir.Join("gone.txt"), "made after the checkpoint");
  CountOutcome r = (*mgr)->Restore(f.dir.path(), *id);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 3);  // the two changed files and the one removed
  EXPECT_FALSE(testing::PathExists(f.dir.Join("gone.txt")));
  for (const auto& name : f.files) {
    EXPECT_EQ(CompareFiles(f.dir.Join(name), out.Join(name)), "") << name;
    EXPECT_EQ(ModeOf(f.dir.Join(name)), ModeOf(out.Join(name))) << name;
  }
}

TEST(ArchiveTest, RestoresWhatGnuTarWrote) {
  Fixture f;
  // PAX headers, and GNU tar's own long-name entries.
  for (const std::string format : {"pax", "gnu"}) {
    TempDir store;
    auto mgr = NewSnapshotManager(store.path());
    ASSERT_TRUE(mgr);
    const std::string archive = (*mgr)->dir() + "/fromtar.tar.gz";
    std::vector<std::string> argv = {"tar", "--format=" + format, "-czf", archive,
                                     "-C",  f.dir.path()};
    for (const auto& name : f.files) {
      if (name != "big.bin") argv.push_back(name);  // its size is the other test's concern
    }
    auto made = RunProgram(argv);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // The store reads back only what this client sealed; here it vouches for GNU tar's archive.
    ASSERT_TRUE(SealArchive((*mgr)->dir(), "fromtar", (*mgr)->project()));

    CountOutcome r = (*mgr)->Restore(store.path(), "fromtar");
    ASSERT_TRUE(r.status) << format << ": " << r.status.error().message();
    EXPECT_EQ(r.count, static_cast<int>(f.files.size()) - 1) << format;
    for (const auto& name : f.files) {
      if (name == "big.bin") continue;
      EXPECT_EQ(CompareFiles(store.Join(name), f.dir.Join(name)), "") << format << " " << name;
      EXPECT_EQ(ModeOf(store.Join(name)), ModeOf(f.dir.Join(name))) << format << " " << name;
    }
  }
}

// The size of an entry is fixed when its file is opened; a file that changes size while it is
// copied fails its entry instead of producing an archive that lies.
TEST(ArchiveTest, AFileThatChangesSizeWhileCopiedFails) {
  TempDir dir;
  WriteFile(dir.Join("f"), "0123456789");
  for (int64_t declared : {9, 11}) {
    UniqueFd out(::open(dir.Join("a.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    UniqueFd in(::open(dir.Join("f").c_str(), O_RDONLY));
    ArchiveWriter w(out.get(), {});
    ASSERT_TRUE(w.WriteHeader({"f", kTypeRegular, 0644, declared, 0}));
    auto st = w.CopyFrom(in.get());
    ASSERT_FALSE(st) << declared;
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr(declared < 10 ? "grew" : "shrank"));
  }
}

TEST(ArchiveTest, RefusesWhatIsNotACheckpoint) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "not gzip at all");
  UniqueFd fd(::open(dir.Join("plain").c_str(), O_RDONLY));
  ArchiveReader r(fd.get());
  auto st = r.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gzip: invalid header");

  // A gzip stream whose tar header checksum is wrong.
  std::string block(512, '\0');
  block.replace(0, 4, "evil");
  auto member = GzipMember(block, 6);
  ASSERT_TRUE(member);
  WriteFile(dir.Join("bad.gz"), *member);
  UniqueFd bad(::open(dir.Join("bad.gz").c_str(), O_RDONLY));
  ArchiveReader br(bad.get());
  ASSERT_TRUE(br.Open());
  auto next = br.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "archive/tar: invalid tar header");
}

}  // namespace
}  // namespace fenwyr::checkpoint
