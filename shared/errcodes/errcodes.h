/*
 * Declares the error codes that services exchange as text, together with the type that carries one
 * and answers questions about it. A Code may hold any text; status and class are looked up by that
 * text on each call rather than stored, so building one neither validates nor fails. The named
 * constants supply the spellings for the table in errcodes.cc, and KnownCodes exposes its rows for
 * callers that need to walk the whole list.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/connect/code.h"

namespace fenwyr::errcodes {

// RPC status codes of the Connect protocol (the gRPC numbering).
using ConnectCode = connect::Code;

// Whether trying the same request again can help.
enum class ErrorClass : int { kRetryable = 0, kNonRetryable = 1, kFatal = 2 };

// "Retryable", "NonRetryable" or "Fatal": how events write a class.
std::string_view ErrorClassName(ErrorClass c);

// A service error code, "DOMAIN:NAME" (three codes have no domain part).
class Code {
 public:
  // Leaves the text empty. No table row has an empty text, so such a code reports internal and
  // fatal, not success.
  Code() = default;
  // Takes the string by value and moves it, so a caller passing a temporary avoids a copy. All
  // three converting constructors are explicit, so plain text does not turn into a Code by
  // accident.
  explicit Code(std::string text) : text_(std::move(text)) {}
  // Copies the viewed characters, so the source may go away afterwards. This is the overload the
  // constants below use.
  explicit Code(std::string_view text) : text_(text) {}
  // Needed for string literals: without it a literal would convert equally well to std::string and
  // std::string_view, and the call would be ambiguous. The pointer must not be null.
  explicit Code(const char* text) : text_(text) {}

  // The reference is to the member, so it lasts only as long as this Code.
  const std::string& String() const { return text_; }
  // A code is an error whose message is the code itself.
  const std::string& Error() const { return text_; }
  // Text before the first ':'; the whole code without one.
  std::string_view Domain() const;
  // Unlisted codes travel as internal.
  ConnectCode ToConnectCode() const;
  // Unlisted codes are fatal.
  ErrorClass Classify() const;

  // Compares the text byte for byte, so two unlisted codes with different texts differ even though
  // they share status and class.
  friend bool operator==(const Code&, const Code&) = default;

 private:
  std::string text_;
};

// Defining a constant here does not list it. It also needs a row in kTable, placed by its text and
// not by its constant's name, with the array size raised; until then it gets the fallback status
// and class.
inline constexpr std::string_view kAgentCompactFailed = "AGENT:COMPACT_FAILED";
inline constexpr std::string_view kAgentContextTooLongCompactFailed =
    "AGENT:CONTEXT_TOO_LONG_COMPACT_FAILED";
inline constexpr std::string_view kAgentContextTooLongNoBoundary =
    "AGENT:CONTEXT_TOO_LONG_NO_BOUNDARY";
inline constexpr std::string_view kAgentContextTooLongRecoveryExhausted =
    "AGENT:CONTEXT_TOO_LONG_RECOVERY_EXHAUSTED";
inline constexpr std::string_view kAgentContextTooLongStalled = "AGENT:CONTEXT_TOO_LONG_STALLED";
inline constexpr std::string_view kAgentMaxContext = "AGENT:MAX_CONTEXT";
inline constexpr std::string_view kAgentProtocolError = "AGENT:PROTOCOL_ERROR";
inline constexpr std::string_view kAgentStreamBroken = "AGENT:STREAM_BROKEN";
inline constexpr std::string_view kAuthAccountDisabled = "AUTH:ACCOUNT_DISABLED";
inline constexpr std::string_view kAuthDeviceRevoked = "AUTH:DEVICE_REVOKED";
inline constexpr std::string_view kAuthEmailNotVerified = "AUTH:EMAIL_NOT_VERIFIED";
inline constexpr std::string_view kAuthInvalidCredentials = "AUTH:INVALID_CREDENTIALS";
inline constexpr std::string_view kAuthPermissionDenied = "AUTH:PERMISSION_DENIED";
inline constexpr std::string_view kAuthTokenExpired = "AUTH:TOKEN_EXPIRED";
inline constexpr std::string_view kAuthTokenRevoked = "AUTH:TOKEN_REVOKED";
inline constexpr std::string_view kAuthUnauthenticated = "AUTH:UNAUTHENTICATED";
inline constexpr std::string_view kBillingError = "BILLING:ERROR";
inline constexpr std::string_view kBillingInsufficientCredit = "BILLING:INSUFFICIENT_CREDIT";
inline constexpr std::string_view kBillingSettleFailed = "BILLING:SETTLE_FAILED";
// With no ':' in the text, Domain() returns "HANDSHAKE_FAILED" itself. The same holds for
// kReplayDetected and kSignatureInvalid.
inline constexpr std::string_view kHandshakeFailed = "HANDSHAKE_FAILED";
inline constexpr std::string_view kProviderAllCircuitOpen = "PROVIDER:ALL_CIRCUIT_OPEN";
inline constexpr std::string_view kProviderCircuitOpen = "PROVIDER:CIRCUIT_OPEN";
inline constexpr std::string_view kProviderDisabled = "PROVIDER:DISABLED";
// The only PROVIDER code classed as retryable; the other five are fatal.
inline constexpr std::string_view kProviderRequestTimeout = "PROVIDER:REQUEST_TIMEOUT";
inline constexpr std::string_view kProviderSwitchExhausted = "PROVIDER:SWITCH_EXHAUSTED";
inline constexpr std::string_view kProviderUpstreamError = "PROVIDER:UPSTREAM_ERROR";
inline constexpr std::string_view kRateLimitExceeded = "RATE_LIMIT:EXCEEDED";
inline constexpr std::string_view kRateLimitGlobalExceeded = "RATE_LIMIT:GLOBAL_EXCEEDED";
inline constexpr std::string_view kRedemptionCodeExpired = "REDEMPTION:CODE_EXPIRED";
inline constexpr std::string_view kRedemptionCodeNotFound = "REDEMPTION:CODE_NOT_FOUND";
inline constexpr std::string_view kRedemptionCodeUsed = "REDEMPTION:CODE_USED";
inline constexpr std::string_view kRedemptionRateLimited = "REDEMPTION:RATE_LIMITED";
inline constexpr std::string_view kReplayDetected = "REPLAY_DETECTED";
inline constexpr std::string_view kServerConfigError = "SERVER:CONFIG_ERROR";
inline constexpr std::string_view kServerDBError = "SERVER:DB_ERROR";
inline constexpr std::string_view kServerInternal = "SERVER:INTERNAL";
inline constexpr std::string_view kServerUnavailable = "SERVER:UNAVAILABLE";
inline constexpr std::string_view kSessionMaxTurnsReached = "SESSION:MAX_TURNS_REACHED";
inline constexpr std::string_view kSessionNotFound = "SESSION:NOT_FOUND";
// Listed as fatal, while kRateLimitExceeded and kRedemptionRateLimited are retryable with the same
// status. The class therefore cannot be derived from the status or the wording.
inline constexpr std::string_view kSessionRateLimited = "SESSION:RATE_LIMITED";
inline constexpr std::string_view kSessionTimeout = "SESSION:TIMEOUT";
inline constexpr std::string_view kSignatureInvalid = "SIGNATURE_INVALID";
inline constexpr std::string_view kToolExecutionFailed = "TOOL:EXECUTION_FAILED";
inline constexpr std::string_view kToolPathTraversal = "TOOL:PATH_TRAVERSAL";
inline constexpr std::string_view kToolPermissionDenied = "TOOL:PERMISSION_DENIED";
inline constexpr std::string_view kToolSensitiveFile = "TOOL:SENSITIVE_FILE";
inline constexpr std::string_view kToolUnsupported = "TOOL:UNSUPPORTED";
inline constexpr std::string_view kToolUserDenied = "TOOL:USER_DENIED";
inline constexpr std::string_view kUserGroupDailyLimitExceeded = "USER_GROUP:DAILY_LIMIT_EXCEEDED";
inline constexpr std::string_view kUserGroupMaxSessionsExceeded =
    "USER_GROUP:MAX_SESSIONS_EXCEEDED";
inline constexpr std::string_view kUserGroupNotFound = "USER_GROUP:NOT_FOUND";
inline constexpr std::string_view kValidationInvalidFormat = "VALIDATION:INVALID_FORMAT";
inline constexpr std::string_view kValidationInvalidInput = "VALIDATION:INVALID_INPUT";
inline constexpr std::string_view kValidationMissingField = "VALIDATION:MISSING_FIELD";
inline constexpr std::string_view kValidationNotFound = "VALIDATION:NOT_FOUND";

// One row of the code table.
struct CodeInfo {
  // Views one of the constants above, whose literals live for the whole program, so copying a row
  // is cheap and leaves nothing dangling.
  std::string_view code;
  ConnectCode connect_code;
  ErrorClass error_class;
};

// Every listed code, sorted by text.
std::span<const CodeInfo> KnownCodes();

}  // namespace fenwyr::errcodes
