#pragma once

// What the window shows of a call it asks the user about, besides the redacted arguments of the
// prompt event: the change a write, an edit or a patch makes and the text a terminal or a form
// would receive, each with its secrets masked. The arguments alone say "[REDACTED_ARG]" there,
// which would have the user approve a change without seeing it.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace fenwyr::agentsvc::gate {

// Each side of a change is cut at this many bytes (on a character boundary), flagged
// "truncated".
inline constexpr size_t kApprovalViewSideBytes = 32 << 10;

// {"change": {...}} for write_file (the file's current text in "before", empty with "created"
// for a new file, and "after"), edit ("before" and "after" are the replaced and the new text)
// and apply_patch ("patch"); {"input": ...} for a terminal write and {"value": ...} for a browser
// form fill. A change of a sensitive file is {"sensitive": true} and holds no text; one that is
// not text is {"binary": true}. Other tools, and arguments that are not a JSON object, give {}.
base::Json ApprovalView(std::string_view tool, std::string_view args_json,
                        const std::string& project_root);

}  // namespace fenwyr::agentsvc::gate
