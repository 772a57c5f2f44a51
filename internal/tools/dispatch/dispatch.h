#pragma once

// The local tool dispatcher: every local tool call ends here and is routed by its exact name.
// It decodes nothing, redacts nothing and cuts nothing; each tool shapes its own result.

#include <optional>
#include <string>
#include <string_view>

#include "internal/tools/tool_result.h"

namespace fenwyr::dispatch {

// Runs the tool `name` with its argument text and the project root. A call whose context is
// already done runs nothing ("TOOL_CANCELED" with the context's error); the context is looked at
// only then. An unknown name gives "unknown tool: <name>"; a known tool this build does not run
// yet gives "<name>: not available in this build"; both with "TOOL_UNSUPPORTED".
tools::ToolResult ExecuteContext(const tools::CallContext& ctx, std::string_view name,
                                 std::string_view args, const std::string& root);

// Whether `name` is one of the 46 local tool names.
bool IsLocalTool(std::string_view name);

// The failed result a call of `name` would get without running anything: an unknown name, a
// tool this build does not run yet, the browser without a window to drive. None otherwise.
std::optional<tools::ToolResult> Unavailable(std::string_view name);

// The failed result a call of `name` with these arguments would get before its tool acts: what
// Unavailable says, else the tool's own refusal of the arguments (the file writing tools,
// run_command and terminal read theirs ahead). None otherwise.
std::optional<tools::ToolResult> Precheck(std::string_view name, std::string_view args,
                                          const std::string& root);

}  // namespace fenwyr::dispatch
