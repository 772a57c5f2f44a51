#pragma once

// Text by Unicode code point, for counting, lower-casing and cutting without breaking a character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"

namespace fenwyr::historysvc {

// One character of a text: its code point (U+FFFD for a byte that is not UTF-8, which counts as
// one character) and where its bytes start.
struct Char {
  int32_t cp;
  size_t offset;
};

// The characters of `text`, followed by an end marker at offset text.size().
std::vector<Char> SplitChars(std::string_view text);
using base::CountCodePoints;
// The simple lower-case mapping of one code point.
int32_t LowerCodePoint(int32_t cp);
bool IsSpaceCodePoint(int32_t cp);

// The byte offset `count` characters after `from` (characters as SplitChars counts them), or
// text.size() when the text ends first.
size_t AdvanceChars(std::string_view text, size_t from, size_t count);
// The number of characters in text[0, offset).
size_t CharsBefore(std::string_view text, size_t offset);

// The largest n <= limit such that text[0, n) ends on a character boundary.
size_t CutPoint(std::string_view text, size_t limit);
// `text` (the first part of a text of `total` bytes) cut at a character boundary so that it and a
// note saying the text was cut, with its whole size, fit in `limit` bytes together.
std::string CutText(std::string_view text, size_t total, size_t limit);

}  // namespace fenwyr::historysvc
