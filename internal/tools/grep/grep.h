#pragma once

// The tool "grep": searches file contents under the project with a regular expression and
// answers with the matching files, their match counts, or the matching lines with context.

#include <string>
#include <string_view>

#include "internal/tools/tool_result.h"

namespace fenwyr::grep {

// Arguments: "pattern" (RE2, required), "path", "glob", "output_mode" ("files_with_matches",
// "content", "count"), "-i", "-n", "-A", "-B", "-C", "head_limit", "multiline", "type".
tools::ToolResult Grep(std::string_view args, const std::string& root);

// Whether a path's file type is `type` (a name of the type table, or an extension without its
// dot).
bool MatchFileType(std::string_view type, std::string_view path);

}  // namespace fenwyr::grep
