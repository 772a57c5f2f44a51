#include "internal/base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace fenwyr::base {
namespace {

TEST(IdsTest, HexDecodeInvertsHexEncode) {
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(HexDecode("00FFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("0g"), std::nullopt);
}

TEST(IdsTest, NewIDIsThirtyTwoLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IdsTest, FallsBackToNanosecondsWithoutRandomSource) {
  auto id = NewIDWith([](void*, size_t) { return false; });
  EXPECT_GE(id.size(), 18u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(IdsTest, UUIDShape) {
  auto u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace fenwyr::base
