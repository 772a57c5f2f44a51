#include "internal/tools/checkpoint/fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>

#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::checkpoint {
namespace {

constexpr std::array<std::string_view, 9> kSkipDirs = {
    ".git", "node_modules", ".fenwyr", "dist", "build", "target", "vendor", ".venv", "__pycache__"};

bool Skipped(std::string_view name) {
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

FileFingerprint FingerprintOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint32_t>(st.st_mode & 0777)};
}

std::string Join(std::string_view prefix, std::string_view name) {
  if (prefix.empty() || prefix == ".") return std::string(name);
  if (name.empty()) return std::string(prefix);
  std::string s;
  s.reserve(prefix.size() + 1 + name.size());
  s.append(prefix).append("/").append(name);
  return s;
}

// Stores a fingerprint; true when the table went past the limit.
bool Store(ScanResult& r, std::string key, const struct stat& st) {
  r.files.insert_or_assign(std::move(key), FingerprintOf(st));
  return r.files.size() > static_cast<size_t>(kMaxScanFiles);
}

// Breadth-first walk below the folder `start` (an open descriptor) whose project-relative path is
// `prefix`; true when a limit stopped it.
bool ScanDir(int start, const std::string& prefix, ScanResult& r) {
  struct stat start_st {};
  if (::fstat(start, &start_st) != 0) return false;
  struct Item {
    std::string rel;  // from `start`; empty for `start` itself
    int depth;
  };
  std::deque<Item> queue;
  queue.push_back({"", 0});
  struct Child {
    std::string name;
    unsigned char type;
  };
  std::vector<Child> children;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (item.depth > kMaxScanDepth) return true;
    int fd = item.rel.empty() ? ::dup(start)
                              : ::openat(start, item.rel.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    if (!item.rel.empty()) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_dev != start_st.st_dev) {
        ::closedir(d);
        continue;  // another file system mounted inside: not followed
      }
    }
    children.clear();
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      children.push_back({std::string(name), e->d_type});
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    const std::string dir_prefix = Join(prefix, item.rel);
    for (auto& c : children) {
      unsigned char type = c.type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (Skipped(c.name)) continue;
        queue.push_back({item.rel.empty() ? c.name : item.rel + "/" + c.name, item.depth + 1});
        continue;
      }
      // Links are not followed; sockets, pipes and devices hold nothing to restore.
      if (type != DT_REG || !have_stat) continue;
      if (Store(r, Join(dir_prefix, c.name), st)) {
        ::closedir(d);
        return true;
      }
    }
    ::closedir(d);
  }
  return false;
}

}  // namespace

ScanResult ScanFingerprints(const std::string& root, const std::vector<std::string>& paths) {
  ScanResult r;
  auto abs = AbsoluteProjectRoot(root);
  if (!abs) return r;
  const std::string& abs_root = *abs;
  UniqueFd root_fd(::open(abs_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return r;
  for (const std::string& path : paths) {
    if (path.empty() || path == ".") {
      if (ScanDir(root_fd.get(), "", r)) {
        r.truncated = true;
        return r;
      }
      continue;
    }
    auto entry = SafeSnapshotEntryPath(root, path);
    if (!entry) continue;
    auto parent = OpenConfinedParent(abs_root, entry->name, false, 0);
    if (!parent) continue;
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd dir(::openat(parent->dir.get(), parent->leaf.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) continue;
      if (ScanDir(dir.get(), entry->name, r)) {
        r.truncated = true;
        return r;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (Store(r, entry->name, st)) {
      r.truncated = true;
      return r;
    }
  }
  return r;
}

FingerprintDiff DiffFingerprints(const ScanResult& before, const ScanResult& after) {
  FingerprintDiff d;
  for (const auto& [path, fp] : after.files) {
    auto it = before.files.find(path);
    if (it == before.files.end()) {
      d.added.push_back(path);
    } else if (!(it->second == fp)) {
      d.modified.push_back(path);
    }
  }
  for (const auto& [path, fp] : before.files) {
    if (after.files.find(path) == after.files.end()) d.deleted.push_back(path);
  }
  std::sort(d.added.begin(), d.added.end());
  std::sort(d.modified.begin(), d.modified.end());
  std::sort(d.deleted.begin(), d.deleted.end());
  return d;
}

}  // namespace fenwyr::checkpoint
