// One chunk from the feed into the cache. Its encoded block is written to a part file beside the
// block's cache path, so an interrupted transfer continues with a range request later; only a
// part whose encoded digest, raw size and raw digest all match the signed manifest is published.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/keyed_mutex.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/updatechunks/chunks.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::selfupdate {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// Raised before the surplus piece is written. DownloadChunk tests for this sentinel and deletes
// the part, whereas other transfer errors leave the part in place.
const Error kExceedsExpected = Error::Sentinel("selfupdate: chunk response exceeds expected size");
// Ends a transfer whose answer asked for the part to start over.
const Error kRestartPart = Error::Sentinel("selfupdate: chunk part restarts");

// Both failures, the first one's identity kept.
Error Joined(const Error& a, const Error& b) {
  // Only the text of `b` survives, so a later base::Is can match `a` but not `b`.
  return Error::WithCause(a.message() + "\n" + b.message(), a);
}

// The process-wide per-chunk locks, keyed by the block's absolute, cleaned path: all work on one
// block (lookup, part file, transfer, publication) by any task of this process runs under its
// lock, which is taken before any of the cache's own path locks.
base::KeyedMutex& ChunkLocks() {
  // Allocated once and not deleted, so no static destructor can take the locks away from a thread
  // still running at process exit.
  static base::KeyedMutex* locks = new base::KeyedMutex();
  return *locks;
}

// Owns one descriptor, with -1 standing for none. The destructor drops the error of close, so a
// path that must know the data was accepted calls Close itself first.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { (void)Close(); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  int fd() const { return fd_; }
  void Reset(int fd) {
    (void)Close();
    fd_ = fd;
  }
  Status Close() {
    if (fd_ < 0) return Ok();
    const int rc = ::close(fd_);
    // Cleared before the result is looked at, so a failed close is not repeated by the destructor.
    // On Linux the number is released even then and may already belong to another thread's file.
    fd_ = -1;
    if (rc != 0) return Fail(base::ErrnoError("selfupdate: close chunk part", errno));
    return Ok();
  }

 private:
  int fd_;
};

// The part file's bytes, when it holds no more than `limit` of them.
Result<std::string> ReadPart(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Fail(Error::Wrap("selfupdate: open chunk part", base::ErrnoError(path, errno)));
  FileCloser closer(fd);
  // One byte of room beyond the limit makes an oversized file visible without reading it all: with
  // a limit of 1000, a 5000-byte file yields 1001 bytes, and the size comparison in
  // PublishChunkPart refuses it.
  std::string out(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("selfupdate: read chunk part", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// Accepts ASCII digits only: a sign, a blank or an empty text fails, while leading zeros pass, so
// "007" gives 7.
Result<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return Fail("empty decimal");
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail("invalid decimal");
    const int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With v =
    // 922337203685477580, the digit 7 still fits and gives INT64_MAX; for the digit 8 the bound
    // drops to 922337203685477579 and the text is refused.
    if (v > (INT64_MAX - d) / 10) return Fail("invalid decimal: value out of range");
    v = v * 10 + d;
  }
  return v;
}

// The answer must cover exactly the rest of the block. For offset 400 and an encoded size of 1000
// only start 400, inclusive end 999 and total 1000 pass, as in "bytes 400-999/1000". An unknown
// total written as "*" fails in ParseDecimal, and a header without a blank fails the unit test.
Status ValidateContentRange(std::string_view header, int64_t offset, int64_t encoded_size) {
  const std::string_view h = base::TrimSpace(header);
  const size_t blank = h.find(' ');
  if (blank == std::string_view::npos || h.substr(0, blank) != "bytes") {
    return Fail("selfupdate: invalid chunk Content-Range unit");
  }
  const std::string_view rest = h.substr(blank + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail("selfupdate: invalid chunk Content-Range");
  const std::string_view range = rest.substr(0, slash);
  const std::string_view total_text = rest.substr(slash + 1);
  const size_t dash = range.find('-');
  // A second slash or dash is refused here, so each of the three numbers has exactly one possible
  // reading.
  if (dash == std::string_view::npos || total_text.find('/') != std::string_view::npos ||
      range.substr(dash + 1).find('-') != std::string_view::npos) {
    return Fail("selfupdate: invalid chunk Content-Range");
  }
  auto start = ParseDecimal(range.substr(0, dash));
  if (!start) return Fail("selfupdate: invalid chunk Content-Range start");
  auto end = ParseDecimal(range.substr(dash + 1));
  if (!end) return Fail("selfupdate: invalid chunk Content-Range end");
  auto total = ParseDecimal(total_text);
  if (!total) return Fail("selfupdate: invalid chunk Content-Range total");
  if (*start != offset || *end + 1 != encoded_size || *total != encoded_size) {
    return Fail("selfupdate: chunk Content-Range " + std::to_string(*start) + "-" +
                std::to_string(*end) + "/" + std::to_string(*total) + ", want " +
                std::to_string(offset) + "-" + std::to_string(encoded_size - 1) + "/" +
                std::to_string(encoded_size));
  }
  return Ok();
}

Result<int64_t> ResumablePartSize(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused as not regular instead of being
  // followed. A missing file is no error but size 0, which means a transfer from the start.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(base::ErrnoError("selfupdate: stat chunk part", errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("selfupdate: chunk part is not a regular file");
  return static_cast<int64_t>(st.st_size);
}

Result<URL> Provider::Impl::ChunkURL(const updatefeed::Chunk& chunk) const {
  if (chunk.path.empty()) return Fail("selfupdate: chunk path missing");
  return SameOriginURL(chunk.path);
}

// Returns false once the part file holds the full encoded length, and true when the server refused
// the range and the caller must delete the part and call again with offset 0. Only lengths are
// checked here; the digests are left to PublishChunkPart.
Result<bool> Provider::Impl::FetchChunkPart(const base::Context& ctx, Fetcher& fetcher,
                                            const URL& url, const std::string& part_path,
                                            int64_t offset, TransferCounters* counters,
                                            const updatefeed::Chunk& chunk) const {
  if (auto st = ValidateTrustedUpdateURL(base, url); !st) {
    return Fail(Error::Wrap("selfupdate: chunk request URL rejected", st.error()));
  }
  GetOptions options = FeedRequest();
  options.stall = stall_timeout;
  // The time limit grows with the bytes still due: 600000 bytes at a minimum rate of 100000 would
  // add 6000 ms to the stall timeout. Multiplying before dividing keeps fractions of a second.
  options.overall = stall_timeout + std::chrono::milliseconds((chunk.encoded_size - offset) * 1000 /
                                                              kMinimumChunkRate);
  if (offset > 0) options.header.Set("Range", "bytes=" + std::to_string(offset) + "-");

  FileCloser part(-1);
  int64_t remaining = 0;
  bool resumable = false;
  auto st = fetcher.Get(
      ctx, url, options,
      [&](const ResponseHead& head) -> Status {
        // The address that answered is checked as well as the one requested, before the part file
        // is opened or truncated.
        if (auto v = ValidateResponseURL(head.url); !v) return v;
        int64_t start = 0;
        int64_t expected = chunk.encoded_size;
        if (offset > 0) {
          if (head.status == 206) {
            // Without this match the body could belong to another position and would be appended
            // in the wrong place.
            if (auto v = ValidateContentRange(head.header.Get("Content-Range"), offset,
                                              chunk.encoded_size);
                !v) {
              return v;
            }
            start = offset;
            expected = chunk.encoded_size - offset;
          } else if (head.status == 416) {
            // The sentinel aborts the Get and is turned into the return value true below.
            return Fail(kRestartPart);
          } else if (head.status != 200) {
            // 200 is the whole chunk again: the part is rewritten from its start.
            return Fail("selfupdate: resume chunk: HTTP " + std::to_string(head.status));
          }
        } else if (head.status != 200) {
          return Fail("selfupdate: download chunk: HTTP " + std::to_string(head.status));
        }
        // A negative length means none was given; the count in `remaining` then has to catch a
        // body that is too long or too short.
        if (head.content_length >= 0 && head.content_length != expected) {
          return Fail("selfupdate: chunk Content-Length " + std::to_string(head.content_length) +
                      ", want " + std::to_string(expected));
        }
        // Opened only after the head was accepted, so a refused answer leaves an earlier part
        // untouched. Truncation applies when the body starts at byte 0, which includes a 200
        // answer to a range request.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
        const int fd = ::open(part_path.c_str(), flags, 0600);
        if (fd < 0)
          return Fail(base::ErrnoError("selfupdate: open chunk part " + part_path, errno));
        part.Reset(fd);
        if (start > 0) {
          struct stat sb {};
          if (::fstat(fd, &sb) != 0)
            return Fail(base::ErrnoError("selfupdate: stat chunk part", errno));
          // The offset was measured before the request went out, and ChunkLocks does not hold back
          // other processes. Writing at a stale offset would leave a gap or overwrite bytes.
          if (sb.st_size != offset) return Fail("selfupdate: chunk part changed during resume");
          if (::lseek(fd, offset, SEEK_SET) != offset) {
            return Fail(base::ErrnoError("selfupdate: seek chunk part", errno));
          }
        }
        remaining = expected;
        resumable = start > 0;
        return Ok();
      },
      [&](std::string_view piece) -> Status {
        if (ctx.Done()) return Fail(ctx.Err());
        // Compared before writing, so the part does not grow past the encoded size.
        if (static_cast<int64_t>(piece.size()) > remaining) return Fail(kExceedsExpected);
        if (int err = filex::WriteAll(part.fd(), piece); err != 0) {
          return Fail(base::ErrnoError("selfupdate: write chunk part", err));
        }
        remaining -= static_cast<int64_t>(piece.size());
        if (counters != nullptr) {
          // fetch_add returns the value before the addition, so the piece is added again to get
          // the new total. Bytes of a chunk that is fetched a second time count again.
          const int64_t total = counters->downloaded.fetch_add(static_cast<int64_t>(piece.size())) +
                                static_cast<int64_t>(piece.size());
          Report(Progress{.stage = "downloading",
                          .current = total,
                          .total = counters->network_total,
                          .downloaded_bytes = total,
                          .network_total_bytes = counters->network_total,
                          .resumable = resumable});
        }
        return Ok();
      });
  if (!st) {
    auto closed = part.Close();
    // A close error does not matter here, since the caller deletes the part.
    if (base::Is(st.error(), kRestartPart)) return true;
    // After a cancellation the context's error replaces whatever the aborted transfer reported.
    Error err = ctx.Done() ? ctx.Err() : st.error();
    if (!closed) err = Joined(err, closed.error());
    return Fail(err);
  }
  // The body ended early. The bytes written so far stay in the part, and the next DownloadChunk
  // asks for the rest.
  if (remaining > 0) {
    auto closed = part.Close();
    return Fail(closed ? Error::New("unexpected EOF")
                       : Joined(Error::New("unexpected EOF"), closed.error()));
  }
  // Write errors the kernel has deferred surface here, before the part is treated as complete.
  if (::fsync(part.fd()) != 0) return Fail(base::ErrnoError("selfupdate: sync chunk part", errno));
  if (auto closed = part.Close(); !closed) return Fail(closed.error());
  return false;
}

// Checks run from the outside in: encoded size and digest, then decoding, then raw size and
// digest. The part is removed last, so an interruption after PutRaw leaves a stray part that
// DownloadChunk clears on its next cache hit. When a check fails the part stays, and the caller
// must remove it.
Status Provider::Impl::PublishChunkPart(const std::string& part_path,
                                        const updatechunks::Hash& hash,
                                        const updatefeed::Chunk& chunk) const {
  auto encoded = ReadPart(part_path, chunk.encoded_size);
  if (!encoded) return Fail(encoded.error());
  if (static_cast<int64_t>(encoded->size()) != chunk.encoded_size ||
      !base::EqualFoldASCII(base::HexEncode(SHA256(*encoded)), chunk.encoded_sha256)) {
    return Fail("selfupdate: encoded chunk hash mismatch");
  }
  auto raw = updatechunks::DecodeBlock(*encoded, chunk.raw_size);
  if (!raw) return Fail(raw.error());
  if (static_cast<int64_t>(raw->size()) != chunk.raw_size || updatechunks::Hash::Of(*raw) != hash) {
    return Fail("selfupdate: raw chunk hash mismatch");
  }
  updatechunks::Cache cache(cache_dir);
  auto stored = cache.PutRaw(*raw);
  if (!stored) return Fail(stored.error());
  if (*stored != hash) return Fail("selfupdate: published raw chunk hash mismatch");
  return cache.RemovePart(hash);
}

// Success means the block is in the cache, whether it was found there, completed from an old part
// or downloaded.
Status Provider::Impl::DownloadChunk(const base::Context& ctx, Fetcher& fetcher,
                                     TransferCounters* counters,
                                     const updatefeed::Chunk& chunk) const {
  auto hash = updatechunks::ParseHash(chunk.sha256);
  if (!hash) return Fail(hash.error());
  const updatechunks::Cache cache(cache_dir);
  auto block = cache.BlockPath(*hash);
  if (!block) return Fail(block.error());
  std::error_code ec;
  // Different spellings of one cache directory must give the same lock key, so "a/../cache" and
  // "cache" are reduced to one path. Symbolic links are not resolved by this.
  const fs::path abs = fs::absolute(*block, ec);
  if (ec) return Fail(base::ErrnoError("selfupdate: resolve chunk path", ec.value()));
  const base::KeyedMutex::Held held = ChunkLocks().Lock(abs.lexically_normal().string());

  // Waiting for the lock can take as long as another task's whole transfer, so cancellation is
  // tested again before any work.
  if (ctx.Done()) return Fail(ctx.Err());
  auto cached = cache.GetRaw(*hash);
  if (cached) {
    if (static_cast<int64_t>(cached->size()) != chunk.raw_size) {
      return Fail("selfupdate: CAS chunk size conflicts with signed metadata");
    }
    return cache.RemovePart(*hash);
  }
  // A corrupt block is deleted and then fetched like a missing one; any other read error ends the
  // call.
  if (base::Is(cached.error(), updatechunks::kCorruptBlock)) {
    if (auto removed = cache.RemoveRaw(*hash); !removed) {
      return Fail(Joined(cached.error(), removed.error()));
    }
  } else if (!base::Is(cached.error(), filex::kNotExist)) {
    return Fail(cached.error());
  }

  // O_CREAT makes the part file but not its directory, so this has to come before the transfer.
  if (auto st = cache.EnsureParent(*hash); !st) return Fail(st.error());
  auto part_path = cache.PartPath(*hash);
  if (!part_path) return Fail(part_path.error());
  auto url = ChunkURL(chunk);
  if (!url) return Fail(url.error());
  auto offset = ResumablePartSize(*part_path);
  if (!offset) return Fail(offset.error());

  // A part longer than the block cannot be the beginning of it, so it is dropped.
  if (*offset > chunk.encoded_size) {
    if (auto st = cache.RemovePart(*hash); !st) return Fail(st.error());
    *offset = 0;
  }
  // A range request would be pointless here: for a 1000-byte block "bytes=1000-" names no byte.
  if (*offset > 0 && *offset == chunk.encoded_size) {
    // Complete before an interruption: published without a request.
    auto published = PublishChunkPart(*part_path, *hash, chunk);
    if (published) return Ok();
    if (auto st = cache.RemovePart(*hash); !st) return Fail(Joined(published.error(), st.error()));
    *offset = 0;
  }
  // Counts only downloads that arrived in full but failed publication: the first is fetched again
  // from byte 0, the second ends the call. Restarts are not counted, yet cannot repeat endlessly,
  // because after one the offset is 0 and a 416 is then an ordinary error.
  int failed_publishes = 0;
  for (;;) {
    auto restart = FetchChunkPart(ctx, fetcher, *url, *part_path, *offset, counters, chunk);
    if (!restart) {
      if (base::Is(restart.error(), kExceedsExpected)) {
        if (auto st = cache.RemovePart(*hash); !st)
          return Fail(Joined(restart.error(), st.error()));
      }
      // Any other failure keeps the part for the next attempt to resume.
      return Fail(restart.error());
    }
    if (*restart) {
      if (auto st = cache.RemovePart(*hash); !st) return Fail(st.error());
      *offset = 0;
      continue;
    }
    auto published = PublishChunkPart(*part_path, *hash, chunk);
    if (published) return Ok();
    // The rejected part has the full length, so if left behind the next call would take it for a
    // complete one.
    if (auto st = cache.RemovePart(*hash); !st) return Fail(Joined(published.error(), st.error()));
    if (failed_publishes == 1) return Fail(published.error());
    failed_publishes = 1;
    *offset = 0;
  }
}

}  // namespace fenwyr::selfupdate
