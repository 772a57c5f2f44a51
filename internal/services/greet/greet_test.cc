/*
 * Pins the fallback to the empty string: two spaces count as a name, and UTF-8 bytes pass through
 * unchanged.
 */
#include "internal/services/greet/greet.h"

#include <gtest/gtest.h>

namespace fenwyr::greet {
namespace {

TEST(GreetTest, Greets) {
  Service s;
  EXPECT_EQ(s.Greet(""), "Hello anonymous!");
  EXPECT_EQ(s.Greet("  "), "Hello   !");
  EXPECT_EQ(s.Greet("李"), "Hello 李!");
}

}  // namespace
}  // namespace fenwyr::greet
