/*
 * Declares the adapter through which the agent service lists, checks and runs MCP tools by way of
 * its own bridge interface.
 */
#pragma once

// The MCP service as the agent service's MCPBridge.

#include <memory>
#include <string>
#include <vector>

#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/mcpsvc/mcpsvc.h"

namespace fenwyr::app {

class MCPBridgeAdapter : public agentsvc::MCPBridge {
 public:
  // svc must not be null, as calls go through it without a test.
  explicit MCPBridgeAdapter(std::shared_ptr<mcpsvc::Service> svc) : svc_(std::move(svc)) {}
  std::vector<agentsvc::MCPToolSpec> AgentToolSpecs() override;
  tools::ToolResult ExecuteForAgent(const base::Context& ctx, const std::string& tool_name,
                                    const std::string& args_json) override;
  bool IsMCPTool(const std::string& tool_name) override;
  std::optional<tools::ToolResult> Precheck(const std::string& tool_name,
                                            const std::string& args_json) override;

 private:
  // Shared, so the service stays alive for as long as this bridge is held.
  std::shared_ptr<mcpsvc::Service> svc_;
};

}  // namespace fenwyr::app
