#pragma once

// Where git keeps a repository's own files (its configuration, hooks, objects and refs), found
// only where git itself would take a folder for one: a planted `.git` file or `commondir` that
// names some other folder is no repository. What is written there changes what git runs.

#include <optional>
#include <string>

namespace fenwyr::gitdir {

// A repository's folders, as real paths (links resolved).
struct GitFolders {
  std::string git_dir;
  // The folder a `commondir` file names (a linked worktree's repository); else `git_dir`.
  std::string common_dir;
};

// Whether git takes `dir` for a git folder: a HEAD that is a link into "refs/", a file
// "ref: refs/..." or an object name, and folders objects/ and refs/ in its common folder.
bool IsGitDir(const std::string& dir);

// The repository whose `.git` entry sits in `work_tree`: a git folder, a link to one, or a file
// "gitdir: <path>" (relative to `work_tree`) naming one. None when there is no such entry or
// what it names is no git folder.
std::optional<GitFolders> FindFromWorkTree(const std::string& work_tree);

// Whether changing `path` (relative to `root`, or absolute; need not exist yet) changes git's
// own files: a name on the way that is `.git` (where git looks for a repository), or a place
// inside a git folder or a repository's common folder, links resolved.
bool ChangesGitFiles(const std::string& root, const std::string& path);

}  // namespace fenwyr::gitdir
