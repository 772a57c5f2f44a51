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

// Long texts are scanned several bytes at a time: every character that is escaped or checked is
// written the same wherever it falls among plain ones.
TEST(JsonTest, StringEscapesAtEveryPosition) {
  const std::string chars[] = {"\"",      "\\",   "<",    ">",    "&",      std::string(1, '\0'),
                               "\x1f",    "\x7f", "\x80", "\xff", "\u2028", "\u00e9",
                               "\xe2\x80"};
  for (const auto& c : chars) {
    std::string alone;
    AppendJSONString(alone, c);
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(17 - at, 'z');
      std::string out;
      AppendJSONString(out, std::string(before).append(c).append(after));
      const std::string want = std::string("\"").append(before).append(inner).append(after) + '"';
      EXPECT_EQ(out, want) << at << " " << alone;
    }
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
  // Wherever a sequence falls in a longer text.
  const struct {
    std::string seq;
    bool valid;
  } seqs[] = {{"\xc3\xa9", true},      {"\xe2\x80\xa8", true}, {"\xf0\x9f\x98\x80", true},
              {"\xff", false},         {"\xc0\xaf", false},    {"\xe4\xb8", false},
              {"\xed\xa0\x80", false}, {"\x80", false}};
  for (const auto& c : seqs) {
    for (size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a').append(c.seq).append(17 - at, 'z');
      EXPECT_EQ(IsValidUTF8(text), c.valid) << at;
    }
    EXPECT_EQ(IsValidUTF8(std::string(16, 'a').append(c.seq)), c.valid);
  }
}

TEST(JsonTest, ParseKeepsOrderAndRejectsGarbage) {
  auto v = ParseJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJSON(*v), R"({"b":1,"a":2})");
  EXPECT_FALSE(ParseJSON("{nope").has_value());
}

// A NUL byte is no JSON whitespace: text after a complete value that begins with one is not
// cut off and ignored.
TEST(JsonTest, ParseRefusesNulBytes) {
  using namespace std::string_literals;
  for (const std::string& text : {R"({"path":"a"})"s + '\0' + R"({"path":"b"})", "1\0"s,
                                  "[1,\0 2]"s, "\0{}"s, R"(["a)"s + '\0' + R"("])"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(ParseJSON(text).has_value());
  }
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

namespace fenwyr::base {
namespace {

// Object keys keep their insertion order through inserts, lookups, erases and copies, on both
// sides of the size where the hash index starts.
TEST(JsonTest, ObjectsKeepInsertionOrderAtEverySize) {
  for (int n : {3, 7, 8, 9, 1000}) {
    Json obj = Json::object();
    std::vector<std::string> order;
    // Descending names, so a sorted map would give the wrong order.
    for (int i = n - 1; i >= 0; --i) {
      order.push_back("k" + std::to_string(i));
      obj[order.back()] = i;
    }
    obj[order.front()] = -1;  // an update keeps the key where it is
    ASSERT_EQ(obj.size(), static_cast<size_t>(n));
    // Erase every third key, then add one: the rest keep their order, the new one goes last.
    for (size_t i = 0; i < order.size(); i += 3) EXPECT_EQ(obj.erase(order[i]), 1u);
    std::vector<std::string> want;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i % 3 != 0) want.push_back(order[i]);
    }
    obj.emplace("new", true);
    want.push_back("new");
    const Json copy = obj;  // lookups on a copy, through the const interface
    std::vector<std::string> got;
    for (auto it = copy.begin(); it != copy.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, want) << n;
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(copy.contains(order[i]), i % 3 != 0) << n << " " << order[i];
    }
    EXPECT_EQ(copy.at("new"), true) << n;
    if (n > 1) {
      EXPECT_EQ(copy.value(order[1], 99), n - 2) << n;
    }
    obj.clear();
    obj["again"] = 1;
    EXPECT_EQ(WriteJSON(obj), R"({"again":1})");
  }
  // Parsed text keeps its order too, and a repeated key keeps its first place with the last value.
  auto parsed = ParseJSON(R"({"b":1,"a":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"b":10})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteJSON(*parsed), R"({"b":10,"a":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})");
}

}  // namespace
}  // namespace fenwyr::base
