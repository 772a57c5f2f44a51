/*
 * Lists one folder and offers that to the page through the binder. ListDirectory settles the path
 * as text, opens it, reads and classifies the entries through that one descriptor, then sorts
 * them; the to_json functions shape the result for the page. A folder that cannot be opened gives
 * an error, while an entry that cannot be examined stays in the list as "other".
 */
#include "internal/platform/shell/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fenwyr::shell {

void to_json(base::Json& j, const DirEntry& e) {
  j = base::Json{{"name", e.name}, {"kind", e.kind}, {"size", e.size}};
}

void to_json(base::Json& j, const DirListing& l) {
  // Made an array explicitly: a default-constructed value would be null for a folder without
  // entries.
  base::Json entries = base::Json::array();
  for (const auto& e : l.entries) entries.push_back(e);
  j = base::Json{{"path", l.path},
                 {"parent", l.parent},
                 {"entries", std::move(entries)},
                 {"truncated", l.truncated}};
}

namespace {

// HOME counts only when it is absolute; after it come the user database and then "/". With
// HOME=work the variable is passed over.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // The reentrant form: a bound call may run beside others that look users up.
  passwd pw{};
  passwd* found = nullptr;
  // The strings in `pw` point into this buffer, so the folder is copied into the result before it
  // goes. An entry too long for it makes the lookup fail, and "/" is returned.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

// The lambda takes unsigned char because tolower is undefined for negative values, which the bytes
// of non-ASCII names are where char is signed.
std::string Lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

base::Result<DirListing> ListDirectory(const std::string& requested, bool show_hidden) {
  const std::string raw = requested.empty() ? HomeFolder() : requested;
  if (!raw.starts_with('/')) {
    return base::Fail("shell: list folder: the path must be absolute: " + raw);
  }
  // Dots are resolved in the text, before a link is followed: "/t/b/../b/./" becomes "/t/b/", and
  // the loop drops the slash. Its size test keeps the root from becoming empty.
  std::string path = std::filesystem::path(raw).lexically_normal().string();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();

  // A link to a folder opens as that folder; anything else that is not a folder is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Copied before the message is built, since building it may change errno.
    const int err = errno;
    if (err == ENOTDIR) return base::Fail("shell: list folder: not a folder: " + path);
    return base::Fail(base::ErrnoError("shell: list folder " + path, err));
  }
  // From here closedir closes `fd` too; only when fdopendir fails is the descriptor still to be
  // closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("shell: list folder " + path, err));
  }

  DirListing out;
  out.path = path;
  if (path != "/") {
    out.parent = std::filesystem::path(path).parent_path().string();
  }
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!show_hidden && name.starts_with('.')) continue;
    // Tested before adding, so exactly 5000 entries are not marked as truncated and the next one
    // is. Sorting comes later, so readdir's order decides which entries are kept.
    if (out.entries.size() == kMaxDirEntries) {
      out.truncated = true;
      break;
    }
    struct stat st {};
    DirEntry e{name, "other", 0};
    // The entry itself is examined first, and only a link is then followed. A link to a file, or
    // to nothing, thus stays "other" with size 0.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        e.kind = "file";
        e.size = st.st_size;
      } else if (S_ISDIR(st.st_mode) ||
                 (S_ISLNK(st.st_mode) && ::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) == 0 &&
                  S_ISDIR(st.st_mode))) {
        e.kind = "folder";
      }
    }
    out.entries.push_back(std::move(e));
  }
  // The raw name breaks ties between names that differ only in case, so "A" and "a" have a fixed
  // order.
  std::sort(out.entries.begin(), out.entries.end(), [](const DirEntry& a, const DirEntry& b) {
    const bool af = a.kind == "folder", bf = b.kind == "folder";
    if (af != bf) return af;
    const std::string la = Lowered(a.name), lb = Lowered(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  return out;
}

base::Status BindFiles(Binder& binder) {
  ServiceDef def("fenwyr/internal/platform/shell", "Files");
  def.Func("ListDirectory", std::function<base::Result<DirListing>(std::string, bool)>(
                                [](const std::string& path, bool show_hidden) {
                                  return ListDirectory(path, show_hidden);
                                }));
  return binder.Bind(std::move(def));
}

}  // namespace fenwyr::shell
