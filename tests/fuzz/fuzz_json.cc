// base::ParseJSON, which reads tool arguments, MCP messages and Connect bodies. It takes exactly
// the texts that JSON's grammar (RFC 8259) takes, as a reader of that grammar written here
// apart from it judges them, and what it takes, written out again, reads back as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace {

// A recogniser of the grammar, with the parser's documented limits: nesting up to 10000 levels,
// a leading byte-order mark allowed, and a number whose value overflows a double refused.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}

  bool Valid() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    Space();
    if (!Value(0)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 10000;

  bool More() const { return at_ < s_.size(); }
  char Peek() const { return More() ? s_[at_] : '\0'; }
  bool Take(char c) {
    if (!More() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool Value(int depth) {
    switch (Peek()) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    Space();
    if (Take('}')) return true;
    for (;;) {
      Space();
      if (Peek() != '"' || !String()) return false;
      Space();
      if (!Take(':')) return false;
      Space();
      if (!Value(depth)) return false;
      Space();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    Space();
    if (Take(']')) return true;
    for (;;) {
      Space();
      if (!Value(depth)) return false;
      Space();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const size_t start = at_;
    Take('-');
    if (Take('0')) {
    } else if (More() && Peek() >= '1' && Peek() <= '9') {
      while (More() && IsDigit(Peek())) ++at_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (!More() || !IsDigit(Peek())) return false;
      while (More() && IsDigit(Peek())) ++at_;
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!More() || !IsDigit(Peek())) return false;
      while (More() && IsDigit(Peek())) ++at_;
    }
    const std::string text(s_.substr(start, at_ - start));
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  int Hex4() {
    if (at_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (IsDigit(c)) {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // One UTF-8 encoded scalar value, shortest form, no surrogates, at most U+10FFFF.
  bool Utf8() {
    const auto b = [this](size_t k) { return static_cast<unsigned char>(s_[at_ + k]); };
    const unsigned char c = b(0);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++at_;
      return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (at_ + n > s_.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    at_ += n;
    return true;
  }

  bool String() {
    ++at_;  // the opening quote
    for (;;) {
      if (!More()) return false;
      const char c = Peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (!Utf8()) return false;
        continue;
      }
      ++at_;
      const char e = Peek();
      ++at_;
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        continue;
      }
      if (e != 'u') return false;
      const int u = Hex4();
      if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (!Take('\\') || !Take('u')) return false;
        const int low = Hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = fenwyr::base::ParseJSON(text);
  if (parsed.has_value() != Grammar(text).Valid()) std::abort();
  if (!parsed) return 0;
  auto again = fenwyr::base::ParseJSON(fenwyr::base::WriteJSON(*parsed));
  if (!again || *again != *parsed) std::abort();
  // From then on the text stays as it is (the first writing may still change a number's type:
  // -0.0 is written "-0", which reads as the integer 0).
  const std::string written = fenwyr::base::WriteJSON(*again);
  auto third = fenwyr::base::ParseJSON(written);
  if (!third || fenwyr::base::WriteJSON(*third) != written) std::abort();
  return 0;
}
