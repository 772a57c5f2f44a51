#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/checkpoint/store.h"
#include "internal/tools/gitdir/gitdir.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::checkpoint {
namespace {

namespace fs = std::filesystem;

// What git must not take for the project's own files: the store, and the copies the file tools
// keep beside the files they change.
constexpr std::string_view kIgnored[] = {"/.fenwyr/", "*.fenwyr.bak"};
constexpr off_t kMaxExcludeBytes = off_t{1} << 20;

enum class Kind { kMissing, kFile, kDir, kOther };

Kind KindOf(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Kind::kMissing;
  }
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kDir;
  return Kind::kOther;
}

// A small regular file whole; nullopt when it is missing, of another kind or too large.
std::optional<std::string> ReadSmall(const std::string& path, off_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return data;
}

// Where the ignore list of the repository whose work tree has its top at `root` lives: its git
// folder's, or for a linked worktree the repository's common folder's. Only the root's own .git
// counts, and only where git itself would take it for a repository. A folder is made only inside
// the project: a repository's folders elsewhere are git's own.
std::optional<std::string> ExcludeFile(const std::string& root) {
  auto repo = gitdir::FindFromWorkTree(root);
  if (!repo) return std::nullopt;
  const std::string info = repo->common_dir + "/info";
  if (KindOf(info, false) == Kind::kMissing) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path inside = fs::path(repo->common_dir).lexically_relative(real_root);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
    if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  }
  if (KindOf(info, false) != Kind::kDir) return std::nullopt;
  return info + "/exclude";
}

}  // namespace

void KeepStoreOutOfGit(const std::string& root) {
  auto path = ExcludeFile(root);
  if (!path) return;
  std::string have;
  if (auto text = ReadSmall(*path, kMaxExcludeBytes)) {
    have = std::move(*text);
  } else if (KindOf(*path, false) != Kind::kMissing) {
    return;
  }
  // A last line without its line feed is ended first.
  std::string add = !have.empty() && have.back() != '\n' ? "\n" : "";
  const size_t ended = add.size();
  for (std::string_view pattern : kIgnored) {
    bool listed = false;
    for (const auto& line : base::Split(have, '\n')) {
      listed = listed || base::TrimSpace(line) == pattern;
    }
    if (!listed) {
      add += pattern;
      add += '\n';
    }
  }
  if (add.size() == ended) return;
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.valid()) (void)filex::WriteAll(fd.get(), add);
}

}  // namespace fenwyr::checkpoint
