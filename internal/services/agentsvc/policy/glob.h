#pragma once

#include <string_view>

namespace fenwyr::agentsvc::policy {

// Whether `pattern` is a well-formed glob: every "[" class is closed.
bool WellFormedGlob(std::string_view pattern);
// Byte-wise glob of a well-formed pattern: "*" any run of bytes, "?" one byte, "[...]" one byte
// of a class of bytes and ranges, negated by a leading "^". No escapes.
bool GlobMatches(std::string_view pattern, std::string_view text);

}  // namespace fenwyr::agentsvc::policy
