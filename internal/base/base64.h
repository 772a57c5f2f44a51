#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenwyr::base {

// Standard Base64 (RFC 4648 alphabet, with '=' padding).
std::string Base64Encode(std::string_view data);
// Strict decoding of the same form: the length must be a multiple of four, padding only at the
// end, unused bits zero, no white space. nullopt when the text is not such Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace fenwyr::base
