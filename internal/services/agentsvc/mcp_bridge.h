#pragma once

// How the agent service reaches the tools of the user's MCP servers (the application's adapter
// over the MCP service implements it).

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/services/agentsvc/toolrun/scope.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc {

// One MCP tool as offered to the service.
struct MCPToolSpec {
  std::string name;
  std::string description;
  std::string raw_json_schema;
  bool mutating = true;
};

// Its tools run through the gate like the client's own (IsMCPTool, ExecuteForAgent).
class MCPBridge : public toolrun::MCPTools {
 public:
  virtual std::vector<MCPToolSpec> AgentToolSpecs() = 0;
};

}  // namespace fenwyr::agentsvc
