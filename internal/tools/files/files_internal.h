#pragma once

// Steps of the file tools that the tests reach directly.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/tools/tool_result.h"

namespace fenwyr::files::internal {

// The path by whose name a read file's content is judged: `path` when its own name makes it
// sensitive, else the name of what it leads to through links inside the root when that one does
// (a link "notes.txt" to ".env"), else `path`.
std::string JudgedPath(const std::string& root, const std::string& path);

// The read tool, taking the file `piece_bytes` at a time (the tool itself: 64 KiB).
tools::ToolResult ReadLinesInPieces(std::string_view args, const std::string& root,
                                    size_t piece_bytes);

}  // namespace fenwyr::files::internal
