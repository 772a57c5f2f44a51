#pragma once

// Small text functions of the agent runtime: error metadata, tool target paths, what the log may
// say of a prompt, and the transport's byte-bounded cuts and stream error classes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/transport/text.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

using transport::ClassifyStreamErrorV2;
using transport::StreamErrorClass;
using transport::Trimmed;
using transport::TruncateUTF8Bytes;

// The allowed error metadata keys, in order, at most 12, values cut to 256 bytes.
std::map<std::string, std::string> SanitizeErrorMetadata(
    const std::map<std::string, std::string>& metadata);

using canonargs::ExtractToolTargetPath;

// What the log may say about a prompt at info level: its size and a short digest, never the text.
std::vector<logx::Attr> PromptAttrs(std::string_view key, std::string_view prompt);

using base::CountCodePoints;
// The first `n` characters of valid UTF-8 text `s`.
std::string_view FirstCodePoints(std::string_view s, size_t n);

}  // namespace fenwyr::agentsvc
