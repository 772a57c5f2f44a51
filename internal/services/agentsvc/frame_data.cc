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
  svc_.EmitJSONEvent("diag:data_chunk", Json{{"data_id", c.data_id()},
                                             {"sha256", c.sha256()},
                                             {"index", c.index()},
                                             {"total", c.total()},
                                             {"payload_bytes", c.payload().size()},
                                             {"final", c.final()}});
  if (auto st = svc_.HandleServerDataChunk(stream_, &c); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: acknowledge server data chunk", st.error()));
  }
  return base::Ok();
}

base::Status FrameHandlers::DataAck(const v1::DataAck& ack) {
  svc_.HandleServerDataAckFrame(ack, false);
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
