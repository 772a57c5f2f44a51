/*
 * Checks that wrapping keeps both text and identity, that identity does not depend on text, and
 * that a Result carries either a value or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace fenwyr::base {
namespace {

const Error kNotFound = Error::Sentinel("thing: not found");

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  // Two layers deep, so Is() has to follow the chain past the first cause.
  Error wrapped = Error::Wrap("svc: load", Error::Wrap("store: read", kNotFound));
  EXPECT_EQ(wrapped.message(), "svc: load: store: read: thing: not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_TRUE(wrapped.has_cause());
  EXPECT_EQ(wrapped.cause().message(), "store: read: thing: not found");
}

TEST(ErrorTest, SameTextIsNotSameIdentity) {
  Error lookalike = Error::New("thing: not found");
  EXPECT_FALSE(Is(lookalike, kNotFound));
  // Having a cause is not enough; the sentinel's own node must be in the chain.
  EXPECT_FALSE(Is(Error::WithCause("x", lookalike), kNotFound));
  EXPECT_TRUE(Is(kNotFound, kNotFound));
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
}

}  // namespace
}  // namespace fenwyr::base
