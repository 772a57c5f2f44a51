/*
 * Checks case-blind names, value order, replacement and removal on one header, whose state carries
 * from step to step.
 */
#include "internal/base/header.h"

#include <gtest/gtest.h>

namespace fenwyr::base {
namespace {

TEST(HeaderTest, NamesIgnoreCaseAndValuesKeepOrder) {
  Header h;
  h.Add("X-Trace", "a");
  h.Add("x-trace", "b");
  h.Add("Other", "c");
  EXPECT_EQ(h.Get("X-TRACE"), "a");
  EXPECT_EQ(h.Values("x-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("other"));
  EXPECT_EQ(h.Get("missing"), "");

  h.Set("X-TRACE", "z");
  EXPECT_EQ(h.Values("x-trace"), (std::vector<std::string>{"z"}));
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("Other"));
  // Two X-Trace values became one and Other is gone, which leaves one field.
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace fenwyr::base
