#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::base {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);

// `s` in double quotes with Go's %q escapes: \a \b \f \n \r \t \v \\ \", other control bytes
// and invalid UTF-8 bytes as \xhh, non-printable characters (C1 controls, separators other
// than the space, format characters, private use) as \uhhhh or \Uhhhhhhhh. Error texts that
// quote outside input use it so the input cannot forge lines or hide characters.
std::string Quote(std::string_view s);

// `s` as Quote escapes it, without the quotes and with '"' and '\' left as they are: a path or a
// command shown to the user cannot add lines, reorder what follows it (right-to-left overrides)
// or send terminal escapes. With `keep_layout` line feeds and tabs stay (a text preview).
std::string EscapeForDisplay(std::string_view s, bool keep_layout = false);

// The characters of a UTF-8 text; every byte that starts no valid sequence counts as one, so
// texts that are cut or damaged are measured the same way everywhere.
size_t CountCodePoints(std::string_view s);

// The line feeds in `text`, eight bytes at a time (std::count goes byte by byte, which made
// numbering the lines of a large file cost more than searching it).
int64_t CountLineFeeds(std::string_view text);

}  // namespace fenwyr::base
