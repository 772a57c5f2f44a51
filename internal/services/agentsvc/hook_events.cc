// The agent's events for the user's hooks.

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/text.h"

namespace fenwyr::agentsvc {
namespace {

constexpr int kArgsBytes = 4096;
constexpr int kOutputBytes = 2048;

}  // namespace

// Masking comes before cutting: a cut first would leave broken JSON for the sanitizer to work on.
base::Json PreToolCallHookData(const v1::ToolCall& call) {
  return {{"call_id", call.call_id()},
          {"tool", call.tool()},
          {"args_json",
           TruncateUTF8Bytes(canonargs::SanitizeToolArgsJSON(call.args_json()), kArgsBytes)}};
}

// Carries no arguments; call_id lets a hook match this event to the one sent before the call.
base::Json PostToolCallHookData(const v1::ToolCall& call, const tools::ToolResult& result,
                                int64_t duration_ms) {
  return {{"call_id", call.call_id()},
          {"tool", call.tool()},
          {"ok", result.ok},
          {"error_code", result.error_code},
          {"truncated", result.truncated},
          {"duration_ms", duration_ms},
          {"output", TruncateUTF8Bytes(result.output, kOutputBytes)}};
}

// Fills in session_id only when the caller has not set it. The live session's server id is
// preferred, then its client id, then the host's session id, so a session the server has not yet
// named can still be identified.
void EventEmitter::DispatchHook(std::string_view event, base::Json data) {
  HookBridge* hooks = host_->Hooks();
  if (hooks == nullptr) return;
  if (!data.contains("session_id")) {
    std::string session;
    if (LiveSession* live = host_->Live(); live != nullptr) {
      session = Trimmed(live->ServerID());
      if (session.empty()) session = Trimmed(live->ClientID());
    }
    if (session.empty()) session = host_->SessionID();
    data["session_id"] = session;
  }
  // `data` is moved away here, so the session id has to be added before this.
  hooks->Dispatch(std::string(event), std::move(data));
}

}  // namespace fenwyr::agentsvc
