#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fenwyr::base {

// Fills `out` with `n` bytes from the system's secure random source; false when it fails.
bool SecureRandom(void* out, size_t n);

// 32 lower-case hex characters from 16 random bytes.
// When the random source fails, the decimal Unix time in nanoseconds stands in.
std::string NewID();

// Same rule with an injected random source (tests).
std::string NewIDWith(const std::function<bool(void*, size_t)>& random);

// Lower-case hex of arbitrary bytes.
std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(const std::string& bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

// Bytes of a hex text in either letter case; nullopt for an odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view hex);

// A random version-4 UUID string ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string NewUUID();

}  // namespace fenwyr::base
