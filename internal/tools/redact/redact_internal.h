#pragma once

// Steps of redaction that the tests reach directly.

#include <string_view>

namespace fenwyr::redact::internal {

// Whether the value assigned to `key` is masked: never for a key that is not secret-bearing, nor
// for a reference to a secret kept elsewhere ($VAR, ${VAR}, {{ ... }}) or a literal such as true
// or null; for a name that is secret-bearing only through "token", "_key" or "key_" (max_tokens,
// cache_key) not for a number, a code expression or a name shaped like an id, count or path.
bool ShouldRedactValue(std::string_view key, std::string_view value);

// Slash-path glob matching of the sensitive file-name patterns.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace fenwyr::redact::internal
