#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace fenwyr::base {
namespace {

TEST(StringsTest, Quote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"server.orchestrator", R"("server.orchestrator")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is no character
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", R"("\u2028\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Counted word by word: texts around the word size and past the 255 words a tally holds, with
// line feeds at their ends and next to bytes whose high bit is set.
TEST(StringsTest, CountLineFeeds) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{2041},
                   size_t{2047}, size_t{2048}, size_t{2049}, size_t{5000}}) {
    std::string text(n, 'x');
    size_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i % 3 == 0 || i + 1 == n) {
        text[i] = '\n';
        ++want;
      } else if (i % 5 == 0) {
        text[i] = static_cast<char>(0x8a);  // '\n' with the high bit set
      }
    }
    EXPECT_EQ(CountLineFeeds(text), static_cast<int64_t>(want)) << n;
  }
}

TEST(StringsTest, EscapeForDisplay) {
  struct Case {
    std::string in;
    bool keep_layout;
    std::string want;
  } cases[] = {
      {"src/a \"b\"\\c.txt", false, "src/a \"b\"\\c.txt"},
      {"a.txt\n[fake line]", false, R"(a.txt\n[fake line])"},
      {"invoice\xe2\x80\xae"
       "fdp.exe",
       false, R"(invoice\u202efdp.exe)"},  // right-to-left override
      {"x\x1b[2Jy\r", false, R"(x\x1b[2Jy\r)"},
      {"one\n\ttwo\x1b", true, "one\n\ttwo\\x1b"},
      {"\xe2\x81\xa6isolate\xe2\x81\xa9", true, R"(\u2066isolate\u2069)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForDisplay(c.in, c.keep_layout), c.want) << c.want;
}

TEST(StringsTest, CountCodePoints) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", 7},
      {"a\xc3", 2},         // cut in the middle of a character
      {"\xe6\x97", 2},      // two bytes of a three-byte character
      {"\x80\x80x", 3},     // stray continuation bytes
      {"\xed\xa0\x80", 3},  // an encoded surrogate is no character
      {"\xe0\x80\x80", 3},  // nor is an overlong form
      {"\xff\xfe", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CountCodePoints(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace fenwyr::base
