// The server frames of the data transfer: the service's settings, its data chunks and its
// acknowledgements of ours.

#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

using base::Json;

base::Status FrameHandlers::RuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot& snapshot) {
  if (auto st = svc_.ApplyRuntimeConfigSnapshot(&snapshot); !st) {
    logx::For("agentsvc").Error("runtime config snapshot rejected", {logx::Err(st.error())});
    svc_.EmitJSONEvent("diag:protocol", Json{{"error", "protocol_incompatible"},
                                             {"message", st.error().message()},
                                             {"action", "terminate_session"}});
    return base::Fail(base::Error::Wrap("agentsvc: apply runtime config snapshot", st.error()));
  }
  return base::Ok();
}

base::Status FrameHandlers::DataChunk(const v1::DataChunk& c) {
  if (auto st = svc_.AcceptServerDataChunk(stream_, c); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: acknowledge server data chunk", st.error()));
  }
  return base::Ok();
}

base::Status FrameHandlers::DataAck(const v1::DataAck& ack) {
  svc_.HandleServerDataAckFrame(ack, false);
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
