#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/update/updatechunks/chunks.h"
#include "internal/update/updatechunks/chunks_testing.h"
#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"

namespace fenwyr::updatechunks {
namespace {

using testing::Pseudorandom;
using testing::Text;
using testing::WriteFile;

// A hand-made frame of `blocks` run-length blocks of `block_size` bytes each: a few bytes per
// block whatever its size, the classic decompression bomb. `window_descriptor` is the header's
// byte (exponent in the top five bits: a window of 2^(10 + exponent)); `content_size`, when set,
// is declared in the header.
std::string RleFrame(uint32_t blocks, uint32_t block_size, std::optional<uint64_t> content_size,
                     uint8_t window_descriptor) {
  std::string f = "\x28\xB5\x2F\xFD";
  f += static_cast<char>(content_size ? 0xC0 : 0x00);  // 8-byte content size or none
  f += static_cast<char>(window_descriptor);
  if (content_size) {
    for (int i = 0; i < 8; ++i) f += static_cast<char>(*content_size >> (8 * i));
  }
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t header = (b + 1 == blocks ? 1u : 0u) | (1u << 1) | (block_size << 3);
    f += static_cast<char>(header & 0xFF);
    f += static_cast<char>((header >> 8) & 0xFF);
    f += static_cast<char>((header >> 16) & 0xFF);
    f += 'x';
  }
  return f;
}

constexpr uint8_t kWindow1MiB = 10 << 3;
constexpr uint8_t kWindow1GiB = 20 << 3;
constexpr uint32_t kRleBlock = 128 * 1024;
constexpr uint32_t kBombBlocks = 8192;  // 8192 blocks of 128 KiB: 1 GiB from 32 KiB

TEST(UpdateChunksBlock, RoundTripsOneFrameWithItsSize) {
  const std::vector<std::string> blocks = {
      "x", std::string(1000, 'a') + "tail", std::string(kMaxRawBlockSize, '\0'),
      Pseudorandom(kMaxRawBlockSize, 7),  // incompressible: the frame is larger than the block
  };
  for (const std::string& raw : blocks) {
    auto encoded = EncodeBlock(raw);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_LE(static_cast<int64_t>(encoded->size()), kMaxEncodedBlockSize);
    EXPECT_EQ(ZSTD_getFrameContentSize(encoded->data(), encoded->size()), raw.size());
    EXPECT_EQ(ZSTD_findFrameCompressedSize(encoded->data(), encoded->size()), encoded->size());
    auto decoded = DecodeBlock(*encoded, static_cast<int64_t>(raw.size()));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == raw) << raw.size();
    auto with_room = DecodeBlock(*encoded, kMaxRawBlockSize);
    ASSERT_TRUE(with_room);
    EXPECT_EQ(with_room->size(), raw.size());
  }
}

TEST(UpdateChunksBlock, RefusesSizesOutsideTheLimits) {
  const std::string ok = *EncodeBlock("abc");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty raw", Text(EncodeBlock("")), "updatechunks: raw block size 0 outside 1..4194304"},
      {"raw one past", Text(EncodeBlock(std::string(kMaxRawBlockSize + 1, 'a'))),
       "updatechunks: raw block size 4194305 outside 1..4194304"},
      {"empty encoded", Text(DecodeBlock("", 10)),
       "updatechunks: encoded block size 0 outside 1..4259840"},
      {"encoded one past", Text(DecodeBlock(std::string(kMaxEncodedBlockSize + 1, 'a'), 10)),
       "updatechunks: encoded block size 4259841 outside 1..4259840"},
      {"limit zero", Text(DecodeBlock(ok, 0)),
       "updatechunks: raw decode limit 0 outside 1..4194304"},
      {"limit negative", Text(DecodeBlock(ok, -1)),
       "updatechunks: raw decode limit -1 outside 1..4194304"},
      {"limit one past", Text(DecodeBlock(ok, kMaxRawBlockSize + 1)),
       "updatechunks: raw decode limit 4194305 outside 1..4194304"},
      {"more than the limit", Text(DecodeBlock(ok, 2)),
       "updatechunks: decoded raw block size 3 outside 1..2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(UpdateChunksBlock, RefusesDamagedAndForeignFrames) {
  const std::string raw = Pseudorandom(100000, 3) + std::string(50000, 'z');
  const std::string good = *EncodeBlock(raw);
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  std::string skippable = "\x50\x2A\x4D\x18";
  skippable += std::string("\x04\x00\x00\x00", 4) + "abcd";
  struct Case {
    const char* name;
    std::string encoded;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"flipped byte", flipped, "updatechunks: decode zstd block: "},
      {"truncated", good.substr(0, good.size() - 7), "updatechunks: decode zstd block: "},
      {"header only", good.substr(0, 3), "updatechunks: decode zstd block: truncated frame header"},
      {"not zstd", "plain text, not a frame", "updatechunks: decode zstd block: "},
      {"trailing byte", good + "x", "updatechunks: decode zstd block: data after the frame"},
      {"two frames", good + good, "updatechunks: decode zstd block: data after the frame"},
      {"skippable frame", skippable, "updatechunks: decode zstd block: not a data frame"},
      {"declared empty", RleFrame(1, 0, 0, kWindow1MiB),
       "updatechunks: decoded raw block size 0 outside 1..4194304"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBlock(c.encoded, kMaxRawBlockSize);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << got.error().message();
  }
  // A sound frame that runs to no content at all is no block either.
  auto empty = DecodeBlock(RleFrame(1, 0, std::nullopt, kWindow1MiB), kMaxRawBlockSize);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "updatechunks: decoded raw block size 0 outside 1..4194304");
}

// The bombs: 32 KiB that expand to 1 GiB, declared in the header or not, and a frame asking for a
// 1 GiB window. Each is refused within the limit.
std::vector<std::pair<std::string, std::string>> Bombs() {
  return {
      {RleFrame(kBombBlocks, kRleBlock, uint64_t{1} << 30, kWindow1MiB),
       "updatechunks: decoded raw block size 1073741824 outside 1..4194304"},
      {RleFrame(kBombBlocks, kRleBlock, std::nullopt, kWindow1MiB),
       "updatechunks: decode zstd block: content exceeds the raw limit of 4194304 bytes"},
      {RleFrame(1, 16, std::nullopt, kWindow1GiB),
       "updatechunks: decode zstd block: frame window 1073741824 exceeds limit 8388608"},
  };
}

TEST(UpdateChunksBlock, DecompressionBombsAreRefusedWithinTheCap) {
  for (const auto& [frame, want] : Bombs()) {
    EXPECT_LE(frame.size(), 40u * 1024);
    EXPECT_EQ(Text(DecodeBlock(frame, kMaxRawBlockSize)), want);
  }
  // The same bombs with a small limit stop at that limit.
  EXPECT_EQ(Text(DecodeBlock(Bombs()[1].first, 1000)),
            "updatechunks: decode zstd block: content exceeds the raw limit of 1000 bytes");
}

// Frames of another encoder, Debian's zstd tool: decoded alike whatever its level and whether it
// declares the content size; one whose window it sets past the limit (a stream of unknown size
// with --long) is refused. And the tool reads back what EncodeBlock writes.
TEST(UpdateChunksBlock, InteroperatesWithTheZstdTool) {
  testsupport::TempDir tmp;
  const std::string raw = Pseudorandom(1 << 20, 11) + std::string(2 << 20, 'q');
  const std::string in = tmp.path() + "/raw";
  WriteFile(in, raw);
  auto zstd = [&](std::vector<std::string> args) -> std::string {
    args.insert(args.begin(), {"zstd", "-q", "-f"});
    auto run = testsupport::RunProgram(args);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return "";
    EXPECT_EQ(run->exit_status, 0) << run->err;
    return run->out;
  };
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-1"}, {"-19"}, {"-3", "--no-content-size"}, {"--no-check"}}) {
    const std::string frame = zstd([&] {
      auto a = opts;
      a.insert(a.end(), {"-c", in});
      return a;
    }());
    auto decoded = DecodeBlock(frame, static_cast<int64_t>(raw.size()));
    ASSERT_TRUE(decoded) << opts[0] << ": " << decoded.error().message();
    EXPECT_TRUE(*decoded == raw) << opts[0];
  }

  // Read from a pipe, the tool cannot know the size and keeps the 128 MiB window it was given.
  // Should the tool fail early, the writer must neither block for ever nor die of SIGPIPE.
  const std::string fifo = tmp.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)filex::WriteAll(fd, raw);  // a reader that left early only shortens the test
      ::close(fd);
    }
  });
  const std::string wide = zstd({"--long=27", "-c", fifo});
  // Releases a writer still waiting for a reader, and drains what it writes.
  if (const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    ::fcntl(fd, F_SETFL, 0);
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  writer.join();
  std::signal(SIGPIPE, old_pipe);
  EXPECT_EQ(Text(DecodeBlock(wide, kMaxRawBlockSize)),
            "updatechunks: decode zstd block: frame window 134217728 exceeds limit 8388608");

  const std::string ours = tmp.path() + "/ours.zst";
  WriteFile(ours, *EncodeBlock(raw));
  zstd({"-d", ours, "-o", tmp.path() + "/back"});
  auto back = filex::ReadFile(tmp.path() + "/back");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == raw);
}

#if !defined(__SANITIZE_ADDRESS__)
// Run in a child whose address space allows little more than it already holds: had the decoder
// taken memory by what a frame declares, the child would die instead of reporting a refusal.
// (AddressSanitizer's reserved shadow makes such a limit meaningless, so that build skips it.)
TEST(UpdateChunksBlock, BombsTakeNoMemoryBeyondTheLimit) {
  const auto bombs = Bombs();
  const int exit = testsupport::RunUnderAddressLimit(64u << 20, [&] {
    for (const auto& [frame, want] : bombs) {
      auto got = DecodeBlock(frame, kMaxRawBlockSize);
      if (got || got.error().message() != want) return 5;
    }
    return 0;
  });
  EXPECT_EQ(exit, 0) << "5: a bomb was not refused as expected; negative: the child died";
}
#endif

}  // namespace
}  // namespace fenwyr::updatechunks
