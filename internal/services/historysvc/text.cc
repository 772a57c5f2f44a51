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
      i = start + 1;
    }
    out.push_back(Char{c, static_cast<size_t>(start)});
  }
  out.push_back(Char{0, text.size()});
  return out;
}

size_t CountCodePoints(std::string_view text) { return SplitChars(text).size() - 1; }

int32_t LowerCodePoint(int32_t cp) { return u_tolower(cp); }

bool IsSpaceCodePoint(int32_t cp) { return u_isUWhiteSpace(cp); }

}  // namespace fenwyr::historysvc
