#pragma once

// User hooks as the agent service sees them: the agent's events handed over as they happen.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/json.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc {

// Implemented by the application over the hooks service. Dispatch returns at once and never
// fails: the agent does not wait for a hook, and nothing a hook does changes the agent's call.
class HookBridge {
 public:
  virtual ~HookBridge() = default;
  virtual void Dispatch(const std::string& event_name, base::Json data) = 0;
  // False when a Dispatch of the event would reach no hook, so that its data need not be made.
  virtual bool Wants(std::string_view /*event_name*/) { return true; }
};

// What the tool-call events carry: the call (arguments with their secrets masked) and, after it,
// the outcome with the start of its output. Texts are cut to a few KiB.
base::Json PreToolCallHookData(const v1::ToolCall& call);
base::Json PostToolCallHookData(const v1::ToolCall& call, const tools::ToolResult& result,
                                int64_t duration_ms);

}  // namespace fenwyr::agentsvc
