#pragma once

// Text by Unicode code point, for counting, lower-casing and cutting without breaking a character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::historysvc {

// One character of a text: its code point (U+FFFD for a byte that is not UTF-8, which counts as
// one character) and where its bytes start.
struct Char {
  int32_t cp;
  size_t offset;
};

// The characters of `text`, followed by an end marker at offset text.size().
std::vector<Char> SplitChars(std::string_view text);
size_t CountCodePoints(std::string_view text);
// The simple lower-case mapping of one code point.
int32_t LowerCodePoint(int32_t cp);
bool IsSpaceCodePoint(int32_t cp);

}  // namespace fenwyr::historysvc
