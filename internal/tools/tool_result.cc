#include "internal/tools/tool_result.h"

#include <utility>

#include "internal/base/json.h"

namespace fenwyr::tools {

ToolResult Failure(std::string_view code, std::string message) {
  return {.ok = false, .output = std::move(message), .error_code = std::string(code)};
}

ToolResult Success(std::string output, bool truncated) {
  return {.ok = true, .output = std::move(output), .truncated = truncated};
}

std::string ToJSON(const ToolResult& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.ok;
  if (!r.output.empty()) j["output"] = r.output;
  if (!r.error_code.empty()) j["error_code"] = r.error_code;
  if (r.truncated) j["truncated"] = true;
  return base::WriteJSON(j);
}

}  // namespace fenwyr::tools
