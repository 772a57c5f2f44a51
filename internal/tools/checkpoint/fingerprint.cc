#include "internal/tools/checkpoint/fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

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
          static_cast<uint32_t>(st.st_mode & 0777),
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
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

struct Child {
  std::string name;
  unsigned char type;
  struct stat st;
  bool have_stat;
};

// One folder's entries in name order, regular files (and entries of unknown type) with their
// details; false when the folder cannot be read or lies on another file system.
bool ReadFolder(int start, const struct stat& start_st, const std::string& rel,
                std::vector<Child>& children) {
  int fd = rel.empty()
               ? ::dup(start)
               : ::openat(start, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  if (!rel.empty()) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != start_st.st_dev) {
      ::closedir(d);
      return false;  // another file system mounted inside: not followed
    }
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    children.push_back({std::string(name), e->d_type, {}, false});
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  for (auto& c : children) {
    if (c.type != DT_UNKNOWN && c.type != DT_REG) continue;
    if (::fstatat(fd, c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) {
      c.type = DT_UNKNOWN;
      continue;
    }
    c.have_stat = true;
    c.type = S_ISDIR(c.st.st_mode) ? DT_DIR : S_ISREG(c.st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  ::closedir(d);
  return true;
}

// Folders of one level read at a time, so that a walk stopped by the file limit reads little more
// than the walk needed.
constexpr size_t kFoldersPerRound = 256;
// Fewer folders than this are read by one thread.
constexpr size_t kFoldersPerThread = 8;
constexpr unsigned kMaxScanThreads = 4;

// Reads the folders `rels` into `out`, by several threads when there are enough of them.
void ReadFolders(int start, const struct stat& start_st, const std::vector<std::string>& rels,
                 std::vector<std::vector<Child>>& out) {
  out.assign(rels.size(), {});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < rels.size(); k = next++) {
      if (!ReadFolder(start, start_st, rels[k], out[k])) out[k].clear();
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({rels.size() / kFoldersPerThread, hw, kMaxScanThreads});
  std::vector<std::thread> pool;
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the folders are shared among those there are.
  }
  work();
  for (auto& t : pool) t.join();
}

// Breadth-first walk below the folder `start` (an open descriptor) whose project-relative path is
// `prefix`; true when a limit stopped it. Files are recorded in the walk's order whatever thread
// read their folder, so a limit stops at the same file.
bool ScanDir(int start, const std::string& prefix, ScanResult& r) {
  struct stat start_st {};
  if (::fstat(start, &start_st) != 0) return false;
  std::vector<std::string> level = {""};  // from `start`; empty for `start` itself
  std::vector<std::vector<Child>> listings;
  for (int depth = 0; !level.empty(); ++depth) {
    if (depth > kMaxScanDepth) return true;
    std::vector<std::string> below;
    for (size_t from = 0; from < level.size(); from += kFoldersPerRound) {
      const size_t to = std::min(level.size(), from + kFoldersPerRound);
      const auto first = level.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = level.begin() + static_cast<std::ptrdiff_t>(to);
      const std::vector<std::string> round(std::make_move_iterator(first),
                                           std::make_move_iterator(last));
      ReadFolders(start, start_st, round, listings);
      for (size_t k = 0; k < round.size(); ++k) {
        const std::string& rel = round[k];
        const std::string dir_prefix = Join(prefix, rel);
        for (auto& c : listings[k]) {
          if (c.type == DT_DIR) {
            if (Skipped(c.name)) continue;
            below.push_back(rel.empty() ? c.name : rel + "/" + c.name);
            continue;
          }
          // Links are not followed; sockets, pipes and devices hold nothing to restore.
          if (c.type != DT_REG || !c.have_stat) continue;
          if (Store(r, Join(dir_prefix, c.name), c.st)) return true;
        }
      }
    }
    level = std::move(below);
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
    } else if (it->second.size != fp.size || it->second.mod_time != fp.mod_time ||
               it->second.mode != fp.mode) {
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

bool Untouched(const ScanResult& before, const ScanResult& after) {
  return before.files == after.files;
}

}  // namespace fenwyr::checkpoint
