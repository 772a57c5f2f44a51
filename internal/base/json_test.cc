#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace fenwyr::base {
namespace {

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\r\x01\x1f", R"("tab\tnl\ncr\r\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"bad\xff byte", "\"bad\\ufffd byte\""},
      {"trunc\xe4\xb8", "\"trunc\\ufffd\\ufffd\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
      {"中文", "\"中文\""},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonTest, KeyOrderAndNumbers) {
  Json j;
  j["z"] = 1;
  j["a"] = 2.0;
  j["m"] = 2.5;
  j["arr"] = Json::array({true, nullptr, "x"});
  EXPECT_EQ(WriteJSON(j), R"({"z":1,"a":2,"m":2.5,"arr":[true,null,"x"]})");
}

TEST(JsonTest, ValidUTF8) {
  EXPECT_TRUE(IsValidUTF8("héllo"));
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));
  EXPECT_EQ(ToValidUTF8("a\xc0z"), "a\xEF\xBF\xBDz");
}

TEST(JsonTest, ParseKeepsOrderAndRejectsGarbage) {
  auto v = ParseJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJSON(*v), R"({"b":1,"a":2})");
  EXPECT_FALSE(ParseJSON("{nope").has_value());
}

TEST(JsonTest, ParseRefusesDeepNesting) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = ParseJSON(nested(10000));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(WriteJSON(*ok), nested(10000));
  EXPECT_FALSE(ParseJSON(nested(10001)).has_value());
  EXPECT_FALSE(ParseJSON(nested(262144)).has_value());
  // Brackets inside strings are text, not nesting.
  std::string in_string = "[\"" + std::string(20000, '[') + "\\\"{\"]";
  EXPECT_TRUE(ParseJSON(in_string).has_value());
}

}  // namespace
}  // namespace fenwyr::base
