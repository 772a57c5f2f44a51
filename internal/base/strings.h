#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::base {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace fenwyr::base
