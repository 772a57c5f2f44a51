/*
 * Checks the error code table against a second, hand-written copy, so a changed status, class or
 * spelling has to be made in both places before the tests pass. One test walks the copy through
 * Code's lookups, another compares the set of texts in both directions, and a third pins how many
 * codes fall into each class. The rest cover what the table does not decide: unlisted texts,
 * splitting off the domain, and the names and numbers of the classes.
 */
#include "shared/errcodes/errcodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fenwyr::errcodes {
namespace {

// One expected result. The domain is spelled out instead of being cut from the code, so Domain()
// is not tested against its own logic.
struct Row {
  const char* code;
  const char* domain;
  // A plain number rather than a ConnectCode, so renumbering the enum would fail the test; 14, for
  // example, is unavailable in the gRPC numbering.
  int status;
  ErrorClass cls;
};

// The published table, written out here independently of the implementation's.
constexpr Row kRows[] = {
    {"AGENT:COMPACT_FAILED", "AGENT", 14, ErrorClass::kRetryable},
    {"AGENT:CONTEXT_TOO_LONG_COMPACT_FAILED", "AGENT", 13, ErrorClass::kNonRetryable},
    {"AGENT:CONTEXT_TOO_LONG_NO_BOUNDARY", "AGENT", 8, ErrorClass::kNonRetryable},
    {"AGENT:CONTEXT_TOO_LONG_RECOVERY_EXHAUSTED", "AGENT", 8, ErrorClass::kNonRetryable},
    {"AGENT:CONTEXT_TOO_LONG_STALLED", "AGENT", 8, ErrorClass::kNonRetryable},
    {"AGENT:MAX_CONTEXT", "AGENT", 8, ErrorClass::kNonRetryable},
    {"AGENT:PROTOCOL_ERROR", "AGENT", 13, ErrorClass::kNonRetryable},
    {"AGENT:STREAM_BROKEN", "AGENT", 14, ErrorClass::kRetryable},
    {"AUTH:ACCOUNT_DISABLED", "AUTH", 7, ErrorClass::kFatal},
    {"AUTH:DEVICE_REVOKED", "AUTH", 7, ErrorClass::kFatal},
    {"AUTH:EMAIL_NOT_VERIFIED", "AUTH", 7, ErrorClass::kFatal},
    {"AUTH:INVALID_CREDENTIALS", "AUTH", 16, ErrorClass::kFatal},
    {"AUTH:PERMISSION_DENIED", "AUTH", 7, ErrorClass::kFatal},
    {"AUTH:TOKEN_EXPIRED", "AUTH", 16, ErrorClass::kNonRetryable},
    {"AUTH:TOKEN_REVOKED", "AUTH", 16, ErrorClass::kNonRetryable},
    {"AUTH:UNAUTHENTICATED", "AUTH", 16, ErrorClass::kFatal},
    {"BILLING:ERROR", "BILLING", 13, ErrorClass::kFatal},
    {"BILLING:INSUFFICIENT_CREDIT", "BILLING", 8, ErrorClass::kNonRetryable},
    {"BILLING:SETTLE_FAILED", "BILLING", 13, ErrorClass::kFatal},
    {"HANDSHAKE_FAILED", "HANDSHAKE_FAILED", 13, ErrorClass::kFatal},
    {"PROVIDER:ALL_CIRCUIT_OPEN", "PROVIDER", 14, ErrorClass::kFatal},
    {"PROVIDER:CIRCUIT_OPEN", "PROVIDER", 13, ErrorClass::kFatal},
    {"PROVIDER:DISABLED", "PROVIDER", 13, ErrorClass::kFatal},
    {"PROVIDER:REQUEST_TIMEOUT", "PROVIDER", 4, ErrorClass::kRetryable},
    {"PROVIDER:SWITCH_EXHAUSTED", "PROVIDER", 14, ErrorClass::kFatal},
    {"PROVIDER:UPSTREAM_ERROR", "PROVIDER", 13, ErrorClass::kFatal},
    {"RATE_LIMIT:EXCEEDED", "RATE_LIMIT", 8, ErrorClass::kRetryable},
    {"RATE_LIMIT:GLOBAL_EXCEEDED", "RATE_LIMIT", 8, ErrorClass::kRetryable},
    {"REDEMPTION:CODE_EXPIRED", "REDEMPTION", 3, ErrorClass::kNonRetryable},
    {"REDEMPTION:CODE_NOT_FOUND", "REDEMPTION", 5, ErrorClass::kNonRetryable},
    {"REDEMPTION:CODE_USED", "REDEMPTION", 3, ErrorClass::kNonRetryable},
    {"REDEMPTION:RATE_LIMITED", "REDEMPTION", 8, ErrorClass::kRetryable},
    {"REPLAY_DETECTED", "REPLAY_DETECTED", 16, ErrorClass::kFatal},
    {"SERVER:CONFIG_ERROR", "SERVER", 13, ErrorClass::kFatal},
    {"SERVER:DB_ERROR", "SERVER", 13, ErrorClass::kFatal},
    {"SERVER:INTERNAL", "SERVER", 13, ErrorClass::kFatal},
    {"SERVER:UNAVAILABLE", "SERVER", 14, ErrorClass::kRetryable},
    {"SESSION:MAX_TURNS_REACHED", "SESSION", 1, ErrorClass::kFatal},
    {"SESSION:NOT_FOUND", "SESSION", 5, ErrorClass::kFatal},
    {"SESSION:RATE_LIMITED", "SESSION", 8, ErrorClass::kFatal},
    {"SESSION:TIMEOUT", "SESSION", 4, ErrorClass::kFatal},
    {"SIGNATURE_INVALID", "SIGNATURE_INVALID", 16, ErrorClass::kFatal},
    {"TOOL:EXECUTION_FAILED", "TOOL", 13, ErrorClass::kFatal},
    {"TOOL:PATH_TRAVERSAL", "TOOL", 3, ErrorClass::kFatal},
    {"TOOL:PERMISSION_DENIED", "TOOL", 7, ErrorClass::kFatal},
    {"TOOL:SENSITIVE_FILE", "TOOL", 7, ErrorClass::kNonRetryable},
    {"TOOL:UNSUPPORTED", "TOOL", 3, ErrorClass::kFatal},
    {"TOOL:USER_DENIED", "TOOL", 10, ErrorClass::kNonRetryable},
    {"USER_GROUP:DAILY_LIMIT_EXCEEDED", "USER_GROUP", 8, ErrorClass::kNonRetryable},
    {"USER_GROUP:MAX_SESSIONS_EXCEEDED", "USER_GROUP", 8, ErrorClass::kNonRetryable},
    {"USER_GROUP:NOT_FOUND", "USER_GROUP", 5, ErrorClass::kFatal},
    {"VALIDATION:INVALID_FORMAT", "VALIDATION", 3, ErrorClass::kFatal},
    {"VALIDATION:INVALID_INPUT", "VALIDATION", 3, ErrorClass::kFatal},
    {"VALIDATION:MISSING_FIELD", "VALIDATION", 3, ErrorClass::kFatal},
    {"VALIDATION:NOT_FOUND", "VALIDATION", 5, ErrorClass::kFatal},
};

TEST(ErrcodesTest, EveryListedCodeHasItsStatusClassAndDomain) {
  for (const Row& row : kRows) {
    // Adds the code to any failure message; otherwise a failure in the loop would not say which
    // row caused it.
    SCOPED_TRACE(row.code);
    Code code(row.code);
    EXPECT_EQ(static_cast<int>(code.ToConnectCode()), row.status);
    EXPECT_EQ(code.Classify(), row.cls);
    EXPECT_EQ(code.Domain(), row.domain);
  }
}

// The test above would not notice an extra row in the implementation, since it only looks up codes
// it already knows. Comparing whole sets catches both extra and absent codes.
TEST(ErrcodesTest, KnownCodesAreExactlyTheTable) {
  std::set<std::string> want;
  for (const Row& row : kRows) want.insert(row.code);
  std::set<std::string> got;
  for (const CodeInfo& info : KnownCodes()) got.insert(std::string(info.code));
  EXPECT_EQ(got, want);
  // Sets drop duplicates, so the row count is checked separately.
  EXPECT_EQ(KnownCodes().size(), 55u);
}

// The counts add up to the table: 7 + 16 + 32 = 55. Moving a code to another class changes two of
// them.
TEST(ErrcodesTest, ClassCounts) {
  int counts[3] = {0, 0, 0};
  // The numeric value of the class is the array index, which relies on the values 0 to 2. A fourth
  // class would need a larger array.
  for (const Row& row : kRows) ++counts[static_cast<int>(Code(row.code).Classify())];
  EXPECT_EQ(counts[0], 7);
  EXPECT_EQ(counts[1], 16);
  EXPECT_EQ(counts[2], 32);
}

TEST(ErrcodesTest, UnlistedCodesAreInternalAndFatal) {
  // Near misses that must not match: wrong case, stray spaces on either side, an unknown name in a
  // known domain, a domain alone or with its colon, and a name without its domain. They show that
  // lookup neither trims, folds case nor accepts a prefix.
  for (const char* text : {"server:unavailable", "SERVER:UNAVAILABLE ", " SERVER:UNAVAILABLE", "",
                           "SERVER:SOMETHING_ELSE", "SERVER", "RATE_LIMIT:", "UNAVAILABLE"}) {
    SCOPED_TRACE(text);
    Code code(text);
    EXPECT_EQ(code.ToConnectCode(), ConnectCode::kInternal);
    EXPECT_EQ(code.Classify(), ErrorClass::kFatal);
  }
}

// Only the first ':' counts, so "A:B:C" gives "A". In ":NAME" the colon is at position 0 and the
// domain is empty, and "not in table:x" shows that an unlisted code is split just the same.
TEST(ErrcodesTest, Domain) {
  struct Case {
    const char* code;
    const char* domain;
  } cases[] = {
      {"HANDSHAKE_FAILED", "HANDSHAKE_FAILED"},
      {"A:B:C", "A"},
      {"", ""},
      {":NAME", ""},
      {"DOMAIN:", "DOMAIN"},
      {"not in table:x", "not in table"},
  };
  // The temporary Code lives until the comparison ends, so the view returned by Domain() is still
  // valid when it is read.
  for (const Case& c : cases) EXPECT_EQ(Code(c.code).Domain(), c.domain) << c.code;
}

TEST(ErrcodesTest, ErrorIsTheCodeText) {
  // Builds the code from a string_view constant, while the last check below goes through the const
  // char* constructor.
  Code code(kToolUserDenied);
  EXPECT_EQ(code.Error(), "TOOL:USER_DENIED");
  EXPECT_EQ(code.Error(), code.String());
  EXPECT_EQ(Code("anything").Error(), Code("anything").String());
}

TEST(ErrcodesTest, ClassNames) {
  EXPECT_EQ(ErrorClassName(ErrorClass::kRetryable), "Retryable");
  EXPECT_EQ(ErrorClassName(ErrorClass::kNonRetryable), "NonRetryable");
  EXPECT_EQ(ErrorClassName(ErrorClass::kFatal), "Fatal");
  // The numbers are pinned as well as the names, because ClassCounts uses them as indices and
  // renumbering would change any stored or transmitted value.
  EXPECT_EQ(static_cast<int>(ErrorClass::kRetryable), 0);
  EXPECT_EQ(static_cast<int>(ErrorClass::kNonRetryable), 1);
  EXPECT_EQ(static_cast<int>(ErrorClass::kFatal), 2);
}

}  // namespace
}  // namespace fenwyr::errcodes
