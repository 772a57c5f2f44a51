#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::checkpoint {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

std::string Git(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
  const auto r = RunProgram(args, cwd);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

// Checkpoints and the tools' backups stay out of what git sees as the project's files, in a
// repository and in a linked worktree of it, and the user's own lines stay as they were.
TEST(GitExcludeTest, GitSeesNeitherTheStoreNorTheBackups) {
  TempDir top;
  const std::string repo = top.Join("repo");
  const std::string tree = top.Join("tree");
  fs::create_directories(repo);
  Git(repo, {"init", "-q"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  Git(repo, {"worktree", "add", "-q", tree});
  WriteFile(repo + "/.git/info/exclude", "secret.txt");

  for (const std::string& root : {tree, repo, tree}) {
    SCOPED_TRACE(root);
    WriteFile(root + "/a.txt", "a");
    WriteFile(root + "/src/b.c", "b");
    auto mgr = NewSnapshotManager(root);
    ASSERT_TRUE(mgr) << mgr.error().message();
    ASSERT_TRUE((*mgr)->Create(root, {"a.txt", "src/b.c"}, "snap"));
    WriteFile(root + "/a.txt.fenwyr.bak", "old a");
    WriteFile(root + "/src/b.c.fenwyr.bak", "old b");
    EXPECT_EQ(Git(root, {"status", "--porcelain", "--untracked-files=all"}),
              "?? a.txt\n?? src/b.c\n");
    Git(root, {"clean", "-fdq"});
    EXPECT_TRUE(PathExists(root + "/.fenwyr/snapshots/snap.tar.gz"));
  }
  EXPECT_EQ(ReadFile(repo + "/.git/info/exclude"), "secret.txt\n/.fenwyr/\n*.fenwyr.bak\n");
}

TEST(GitExcludeTest, OnlyTheRootsOwnRepositoryIsTouched) {
  TempDir top;
  const std::string other = top.Join("other");
  fs::create_directories(other);
  Git(other, {"init", "-q"});
  const std::string other_exclude = ReadFile(other + "/.git/info/exclude");
  const std::string plain = top.Join("plain");
  const std::string linked = top.Join("linked");
  const std::string pointer = top.Join("pointer");
  const std::string inside = top.Join("other/sub");
  fs::create_directories(plain);
  fs::create_directories(linked);
  fs::create_symlink(other + "/.git", linked + "/.git");
  // A .git file naming a folder that is no git folder.
  WriteFile(pointer + "/.git", "gitdir: " + top.Join("plain") + "\n");
  fs::create_directories(inside);
  for (const std::string& root : {plain, linked, pointer, inside}) {
    SCOPED_TRACE(root);
    auto mgr = NewSnapshotManager(root);
    ASSERT_TRUE(mgr) << mgr.error().message();
    ASSERT_TRUE((*mgr)->Create(root, {}, "snap"));
  }
  EXPECT_FALSE(PathExists(plain + "/.git"));
  EXPECT_FALSE(PathExists(plain + "/info"));
  EXPECT_EQ(ReadFile(other + "/.git/info/exclude"), other_exclude);
}

}  // namespace
}  // namespace fenwyr::checkpoint
