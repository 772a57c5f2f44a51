#include "internal/tools/walk/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwyr::walk {
namespace {

TEST(GlobTest, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/deep/a.ts", true},  // no slash: the last element only
      {"*.TS", "a.ts", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"src/*.ts", "a.ts", false},
      {"**/x.json", "x.json", true},
      {"**/x.json", "a/b/x.json", true},
      {"src/**", "src/a/b/c", true},
      {"src/**/*.go", "src/main.go", true},
      {"src/**/*.go", "src/a/b/main.go", true},
      {"src\\*.go", "src/main.go", true},
      {"?.go", "a.go", true},
      {"?.go", "ab.go", false},
      {"[abc].go", "b.go", true},
      {"[^abc].go", "b.go", false},
      {"[a-c]x", "cx", true},
      {"[]a]", "]", true},
      {"*.[ch]", "x.h", true},
      {"é?", "éa", true},
      {"?", "é", true},
      {"[unclosed", "[unclosed", false},
      {"*[", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
  // Many "**" decide in time: each split of the path is tried once, not once per way of reaching
  // it (sixteen "**/*/" over 36 folders took tens of minutes for one path).
  std::string many;
  for (int i = 0; i < 16; ++i) many += "**/*/";
  std::string deep;
  for (int i = 0; i < 36; ++i) deep += "d/";
  EXPECT_TRUE(MatchGlob(many + "x.go", deep + "x.go"));
  EXPECT_FALSE(MatchGlob(many + "x.go", deep + "y.go"));
  EXPECT_FALSE(MatchGlob(many + "x.go", "d/x.go"));
  EXPECT_FALSE(ValidGlob("a[b"));
  EXPECT_TRUE(ValidGlob("a[b]"));
}

}  // namespace
}  // namespace fenwyr::walk
