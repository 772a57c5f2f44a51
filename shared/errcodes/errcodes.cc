/*
 * Maps the text of a service error code to the Connect status and retry class that go with it,
 * using one constant table built into the program. Both per-code queries go through the same
 * binary search, and a miss is not an error: each query supplies its own fallback. Splitting off
 * the domain works on the text alone and does not consult the table. Nothing here is mutable, so
 * no setup is needed and calls may come in any order.
 */
#include "shared/errcodes/errcodes.h"

#include <algorithm>
#include <array>

namespace fenwyr::errcodes {

namespace {

using CC = ConnectCode;
using EC = ErrorClass;

// Sorted by code text: lookups are a binary search over exact texts.
constexpr std::array<CodeInfo, 55> kTable{{
    {kAgentCompactFailed, CC::kUnavailable, EC::kRetryable},
    {kAgentContextTooLongCompactFailed, CC::kInternal, EC::kNonRetryable},
    {kAgentContextTooLongNoBoundary, CC::kResourceExhausted, EC::kNonRetryable},
    {kAgentContextTooLongRecoveryExhausted, CC::kResourceExhausted, EC::kNonRetryable},
    {kAgentContextTooLongStalled, CC::kResourceExhausted, EC::kNonRetryable},
    {kAgentMaxContext, CC::kResourceExhausted, EC::kNonRetryable},
    {kAgentProtocolError, CC::kInternal, EC::kNonRetryable},
    {kAgentStreamBroken, CC::kUnavailable, EC::kRetryable},
    {kAuthAccountDisabled, CC::kPermissionDenied, EC::kFatal},
    {kAuthDeviceRevoked, CC::kPermissionDenied, EC::kFatal},
    {kAuthEmailNotVerified, CC::kPermissionDenied, EC::kFatal},
    {kAuthInvalidCredentials, CC::kUnauthenticated, EC::kFatal},
    {kAuthPermissionDenied, CC::kPermissionDenied, EC::kFatal},
    {kAuthTokenExpired, CC::kUnauthenticated, EC::kNonRetryable},
    {kAuthTokenRevoked, CC::kUnauthenticated, EC::kNonRetryable},
    {kAuthUnauthenticated, CC::kUnauthenticated, EC::kFatal},
    {kBillingError, CC::kInternal, EC::kFatal},
    {kBillingInsufficientCredit, CC::kResourceExhausted, EC::kNonRetryable},
    {kBillingSettleFailed, CC::kInternal, EC::kFatal},
    {kHandshakeFailed, CC::kInternal, EC::kFatal},
    {kProviderAllCircuitOpen, CC::kUnavailable, EC::kFatal},
    {kProviderCircuitOpen, CC::kInternal, EC::kFatal},
    {kProviderDisabled, CC::kInternal, EC::kFatal},
    {kProviderRequestTimeout, CC::kDeadlineExceeded, EC::kRetryable},
    {kProviderSwitchExhausted, CC::kUnavailable, EC::kFatal},
    {kProviderUpstreamError, CC::kInternal, EC::kFatal},
    {kRateLimitExceeded, CC::kResourceExhausted, EC::kRetryable},
    {kRateLimitGlobalExceeded, CC::kResourceExhausted, EC::kRetryable},
    {kRedemptionCodeExpired, CC::kInvalidArgument, EC::kNonRetryable},
    {kRedemptionCodeNotFound, CC::kNotFound, EC::kNonRetryable},
    {kRedemptionCodeUsed, CC::kInvalidArgument, EC::kNonRetryable},
    {kRedemptionRateLimited, CC::kResourceExhausted, EC::kRetryable},
    {kReplayDetected, CC::kUnauthenticated, EC::kFatal},
    {kServerConfigError, CC::kInternal, EC::kFatal},
    {kServerDBError, CC::kInternal, EC::kFatal},
    {kServerInternal, CC::kInternal, EC::kFatal},
    {kServerUnavailable, CC::kUnavailable, EC::kRetryable},
    {kSessionMaxTurnsReached, CC::kCanceled, EC::kFatal},
    {kSessionNotFound, CC::kNotFound, EC::kFatal},
    {kSessionRateLimited, CC::kResourceExhausted, EC::kFatal},
    {kSessionTimeout, CC::kDeadlineExceeded, EC::kFatal},
    {kSignatureInvalid, CC::kUnauthenticated, EC::kFatal},
    {kToolExecutionFailed, CC::kInternal, EC::kFatal},
    {kToolPathTraversal, CC::kInvalidArgument, EC::kFatal},
    {kToolPermissionDenied, CC::kPermissionDenied, EC::kFatal},
    {kToolSensitiveFile, CC::kPermissionDenied, EC::kNonRetryable},
    {kToolUnsupported, CC::kInvalidArgument, EC::kFatal},
    {kToolUserDenied, CC::kAborted, EC::kNonRetryable},
    {kUserGroupDailyLimitExceeded, CC::kResourceExhausted, EC::kNonRetryable},
    {kUserGroupMaxSessionsExceeded, CC::kResourceExhausted, EC::kNonRetryable},
    {kUserGroupNotFound, CC::kNotFound, EC::kFatal},
    {kValidationInvalidFormat, CC::kInvalidArgument, EC::kFatal},
    {kValidationInvalidInput, CC::kInvalidArgument, EC::kFatal},
    {kValidationMissingField, CC::kInvalidArgument, EC::kFatal},
    {kValidationNotFound, CC::kNotFound, EC::kFatal},
}};

// Strict less-than between neighbours rejects duplicates as well as misplaced rows, so a text can
// have only one row.
constexpr bool Sorted() {
  for (size_t i = 1; i < kTable.size(); ++i) {
    if (!(kTable[i - 1].code < kTable[i].code)) return false;
  }
  return true;
}
// A row added in the wrong place stops the build here. Without the check, the search could miss a
// listed code and quietly give it the fallback status and class.
static_assert(Sorted(), "code table must stay sorted for the binary search");

// Returns the row whose text matches exactly, case included, or null. The row belongs to the
// constant table, so the pointer stays valid for the whole program.
const CodeInfo* Find(std::string_view code) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), code,
                             [](const CodeInfo& row, std::string_view c) { return row.code < c; });
  // The search yields the first row not less than the code, which need not be equal:
  // "SERVER:SOMETHING_ELSE" lands on "SERVER:UNAVAILABLE" and is turned away by the comparison. A
  // lower-case "server:unavailable" sorts after every row and yields end(), which must be tested
  // before the dereference.
  if (it == kTable.end() || it->code != code) return nullptr;
  return &*it;
}

}  // namespace

// A value outside the three enumerators also comes out as "Fatal", because kFatal leaves the
// switch and shares the final return.
std::string_view ErrorClassName(ErrorClass c) {
  switch (c) {
    case ErrorClass::kRetryable:
      return "Retryable";
    case ErrorClass::kNonRetryable:
      return "NonRetryable";
    case ErrorClass::kFatal:
      break;
  }
  return "Fatal";
}

// The result is a view into text_, so it must not be used after this Code is destroyed or assigned
// to.
std::string_view Code::Domain() const {
  std::string_view s = text_;
  size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(0, colon);
}

ConnectCode Code::ToConnectCode() const {
  const CodeInfo* row = Find(text_);
  return row ? row->connect_code : ConnectCode::kInternal;
}

ErrorClass Code::Classify() const {
  const CodeInfo* row = Find(text_);
  return row ? row->error_class : ErrorClass::kFatal;
}

// The span refers to the static table itself, so nothing is copied and it does not expire.
std::span<const CodeInfo> KnownCodes() { return kTable; }

}  // namespace fenwyr::errcodes
