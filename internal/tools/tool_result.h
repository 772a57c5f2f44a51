#pragma once

// The result every local tool answers with, the codes its failures carry, and the call context a
// tool runs in.

#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace fenwyr::tools {

// Codes of failed (and withheld) tool results.
inline constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kToolCanceled = "TOOL_CANCELED";
inline constexpr std::string_view kToolUnsupported = "TOOL_UNSUPPORTED";
inline constexpr std::string_view kUpstreamError = "UPSTREAM_ERROR";
inline constexpr std::string_view kPathOutOfBounds = "PATH_OUT_OF_BOUNDS";
inline constexpr std::string_view kFileNotFound = "FILE_NOT_FOUND";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kBinaryFile = "BINARY_FILE";
inline constexpr std::string_view kSensitiveFile = "SENSITIVE_FILE";
inline constexpr std::string_view kPatchFailed = "PATCH_FAILED";
inline constexpr std::string_view kInternal = "INTERNAL";

// What a tool call gives back. A failure has `ok` false, a code and a one-line message in
// `output`; a sensitive file's read succeeds with its content withheld and the code
// "SENSITIVE_FILE".
struct ToolResult {
  bool ok = false;
  std::string output;
  std::string error_code;
  bool truncated = false;
  bool operator==(const ToolResult&) const = default;
};

// A failed result.
ToolResult Failure(std::string_view code, std::string message);
// A successful result.
ToolResult Success(std::string output, bool truncated = false);

// Compact JSON: "ok" always, "output" and "error_code" when not empty, "truncated" when true.
std::string ToJSON(const ToolResult& r);

// The context of one tool call and the context of the session that issued it: work a tool leaves
// running for the session (a terminal) is bound to the latter, so cancelling the call does not
// end it. A plain context carries itself as its session.
struct CallContext {
  CallContext() = default;
  CallContext(const base::Context& c)
      : call(c), session(c) {}  // NOLINT(google-explicit-constructor)
  base::Context call;
  base::Context session;
};

// `call` carrying `session`.
inline CallContext WithSessionContext(const base::Context& call, const base::Context& session) {
  CallContext c(call);
  c.session = session;
  return c;
}

}  // namespace fenwyr::tools
