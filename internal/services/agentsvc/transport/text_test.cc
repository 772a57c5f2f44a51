/*
 * Checks the transport's text functions against tables of inputs and expected results. The
 * failures to classify are made with the Connect error constructor, by wrapping, and from the
 * crypto error types, so the phrases are matched against whole error messages, prefixes included.
 * The cutting cases sit on and around the byte limit, with valid, broken and cut-short sequences.
 */
#include "internal/services/agentsvc/transport/text.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/connect/client.h"
#include "internal/connect/code.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::agentsvc::transport {
namespace {

using connect::Code;
using connect::NewError;

StreamErrorClass Want(std::string code, std::string cls) {
  return {std::move(code), std::move(cls)};
}

// Texts as our Connect client, the first-frame guard and the secure channel produce them.
TEST(ClassifyStreamErrorTest, ClientErrorTexts) {
  const StreamErrorClass unavailable = Want("SERVER:UNAVAILABLE", "Retryable");
  const StreamErrorClass timeout = Want("PROVIDER:REQUEST_TIMEOUT", "Retryable");
  const StreamErrorClass unauthenticated = Want("AUTH:UNAUTHENTICATED", "NonRetryable");
  const StreamErrorClass credit = Want("BILLING:INSUFFICIENT_CREDIT", "NonRetryable");
  // The classifier takes this code from errcodes::kAgentStreamBroken; spelling it out here makes a
  // change of that constant fail the test.
  const StreamErrorClass broken = Want("AGENT:STREAM_BROKEN", "Fatal");
  struct Case {
    base::Error err;
    StreamErrorClass want;
  };
  // Some of these texts hold no phrase of the table, such as "upstream connect error" and "jwt
  // expired". They match only through the name of the code in the error's message, so a change to
  // how that message is put together shows up here. "operation timed out" is not "timeout" either,
  // and its row is decided by the code as well.
  const Case cases[] = {
      {NewError(Code::kUnavailable, "upstream connect error"), unavailable},
      {base::Error::Wrap("agentsvc: receive", NewError(Code::kUnavailable, "")), unavailable},
      {NewError(Code::kUnknown, "HTTP status 505 HTTP Version Not Supported"), unavailable},
      {NewError(Code::kUnavailable, "server did not negotiate HTTP/2 (ALPN h2)"), unavailable},
      {NewError(Code::kUnavailable,
                "couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: "
                "Couldn't connect to server"),
       unavailable},
      {base::Error::New("dial tcp 127.0.0.1:1: connection refused"), unavailable},
      {NewError(Code::kUnknown, "HTTP_1_1_REQUIRED"), unavailable},
      {base::Error::New("session stream: no first frame within 15s"), unavailable},
      {NewError(Code::kDeadlineExceeded, "context deadline exceeded"), timeout},
      {base::Error::Wrap("agentsvc: receive", base::kDeadlineExceeded), timeout},
      {NewError(Code::kUnavailable, "operation timed out after 30000 milliseconds"), unavailable},
      {base::Error::New("read: Timeout was reached"), timeout},
      {NewError(Code::kUnauthenticated, "jwt expired"), unauthenticated},
      {NewError(Code::kPermissionDenied, "access token revoked"), unauthenticated},
      {NewError(Code::kResourceExhausted, "insufficient balance"), credit},
      {NewError(Code::kFailedPrecondition, "no CREDIT left"), credit},
      {connect::kEndOfStream, broken},
      {base::Error::Wrap("agentsvc: receive", connect::kEndOfStream), broken},
      {NewError(Code::kInternal, "protocol error: invalid end-of-stream message"), broken},
      {crypto::SeqError().ToError(), broken},
      {crypto::VerifyError{"mac", "mismatch"}.ToError(), broken},
      {NewError(Code::kCanceled, "context canceled"), broken},
      // The first matching row decides: "unavailable" comes before "token".
      {NewError(Code::kUnavailable, "token service down"), unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyStreamErrorV2(c.err), c.want) << c.err.message();
  }
  // A default-made error means no failure: the table is not searched, and the code stays empty.
  EXPECT_EQ(ClassifyStreamErrorV2(base::Error()), Want("", "Fatal"));
}

TEST(TruncateUTF8BytesTest, CutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  // An input must be longer than its limit to be decoded at all. The "xyz" after the surrogate
  // serves that: ED A0 80 alone is 3 bytes and would come back unchanged at a limit of 3. With it,
  // ED becomes a 3-byte U+FFFD and the next replacement no longer fits.
  const Case cases[] = {
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9"},  // three 2-byte characters
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"ab\xE2\x82\xAC", 4, "ab"},                   // a 3-byte euro sign does not fit
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},  // a 4-byte emoji fits exactly
      {"\xFF\xFF", 1, ""},                           // U+FFFD takes three bytes
      {"a\xFFzzzz", 4, "a\xEF\xBF\xBD"},             // an invalid byte becomes U+FFFD
      {"\xFF", 1, "\xFF"},                           // short enough: unchanged
      {"\xE2\x82", 1, ""},                           // a cut-short sequence: two U+FFFD
      {"\xED\xA0\x80xyz", 3, "\xEF\xBF\xBD"},        // a surrogate is not a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8Bytes(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
}

TEST(ContainsFoldStrTest, FoldsASCIILettersOnly) {
  EXPECT_TRUE(ContainsFoldStr("Service UNAVAILABLE", "unavailable"));
  EXPECT_TRUE(ContainsFoldStr("", ""));
  EXPECT_TRUE(ContainsFoldStr("abc", ""));
  EXPECT_FALSE(ContainsFoldStr("ab", "abc"));
  // Both texts are 5 bytes, so one position is tried; it fails at the second byte, 89 against A9.
  EXPECT_FALSE(ContainsFoldStr("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // É is not folded
}

}  // namespace
}  // namespace fenwyr::agentsvc::transport
