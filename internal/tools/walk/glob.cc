#include "internal/tools/walk/glob.h"

#include <string>
#include <vector>

namespace fenwyr::walk {
namespace {

// Decodes one UTF-8 character at s[i] (a lone byte when invalid); advances i.
char32_t NextChar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<size_t>(len);
  return c;
}

// Matches the class starting after '[' at p[pi] against c; advances pi past ']'. -1: malformed.
int MatchClass(std::string_view p, size_t& pi, char32_t c) {
  bool negate = false;
  if (pi < p.size() && p[pi] == '^') {
    negate = true;
    ++pi;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    if (pi >= p.size()) return -1;
    if (p[pi] == ']' && ranges > 0) {
      ++pi;
      break;
    }
    const char32_t lo = NextChar(p, pi);
    char32_t hi = lo;
    if (pi < p.size() && p[pi] == '-') {
      ++pi;
      if (pi >= p.size()) return -1;
      hi = NextChar(p, pi);
    }
    if (lo <= c && c <= hi) matched = true;
    ++ranges;
  }
  return matched != negate ? 1 : 0;
}

// 1 match, 0 no match, -1 malformed.
int Match(std::string_view p, std::string_view s) {
  size_t pi = 0;
  size_t si = 0;
  size_t star_p = std::string_view::npos;
  size_t star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t pj = pi;
      size_t sj = si;
      const char32_t c = NextChar(s, sj);
      bool ok = false;
      if (p[pj] == '?') {
        ++pj;
        ok = true;
      } else if (p[pj] == '[') {
        ++pj;
        const int r = MatchClass(p, pj, c);
        if (r < 0) return -1;
        ok = r == 1;
      } else {
        ok = NextChar(p, pj) == c;
      }
      if (ok) {
        pi = pj;
        si = sj;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return ValidGlob(p) ? 0 : -1;
    pi = star_p;
    NextChar(s, star_s);
    si = star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  if (!ValidGlob(p)) return -1;
  return pi == p.size() ? 1 : 0;
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether the pattern's parts from `pi` match the path's parts from `si`. Each (pi, si) is
// decided once: tried afresh, every "**" would try every split of the path again, so a pattern of
// a dozen "**/*/" took a minute for one path.
class PartsMatcher {
 public:
  PartsMatcher(const std::vector<std::string_view>& p, const std::vector<std::string_view>& s)
      : p_(p), s_(s), known_((p.size() + 1) * (s.size() + 1), kUnknown) {}

  bool Match(size_t pi, size_t si) {
    char& memo = known_[pi * (s_.size() + 1) + si];
    if (memo == kUnknown) memo = Decide(pi, si) ? kYes : kNo;
    return memo == kYes;
  }

 private:
  static constexpr char kUnknown = 0;
  static constexpr char kYes = 1;
  static constexpr char kNo = 2;

  bool Decide(size_t pi, size_t si) {
    if (pi == p_.size()) return si == s_.size();
    if (p_[pi] == "**") {
      if (pi + 1 == p_.size()) return true;
      for (size_t k = si; k <= s_.size(); ++k) {
        if (Match(pi + 1, k)) return true;
      }
      return false;
    }
    return si < s_.size() && MatchElement(p_[pi], s_[si]) && Match(pi + 1, si + 1);
  }

  const std::vector<std::string_view>& p_;
  const std::vector<std::string_view>& s_;
  std::vector<char> known_;
};

}  // namespace

bool ValidGlob(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] != '[') {
      ++i;
      continue;
    }
    ++i;
    if (MatchClass(p, i, 0) < 0) return false;
  }
  return true;
}

bool MatchElement(std::string_view pattern, std::string_view name) {
  return Match(pattern, name) == 1;
}

bool MatchGlob(std::string_view pattern, std::string_view path) {
  std::string p(pattern);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.find('/') == std::string::npos) {
    const size_t slash = path.rfind('/');
    return MatchElement(p, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  const std::vector<std::string_view> pattern_parts = SplitSlash(p);
  const std::vector<std::string_view> path_parts = SplitSlash(path);
  return PartsMatcher(pattern_parts, path_parts).Match(0, 0);
}

}  // namespace fenwyr::walk
