/*
 * Runs ListDirectory against a real temporary tree with files, a folder, links to both, a dangling
 * link and a pipe. The fixture builds the tree afresh for each test and removes it afterwards, and
 * Names flattens a listing into one string so that order, kind and size are compared at once. The
 * last test goes through the binder and compares JSON text.
 */
#include "internal/platform/shell/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fenwyr::shell {
namespace {

namespace fs = std::filesystem;

class ListDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fenwyr-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ + "/b");
    // The contents set the sizes expected below: one byte here, five for "hello", none for the
    // hidden file.
    std::ofstream(root_ + "/b/inner.txt") << "x";
    std::ofstream(root_ + "/a.txt") << "hello";
    std::ofstream(root_ + "/.hidden") << "";
    fs::create_directory_symlink(root_ + "/b", root_ + "/linkdir");
    fs::create_symlink(root_ + "/a.txt", root_ + "/linkfile");
    // The target is never created, so following this link fails and the entry must still be
    // listed.
    fs::create_symlink(root_ + "/gone", root_ + "/broken");
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  }
  // remove_all deletes a link itself and does not follow it, so linkdir does not lead it into b.
  void TearDown() override { fs::remove_all(root_); }

  static std::string Names(const DirListing& l) {
    std::string out;
    for (const auto& e : l.entries) {
      out += e.name + ":" + e.kind + (e.kind == "file" ? ":" + std::to_string(e.size) : "") + " ";
    }
    return out;
  }

  std::string root_;
};

TEST_F(ListDirectoryTest, ListsKindsAndSizes) {
  struct Case {
    std::string path;
    bool hidden;
    std::string want_path;
    std::string names;
  };
  // The hidden file comes before a.txt because "." sorts below "a", yet after the folders, which
  // lead whatever their names. The trailing slash of the second case must be gone from the
  // reported path.
  const Case cases[] = {
      {root_, false, root_,
       "b:folder linkdir:folder a.txt:file:5 broken:other linkfile:other pipe:other "},
      {root_ + "/", true, root_,
       "b:folder linkdir:folder .hidden:file:0 a.txt:file:5 broken:other linkfile:other pipe:other "},
      // A linked folder is entered as a folder, under the name it was reached by.
      {root_ + "/linkdir", false, root_ + "/linkdir", "inner.txt:file:1 "},
      {root_ + "/b/../b/./", false, root_ + "/b", "inner.txt:file:1 "},
  };
  for (const auto& c : cases) {
    auto l = ListDirectory(c.path, c.hidden);
    ASSERT_TRUE(l) << c.path << ": " << l.error().message();
    EXPECT_EQ(l->path, c.want_path);
    EXPECT_EQ(l->parent, fs::path(c.want_path).parent_path().string());
    EXPECT_EQ(Names(*l), c.names) << c.path;
    EXPECT_FALSE(l->truncated);
  }
}

TEST_F(ListDirectoryTest, RefusesWhatIsNotAFolder) {
  struct Case {
    std::string path;
    std::string error;
  };
  // Opening follows a link, so one that leads to a file fails in the same way as the file, but the
  // message keeps the link's own path.
  const Case cases[] = {
      {root_ + "/a.txt", "shell: list folder: not a folder: " + root_ + "/a.txt"},
      {root_ + "/linkfile", "shell: list folder: not a folder: " + root_ + "/linkfile"},
      {root_ + "/missing", "shell: list folder " + root_ + "/missing: no such file or directory"},
      {"relative/path", "shell: list folder: the path must be absolute: relative/path"},
  };
  for (const auto& c : cases) {
    auto l = ListDirectory(c.path, false);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error().message(), c.error);
  }
}

TEST_F(ListDirectoryTest, StartsInTheHomeFolderAndStopsAtTheRoot) {
  const char* old = std::getenv("HOME");
  // Copied, because the setenv below may make the pointer from getenv stale.
  std::string saved = old ? old : "";
  ::setenv("HOME", (root_ + "/b").c_str(), 1);
  auto home = ListDirectory("", false);
  // Put back before the first assertion: a failing ASSERT returns from the test and would leave
  // HOME changed for those that follow.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, root_ + "/b");

  auto top = ListDirectory("/", false);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, "/");
  EXPECT_EQ(top->parent, "");
}

TEST_F(ListDirectoryTest, BoundForThePage) {
  Binder binder;
  ASSERT_TRUE(BindFiles(binder));
  auto r = binder.CallByName(base::Context(), "fenwyr/internal/platform/shell.Files.ListDirectory",
                             base::Json::array({root_ + "/b", false}));
  ASSERT_TRUE(r) << r.error().message();
  // Comparing text also fixes the order of the keys, which is the order to_json lists them in.
  EXPECT_EQ(base::WriteJSON(*r),
            R"({"path":")" + root_ + R"(/b","parent":")" + root_ +
                R"(","entries":[{"name":"inner.txt","kind":"file","size":1}],"truncated":false})");
}

}  // namespace
}  // namespace fenwyr::shell
