#pragma once

// Small text functions of the agent runtime: byte-bounded cuts, stream error classification,
// error metadata and tool target paths.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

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

// The allowed error metadata keys, in order, at most 12, values cut to 256 bytes.
std::map<std::string, std::string> SanitizeErrorMetadata(
    const std::map<std::string, std::string>& metadata);

// The first non-empty text among a tool call's path-like arguments; empty otherwise.
std::string ExtractToolTargetPath(std::string_view args_json);

// What the log may say about a prompt at info level: its size and a short digest, never the text.
std::vector<logx::Attr> PromptAttrs(std::string_view key, std::string_view prompt);

using base::CountCodePoints;
// The first `n` characters of valid UTF-8 text `s`.
std::string_view FirstCodePoints(std::string_view s, size_t n);

}  // namespace fenwyr::agentsvc
