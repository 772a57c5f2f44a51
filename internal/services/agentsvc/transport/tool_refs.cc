// Tool arguments the service passed by reference, and tool results too large to send inline,
// uploaded before the result that names them.

#include <utility>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/transport/capabilities.h"
#include "internal/services/agentsvc/transport/data_ack.h"
#include "internal/services/agentsvc/transport/data_chunks.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/text.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc::transport {
namespace {

using base::TrimSpace;

constexpr char kToolResultMediaType[] = "text/plain; charset=utf-8";

std::string CallPrefix(const std::string& call_id) { return "tool call " + call_id + " "; }

}  // namespace

base::Result<v1::ToolCall> Transport::ResolveToolCallArgs(const v1::ToolCall* call) {
  if (call == nullptr) return base::Fail("tool call is nil");
  // Works on a copy, so a refused call leaves the caller's message as it was. The declared sizes
  // and digests are still read from `call`.
  v1::ToolCall out = *call;
  const std::string prefix = CallPrefix(call->call_id());
  if (call->has_args_ref()) {
    const v1::DataRef& ref = call->args_ref();
    const bool has_desc = ref.has_descriptor();
    std::string data_id = ref.data_id();
    // The reference's own id wins and the descriptor's only fills a gap, so the mismatch check
    // below can fail only when both are given and differ.
    if (data_id.empty() && has_desc) data_id = ref.descriptor_().data_id();
    if (TrimSpace(data_id).empty()) {
      return base::Fail("tool call " + call->call_id() + " has an empty args data reference");
    }
    if (has_desc) {
      const v1::DataDescriptor& d = ref.descriptor_();
      if (!d.data_id().empty() && d.data_id() != data_id) {
        return base::Fail(prefix + "args descriptor data_id mismatch");
      }
      const std::string_view owner = TrimSpace(d.owner());
      // A blank owner passes. The comparison minds case, unlike the one for the encoding below,
      // which is lowered first.
      if (!owner.empty() && owner != "server") {
        return base::Fail(prefix + "args data owner is not server");
      }
      const std::string encoding = base::ToLowerASCII(TrimSpace(d.encoding()));
      if (!encoding.empty() && encoding != "raw" && encoding != "utf8") {
        return base::Fail(prefix + "args encoding is unsupported");
      }
    }
    // Taking hands the data out once, so the checks that need no payload come before it: a call
    // refused above leaves the transfer in place, one refused below has used it up.
    InboundData data = TakeInboundData(data_id);
    if (!data.bytes) {
      return base::Fail(prefix + "args data " + data_id + " is unavailable: " + data.reason);
    }
    if (has_desc) {
      const v1::DataDescriptor& d = ref.descriptor_();
      // A size of zero or less counts as not declared.
      if (d.size_bytes() > 0 && d.size_bytes() != static_cast<int64_t>(data.bytes->size())) {
        return base::Fail(prefix + "args descriptor size mismatch");
      }
      if (auto st = VerifyDataSHA256(*data.bytes, d.sha256()); !st) {
        return base::Fail(base::Error::WithCause(
            prefix + "args descriptor: " + st.error().message(), st.error()));
      }
    }
    // Parsed only as a check. The bytes are kept as received, because the size and digest checks
    // below must see exactly what was sent.
    if (!base::ParseJSON(*data.bytes)) {
      return base::Fail(prefix + "args payload is not valid JSON");
    }
    out.set_args_json(std::move(*data.bytes));
  }
  // From here inline and fetched arguments are treated alike. The call's own size and digest are
  // checked apart from those of the descriptor.
  const std::string& args = out.args_json();
  if (call->args_size_bytes() > 0 && call->args_size_bytes() != static_cast<int64_t>(args.size())) {
    return base::Fail(prefix + "args size mismatch");
  }
  if (auto st = VerifyDataSHA256(args, call->args_sha256()); !st) {
    return base::Fail(base::Error::WithCause(prefix + "args: " + st.error().message(), st.error()));
  }
  return out;
}

// The result takes one of three forms: the whole output inline, the output cut to the inline limit
// when uploads are not supported, or a preview with a reference to data uploaded before this
// returns.
base::Result<v1::ToolResult> Transport::BuildToolResult(
    const base::Context& ctx, DiagnosisStream* stream, const std::string& call_id, bool ok,
    std::string_view output_text, const std::string& error_code, bool truncated) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  const RuntimeTransferConfig cfg = CurrentRuntimeConfig();
  // Text fields of a frame must be valid UTF-8; a tool's raw output need not be.
  std::string output = base::ToValidUTF8(output_text);
  // Measured after the repair, which can change the length, so the limits apply to the bytes that
  // would be sent.
  const auto n = static_cast<int64_t>(output.size());

  v1::ToolResult result;
  result.set_call_id(call_id);
  result.set_ok(ok);
  result.set_error_code(error_code);
  result.set_truncated(truncated);
  result.set_media_type(kToolResultMediaType);

  const bool upload = DataUploadSupported();
  // The limit itself is still inline: if it were 1000, an output of 1000 bytes goes whole and one
  // of 1001 is uploaded or cut.
  if (n <= cfg.data_inline_max_bytes || !upload) {
    if (n > cfg.data_inline_max_bytes) {
      // Without an upload path the result must still fit in a frame the service accepts.
      output = TruncateUTF8Bytes(output, static_cast<int>(cfg.data_inline_max_bytes));
      result.set_truncated(true);
    }
    // Size and digest describe the text after any cut, and must be taken before the move below
    // gives `output` away. An empty output carries no digest.
    result.set_output_size_bytes(static_cast<int64_t>(output.size()));
    if (!output.empty()) result.set_output_sha256(SHA256Hex(output));
    result.set_output(std::move(output));
    return result;
  }

  // A view into `output`, which must stay unchanged until the chunks are sent.
  std::string_view upload_bytes = output;
  // Starts from the tool's own flag, so an output the tool had already shortened stays marked even
  // if nothing is cut here.
  bool cut = truncated;
  // A limit of zero or less means no cap. With a limit of 10, an output of 25 bytes uploads its
  // first 10 and is marked truncated.
  if (cfg.data_artifact_max_bytes > 0 && cfg.data_artifact_max_bytes < n) {
    upload_bytes = upload_bytes.substr(0, static_cast<size_t>(cfg.data_artifact_max_bytes));
    cut = true;
  }
  std::string preview = output;
  // The cut counts encoded bytes: with a limit of 5, three 2-byte characters leave a preview of
  // two. Zero or less keeps the whole output as the preview.
  if (cfg.data_preview_max_chars > 0 && cfg.data_preview_max_chars < n) {
    preview = TruncateUTF8Bytes(output, cfg.data_preview_max_chars);
  }
  // The new id at the end keeps two uploads for the same call apart.
  const std::string data_id = "tool-result-" + SanitizeDataID(call_id) + "-" + base::NewID();
  const std::string digest = SHA256Hex(upload_bytes);
  const auto size = static_cast<int64_t>(upload_bytes.size());

  result.set_output(preview);
  result.set_output_preview(preview);
  result.set_truncated(cut);
  // Size and digest are those of the uploaded bytes, not of the preview that stands in the output
  // field.
  result.set_output_size_bytes(size);
  result.set_output_sha256(digest);
  v1::DataRef* ref = result.mutable_output_ref();
  ref->set_data_id(data_id);
  v1::DataDescriptor* d = ref->mutable_descriptor();
  d->set_data_id(data_id);
  d->set_owner("client");
  d->set_kind("tool_result");
  d->set_media_type(kToolResultMediaType);
  d->set_encoding("utf8");
  d->set_size_bytes(size);
  d->set_sha256(digest);
  d->set_truncated(cut);
  d->set_preview(preview);
  (*d->mutable_meta())["call_id"] = call_id;

  // Waits for the service's acknowledgement, so a caller cannot send the result before the data it
  // names has arrived.
  if (auto st =
          SendDataChunksContext(ctx, stream, data_id, cfg.data_chunk_size_bytes, upload_bytes);
      !st) {
    // The upload's error stays underneath as the cause, since WireToolResult hands this error to
    // UploadFailureToolResult to decide what becomes of it.
    return base::Fail(base::Error::WithCause(
        "send data chunks for call " + call_id + ": " + st.error().message(), st.error()));
  }
  return result;
}

std::optional<v1::ToolResult> UploadFailureToolResult(const std::string& call_id,
                                                      const base::Error& err) {
  if (!IsDataUploadAckFailure(err)) return std::nullopt;
  // Repaired before it is measured, so the size and digest below match the text that is sent.
  const std::string text = base::ToValidUTF8("tool result upload failed: " + err.message());
  v1::ToolResult result;
  result.set_call_id(call_id);
  result.set_ok(false);
  result.set_error_code("UPLOAD_FAILED");
  result.set_output(text);
  result.set_media_type(kToolResultMediaType);
  result.set_output_size_bytes(static_cast<int64_t>(text.size()));
  result.set_output_sha256(SHA256Hex(text));
  return result;
}

base::Result<v1::ToolResult> Transport::WireToolResult(const base::Context& ctx,
                                                       DiagnosisStream& stream,
                                                       const std::string& call_id,
                                                       const tools::ToolResult& r,
                                                       std::string_view upload_warning) {
  // BuildToolResult repairs the output itself but stores the error code as given, so the code must
  // be repaired here.
  auto built = BuildToolResult(ctx, &stream, call_id, r.ok, base::ToValidUTF8(r.output),
                               base::ToValidUTF8(r.error_code), r.truncated);
  if (built) return built;
  auto failure = UploadFailureToolResult(call_id, built.error());
  if (!failure) return built;
  Log().Warn(upload_warning, {{"call_id", call_id}, logx::Err(built.error())});
  return *failure;
}

base::Status Transport::SendToolResult(const base::Context& ctx, DiagnosisStream& stream,
                                       const std::string& call_id, const tools::ToolResult& r) {
  auto result = WireToolResult(ctx, stream, call_id, r,
                               "tool result upload failed; sending failure ToolResult");
  if (!result) return base::Fail(result.error());
  // The upload may have waited a while, and a failure result may come back after `ctx` ended;
  // without this second check it would still be sent.
  if (ctx.Done()) return base::Fail(ctx.Err());
  v1::ClientFrame frame;
  *frame.mutable_tool_result() = std::move(*result);
  return SendFrame(stream, frame);
}

}  // namespace fenwyr::agentsvc::transport
