/*
 * Exercises the on-disk block cache and the hash parser against real temporary directories. Tests
 * usually store bytes with PutRaw, alter the file at BlockPath behind the cache's back, then check
 * what the next call returns and what is left on disk. Expected errors are compared as exact text
 * where the wording is fixed, and by sentinel (kCorruptBlock, filex::kNotExist) where callers
 * branch on the kind. The last two tests repeat PutRaw and GetRaw on shared chunks, first from
 * several threads and then from two forked processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/update/updatechunks/chunks.h"
#include "internal/update/updatechunks/chunks_testing.h"
#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"

namespace fenwyr::updatechunks {
namespace {

namespace fs = std::filesystem;
using testing::Text;
using testing::WriteFile;

// The same size and seed must yield the same bytes, because tests regenerate data rather than keep
// it: the damage test calls Bytes(1000, 3) twice, once to encode it and once to compute the hash
// it expects in the message.
std::string Bytes(size_t n, uint64_t seed) { return testing::Pseudorandom(n, seed * 7919 + 1); }

// Everything under `dir`, relative to it, in sorted order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  // A recursive_directory_iterator built on a missing directory throws, so an absent directory is
  // reported as an empty listing instead.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration order is unspecified, and callers compare against a fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateChunksHash, ParsesEitherCaseAndPrintsLowerCase) {
  // 6 + 58 characters make the required 64, mixing digits and upper-case letters.
  const std::string upper = "00FFAB" + std::string(58, 'C');
  auto h = ParseHash(upper);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->String(), "00ffab" + std::string(58, 'c'));
  EXPECT_EQ(Text(ParseHash(std::string(63, 'a'))),
            "updatechunks: SHA-256 hash must contain 64 hexadecimal characters");
  EXPECT_EQ(Text(ParseHash(std::string(65, 'a'))),
            "updatechunks: SHA-256 hash must contain 64 hexadecimal characters");
  // The length is right at 64, so only the character check can reject the "g"; the two cases above
  // fail on length alone.
  EXPECT_EQ(Text(ParseHash(std::string(63, 'a') + "g")), "updatechunks: invalid SHA-256 hash");
  EXPECT_EQ(Hash::Of("abc").String(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateChunksCache, PathsAndTheEmptyRoot) {
  const Hash h = Hash::Of("abc");
  // The root's trailing slash is cleaned away. The first two hex digits, "ba", name a directory
  // and the other 62 name the file.
  EXPECT_EQ(*CachePath("/x/cas/", h),
            "/x/cas/sha256/ba/7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.zst");
  // Cleaning drops the "./" but leaves a relative root relative. The part name is the whole block
  // name plus ".part", so both sit in the same directory.
  EXPECT_EQ(*Cache("rel/./cas").PartPath(h),
            "rel/cas/sha256/ba/7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.zst"
            ".part");
  const Cache empty("");
  const std::string want = "updatechunks: empty cache root";
  EXPECT_EQ(Text(CachePath("", h)), want);
  // PutRaw checks the size before it builds a path, so it needs a valid size here to reach the
  // empty-root error.
  EXPECT_EQ(Text(empty.PutRaw("abc")), want);
  EXPECT_EQ(Text(empty.GetRaw(h)), want);
  EXPECT_EQ(Text(empty.RemoveCorrupt(h)), want);
  EXPECT_EQ(Text(empty.RemoveRaw(h)), want);
  EXPECT_EQ(Text(empty.RemovePart(h)), want);
  EXPECT_EQ(Text(empty.EnsureParent(h)), want);
}

TEST(UpdateChunksCache, StoresOnceAndReadsBackVerified) {
  testsupport::TempDir tmp;
  const Cache cache(tmp.path() + "/cas");
  const std::string raw = Bytes(300000, 1);
  auto h = cache.PutRaw(raw);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, Hash::Of(raw));
  const std::string path = *cache.BlockPath(*h);
  struct stat first;
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  // The mode comes from the part file's open call, and the rename carries it over to the block.
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  struct stat dir;
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The second call finds the valid block and writes nothing.
  auto again = cache.PutRaw(raw);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h);
  struct stat second;
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // Publishing renames a newly created file over the block, which would change the inode; the same
  // inode shows that the first file was kept.
  EXPECT_EQ(second.st_ino, first.st_ino);

  auto back = cache.GetRaw(*h);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == raw);
  // No publication file is left beside the block.
  EXPECT_EQ(Listing(tmp.path() + "/cas"),
            (std::vector<std::string>{
                "sha256", "sha256/" + h->String().substr(0, 2),
                "sha256/" + h->String().substr(0, 2) + "/" + h->String().substr(2) + ".zst"}));

  // A missing block is reported as missing, and removing it again is no error.
  ASSERT_TRUE(cache.RemoveRaw(*h));
  auto gone = cache.GetRaw(*h);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(filex::kNotExist)) << gone.error().message();
  EXPECT_FALSE(gone.error().Is(kCorruptBlock));
  // Removal treats ENOENT as success, so callers need not check for existence first.
  EXPECT_TRUE(cache.RemoveRaw(*h));
  EXPECT_TRUE(cache.RemoveCorrupt(*h));
}

TEST(UpdateChunksCache, SizeRulesBeforeTouchingTheDisk) {
  testsupport::TempDir tmp;
  const Cache cache(tmp.path() + "/cas");
  EXPECT_EQ(Text(cache.PutRaw("")), "updatechunks: raw block size 0 outside 1..4194304");
  EXPECT_EQ(Text(cache.PutRaw(std::string(kMaxRawBlockSize + 1, 'a'))),
            "updatechunks: raw block size 4194305 outside 1..4194304");
  // Even the root directory is absent, since directories are first made when a block is written.
  EXPECT_FALSE(fs::exists(tmp.path() + "/cas"));
  // The upper bound is inclusive: 4194304 bytes pass, while 4194305 were refused above.
  auto h = cache.PutRaw(std::string(kMaxRawBlockSize, 'a'));
  ASSERT_TRUE(h) << h.error().message();
}

// Every way a block file can be damaged, met first by each of the three calls that read a block:
// GetRaw reports it as corrupt and removes it, RemoveCorrupt removes it, PutRaw of the right bytes
// replaces it. Only a directory in a block's place resists a file's removal: it stays reported.
TEST(UpdateChunksCache, DamagedBlocksAreCorruptAndReplaced) {
  const std::string raw = Bytes(200000, 2);
  // A well-formed block of other content: it decodes without error, so only the hash comparison
  // can expose it.
  const std::string other = *EncodeBlock(Bytes(1000, 3));
  // One kind of damage. `damage` receives the block's path and its valid encoded bytes. `want` is
  // the full GetRaw message, or just its beginning when it ends in "*", for cases where the
  // decoder supplies the rest.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& good)> damage;
    std::string want;
  };
  const std::string kCorrupt = "updatechunks: corrupt cache block: ";
  const std::vector<Case> cases = {
      {"truncated",
       [](const std::string& p, const std::string& good) {
         WriteFile(p, good.substr(0, good.size() / 2));
       },
       kCorrupt + "updatechunks: decode zstd block: *"},
      {"overwritten", [](const std::string& p, const std::string&) { WriteFile(p, "garbage"); },
       kCorrupt + "updatechunks: decode zstd block: *"},
      {"empty", [](const std::string& p, const std::string&) { WriteFile(p, ""); },
       kCorrupt + "updatechunks: encoded block size 0 outside 1..4259840"},
      {"another chunk's block",
       [&](const std::string& p, const std::string&) { WriteFile(p, other); },
       kCorrupt + "raw SHA-256 got " + Hash::Of(Bytes(1000, 3)).String() + " want " +
           Hash::Of(raw).String()},
      {"oversized",
       [](const std::string& p, const std::string&) { WriteFile(p, std::string(5000000, 'x')); },
       kCorrupt + "encoded size exceeds limit"},
      {"directory",
       [](const std::string& p, const std::string&) {
         // A directory opens read-only without error and is caught by the regular-file check.
         // unlink then refuses it, which is why the expected text joins two errors.
         fs::remove(p);
         fs::create_directory(p);
       },
       kCorrupt + "not a regular file; updatechunks: remove cache path: is a directory"},
      {"pipe",
       [](const std::string& p, const std::string&) {
         fs::remove(p);
         // Opening a pipe for reading normally waits for a writer. None exists here, so the test
         // would hang if the cache opened it without O_NONBLOCK.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       kCorrupt + "not a regular file"},
      {"link to a valid block",
       [](const std::string& p, const std::string& good) {
         // The link leads to perfectly good bytes, which shows that the kind of file is judged
         // before its content. Removal unlinks only the link, not its target.
         WriteFile(p + ".elsewhere", good);
         fs::remove(p);
         fs::create_symlink(p + ".elsewhere", p);
       },
       kCorrupt + "not a regular file"},
  };
  enum class First { kGetRaw, kRemoveCorrupt, kPutRaw };
  for (const Case& c : cases) {
    for (const First first : {First::kGetRaw, First::kRemoveCorrupt, First::kPutRaw}) {
      SCOPED_TRACE(std::string(c.name) + " then " + std::to_string(static_cast<int>(first)));
      // A new root for each pairing, 8 kinds of damage by 3 first calls, so no run sees a block
      // already repaired by another.
      testsupport::TempDir tmp;
      const Cache cache(tmp.path() + "/cas");
      const Hash h = *cache.PutRaw(raw);
      const std::string path = *cache.BlockPath(h);
      auto good = filex::ReadFile(path);
      ASSERT_TRUE(good);
      c.damage(path, *good);
      // Recorded before the first call, which may remove or replace what is there. symlink_status
      // looks at the name itself, not at a link's target.
      const bool directory = fs::is_directory(fs::symlink_status(path));
      switch (first) {
        case First::kGetRaw: {
          auto got = cache.GetRaw(h);
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().Is(kCorruptBlock));
          const std::string& msg = got.error().message();
          if (c.want.back() == '*') {
            EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
          } else {
            EXPECT_EQ(msg, c.want);
          }
          break;
        }
        case First::kRemoveCorrupt:
          EXPECT_EQ(Text(cache.RemoveCorrupt(h)),
                    directory ? "updatechunks: remove cache path: is a directory" : "");
          break;
        case First::kPutRaw: {
          auto put = cache.PutRaw(raw);
          // PutRaw removes the damaged file and writes a good one. With a directory the removal
          // fails, and the joined error must still be recognised as corruption.
          EXPECT_EQ(bool(put), !directory) << Text(put);
          if (!put) {
            EXPECT_TRUE(put.error().Is(kCorruptBlock));
          }
          break;
        }
      }
      // The directory is still in place, so there is no recovery to check.
      if (directory) continue;
      // GetRaw and RemoveCorrupt leave the name empty, so the block must now read as missing and
      // be storable again. PutRaw has already replaced it.
      if (first != First::kPutRaw) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        auto missing = cache.GetRaw(h);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().Is(filex::kNotExist)) << missing.error().message();
        ASSERT_TRUE(cache.PutRaw(raw));
      }
      auto back = cache.GetRaw(h);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == raw);
    }
  }
}

TEST(UpdateChunksCache, RemoveCorruptLeavesValidAndMissingBlocks) {
  testsupport::TempDir tmp;
  const Cache cache(tmp.path() + "/cas");
  const Hash h = *cache.PutRaw("valid block");
  // Success alone would not show that the valid block survived, hence the read that follows.
  ASSERT_TRUE(cache.RemoveCorrupt(h));
  EXPECT_TRUE(cache.GetRaw(h));
  ASSERT_TRUE(cache.RemoveCorrupt(Hash::Of("never stored")));
}

TEST(UpdateChunksCache, PartFilesAndParents) {
  testsupport::TempDir tmp;
  const Cache cache(tmp.path() + "/cas");
  const Hash h = Hash::Of("chunk");
  // Creates the directories but no block; the WriteFile below depends on them.
  ASSERT_TRUE(cache.EnsureParent(h));
  const std::string part = *cache.PartPath(h);
  struct stat st;
  ASSERT_EQ(::stat(fs::path(part).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteFile(part, "half a download");
  ASSERT_TRUE(cache.RemovePart(h));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(cache.RemovePart(h));
}

TEST(UpdateChunksCache, SymbolicLinks) {
  testsupport::TempDir tmp;
  // A root reached through a link works, before and after its block directories exist.
  fs::create_directory(tmp.path() + "/real");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/link");
  const Cache linked(tmp.path() + "/link");
  // Neither "sha256" nor the prefix directory exists yet. The path check must accept the missing
  // levels so that open can report ENOENT, rather than failing as an escape.
  auto missing = linked.GetRaw(Hash::Of("not yet"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(filex::kNotExist)) << missing.error().message();
  const Hash h = *linked.PutRaw("through a link");
  EXPECT_TRUE(linked.GetRaw(h));
  EXPECT_TRUE(fs::exists(*CachePath(tmp.path() + "/real", h)));

  // A block directory that leads out of the root is refused for every use.
  fs::create_directory(tmp.path() + "/outside");
  const Cache cache(tmp.path() + "/cas");
  // The hash of the very bytes PutRaw is given below, so all five calls meet the same diverted
  // directory.
  const Hash victim = Hash::Of("escape");
  const std::string dir = fs::path(*cache.BlockPath(victim)).parent_path().string();
  // Makes only the levels above the two-digit directory, leaving that name free for the link.
  fs::create_directories(fs::path(dir).parent_path());
  fs::create_directory_symlink(tmp.path() + "/outside", dir);
  const std::string want = "updatechunks: cache path escapes trusted root through symlink";
  // The resolved parent is "outside" while the resolved root is "cas". That error is neither
  // corrupt nor missing, so PutRaw returns it without trying to write.
  EXPECT_EQ(Text(cache.PutRaw("escape")), want);
  EXPECT_EQ(Text(cache.GetRaw(victim)), want);
  EXPECT_EQ(Text(cache.RemoveRaw(victim)), want);
  EXPECT_EQ(Text(cache.RemovePart(victim)), want);
  EXPECT_EQ(Text(cache.EnsureParent(victim)), want);
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/outside"));

  // A root written with ".." that leaves itself: the block path stays under the cleaned root.
  const Cache dotted(tmp.path() + "/cas/../cas2");
  const Hash d = *dotted.PutRaw("dotted");
  EXPECT_TRUE(fs::exists(*CachePath(tmp.path() + "/cas2", d)));
}

TEST(UpdateChunksCache, ConcurrentPublishersInOneProcess) {
  testsupport::TempDir tmp;
  const Cache cache(tmp.path() + "/cas");
  std::vector<std::string> chunks;
  chunks.reserve(8);
  for (int i = 0; i < 8; ++i) chunks.push_back(Bytes(50000 + i, 10 + i));
  // One slot per thread, so the threads record failures without a lock and the main thread does
  // the asserting.
  std::vector<std::string> failures(6);
  {
    // The enclosing braces matter: jthread joins on destruction, so every thread has finished
    // before `failures` is read.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          for (const std::string& c : chunks) {
            auto h = cache.PutRaw(c);
            if (!h) failures[t] += h.error().message() + "\n";
            auto back = cache.GetRaw(Hash::Of(c));
            if (!back || *back != c) failures[t] += "read back\n";
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Two processes publish the same chunks at the same moment, released together from a pipe:
// every publication succeeds, every read sees a whole valid block, and nothing is left over.
TEST(UpdateChunksCache, TwoProcessesPublishTheSameChunks) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/cas";
  std::vector<std::string> chunks;
  chunks.reserve(24);
  // Sizes run from 20000 to 42931 bytes, and each chunk has its own seed, giving 24 separate
  // blocks.
  for (int i = 0; i < 24; ++i) chunks.push_back(Bytes(20000 + 997 * i, 100 + i));
  int gate[2];
  // Opened before the forks so that both children inherit the read end.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char go = 0;
      // Blocks until the parent writes. With the child's own write end closed, a parent that dies
      // early yields end of file and exit code 10 instead of an endless wait. _exit skips the exit
      // handlers and buffered output inherited from the parent; codes 11 and 12 mark a failed
      // store and a failed read back.
      if (::read(gate[0], &go, 1) != 1) ::_exit(10);
      // The path locks live in each process's own memory, so they do not order the two children
      // against each other; here the atomic rename has to keep readers from seeing a partial
      // block.
      const Cache cache(root);
      for (int round = 0; round < 4; ++round) {
        for (const std::string& c : chunks) {
          auto h = cache.PutRaw(c);
          if (!h) {
            std::fprintf(stderr, "child %d: %s\n", p, h.error().message().c_str());
            ::_exit(11);
          }
          auto back = cache.GetRaw(*h);
          if (!back || *back != c) ::_exit(12);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  const char go[2] = {1, 1};
  // One byte per child, as each reads exactly one.
  ASSERT_EQ(::write(gate[1], go, 2), 2);
  ::close(gate[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child killed by a signal from one that ended with an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const Cache cache(root);
  size_t blocks = 0;
  for (const std::string& c : chunks) {
    auto back = cache.GetRaw(Hash::Of(c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == c);
  }
  for (const std::string& entry : Listing(root)) {
    if (fs::is_regular_file(fs::path(root) / entry)) {
      ++blocks;
      // A publication file left behind would end in ".part" and fail here.
      EXPECT_EQ(fs::path(entry).extension(), ".zst") << entry;
    }
  }
  EXPECT_EQ(blocks, chunks.size());
}

}  // namespace
}  // namespace fenwyr::updatechunks
