// Stand-in until the tool results code lands: one call answered with a plain tool-result frame.

#include "internal/services/agentsvc/agentsvc.h"

namespace fenwyr::agentsvc {

base::Status Service::SendToolResult(const base::Context& ctx, DiagnosisStream& stream,
                                     const v1::ToolCall& call, bool ok, const std::string& output,
                                     const std::string& error_code, bool truncated) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  v1::ClientFrame frame;
  auto* result = frame.mutable_tool_result();
  result->set_call_id(call.call_id());
  result->set_ok(ok);
  result->set_output(output);
  result->set_error_code(error_code);
  result->set_truncated(truncated);
  return SendFrame(stream, frame);
}

}  // namespace fenwyr::agentsvc
