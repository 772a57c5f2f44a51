#pragma once

// The tools a session offers the service: the local tools, then the runtime tools, then the MCP
// tools of the bridge. The service's model sees exactly these names, descriptions and schemas.

#include <string>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"

namespace fenwyr::agentsvc {

class MCPBridge;

// One local tool as offered; the parameters schema stays empty for every local tool.
struct LocalToolDescriptor {
  std::string name;
  bool mutating = false;
  std::string description;
  std::string json_schema;
  std::string parameters_schema;
};

// The 46 local tools in the order they are offered.
const std::vector<LocalToolDescriptor>& LocalToolDescriptors();

// The 15 runtime tools of the session runtime, all non-mutating, in their fixed order.
std::vector<v1::ToolSpec> RuntimeToolSpecs();

// The whole offer: local, runtime, then one per MCP tool of `mcp` (may be null) in its order.
std::vector<v1::ToolSpec> OfferedToolSpecs(MCPBridge* mcp);

// The properties the schema of a local or runtime tool names, its argument fields; empty for any
// other name.
std::vector<std::string> OwnToolArgumentFields(const std::string& tool);

}  // namespace fenwyr::agentsvc
