/*
 * Text helpers that work on bytes: trimming, case folding, splitting, escaping and counting. Quote
 * and EscapeForDisplay differ only in the flags they give AppendEscaped, which walks the input
 * with DecodeRune and asks Printable whether a character may be copied as it stands.
 * CountCodePoints uses the same decoder, so it agrees with the escapes on which bytes are invalid.
 * The functions keep no state between calls.
 */
#include "internal/base/strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fenwyr::base {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7f may
  // be negative, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// n separators give n + 1 pieces, empty ones included: "a,,b" gives "a", "", "b", and an empty
// text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a trailing separator this equals s.size(), which find and substr both accept, so the
    // last piece is empty.
    start = pos + 1;
  }
}

namespace {

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when the byte there starts none.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  // The bounds check comes first, so a sequence cut off by the end of the text is refused without
  // reading past it.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2. For C3 A9: 0x03
  // << 6 | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    r = (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Refuses overlong forms (E0 80 80 would decode to 0) and surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of each
  // plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

}  // namespace

namespace {

// Appends `s` with Quote's escapes; quotes and backslashes are escaped only with `quoted`, line
// feeds and tabs kept only with `keep_layout`.
void AppendEscaped(std::string& out, std::string_view s, bool quoted, bool keep_layout) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Only one byte is given up, so a valid character right after a broken sequence is still
      // decoded.
      ++i;
      continue;
    }
    // Tested before Printable, which accepts both characters and would let them through bare.
    if (quoted && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r) || (keep_layout && (r == '\n' || r == '\t'))) {
      out.append(s.data() + i, n);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
              out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, /*quoted=*/true, /*keep_layout=*/false);
  out += '"';
  return out;
}

std::string EscapeForDisplay(std::string_view s, bool keep_layout) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, /*quoted=*/false, keep_layout);
  return out;
}

size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  char32_t r;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = DecodeRune(s, i, r);
    i += n == 0 ? 1 : n;
  }
  return count;
}

int64_t CountLineFeeds(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t kLanes = 0x00ff00ff00ff00ffULL;
  const char* p = text.data();
  const size_t n = text.size();
  int64_t total = 0;
  size_t i = 0;
  while (n - i >= 8) {
    // Per-byte tallies, added up before any of them can pass 255.
    uint64_t tallies = 0;
    // Each word adds at most 1 to a byte's tally, so 255 words cannot carry into the next byte.
    // 5000 bytes are 625 words, taken in rounds of 255, 255 and 115.
    const size_t words = std::min<size_t>((n - i) / 8, 255);
    for (size_t k = 0; k < words; ++k, i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      // Bytes equal to '\n' become 0. Such a byte then gives 0x7f, inverted and masked 0x80,
      // shifted 1; a byte 0x8a gives x = 0x80, which the OR keeps set, so it adds 0.
      const uint64_t x = w ^ (kOnes * '\n');
      // The high bit of each byte that is zero in x, exactly (no borrow crosses bytes).
      tallies += (~(((x & kLow7) + kLow7) | x) & ~kLow7) >> 7;
    }
    // Neighbouring tallies are added into four 16-bit lanes of at most 510 each. The
    // multiplication sums the lanes into the top 16 bits, at most 2040, so nothing overflows.
    const uint64_t pairs = (tallies & kLanes) + ((tallies >> 8) & kLanes);
    total += static_cast<int64_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < n; ++i) total += p[i] == '\n';
  return total;
}

}  // namespace fenwyr::base
