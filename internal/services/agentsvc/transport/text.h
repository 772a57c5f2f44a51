#pragma once

// Small text functions of the transport: byte-bounded cuts and the classification of a stream's
// failure by its text.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace fenwyr::agentsvc::transport {

// `s` without white space at either end.
inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// At most `max_bytes` bytes of `s`, cut before the first character that would not fit; invalid
// UTF-8 bytes become U+FFFD on the way. A budget below 1 gives the empty text.
std::string TruncateUTF8Bytes(std::string_view s, int max_bytes);

// Whether `part` occurs in `s`, letters A to Z compared without case.
bool ContainsFoldStr(std::string_view s, std::string_view part);

// The service code and class name ("Retryable", "NonRetryable", "Fatal") of a stream failure,
// read from its text. No error gives an empty code and "Fatal".
struct StreamErrorClass {
  std::string code;
  std::string error_class;
  bool operator==(const StreamErrorClass&) const = default;
};
StreamErrorClass ClassifyStreamErrorV2(const base::Error& err);

}  // namespace fenwyr::agentsvc::transport
