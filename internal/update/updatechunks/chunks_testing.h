#pragma once

// Helpers the package's tests share.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::updatechunks::testing {

// The text of a failure, or "" for success.
inline std::string Text(const base::Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// splitmix64 bytes: the same on every machine, fast enough to make tens of MiB in a test.
inline std::string Pseudorandom(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(x >> (8 * (i % 8)));
  return out;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace fenwyr::updatechunks::testing
