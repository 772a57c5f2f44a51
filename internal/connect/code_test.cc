/*
 * Checks that names and codes convert both ways, that a code and its message survive wrapping, and
 * that errors without a Connect code and HTTP statuses get the expected codes.
 */
#include "internal/connect/code.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace fenwyr::connect {
namespace {

TEST(CodeTest, NamesRoundTripAndErrorsKeepTheirCodeThroughWrapping) {
  // Starts at 1 because kOk does not round-trip: CodeFromName rejects "ok", and NewError turns kOk
  // into kUnknown.
  for (int i = 1; i <= 16; ++i) {
    auto code = static_cast<Code>(i);
    SCOPED_TRACE(std::string(CodeName(code)));
    EXPECT_EQ(CodeFromName(CodeName(code)), code);
    base::Error err = NewError(code, "boom");
    EXPECT_EQ(err.message(), std::string(CodeName(code)) + ": boom");
    base::Error wrapped = base::Error::Wrap("authsvc: refresh", err);
    EXPECT_EQ(CodeOf(wrapped), code);
    // Neither the wrapper's prefix nor the code's name may show up in the message.
    EXPECT_EQ(MessageOf(wrapped), "boom");
  }
  EXPECT_EQ(CodeFromName("ok"), std::nullopt);
  EXPECT_EQ(CodeFromName("cancelled"), std::nullopt);
  EXPECT_EQ(NewError(Code::kUnavailable, "").message(), "unavailable");
}

TEST(CodeTest, CodeOfOtherErrors) {
  EXPECT_EQ(CodeOf(base::Error()), Code::kOk);
  // Text that reads like a Connect error earns no code, since no sentinel is in its chain.
  EXPECT_EQ(CodeOf(base::Error::New("unavailable: looks like one")), Code::kUnknown);
  EXPECT_EQ(CodeOf(base::Error::Wrap("x", base::kCanceled)), Code::kCanceled);
  EXPECT_EQ(CodeOf(base::kDeadlineExceeded), Code::kDeadlineExceeded);
  EXPECT_EQ(MessageOf(base::Error::New("plain")), "plain");
}

TEST(CodeTest, FromHTTPStatus) {
  struct Case {
    int status;
    Code want;
  } cases[] = {{400, Code::kInternal},         {401, Code::kUnauthenticated},
               {403, Code::kPermissionDenied}, {404, Code::kUnimplemented},
               {429, Code::kUnavailable},      {502, Code::kUnavailable},
               {503, Code::kUnavailable},      {504, Code::kUnavailable},
               {500, Code::kUnknown},          {418, Code::kUnknown}};
  // 500 and 418 have no case of their own and take the default, kUnknown.
  for (const auto& c : cases) EXPECT_EQ(CodeFromHTTPStatus(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace fenwyr::connect
