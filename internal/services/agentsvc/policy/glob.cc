/*
 * Matches text against a pattern in one loop, without recursion or allocation. WellFormedGlob and
 * GlobMatches both find the end of a class with ClassEnd, so they agree on its extent, and InClass
 * gets exactly that slice. Case and "/" have no special meaning, so "*" also crosses directories.
 */
#include "internal/services/agentsvc/policy/glob.h"

#include <cstddef>

namespace fenwyr::agentsvc::policy {
namespace {

// The end of the class that opens at `open` (one past its "]"), or npos.
size_t ClassEnd(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j >= p.size()) return std::string_view::npos;
  ++j;  // a "]" right after the opening is a member
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

bool InClass(std::string_view cls, char c) {
  // cls is the whole "[...]".
  std::string_view members = cls.substr(1, cls.size() - 2);
  // Safe on front() because ClassEnd takes at least one member before the closing "]", even after
  // "^".
  const bool negate = members.front() == '^';
  if (negate) members.remove_prefix(1);
  bool found = false;
  for (size_t i = 0; i < members.size();) {
    const char lo = members[i];
    char hi = lo;
    // A "-" with no byte after it is an ordinary member, as in "[a-]".
    if (i + 2 < members.size() && members[i + 1] == '-') {
      hi = members[i + 2];
      i += 3;
    } else {
      ++i;
    }
    if (c >= lo && c <= hi) found = true;
  }
  return found != negate;
}

}  // namespace

bool WellFormedGlob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    const size_t end = ClassEnd(pattern, i);
    if (end == std::string_view::npos) return false;
    // Skips the class, so a "[" inside it opens nothing.
    i = end - 1;
  }
  return true;
}

bool GlobMatches(std::string_view p, std::string_view t) {
  size_t pi = 0;
  size_t ti = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star = pi++;
        mark = ti;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        const size_t end = ClassEnd(p, pi);
        if (end != std::string_view::npos && InClass(p.substr(pi, end - pi), t[ti])) {
          pi = end;
          ++ti;
          continue;
        }
      } else if (c == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Lets the latest "*" take one more byte and retries. For "*ab" on "aab", the "b" fails at the
    // second "a", mark becomes 1, and "ab" then matches.
    pi = star + 1;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace fenwyr::agentsvc::policy
