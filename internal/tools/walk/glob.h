#pragma once

#include <string_view>

namespace fenwyr::walk {

// Whether a path below the project root ("/" separators) matches a glob pattern. A pattern
// without "/" is compared with the path's last element only; otherwise element by element, where
// "**" stands for any number of elements (none included). Within an element "*" matches any run
// of characters, "?" one character and "[...]" a class ("^" negates, ranges allowed); letter case
// matters; backslashes in the pattern are read as "/"; a malformed pattern matches nothing.
bool MatchGlob(std::string_view pattern, std::string_view path);

// One element's match under the rules above; false for a malformed pattern.
bool MatchElement(std::string_view pattern, std::string_view name);

// Whether the pattern is well formed (every class closed).
bool ValidGlob(std::string_view pattern);

}  // namespace fenwyr::walk
