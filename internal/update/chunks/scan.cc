/*
 * Cuts a byte stream into content-defined chunks and gives each with its offset, length and
 * SHA-256 to a callback. Scan pulls bytes from a ScanReader, such as the one FileReader makes,
 * into a sliding buffer, and FastCDCCut picks each chunk's length from the bytes ahead. Hash holds
 * a raw digest, which ParseHash and String turn from and to hexadecimal text.
 */
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/update/chunks/chunks.h"
#include "internal/update/chunks/fastcdc.h"

namespace fenwyr::updatechunks {
namespace {

// Room for a whole maximum-size chunk after the one being cut, so each refill reads at least
// kScanMaxSize bytes.
constexpr size_t kScanBufferSize = 2 * kScanMaxSize;

}  // namespace

Hash Hash::Of(std::string_view data) {
  Bytes out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return Hash(out);
}

std::string Hash::String() const { return base::HexEncode(bytes_.data(), bytes_.size()); }

base::Result<Hash> ParseHash(std::string_view text) {
  if (text.size() != 2 * Hash::kSize) {
    return base::Fail("updatechunks: SHA-256 hash must contain 64 hexadecimal characters");
  }
  const std::optional<std::string> decoded = base::HexDecode(text);
  if (!decoded) return base::Fail("updatechunks: invalid SHA-256 hash");
  Hash::Bytes bytes;
  // The length check above makes the decoded text exactly kSize bytes, so the copy fills the
  // array.
  std::memcpy(bytes.data(), decoded->data(), bytes.size());
  return Hash(bytes);
}

base::Status Scan(const ScanReader& reader, const ScanCallback& callback) {
  if (!reader) return base::Fail("updatechunks: nil scan reader");
  if (!callback) return base::Fail("updatechunks: nil scan callback");
  std::vector<char> buf(kScanBufferSize);
  size_t start = 0;  // the next chunk's first byte in buf
  size_t end = 0;    // one past the last byte read
  bool eof = false;
  int64_t offset = 0;
  for (;;) {
    // A cut sees a whole maximum-size chunk ahead of it, or everything up to the end.
    if (!eof && end - start < kScanMaxSize) {
      // Moves the uncut tail to the front to make room for the refill. Views given to earlier
      // callbacks point into this buffer, so a callback must copy what it keeps.
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      while (end < buf.size() && !eof) {
        auto n = reader(buf.data() + end, buf.size() - end);
        if (!n) return base::Fail(n.error());
        if (*n > buf.size() - end)
          return base::Fail("updatechunks: scan reader overran its buffer");
        // A read of 0 bytes means the end; a short read only makes the loop read again.
        eof = *n == 0;
        end += *n;
      }
    }
    if (start == end) return base::Ok();
    const std::string_view rest(buf.data() + start, end - start);
    const size_t length = FastCDCCut(rest);
    const std::string_view bytes = rest.substr(0, length);
    const ScanChunk chunk{
        .offset = offset, .length = static_cast<int64_t>(length), .hash = Hash::Of(bytes)};
    // A failing callback ends the scan, and its status is returned unchanged.
    if (auto st = callback(bytes, chunk); !st) return st;
    start += length;
    offset += static_cast<int64_t>(length);
  }
}

// The descriptor is borrowed: the caller keeps it open while the reader is in use and closes it
// afterwards. Reading starts at its current position.
ScanReader FileReader(int fd) {
  return [fd](char* buf, size_t len) -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("updatechunks: read", errno));
    }
  };
}

}  // namespace fenwyr::updatechunks
