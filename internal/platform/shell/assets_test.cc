#include "internal/platform/shell/assets.h"

#include <gtest/gtest.h>

namespace fenwyr::shell {
namespace {

TEST(AssetTreeTest, FindsFilesByRequestPath) {
  const unsigned char bytes[] = "x";
  AssetTree tree({{"/index.html", "text/html; charset=utf-8", bytes, 1},
                  {"/child.html", "text/html; charset=utf-8", bytes, 1},
                  {"/assets/app.js", "text/javascript; charset=utf-8", bytes, 1}});
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/child.html?id=child-confirm-1&type=confirm", "/child.html"},
      {"/#token=ab", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"index.html", nullptr},
      {"", nullptr},
      {"/assets", nullptr},
      {"/missing.js", nullptr},
  };
  for (const auto& [request, want] : cases) {
    const Asset* got = tree.Find(request);
    if (want == nullptr) {
      EXPECT_EQ(got, nullptr) << request;
    } else {
      ASSERT_NE(got, nullptr) << request;
      EXPECT_EQ(got->path, want);
    }
  }
  EXPECT_TRUE(tree.Find("/")->IsDocument());
  EXPECT_FALSE(tree.Find("/assets/app.js")->IsDocument());
}

}  // namespace
}  // namespace fenwyr::shell
