#include "internal/tools/gitdir/gitdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "tests/support/support.h"

namespace fenwyr::gitdir {
namespace {

namespace fs = std::filesystem;

testsupport::RunOutput Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
  auto r = testsupport::RunProgram(args, dir);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : testsupport::RunOutput{};
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Real(const std::string& path) { return fs::canonical(path).string(); }

// The layouts a project may have, each as git itself reads it: our finder takes a folder for a
// repository's exactly where git does, and names the same folders.
TEST(GitDirTest, FindsTheFoldersGitFinds) {
  testsupport::TempDir tmp;
  const std::string& top = tmp.path();
  const std::string repo = top + "/repo";
  fs::create_directories(repo);
  ASSERT_EQ(Git(repo, {"init", "-q"}).exit_status, 0);
  ASSERT_EQ(Git(repo, {"commit", "-q", "--allow-empty", "-m", "start"}).exit_status, 0);
  // --separate-git-dir: a .git file names the folder.
  ASSERT_EQ(Git(top, {"init", "-q", "--separate-git-dir=" + top + "/sep.git", top + "/separate"})
                .exit_status,
            0);
  // A .git link to a git folder.
  fs::create_directories(top + "/linked");
  fs::create_symlink(repo + "/.git", top + "/linked/.git");
  // A linked worktree: a .git file names its own folder, whose commondir names the repository's.
  ASSERT_EQ(Git(repo, {"worktree", "add", "-q", top + "/tree"}).exit_status, 0);
  // A .git file naming a folder outside that only looks like a git folder.
  Write(top + "/fake/HEAD", "ref: refs/heads/main\n");
  Write(top + "/planted/.git", "gitdir: " + top + "/fake\n");
  // A real git folder whose commondir names a folder outside.
  const std::string common = top + "/common";
  fs::create_directories(common);
  const std::string redirected = top + "/redirected";
  fs::create_directories(redirected);
  ASSERT_EQ(Git(redirected, {"init", "-q"}).exit_status, 0);
  Write(redirected + "/.git/commondir", common + "\n");
  // No .git at all.
  fs::create_directories(top + "/plain");

  for (const std::string name :
       {"repo", "separate", "linked", "tree", "planted", "redirected", "plain"}) {
    SCOPED_TRACE(name);
    const std::string work_tree = std::string(top).append("/").append(name);
    const auto git_dir = Git(work_tree, {"rev-parse", "--absolute-git-dir"});
    const auto git_common =
        Git(work_tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    const auto found = FindFromWorkTree(work_tree);
    if (git_dir.exit_status != 0) {
      EXPECT_FALSE(found.has_value()) << found->git_dir;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << git_dir.out;
    EXPECT_EQ(found->git_dir, Real(std::string(base::TrimSpace(git_dir.out))));
    EXPECT_EQ(found->common_dir, Real(std::string(base::TrimSpace(git_common.out))));
  }
  // Git itself refuses the planted ones; the others are found.
  EXPECT_FALSE(FindFromWorkTree(top + "/planted"));
  EXPECT_FALSE(FindFromWorkTree(top + "/redirected"));
  EXPECT_FALSE(FindFromWorkTree(top + "/plain"));
  EXPECT_EQ(FindFromWorkTree(top + "/linked")->git_dir, Real(repo + "/.git"));
  EXPECT_EQ(FindFromWorkTree(top + "/tree")->common_dir, Real(repo + "/.git"));
  EXPECT_EQ(FindFromWorkTree(top + "/separate")->git_dir, Real(top + "/sep.git"));
}

// What git reads as its own files, under every name a project may give them.
TEST(GitDirTest, TellsWritesOfGitsOwnFiles) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/project";
  fs::create_directories(root);
  ASSERT_EQ(Git(root, {"init", "-q"}).exit_status, 0);
  ASSERT_EQ(Git(root, {"commit", "-q", "--allow-empty", "-m", "start"}).exit_status, 0);
  // Inside the project: a repository whose git folder has another name, a linked worktree of the
  // project's repository, a link to the git folder and a folder that only holds such names.
  ASSERT_EQ(
      Git(root, {"init", "-q", "--separate-git-dir=" + root + "/store", root + "/sub"}).exit_status,
      0);
  ASSERT_EQ(Git(root, {"worktree", "add", "-q", root + "/wt"}).exit_status, 0);
  fs::create_symlink(root + "/.git", root + "/shortcut");
  fs::create_directories(root + "/docs/objects");
  // Repositories a service could make piece by piece inside the project: a bare one, and a
  // worktree-like folder whose commondir names the project's repository.
  fs::create_directories(root + "/bare/objects");
  fs::create_directories(root + "/bare/refs");
  Write(root + "/half/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root + "/half/refs");
  Write(root + "/named/commondir", "../.git\n");
  Write(root + "/headed/HEAD", "ref: refs/heads/main\n");
  struct Case {
    std::string path;
    bool git;
  } cases[] = {
      {".git/config", true},
      {".git/hooks/pre-commit", true},
      {"/.git/hooks/new-hook", true},
      {".git", true},
      {"src/.git/config", true},
      {"a/../.git/config", true},
      {"shortcut/config", true},
      {"store/config", true},
      {"store/hooks/post-checkout", true},
      {".git/worktrees/wt/HEAD", true},
      {"wt/.git", true},
      {"sub/.git", true},
      {"README.md", false},
      {"wt/README.md", false},
      {"sub/main.c", false},
      {".gitignore", false},
      {".github/workflows/ci.yml", false},
      {"bare/HEAD", true},
      {"bare/config", true},
      {"half/objects/info/alternates", true},
      {"half/config", false},
      {"named/HEAD", true},
      {"headed/commondir", true},
      {"headed/config", false},
      {"docs/objects/a.txt", false},
      {"docs/refs/a.txt", true},
      {"objects", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ChangesGitFiles(root, c.path), c.git);
  }
}

}  // namespace
}  // namespace fenwyr::gitdir
