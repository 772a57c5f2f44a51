#pragma once

// The agent's file tools inside the project: reading (read_file, read, stat, list_dir, search,
// read_logs, glob) and writing (write_file, delete_file, apply_patch, edit). Every path goes
// through the path guard; every content that reaches the agent through redaction. Each takes the
// tool's argument text and the project root and answers with a ToolResult.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::files {

tools::ToolResult ReadFile(std::string_view args, const std::string& root);
tools::ToolResult Stat(std::string_view args, const std::string& root);
tools::ToolResult ListDir(std::string_view args, const std::string& root);
tools::ToolResult Search(std::string_view args, const std::string& root);
tools::ToolResult ReadLogs(std::string_view args, const std::string& root);
tools::ToolResult ReadLines(std::string_view args, const std::string& root);  // "read"
tools::ToolResult GlobFiles(std::string_view args, const std::string& root);  // "glob"

tools::ToolResult WriteFile(std::string_view args, const std::string& root);
tools::ToolResult DeleteFile(std::string_view args, const std::string& root);
tools::ToolResult ApplyPatch(std::string_view args, const std::string& root);
tools::ToolResult EditFile(std::string_view args, const std::string& root);  // "edit"

// The refusal a call of a writing tool (write_file, delete_file, apply_patch, edit) meets before
// it changes anything: arguments it does not take, a name it will not create, a path the guard
// refuses, a file to delete or edit that is not there, a patch or an edit that does not apply.
// None when the call would go ahead, and for every other tool.
std::optional<tools::ToolResult> PrecheckWrite(std::string_view tool, std::string_view args,
                                               const std::string& root);

// The result code of a file operation's error: "PATH_OUT_OF_BOUNDS" for a refusal of the path
// guard, "FILE_NOT_FOUND", "PERMISSION_DENIED", else "UPSTREAM_ERROR"; empty for no error.
std::string ClassifyFileError(const base::Error& err);

// Whether content is not text: a zero byte in its first 8000 bytes, or invalid UTF-8 there (a
// character cut by the 8000-byte sample does not count).
bool LooksLikeBinary(std::string_view content);

// The JSON array of `items` (each already a JSON value), cut by whole items so that the text stays
// within `max_bytes` and valid; `*cut` tells whether items were left out.
std::string JoinJSONArrayWithin(const std::vector<std::string>& items, size_t max_bytes, bool* cut);

}  // namespace fenwyr::files
