#pragma once

// How the agent service reaches the tools of the user's MCP servers (the application's adapter
// over the MCP service implements it).

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc {

// One MCP tool as offered to the service.
struct MCPToolSpec {
  std::string name;
  std::string description;
  std::string raw_json_schema;
  bool mutating = false;
};

class MCPBridge {
 public:
  virtual ~MCPBridge() = default;
  virtual std::vector<MCPToolSpec> AgentToolSpecs() = 0;
  virtual tools::ToolResult ExecuteForAgent(const base::Context& ctx, const std::string& tool_name,
                                            const std::string& args_json) = 0;
  virtual bool IsMCPTool(const std::string& tool_name) = 0;
};

}  // namespace fenwyr::agentsvc
