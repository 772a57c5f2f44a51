#include "internal/platform/shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/platform/shell/embedded_test_tree.h"

namespace fenwyr::shell {
namespace {

std::string FileBytes(const std::string& rel) {
  std::ifstream in(std::string(FENWYR_EMBED_TESTDATA) + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build stores a text file of 1 KiB or more as a zstd frame (made by CMake's libarchive) and
// the rest as they are, all in the executable's unloaded section; every file reads back byte for
// byte.
TEST(AssetTreeTest, EmbeddedFilesReadBackAsTheyWere) {
  const struct {
    const char* path;
    bool compressed;
  } cases[] = {
      {"/assets/app.js", true},       // 9.5 KiB of repeated names
      {"/index.html", false},         // under 1 KiB
      {"/assets/noise.wasm", false},  // random bytes: a frame would save nothing
  };
  const AssetTree& tree = testing::EmbeddedTestTree();
  EXPECT_EQ(tree.files().size(), std::size(cases));
  for (const auto& c : cases) {
    const Asset* asset = tree.Find(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->data, nullptr) << c.path;
    EXPECT_EQ(asset->zstd_size > 0, c.compressed) << c.path;
    if (c.compressed) {
      EXPECT_LT(asset->zstd_size * 3, asset->size) << c.path;
    }
    auto bytes = ReadAsset(*asset);
    ASSERT_TRUE(bytes) << c.path;
    std::string want = FileBytes(c.path);
    ASSERT_FALSE(want.empty()) << c.path;
    EXPECT_EQ(bytes->view(), want) << c.path;
  }
  // A frame cut short, not a frame at all or past the section's end is an error, not a short file.
  const Asset& app = *tree.Find("/assets/app.js");
  const unsigned char junk[] = "not a zstd frame";
  const Asset bad[] = {
      {"/cut.js", app.mime, nullptr, app.size, app.zstd_size / 2, app.section_offset},
      {"/junk.js", app.mime, junk, app.size, sizeof junk - 1},
      {"/past.js", app.mime, nullptr, 16, 0, uint64_t{1} << 40},
      {"/across.js", app.mime, nullptr, 1 << 20, 0, app.section_offset},
  };
  for (const Asset& a : bad) EXPECT_FALSE(ReadAsset(a)) << a.path;
  // Bytes of the loaded image stored as they are are the image's own.
  const unsigned char text[] = "abc";
  auto image = ReadAsset(Asset{"/a.txt", "text/plain", text, 3});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->view().data(), reinterpret_cast<const char*>(text));
  EXPECT_EQ(image->keeper(), nullptr);
}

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
