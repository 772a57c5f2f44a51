/*
 * Steps through UTF-8 text one code point at a time, so that callers can count, index and cut
 * without splitting a character. SplitChars, AdvanceChars and CharsBefore follow one stepping
 * rule, with an invalid byte as a character by itself, so their counts agree; CutPoint looks only
 * at byte patterns, and CutText relies on it.
 */
#include "internal/services/historysvc/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace fenwyr::historysvc {

std::vector<Char> SplitChars(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size() + 1);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // One invalid byte is one character; the next byte starts afresh.
      c = 0xFFFD;
      // U8_NEXT may have gone past several bytes of a broken sequence, so `i` is set back: E2 82
      // 41 gives U+FFFD, U+FFFD and 'A'.
      i = start + 1;
    }
    out.push_back(Char{c, static_cast<size_t>(start)});
  }
  out.push_back(Char{0, text.size()});
  return out;
}

int32_t LowerCodePoint(int32_t cp) { return u_tolower(cp); }

bool IsSpaceCodePoint(int32_t cp) { return u_isUWhiteSpace(cp); }

namespace {

// The offset after the character at `i`, as SplitChars steps.
size_t NextChar(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  auto at = static_cast<int32_t>(i);
  const int32_t start = at;
  UChar32 c;
  U8_NEXT(s, at, n, c);
  return c < 0 ? static_cast<size_t>(start) + 1 : static_cast<size_t>(at);
}

}  // namespace

size_t AdvanceChars(std::string_view text, size_t from, size_t count) {
  size_t at = from;
  for (size_t k = 0; k < count && at < text.size(); ++k) at = NextChar(text, at);
  return at;
}

size_t CharsBefore(std::string_view text, size_t offset) {
  size_t n = 0;
  for (size_t at = 0; at < offset && at < text.size(); at = NextChar(text, at)) ++n;
  return n;
}

size_t CutPoint(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t at = limit;
  // A UTF-8 character has at most three continuation bytes, so the search goes back no further. In
  // "a€" (61 E2 82 AC) a limit of 3 goes back to 1; after a longer run of such bytes the cut stays
  // at `limit`.
  const size_t floor = limit >= 3 ? limit - 3 : 0;
  // Back over continuation bytes to the start of the character that the limit splits.
  while (at > floor && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) --at;
  return (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80 ? limit : at;
}

std::string CutText(std::string_view text, size_t total, size_t limit) {
  const std::string note = "\n\n[… cut: the whole text has " + std::to_string(total) + " bytes]";
  const size_t room = limit > note.size() ? limit - note.size() : 0;
  std::string out(text.substr(0, CutPoint(text, room)));
  out += note;
  return out;
}

}  // namespace fenwyr::historysvc
