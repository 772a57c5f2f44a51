// Stand-in until the replay of a snapshot's pending calls lands: the service keeps them.

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

base::Status Service::ReplayPendingToolCallsFromSnapshot(const base::Context&, DiagnosisStream&,
                                                         const v1::SessionSnapshot& snapshot,
                                                         const std::string&,
                                                         TranscriptRecorder*) {
  if (snapshot.pending_tool_calls_size() > 0) {
    logx::For("agentsvc").Warn("pending tool calls of a snapshot left to the service",
                               {{"count", static_cast<int64_t>(snapshot.pending_tool_calls_size())}});
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
