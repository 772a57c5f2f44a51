/*
 * Routes a probe call by name: computer_status_snapshot runs directly, without the call's context,
 * while other names go to the aggregate's RunOne, which receives it.
 */
#include "internal/tools/probes/probes.h"

#include "internal/tools/probes/aggregate.h"

namespace fenwyr::probes {

std::optional<tools::ToolResult> RunProbeTool(const base::Context& call, std::string_view name,
                                              std::string_view args, const std::string& root) {
  if (name == "computer_status_snapshot") return ComputerStatusSnapshot(args, root);
  return SystemAggregate().RunOne(call, name, args, root);
}

}  // namespace fenwyr::probes
