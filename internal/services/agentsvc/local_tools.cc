// The local tools a session reaches before the authorization chain exists: those that change
// nothing run through the dispatcher; those that write files or run programs are refused, since
// nothing would ask the user first.

#include <algorithm>

#include "internal/services/agentsvc/offered_tools.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/tools/dispatch/dispatch.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc {

std::optional<ToolResult> RunReadOnlyLocalTool(const base::Context& ctx,
                                               const base::Context& session_ctx,
                                               const v1::ToolCall& call,
                                               const std::string& project_root) {
  const std::string& name = call.tool();
  if (!dispatch::IsLocalTool(name)) return std::nullopt;
  const auto& local = LocalToolDescriptors();
  const auto it = std::find_if(local.begin(), local.end(),
                               [&](const LocalToolDescriptor& d) { return d.name == name; });
  if (it == local.end() || it->mutating) {
    return ToolResult{.ok = false,
                      .output = "tool " + name +
                                " is not permitted from a session in this build: it needs the "
                                "user's authorization",
                      .error_code = std::string(errcodes::kToolUnsupported)};
  }
  tools::ToolResult r = dispatch::ExecuteContext(tools::WithSessionContext(ctx, session_ctx), name,
                                                 call.args_json(), project_root);
  return ToolResult{.ok = r.ok,
                    .output = std::move(r.output),
                    .error_code = std::move(r.error_code),
                    .truncated = r.truncated};
}

}  // namespace fenwyr::agentsvc
