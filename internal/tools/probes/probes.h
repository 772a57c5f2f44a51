#pragma once

// The probe tools as the dispatcher reaches them: the twenty-nine "_snapshot" probes and the
// aggregate "computer_status_snapshot", each reading this machine.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

// Runs the probe tool `name`; nullopt when `name` is not one. A single probe is waited for at
// most the aggregate's deadline or until `call` ends; the aggregate keeps its own deadline.
std::optional<tools::ToolResult> RunProbeTool(const base::Context& call, std::string_view name,
                                              std::string_view args, const std::string& root);

}  // namespace fenwyr::probes
