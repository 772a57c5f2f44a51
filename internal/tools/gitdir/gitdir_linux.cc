#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tools/gitdir/gitdir.h"

namespace fenwyr::gitdir {
namespace {

namespace fs = std::filesystem;

// HEAD, a `.git` file and `commondir` are a line each; anything larger is no such file.
constexpr off_t kMaxPointerBytes = 4096;

// A small regular file whole, links followed; none when it is missing, of another kind (a FIFO
// must not hold the caller) or too large.
std::optional<std::string> ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPointerBytes) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    out = std::move(data);
  }
  ::close(fd);
  return out;
}

std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A folder git can enter.
bool IsSearchableDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// HEAD as git accepts it: a link into refs/, "ref:" and a name under refs/, or an object name.
bool IsValidHead(const std::string& dir) {
  const std::string head = dir + "/HEAD";
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(head, ec);
    return !ec && target.string().starts_with("refs/");
  }
  auto text = ReadSmall(head);
  if (!text) return false;
  std::string_view s = *text;
  if (s.starts_with("ref:")) {
    s.remove_prefix(4);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s.starts_with("refs/");
  }
  return s.size() >= 40 && IsHex(s.substr(0, 40));
}

// The folder a git folder's `commondir` names (relative to the git folder), else the folder
// itself; none when a `commondir` is there but cannot be read.
std::optional<std::string> CommonDirOf(const std::string& dir) {
  const std::string file = dir + "/commondir";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return dir;
  auto text = ReadSmall(file);
  if (!text) return std::nullopt;
  const std::string named(TrimLineEnds(*text));
  return !named.empty() && named.front() == '/' ? named : dir + "/" + named;
}

// The part of a git folder that its linked worktrees share.
bool IsCommonDir(const std::string& dir) {
  return IsSearchableDir(dir + "/objects") && IsSearchableDir(dir + "/refs");
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

// `path` is `dir` or lies inside it.
bool IsWithin(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

// Whether `dir` is, or becomes once `target` is written, a folder git takes for a repository's:
// one with objects/ and refs/ (a git folder, or the common folder that linked worktrees name), or
// one with a HEAD whose common folder has them. A write that completes one counts, in whatever
// order its pieces come.
bool IsOrBecomesGitFolder(const fs::path& dir, const fs::path& target) {
  const std::string d = dir.string();
  const bool objects = IsSearchableDir(d + "/objects") || IsWithin(target, dir / "objects");
  const bool refs = IsSearchableDir(d + "/refs") || IsWithin(target, dir / "refs");
  if (objects && refs) return true;
  if (!IsValidHead(d) && target != dir / "HEAD") return false;
  // A commondir written now names a folder this cannot judge yet.
  if (target == dir / "commondir") return true;
  auto common = CommonDirOf(d);
  return common && IsCommonDir(*common);
}

bool HasDotGitComponent(const fs::path& p) {
  for (const auto& part : p) {
    if (part == ".git") return true;
  }
  return false;
}

}  // namespace

bool IsGitDir(const std::string& dir) {
  if (!IsSearchableDir(dir) || !IsValidHead(dir)) return false;
  auto common = CommonDirOf(dir);
  return common && IsCommonDir(*common);
}

std::optional<GitFolders> FindFromWorkTree(const std::string& work_tree) {
  const std::string dot_git = work_tree + "/.git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string candidate;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    candidate = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    auto text = ReadSmall(dot_git);
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!text || !std::string_view(*text).starts_with(kPrefix)) return std::nullopt;
    const std::string named(TrimLineEnds(std::string_view(*text).substr(kPrefix.size())));
    if (named.empty()) return std::nullopt;
    candidate = named.front() == '/' ? named : work_tree + "/" + named;
  } else {
    return std::nullopt;
  }
  if (!IsGitDir(candidate)) return std::nullopt;
  auto common = CommonDirOf(candidate);
  if (!common) return std::nullopt;
  return GitFolders{RealPath(candidate), RealPath(*common)};
}

bool ChangesGitFiles(const std::string& root, const std::string& path) {
  const fs::path rel = fs::path(path).relative_path();
  if (HasDotGitComponent(rel)) return true;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(root) / rel, ec);
  if (ec) real = (fs::path(root) / rel).lexically_normal();
  if (HasDotGitComponent(real)) return true;
  // The place itself and every folder above it: a git folder under any name (a separate one, a
  // linked worktree's, a bare one), the common folder of a repository, or one this write makes.
  for (fs::path p = real; !p.empty(); p = p.parent_path()) {
    if (IsOrBecomesGitFolder(p, real)) return true;
    if (p == p.root_path()) break;
  }
  return false;
}

}  // namespace fenwyr::gitdir
