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
  const std::string pointer = top.Join("pointer");
  const std::string inside = top.Join("other/sub");
  fs::create_directories(plain);
  // A .git file naming a folder that is no git folder.
  WriteFile(pointer + "/.git", "gitdir: " + top.Join("plain") + "\n");
  fs::create_directories(inside);
  for (const std::string& root : {plain, pointer, inside}) {
    SCOPED_TRACE(root);
    auto mgr = NewSnapshotManager(root);
    ASSERT_TRUE(mgr) << mgr.error().message();
    ASSERT_TRUE((*mgr)->Create(root, {}, "snap"));
  }
  EXPECT_FALSE(PathExists(plain + "/.git"));
  EXPECT_FALSE(PathExists(plain + "/info"));
  EXPECT_EQ(ReadFile(other + "/.git/info/exclude"), other_exclude);
}

// Every layout git reads a project's repository from, and the pointers a project may plant: the
// store stays out of what git commits wherever git finds the repository, and nothing is made
// where git finds none.
TEST(GitExcludeTest, EveryLayoutAsGitReadsIt) {
  TempDir top;
  const std::string repo = top.Join("repo");
  fs::create_directories(repo);
  Git(repo, {"init", "-q"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  const std::string separate = top.Join("separate");
  Git(top.path(), {"init", "-q", "--separate-git-dir=" + top.Join("sep.git"), separate});
  // A .git link to the git folder of a repository made with --separate-git-dir.
  const std::string linked = top.Join("linked");
  Git(top.path(), {"init", "-q", "--separate-git-dir=" + top.Join("link.git"), linked});
  fs::remove(linked + "/.git");
  fs::create_symlink(top.Join("link.git"), linked + "/.git");
  const std::string tree = top.Join("tree");
  Git(repo, {"worktree", "add", "-q", tree});
  for (const std::string& root : {repo, separate, linked, tree}) {
    SCOPED_TRACE(root);
    WriteFile(root + "/a.txt", "a");
    auto mgr = NewSnapshotManager(root);
    ASSERT_TRUE(mgr) << mgr.error().message();
    ASSERT_TRUE((*mgr)->Create(root, {"a.txt"}, "snap"));
    Git(root, {"add", "-A"});
    EXPECT_EQ(Git(root, {"diff", "--cached", "--name-only"}), "a.txt\n");
    EXPECT_TRUE(PathExists(root + "/.fenwyr/snapshots/snap.tar.gz"));
  }

  // A .git file naming a folder outside that only looks like a git folder, and a real git folder
  // whose commondir names a folder outside: git takes neither for a repository.
  const std::string fake = top.Join("outside/fake");
  WriteFile(fake + "/HEAD", "ref: refs/heads/main\n");
  const std::string planted = top.Join("planted");
  WriteFile(planted + "/.git", "gitdir: " + fake + "\n");
  const std::string common = top.Join("outside/common");
  fs::create_directories(common);
  const std::string redirected = top.Join("redirected");
  fs::create_directories(redirected);
  Git(redirected, {"init", "-q"});
  WriteFile(redirected + "/.git/commondir", common + "\n");
  for (const std::string& root : {planted, redirected}) {
    SCOPED_TRACE(root);
    EXPECT_NE(RunProgram({"git", "rev-parse", "--git-dir"}, root).exit_code, 0);
    auto mgr = NewSnapshotManager(root);
    ASSERT_TRUE(mgr) << mgr.error().message();
    ASSERT_TRUE((*mgr)->Create(root, {}, "snap"));
  }
  EXPECT_FALSE(PathExists(fake + "/info"));
  EXPECT_FALSE(PathExists(common + "/info"));
}

}  // namespace
}  // namespace fenwyr::checkpoint
