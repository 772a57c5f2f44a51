#pragma once

// The checkpoint archive: a POSIX tar stream (ustar headers, PAX extended headers for what ustar
// cannot hold) inside gzip. Written by our own code because a checkpoint carries a tombstone entry
// (type 'T') that no tar library writes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::checkpoint {

inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeRegularOld = '\0';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeTombstone = 'T';

struct TarHeader {
  std::string name;
  char type = kTypeRegular;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
};

// How an archive is compressed. The tar stream is cut into pieces of `member_bytes`, each a gzip
// member of its own; with more than one thread the members are compressed in parallel and written
// in order. Concatenated members are one gzip stream to every reader (RFC 1952).
struct CompressionOptions {
  int level = 1;
  int threads = 1;
  size_t member_bytes = size_t{1} << 20;
};

// Writes a gzip-compressed tar stream to `fd` (not owned). Not safe for concurrent use.
class ArchiveWriter {
 public:
  ArchiveWriter(int fd, CompressionOptions options);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Starts an entry. The previous entry must have received exactly its size in data.
  base::Status WriteHeader(const TarHeader& header);
  // Appends data to the current entry; more than its size is an error.
  base::Status Write(std::string_view data);
  // Copies the current entry's whole data from `fd`: exactly the header's size. A file that ends
  // early or has more bytes than that fails. `seen`, when set, gets the bytes as they are copied.
  base::Status CopyFrom(int fd, const std::function<void(std::string_view)>& seen = {});
  // The tar end: padding of the last entry and two zero blocks. The end is a stored gzip member
  // of its own (EndMember), so entries can later be appended in its place.
  base::Status CloseTar();
  // Compresses what is left, waits for the members in flight and writes them.
  base::Status CloseGzip();

 private:
  base::Status Emit(std::string_view bytes);
  base::Status FinishEntry();
  base::Status SubmitPending(bool final);
  base::Status DrainOne();

  int fd_;
  CompressionOptions options_;
  std::string pending_;  // tar bytes not yet compressed
  std::deque<std::future<base::Result<std::string>>> in_flight_;
  int64_t remaining_ = 0;  // data bytes the current entry still needs
  int64_t entry_size_ = 0;
  bool tar_closed_ = false;
  base::Error failure_;
};

// Compresses `data` as one complete gzip member.
base::Result<std::string> GzipMember(std::string_view data, int level);
// The last bytes of every archive this writer closes: the tar end as a stored gzip member.
const std::string& EndMember();

// Reads a gzip-compressed tar stream from `fd` (not owned), entry by entry.
class ArchiveReader {
 public:
  explicit ArchiveReader(int fd);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Checks the gzip header; fails for anything that is not gzip.
  base::Status Open();
  // The next entry, skipping what was not read of the current one; nullopt at the end.
  base::Result<std::optional<TarHeader>> Next();
  // Reads up to `n` bytes of the current entry's data; 0 at its end.
  base::Result<size_t> Read(char* out, size_t n);

 private:
  // Fills `out` with exactly `n` bytes of the tar stream; false at a clean end of the stream
  // before the first byte.
  base::Result<bool> ReadFull(char* out, size_t n);
  base::Result<size_t> ReadSome(char* out, size_t n);
  base::Status Skip(int64_t n);

  int fd_;
  z_stream zs_{};
  bool zs_ready_ = false;
  bool eof_ = false;         // no more compressed input
  bool stream_end_ = false;  // the last member ended and nothing follows
  std::string in_;
  std::string out_;
  size_t out_pos_ = 0;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
};

}  // namespace fenwyr::checkpoint
