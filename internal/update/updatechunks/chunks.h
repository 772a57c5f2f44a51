#pragma once

// Update chunks: the content-addressed cache that keeps them on disk, the block codec that
// compresses each one, and Scan, the content-defined chunker that cuts a file into them.
//
// A chunk is known by the SHA-256 of its raw bytes (Hash). The cache stores it as one Zstandard
// frame under <root>/sha256/<2 hex digits>/<62 hex digits>.zst, and never trusts a file by its
// name: every read decodes the block and checks the hash, and a block that fails is reported as
// corrupt (kCorruptBlock) and removed, so the caller fetches the chunk again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::updatechunks {

// A raw block holds 1 to kMaxRawBlockSize bytes, an encoded one 1 to kMaxEncodedBlockSize.
inline constexpr int64_t kMaxRawBlockSize = 4194304;
inline constexpr int64_t kMaxEncodedBlockSize = kMaxRawBlockSize + 65536;
// A cached block file is read up to one byte more, so an oversized file is recognised as such.
inline constexpr int64_t kMaxCachedFileRead = kMaxEncodedBlockSize + 1;
// The largest window a block's frame may ask of the decoder.
inline constexpr int64_t kMaxDecoderWindow = 8388608;

// The chunker's fixed settings (FastCDC, normalisation level 2).
inline constexpr size_t kScanMinSize = 262144;
inline constexpr size_t kScanAvgSize = 1048576;
inline constexpr size_t kScanMaxSize = 4194304;
inline constexpr int kScanNormalization = 2;

// Carried by every integrity failure of a cached block: Is(err, kCorruptBlock). A missing block
// carries filex::kNotExist instead.
extern const base::Error kCorruptBlock;

// The SHA-256 of a chunk's raw bytes.
class Hash {
 public:
  static constexpr size_t kSize = 32;
  using Bytes = std::array<uint8_t, kSize>;

  Hash() = default;
  explicit Hash(const Bytes& bytes) : bytes_(bytes) {}
  static Hash Of(std::string_view data);

  const Bytes& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string String() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Bytes bytes_{};
};

// 64 hexadecimal digits of either case.
base::Result<Hash> ParseHash(std::string_view text);

// One Zstandard frame holding `raw` (1 to kMaxRawBlockSize bytes): one thread, a 4 MiB window,
// the library's default level.
base::Result<std::string> EncodeBlock(std::string_view raw);
// The raw bytes of one frame, at most `raw_limit` (1 to kMaxRawBlockSize) of them. Refused without
// decoding: a frame whose header asks for a window past kMaxDecoderWindow or declares more content
// than the limit, anything but exactly one data frame; while decoding, output past the limit. The
// only memory it takes is the output (at most the limit) and the decoder's own state.
base::Result<std::string> DecodeBlock(std::string_view encoded, int64_t raw_limit);

// <root>/sha256/<first 2 digits>/<other 62 digits>.zst, cleaned. An empty root is refused.
base::Result<std::string> CachePath(std::string_view root, const Hash& hash);

// The cache under one root directory. It keeps nothing in memory: every call works on the disk,
// holding a process-wide lock on the block's path (different blocks never wait for each other).
// Across processes each block file is replaced whole by a rename, so any reader sees either no
// block or a complete one, and a reader checks what it sees anyway.
class Cache {
 public:
  explicit Cache(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // The block's path, and the path of its partial download (the block's path + ".part"), which
  // the downloader writes and this cache only names and removes.
  base::Result<std::string> BlockPath(const Hash& hash) const { return CachePath(root_, hash); }
  base::Result<std::string> PartPath(const Hash& hash) const;

  // Creates the block's directory (owner-only) and checks that it stays inside the root.
  base::Status EnsureParent(const Hash& hash) const;

  // Stores `raw` under its SHA-256 and returns that. A valid block already there is kept (the
  // call only verifies it); a corrupt one is replaced. A publication that loses a race to an
  // equal one from another task or process counts as success.
  base::Result<Hash> PutRaw(std::string_view raw) const;
  // The block's verified raw bytes. Missing: an error carrying filex::kNotExist; damaged in any
  // way (size, frame, digest, not a regular file): an error carrying kCorruptBlock, and the block
  // is removed, so the chunk is missing from then on and gets fetched again.
  base::Result<std::string> GetRaw(const Hash& hash) const;

  // Removes the block only when it is corrupt; a valid or missing block is no error.
  base::Status RemoveCorrupt(const Hash& hash) const;
  // Removes the block; a missing one is no error.
  base::Status RemoveRaw(const Hash& hash) const;
  // Removes the partial download, without the block's lock (its downloader serialises its own
  // work on a chunk).
  base::Status RemovePart(const Hash& hash) const;

  // Removes every block and partial download whose hash `keep` refuses; other files and anything
  // that is no regular file stay. Best effort: what cannot be removed is left.
  void Prune(const std::function<bool(const Hash&)>& keep) const;
  // Removes every block; partial downloads, other files and anything that is no regular file
  // stay. Best effort.
  void RemoveBlocks() const;

 private:
  std::string root_;
};

// A chunk that Scan cut: where it starts in the stream, its length and its hash.
struct ScanChunk {
  int64_t offset = 0;
  int64_t length = 0;
  Hash hash;
};

// Fills `buf` with up to `len` bytes; 0 means the end of the stream.
using ScanReader = std::function<base::Result<size_t>(char* buf, size_t len)>;
// Gets each chunk's bytes (valid only during the call: copy them to keep them) and its record;
// an error stops the scan.
using ScanCallback = std::function<base::Status(std::string_view bytes, const ScanChunk& chunk)>;

// Cuts the stream into content-defined chunks with the fixed settings above, in stream order,
// and hashes each. The callback's error is returned unchanged, as is the reader's. An empty
// stream gives no chunk. The cut points depend only on the bytes, never on how the reader
// splits them. The reader is called on a thread of its own, which cuts ahead while the calling
// thread hashes and calls the callback.
base::Status Scan(const ScanReader& reader, const ScanCallback& callback);

// A reader of an open file descriptor (read(2), interruptions retried).
ScanReader FileReader(int fd);

}  // namespace fenwyr::updatechunks

template <>
struct std::hash<fenwyr::updatechunks::Hash> {
  size_t operator()(const fenwyr::updatechunks::Hash& h) const noexcept {
    size_t v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes()[i];
    return v;
  }
};
