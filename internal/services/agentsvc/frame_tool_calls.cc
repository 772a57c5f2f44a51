// The server frames that ask the client to act: a tool call, a batch of them, an authorization.

#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/toolrun/runner.h"

namespace fenwyr::agentsvc {

base::Status FrameHandlers::ToolCall(const v1::ToolCall& call) {
  state_.last_call_id = call.call_id();
  return parts_.tools.HandleToolCall(session_ctx_, loop_ctx_, stream_, project_root_, recorder_,
                                     call, &state_.last_call_id);
}

base::Status FrameHandlers::ToolCallBatch(const v1::ToolCallBatch& batch) {
  return parts_.tools.HandleToolCallBatch(session_ctx_, loop_ctx_, stream_, project_root_,
                                          recorder_, batch, &state_.last_call_id);
}

base::Status FrameHandlers::Authz(const v1::AuthzRequired& req) {
  return parts_.tools.HandleAuthzRequired(session_ctx_, loop_ctx_, stream_, req);
}

}  // namespace fenwyr::agentsvc
