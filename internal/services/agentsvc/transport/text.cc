/*
 * Cuts UTF-8 text to a byte budget, searches text without regard to ASCII case, and sorts a stream
 * failure into a service code and class by its message. The cut decodes one character at a time,
 * measures it as it would be written out and encodes it again, so a broken byte counts at the size
 * of its replacement. The classifier runs the search over a fixed table of phrases, and the order
 * of the rows settles a message that matches more than one. Nothing is kept between calls.
 */
#include "internal/services/agentsvc/transport/text.h"

#include <array>
#include <cstdint>

#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc::transport {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character at the start of `s` and its length in bytes; an invalid sequence (overlong,
// surrogate, beyond U+10FFFF, cut short) reads as U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in TruncateUTF8Bytes
  // ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // The lead byte alone does not rule out bad values: ED A0 80 decodes to 0xD800, a surrogate,
    // and falls through to the replacement.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kReplacement, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneLen(char32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct ClassRow {
  std::array<std::string_view, 7> parts;
  std::string_view code;
  errcodes::ErrorClass error_class;
};

// Searched in order; the first row with a matching part decides.
constexpr ClassRow kStreamErrorRows[] = {
    {{"505", "http version not supported", "http/1", "http_1_1_required", "no first frame",
      "unavailable", "connection refused"},
     "SERVER:UNAVAILABLE",
     errcodes::ErrorClass::kRetryable},
    {{"deadline", "timeout"}, "PROVIDER:REQUEST_TIMEOUT", errcodes::ErrorClass::kRetryable},
    {{"unauthenticated", "token"}, "AUTH:UNAUTHENTICATED", errcodes::ErrorClass::kNonRetryable},
    {{"insufficient", "credit"},
     "BILLING:INSUFFICIENT_CREDIT",
     errcodes::ErrorClass::kNonRetryable},
};

}  // namespace

std::string TruncateUTF8Bytes(std::string_view s, int max_bytes) {
  if (max_bytes < 1) return "";
  const auto limit = static_cast<size_t>(max_bytes);
  if (s.size() <= limit) return std::string(s);
  std::string out;
  out.reserve(limit);
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Counts the bytes to be written, not those read: "a\xFFzzzz" with a limit of 4 takes 1 for
    // the "a" and 3 for U+FFFD, and the first "z" ends the loop.
    if (out.size() + RuneLen(r) > limit) break;
    AppendRune(out, r);
    s.remove_prefix(n);
  }
  return out;
}

bool ContainsFoldStr(std::string_view s, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && LowerASCII(s[i + j]) == LowerASCII(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

StreamErrorClass ClassifyStreamErrorV2(const base::Error& err) {
  if (err.empty()) return {"", std::string(errcodes::ErrorClassName(errcodes::ErrorClass::kFatal))};
  const std::string& text = err.message();
  for (const auto& row : kStreamErrorRows) {
    for (std::string_view part : row.parts) {
      // Rows with fewer than seven phrases end in empty ones. They must be skipped, since
      // ContainsFoldStr finds an empty part in any text.
      if (!part.empty() && ContainsFoldStr(text, part)) {
        return {std::string(row.code), std::string(errcodes::ErrorClassName(row.error_class))};
      }
    }
  }
  return {std::string(errcodes::kAgentStreamBroken),
          std::string(errcodes::ErrorClassName(errcodes::ErrorClass::kFatal))};
}

}  // namespace fenwyr::agentsvc::transport
