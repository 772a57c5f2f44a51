/*
 * Passes the agent service's tool calls on to the MCP service; only the tool list is converted,
 * while results and precheck answers go back as they come.
 */
#include "internal/app/mcp_adapter.h"

namespace fenwyr::app {

std::vector<agentsvc::MCPToolSpec> MCPBridgeAdapter::AgentToolSpecs() {
  std::vector<agentsvc::MCPToolSpec> out;
  for (auto& s : svc_->AgentToolSpecs()) {
    // Filled by position, so the order here must match the members of MCPToolSpec.
    out.push_back(
        {std::move(s.name), std::move(s.description), std::move(s.raw_json_schema), s.mutating});
  }
  return out;
}

tools::ToolResult MCPBridgeAdapter::ExecuteForAgent(const base::Context& ctx,
                                                    const std::string& tool_name,
                                                    const std::string& args_json) {
  return svc_->ExecuteForAgent(ctx, tool_name, args_json);
}

bool MCPBridgeAdapter::IsMCPTool(const std::string& tool_name) {
  // Judged by the name alone, without asking the service.
  return mcpsvc::IsMCPToolName(tool_name);
}

std::optional<tools::ToolResult> MCPBridgeAdapter::Precheck(const std::string& tool_name,
                                                            const std::string& args_json) {
  return svc_->PrecheckForAgent(tool_name, args_json);
}

}  // namespace fenwyr::app
