/*
 * Exercises Scan, which splits a byte stream into content-defined chunks and reports each with its
 * offset, length and hash. StringReader feeds a string in pieces of chosen sizes, Chunks runs the
 * scan and collects a Cut per chunk, and ExpectTiling checks that the cuts cover the input without
 * gaps. On top of these, the tests compare cut lists across read sizes, across edits of the same
 * data, and against a reference script run under Node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/update/updatechunks/chunks.h"
#include "internal/update/updatechunks/chunks_testing.h"
#include "tests/support/support.h"

namespace fenwyr::updatechunks {
namespace {

using testing::Pseudorandom;
using testing::WriteFile;

constexpr size_t kMiB = 1024 * 1024;

// A reader over `data` that hands out pieces of the sizes in `pieces`, round and round
// (empty: everything that fits).
ScanReader StringReader(const std::string& data, const std::vector<size_t>& pieces = {}) {
  // Position and turn are held by shared pointers, so copies of the returned reader advance
  // together. The data itself is captured by reference and must outlive the reader. At the end of
  // the string n becomes 0, which is how this reader signals the end; a 0 in `pieces` would
  // therefore look like an early end.
  auto pos = std::make_shared<size_t>(0);
  auto turn = std::make_shared<size_t>(0);
  return [&data, pos, turn, pieces](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min(len, data.size() - *pos);
    if (!pieces.empty()) n = std::min(n, pieces[(*turn)++ % pieces.size()]);
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

// The defaulted equality covers offset, length and digest, so two equal lists mean the same cut
// points over the same bytes.
struct Cut {
  int64_t offset;
  int64_t length;
  std::string hash;
  friend bool operator==(const Cut&, const Cut&) = default;
};

std::vector<Cut> Chunks(const std::string& data, const std::vector<size_t>& pieces = {}) {
  std::vector<Cut> out;
  auto st = Scan(StringReader(data, pieces),
                 [&](std::string_view bytes, const ScanChunk& c) -> base::Status {
                   // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a
                   // function that returns void.
                   EXPECT_EQ(static_cast<int64_t>(bytes.size()), c.length);
                   EXPECT_EQ(Hash::Of(bytes), c.hash);
                   out.push_back({c.offset, c.length, c.hash.String()});
                   return base::Ok();
                 });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// Offsets follow on from each other and cover the data; sizes keep to the chunker's bounds.
void ExpectTiling(const std::vector<Cut>& cuts, size_t total) {
  int64_t next = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].offset, next) << i;
    EXPECT_LE(cuts[i].length, static_cast<int64_t>(kScanMaxSize)) << i;
    // The last chunk is whatever remains and may be shorter than the minimum.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(cuts[i].length, static_cast<int64_t>(kScanMinSize)) << i;
    }
    next += cuts[i].length;
  }
  EXPECT_EQ(next, static_cast<int64_t>(total));
}

TEST(UpdateChunksScan, StreamsOfEverySize) {
  EXPECT_EQ(Scan(nullptr, [](std::string_view, const ScanChunk&) { return base::Ok(); })
                .error()
                .message(),
            "updatechunks: nil scan reader");
  EXPECT_EQ(Scan(StringReader(""), nullptr).error().message(), "updatechunks: nil scan callback");
  EXPECT_TRUE(Chunks("").empty());

  const std::string hundred = Pseudorandom(100, 1);
  const auto one = Chunks(hundred);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Cut{0, 100, Hash::Of(hundred).String()}));

  for (const size_t size : {kScanMinSize, kScanMinSize + 1, 10 * kMiB, 10 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const std::string data = Pseudorandom(size, size);
    const auto cuts = Chunks(data);
    ExpectTiling(cuts, size);
    // At kScanMinSize + 1 bytes, a cut at the minimum would leave a second chunk of one byte; one
    // chunk is expected instead.
    if (size <= kScanMinSize + 1) {
      EXPECT_EQ(cuts.size(), 1u);
    }
  }
  // Bytes whose hash never meets a mask are cut at the maximum size.
  const auto zeros = Chunks(std::string(9 * kMiB, '\0'));
  // Two maximum-size chunks and a 1 MiB rest add up to 9 MiB, so these figures hold only while
  // kScanMaxSize is 4 MiB.
  ASSERT_EQ(zeros.size(), 3u);
  EXPECT_EQ(zeros[0].length, static_cast<int64_t>(kScanMaxSize));
  EXPECT_EQ(zeros[1].length, static_cast<int64_t>(kScanMaxSize));
  EXPECT_EQ(zeros[2].length, static_cast<int64_t>(kMiB));
}

TEST(UpdateChunksScan, CutsDoNotDependOnHowTheReaderSplitsTheStream) {
  const std::string data = Pseudorandom(12 * kMiB + 5, 42);
  const auto whole = Chunks(data);
  // With a 4 MiB maximum, size-limited cuts alone would give four chunks (three full ones and 5
  // bytes), so a fifth shows that the content decided at least one cut.
  EXPECT_GT(whole.size(), 4u);
  EXPECT_EQ(Chunks(data, {1, 4096, 70001, 3, kScanMaxSize + 17}), whole);
  EXPECT_EQ(Chunks(data, {65536}), whole);
}

TEST(UpdateChunksScan, ErrorsOfReaderAndCallbackComeBackUnchanged) {
  const base::Error stop = base::Error::Sentinel("stop here");
  const std::string data = Pseudorandom(6 * kMiB, 9);
  int calls = 0;
  auto st = Scan(StringReader(data), [&](std::string_view, const ScanChunk&) -> base::Status {
    // 6 MiB exceeds the maximum chunk size, so a second call is certain to come; the count staying
    // at 2 shows that the scan stops at the failure.
    return ++calls == 2 ? base::Fail(stop) : base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(stop));
  EXPECT_EQ(calls, 2);

  const base::Error broken = base::Error::Sentinel("disk gone");
  size_t given = 0;
  st = Scan(
      [&](char* buf, size_t len) -> base::Result<size_t> {
        // Failing only after 5 MiB, more than one maximum-size chunk, puts the error in the middle
        // of a stream already under way.
        if (given >= 5 * kMiB) return base::Fail(broken);
        const size_t n = std::min(len, size_t{1 << 20});
        std::memset(buf, 'a', n);
        given += n;
        return n;
      },
      [](std::string_view, const ScanChunk&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(broken));
}

// Cuts from `data` with one edit applied: the original chunks lost (not found in the edited data)
// and the edited chunks new (not found in the original), counting only those that do not overlap
// the edited bytes.
struct EditEffect {
  size_t lost_beside = 0;
  size_t new_beside = 0;
};

EditEffect Effect(const std::vector<Cut>& before, const std::vector<Cut>& after, int64_t at,
                  int64_t removed, int64_t inserted) {
  // Chunks are matched by digest and not by offset, since an insertion or deletion shifts every
  // offset after it.
  std::set<std::string> before_hashes, after_hashes;
  for (const Cut& c : before) before_hashes.insert(c.hash);
  for (const Cut& c : after) after_hashes.insert(c.hash);
  auto overlaps = [](const Cut& c, int64_t from, int64_t to) {
    // An empty range is widened to one byte, and a chunk that ends exactly at `from` counts as
    // touched. For an insertion at 100, the chunks [0,100) and [100,150) both overlap, while one
    // starting at 101 does not.
    return c.offset < std::max(to, from + 1) && c.offset + c.length >= from;
  };
  EditEffect e;
  for (const Cut& c : before) {
    if (!after_hashes.count(c.hash) && !overlaps(c, at, at + removed)) ++e.lost_beside;
  }
  for (const Cut& c : after) {
    if (!before_hashes.count(c.hash) && !overlaps(c, at, at + inserted)) ++e.new_beside;
  }
  return e;
}

TEST(UpdateChunksScan, AnEditChangesAtMostTwoChunksBesideIt) {
  const std::string base = Pseudorandom(16 * kMiB + 3, 2024);
  const auto before = Chunks(base);
  struct Case {
    const char* name;
    int64_t at;
    int64_t removed;
    std::string inserted;
  };
  // The cases index before[5] and before[9], so a change to the base data must still leave at
  // least ten chunks. The deletion across a cut starts 50 KiB before it and removes 100 KiB,
  // taking 50 KiB from each side.
  const std::vector<Case> cases = {
      {"1 byte inserted early", 3 * kMiB + 11, 0, "!"},
      {"1 byte inserted mid", 9 * kMiB + 5, 0, "?"},
      {"1 byte inserted at a cut", before[5].offset, 0, "#"},
      {"100 KiB deleted", 7 * kMiB + 100, 100 * 1024, ""},
      {"100 KiB deleted across a cut", before[9].offset - 50 * 1024, 100 * 1024, ""},
      {"appended", static_cast<int64_t>(base.size()), 0, Pseudorandom(3 * kMiB + 1, 5)},
      {"appended a little", static_cast<int64_t>(base.size()), 0, "tail"},
  };
  for (const Case& c : cases) {
    std::string edited = base;
    // One call serves all three kinds of edit: nothing removed is an insertion, an empty text is a
    // deletion, and a position equal to the size appends.
    edited.replace(static_cast<size_t>(c.at), static_cast<size_t>(c.removed), c.inserted);
    const auto after = Chunks(edited);
    ExpectTiling(after, edited.size());
    // Bytes before the edit do not move, so `at` is valid in both versions; only the length of the
    // edited range differs, removed in the old and inserted in the new.
    const EditEffect e =
        Effect(before, after, c.at, c.removed, static_cast<int64_t>(c.inserted.size()));
    EXPECT_LE(e.lost_beside, 2u) << c.name;
    EXPECT_LE(e.new_beside, 2u) << c.name;
  }
}

// One line per cut, as "offset length hash". The reference script's output is compared as text, so
// the two formats must change together.
std::vector<std::string> Lines(const std::vector<Cut>& cuts) {
  std::vector<std::string> out;
  out.reserve(cuts.size());
  for (const Cut& c : cuts) {
    out.push_back(std::to_string(c.offset) + " " + std::to_string(c.length) + " " + c.hash);
  }
  return out;
}

// The chunker against a second one written apart from it in JavaScript, from the paper's
// pseudocode: the same cut points and digests over 64 MiB of pseudo-random bytes (with a run of
// zeros and a repeating pattern, which make maximum-size and odd cuts) and over an edited copy.
TEST(UpdateChunksScan, AgreesWithTheIndependentReferenceChunker) {
  std::string data = Pseudorandom(64 * kMiB + 777, 66);
  // A cut falls at most 4 MiB into the 9 MiB run, which leaves room for a full maximum-size chunk
  // of zeros after it.
  std::memset(data.data() + 20 * kMiB, 0, 9 * kMiB);
  for (size_t i = 0; i < 3 * kMiB; ++i) data[40 * kMiB + i] = "fenwyr!"[i % 7];
  std::string edited = data;
  // The edits apply in turn, so each later offset refers to the string as already changed: the
  // erase at 33 MiB begins one byte earlier in the original's terms.
  edited.insert(5 * kMiB + 3, 1, 'x');
  edited.erase(33 * kMiB, 100 * 1024);
  std::memset(edited.data() + 45 * kMiB, 0x5A, 64);
  edited += Pseudorandom(3 * kMiB + 1, 67);

  testsupport::TempDir tmp;
  const std::string a = tmp.path() + "/original.bin";
  const std::string b = tmp.path() + "/edited.bin";
  WriteFile(a, data);
  WriteFile(b, edited);
  auto run = testsupport::RunProgram(
      {"node", std::string(FENWYR_UPDATECHUNKS_TESTDATA) + "/fastcdc-reference.mjs", a, b});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_status, 0) << run->err;

  std::vector<std::string> want;
  // The files come in the order they were passed to the script, each under a "# path" line.
  for (const auto& [path, bytes] : {std::pair{a, &data}, std::pair{b, &edited}}) {
    want.push_back("# " + path);
    const auto cuts = Chunks(*bytes);
    ExpectTiling(cuts, bytes->size());
    for (std::string& line : Lines(cuts)) want.push_back(std::move(line));
  }
  std::vector<std::string> got;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // Maximum-size cuts alone would give 17 chunks per file, 36 lines with the two headers, so this
  // bound keeps the comparison from passing on a trivial list.
  EXPECT_GT(want.size(), 80u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace fenwyr::updatechunks
