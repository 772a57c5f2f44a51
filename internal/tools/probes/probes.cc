#include "internal/tools/probes/probes.h"

#include "internal/tools/probes/aggregate.h"

namespace fenwyr::probes {

std::optional<tools::ToolResult> RunProbeTool(std::string_view name, std::string_view args,
                                              const std::string& root) {
  if (name == "computer_status_snapshot") return ComputerStatusSnapshot(args, root);
  for (const Runner& row : RunnerTable()) {
    if (row.name == name) return row.run(*SystemReaders(), args, root);
  }
  return std::nullopt;
}

}  // namespace fenwyr::probes
