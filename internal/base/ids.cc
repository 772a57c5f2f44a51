#include "internal/base/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/base/timeutil.h"

namespace fenwyr::base {

bool SecureRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string HexEncode(const void* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

std::string NewIDWith(const std::function<bool(void*, size_t)>& random) {
  unsigned char b[16];
  if (!random(b, sizeof b)) return std::to_string(NowUnixNano());
  return HexEncode(b, sizeof b);
}

namespace {

// Random bytes drawn from the system a batch at a time: one call per id cost more than the rest
// of an event. Each thread has its own batch; a forked child drops the one it inherited, so that
// it never hands out the ids its parent will.
struct RandomBatch {
  unsigned char bytes[512];
  size_t used = sizeof bytes;
};

thread_local RandomBatch batch;

void DropInheritedBatch() { batch.used = sizeof batch.bytes; }

bool BatchedRandom(void* out, size_t n) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, DropInheritedBatch); });
  if (n > sizeof batch.bytes) return SecureRandom(out, n);
  if (sizeof batch.bytes - batch.used < n) {
    if (!SecureRandom(batch.bytes, sizeof batch.bytes)) return false;
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes + batch.used, n);
  // Handed-out bytes do not stay behind.
  std::memset(batch.bytes + batch.used, 0, n);
  batch.used += n;
  return true;
}

}  // namespace

std::string NewID() { return NewIDWith(BatchedRandom); }

std::string NewUUID() {
  unsigned char b[16];
  if (!SecureRandom(b, sizeof b)) {
    // No random source: time is still unique enough for a local identifier.
    uint64_t t = static_cast<uint64_t>(NowUnixNano());
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ i;
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = HexEncode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace fenwyr::base
