#pragma once

// What the client and its transports share inside the package: message texts, decoders of the
// records the client reads, and the two transports' makers.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/base/json.h"
#include "internal/mcp/mcp.h"

namespace fenwyr::mcp::wire {

// {"jsonrpc":"2.0","id":<id>,"method":<method>[,"params":<params>]}; `params_json` compact.
std::string Request(std::string_view id, std::string_view method, const std::string* params_json);
// {"jsonrpc":"2.0","method":<method>,"params":<params>}
std::string Notification(std::string_view method, std::string_view params_json);
// The refusal of a server's request: error -32601.
std::string Refusal(std::string_view id_json);

// Each fails with a short description of what did not fit.
base::Status DecodeInitialize(const base::Json& result, ServerInfo* info, std::string* caps_json);
base::Status DecodeToolsPage(const base::Json& result, std::vector<Tool>* tools,
                             std::string* next_cursor);
base::Result<CallToolResult> DecodeCallTool(const base::Json& result);

// The fixed request header fields of one POST, then the user's (which replace fixed ones of the
// same name; of two user fields whose names differ only in case, one is sent).
base::Header PostHeader(std::string_view session_id,
                        const std::map<std::string, std::string>& user);

std::unique_ptr<Transport> NewStdioTransport(std::shared_ptr<ServerOutput> output,
                                             std::string command, std::vector<std::string> args,
                                             std::vector<std::string> env, std::string dir);
std::unique_ptr<Transport> NewHTTPTransport(std::string url,
                                            std::map<std::string, std::string> headers);

}  // namespace fenwyr::mcp::wire
