#include "internal/tools/checkpoint/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/checkpoint/reuse.h"
#include "internal/tools/checkpoint/seal.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::checkpoint {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveSuffix = ".tar.gz";
constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
constexpr mode_t kRestoredDirMode = 0755;
// Largest side of a diff.
constexpr int64_t kMaxDiffBytes = int64_t{32} << 20;
// Largest file a restore compares with the checkpoint's copy before it writes it.
constexpr int64_t kMaxComparedBytes = int64_t{4} << 20;
// Suffixes tried for an id that is taken before creation gives up.
constexpr int kMaxIDAttempts = 10000;

base::Error Wrap(std::string_view prefix, const base::Error& cause) {
  return base::Error::Wrap(prefix, cause);
}

std::string ArchivePath(const std::string& dir, const std::string& id) {
  return dir + "/" + id + std::string(kArchiveSuffix);
}

int64_t RoundedSeconds(int64_t ns) {
  return ns / 1000000000 + (ns % 1000000000 >= 500000000 ? 1 : 0);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string FormatLocal(std::chrono::system_clock::time_point now, bool millis) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  std::string out = buf;
  if (millis) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    out += frac;
  }
  return out;
}

// Lexical cleaning of a slash-separated relative path (Go's path.Clean for relative input).
std::string CleanRelative(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(part);
      }
    } else {
      out.push_back(part);
    }
    i = j + 1;
  }
  if (out.empty()) return ".";
  std::string s;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s;
}

std::string RandomSuffix() {
  unsigned char b[8];
  if (!base::SecureRandom(b, sizeof b)) {
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return base::HexEncode(b, sizeof b);
}

}  // namespace

// The guard refuses a path whose folder is missing ("resolve parent of ..."); for a checkpoint
// that path simply does not exist.
bool MissingOnTheWay(const std::string& root, const std::string& name, const base::Error& err) {
  if (IsNotExist(err)) return true;
  if (!pathguard::IsUnsafePathError(err)) return false;
  auto parent = OpenConfinedParent(root, name, false, 0);
  return !parent && IsNotExist(parent.error()) && !pathguard::IsUnsafePathError(parent.error());
}

base::Result<std::string> AbsoluteProjectRoot(const std::string& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(root), ec);
  if (ec) return base::Fail(Wrap("snapshot: resolve project root", base::Error::New(ec.message())));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

bool UnderRoot(std::string_view root, std::string_view target) {
  if (target == root) return true;
  if (root == "/") return target.size() > 1 && target.front() == '/';
  return target.size() > root.size() && target.substr(0, root.size()) == root &&
         target[root.size()] == '/';
}

// Whether a name reaches the opened file without any link: the folders through descriptors (the
// last folder kept open for its siblings), the file itself without following it.
class LinkFreeCheck {
 public:
  // The entry the name reaches through folders without links, not followed itself.
  bool Stat(const std::string& root, const std::string& name, struct stat* st) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash);
    if (dir != dir_name_ || !dir_known_) {
      dir_.Reset();
      dir_name_ = dir;
      dir_known_ = true;
      auto parent = OpenConfinedParent(root, name, false, 0);
      if (!parent) {
        dir_error_ = parent.error();
        return false;
      }
      dir_ = std::move(parent->dir);
    }
    if (!dir_.valid()) return false;
    const std::string leaf = name.substr(slash + 1);
    return ::fstatat(dir_.get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Opens the file the last Stat reached, read-only and not followed; invalid when it fails.
  UniqueFd OpenFile(const std::string& name) {
    if (!dir_.valid()) return UniqueFd();
    const size_t slash = name.rfind('/');
    const std::string leaf = name.substr(slash + 1);
    return UniqueFd(
        ::openat(dir_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }

  base::Status Check(const std::string& root, const std::string& name,
                     const pathguard::FileInfo& opened) {
    struct stat st {};
    const bool found = Stat(root, name, &st);
    if (!dir_.valid()) return base::Fail(dir_error_);
    if (!found || S_ISLNK(st.st_mode) || st.st_dev != opened.dev || st.st_ino != opened.ino) {
      return base::Fail(base::Error::WithCause(pathguard::kUnsafePath.message() + ": path " + name +
                                                   " contains a symlink or reparse point",
                                               pathguard::kUnsafePath));
    }
    return base::Ok();
  }

 private:
  std::string dir_name_;
  bool dir_known_ = false;
  UniqueFd dir_;
  base::Error dir_error_;
};

}  // namespace

// ---- ids and names ----

base::Status ValidateSnapshotID(std::string_view id) {
  static const base::Error kInvalid = base::Error::New("snapshot: invalid snapshot id");
  if (id.empty() || id == "." || id == "..") return base::Fail(kInvalid);
  if (id.front() == '/') return base::Fail(kInvalid);
  if (id.size() >= 2 && std::isalpha(static_cast<unsigned char>(id[0])) && id[1] == ':') {
    return base::Fail(kInvalid);
  }
  if (id.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return base::Fail(kInvalid);
  if (id.find("..") != std::string_view::npos) return base::Fail(kInvalid);
  if (id.back() == '.' || id.back() == ' ') return base::Fail(kInvalid);
  return base::Ok();
}

std::string DefaultSnapshotID(std::chrono::system_clock::time_point now) {
  return "snapshot-" + FormatLocal(now, false);
}

std::string AutoSnapshotID(std::string_view tool, std::chrono::system_clock::time_point now) {
  return "pre-" + std::string(tool) + "-" + FormatLocal(now, true);
}

namespace {

// The entry path under a root already made absolute.
base::Result<EntryPath> EntryPathUnder(const base::Result<std::string>& abs_root,
                                       std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto unsafe = [&] {
    return base::Fail("snapshot: unsafe archive entry path " + base::Quote(path));
  };
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos) return unsafe();
  // A NUL byte would cut the name short on its way to the system.
  if (p.find('\0') != std::string::npos) return unsafe();
  std::string name = CleanRelative(p);
  if (name == "." || name == ".." || name.rfind("../", 0) == 0) return unsafe();
  if (!abs_root) return base::Fail(abs_root.error());
  std::string target = *abs_root == "/" ? "/" + name : *abs_root + "/" + name;
  if (!UnderRoot(*abs_root, target)) {
    return base::Fail("snapshot: archive entry escapes project root " + base::Quote(path));
  }
  return EntryPath{std::move(target), std::move(name)};
}

}  // namespace

base::Result<EntryPath> SafeSnapshotEntryPath(const std::string& root, std::string_view path) {
  return EntryPathUnder(AbsoluteProjectRoot(root), path);
}

// ---- opening ----

// The store folder `dir` (<root>/.fenwyr/snapshots) and its parent, made when missing; the root
// must exist.
base::Status MakeStoreDir(const std::string& dir) {
  const std::string fenwyr_dir = fs::path(dir).parent_path().string();
  for (const std::string& d : {fenwyr_dir, dir}) {
    if (::mkdir(d.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
      return base::Fail(Wrap("snapshot: create directory", base::ErrnoError("mkdir " + d, errno)));
    }
    // A project may arrive with these names as links (a cloned repository): copies of the
    // user's files must not be written wherever such a link points.
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(
          Wrap("snapshot: create directory", base::Error::New(d + " is not a directory")));
    }
  }
  // Copies of private files live here: the folder is the owner's alone, also when an older
  // client made it readable to others.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(Wrap("snapshot: create directory", base::ErrnoError("open " + dir, errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != kStoreDirMode) {
    (void)::fchmod(fd.get(), kStoreDirMode);
  }
  KeepStoreOutOfGit(fs::path(fenwyr_dir).parent_path().string());
  return base::Ok();
}

SnapshotManager::SnapshotManager(std::string dir)
    : dir_(std::move(dir)), project_(ProjectOfStore(dir_)) {}

void SnapshotManager::set_former_projects(std::vector<std::string> paths) {
  // Each path costs an HMAC per archive listed.
  constexpr size_t kMaxFormer = 256;
  std::vector<std::string> kept;
  for (auto& p : paths) {
    if (kept.size() == kMaxFormer) break;
    if (p.empty() || p == project_ || std::find(kept.begin(), kept.end(), p) != kept.end()) {
      continue;
    }
    kept.push_back(std::move(p));
  }
  former_ = std::make_shared<const std::vector<std::string>>(std::move(kept));
}

CompressionOptions SnapshotManager::DefaultCompression() {
  CompressionOptions o;
  o.level = 1;
  const unsigned hw = std::thread::hardware_concurrency();
  o.threads = static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 4u));
  return o;
}

base::Result<std::shared_ptr<SnapshotManager>> NewSnapshotManager(const std::string& root) {
  fs::path cleaned = fs::path(std::string(base::TrimSpace(root))).lexically_normal();
  for (fs::path p = cleaned; !p.empty(); p = p.parent_path()) {
    const std::string lower = base::ToLowerASCII(p.filename().string());
    if (lower.size() >= 11 && lower.compare(lower.size() - 11, 11, ".update-cas") == 0) {
      return base::Fail("snapshot: project root is inside the client update cache");
    }
    if (!p.has_parent_path() || p.parent_path() == p) break;
  }
  const std::string dir = (fs::path(root) / ".fenwyr" / "snapshots").string();
  std::error_code ec;
  fs::create_directories(fs::path(root), ec);
  if (ec) return base::Fail(Wrap("snapshot: create directory", base::Error::New(ec.message())));
  if (auto st = MakeStoreDir(dir); !st) return base::Fail(st.error());
  return std::make_shared<SnapshotManager>(dir);
}

bool SnapshotPathExists(const std::string& root, const std::string& path) {
  auto abs_root = AbsoluteProjectRoot(root);
  if (!abs_root) return false;
  // The path as the tools take it (a leading "/" or a ".." at the root stays beneath the root),
  // not as an entry name: a file that no entry name reaches still exists for the write.
  auto info = pathguard::SecureStat(*abs_root, path);
  return info && !info->IsDir();
}

// ---- creation ----

namespace {

// The head as the store's records have it; without one (lost, or not this client's) the holders
// the listed checkpoints name are read back from their archives, so that none is removed while
// named.
Head LoadHead(const std::string& store_dir, const std::string& base_dir, SealCheck readable);

// A relative name that cleaning leaves as it is: no empty, "." or ".." part, and none of the
// characters an entry name refuses.
bool IsEntryName(std::string_view p) {
  if (p.empty() || p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

bool UnderScope(const std::string& name, const std::vector<std::string>& scope) {
  return std::any_of(scope.begin(), scope.end(), [&](const std::string& s) {
    return s == "." || name == s ||
           (name.size() > s.size() && name.starts_with(s) && name[s.size()] == '/');
  });
}

// One incremental creation, under the store's lock.
class Reuse {
 public:
  Reuse(std::string store_dir, std::string base_dir, const SealCheck& readable, StoreLock lock,
        int64_t margin_ns)
      : store_dir_(std::move(store_dir)),
        base_dir_(std::move(base_dir)),
        project_(readable.project),
        lock_(std::move(lock)),
        head_(LoadHead(store_dir_, base_dir_, readable)),
        known_(head_.files.size()),
        started_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()),
        margin_ns_(margin_ns) {}

  // The paths (by index) whose files are as their copies found them. The files are looked at
  // from several threads, each over a run of neighbouring paths with a folder cache of its own;
  // the head is only read meanwhile.
  std::vector<std::optional<UnchangedFile>> FindUnchanged(const base::Result<std::string>& abs_root,
                                                          const std::vector<std::string>& paths,
                                                          int threads) {
    std::vector<std::optional<UnchangedFile>> out(paths.size());
    // A file checked by content whose last change has settled since: an ordinary record again.
    std::vector<char> settled(paths.size(), 0);
    for (const auto& [name, f] : head_.files) Present(f.holder);
    auto look = [&](size_t begin, size_t end) {
      LinkFreeCheck links;
      for (size_t i = begin; i < end; ++i) {
        // The scan's names are entry names already; only other names are converted.
        std::string name;
        if (IsEntryName(paths[i])) {
          name = paths[i];
        } else if (auto entry = EntryPathUnder(abs_root, paths[i])) {
          name = std::move(entry->name);
        } else {
          continue;
        }
        if (name == kUnchangedEntry) continue;
        auto it = head_.files.find(name);
        if (it == head_.files.end() || !present_.at(it->second.holder)) continue;
        struct stat st {};
        if (!links.Stat(*abs_root, name, &st) || !S_ISREG(st.st_mode) || !SameAs(it->second, st)) {
          continue;
        }
        if (!it->second.digest.empty()) {
          if (!SameContent(links, it->second, name)) continue;
          settled[i] = ChangeSettledBefore(st, started_ns_, margin_ns_) ? 1 : 0;
        }
        const int64_t ns =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out[i] = UnchangedFile{std::move(name), it->second.holder, static_cast<int64_t>(st.st_size),
                               st.st_mode & 07777u, RoundedSeconds(ns)};
      }
    };
    const size_t n = paths.size();
    const size_t workers = std::clamp<size_t>(n / kPathsPerThread, 1, std::max(threads, 1));
    std::vector<std::thread> pool;
    try {
      for (size_t w = 1; w < workers; ++w) {
        pool.emplace_back(look, n * w / workers, n * (w + 1) / workers);
      }
    } catch (const std::system_error&) {
      // No more threads to be had: this one looks at the runs left over too.
    }
    look(0, n / workers);
    if (pool.size() + 1 < workers) look(n * (pool.size() + 1) / workers, n);
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < n; ++i) {
      if (settled[i] != 0) {
        head_.files[out[i]->path].digest.clear();
        files_changed_ = true;
      }
    }
    return out;
  }

  // Whether a copy of a file with these times must be checked by content to stand for it later.
  bool ChecksContent(const struct stat& st) const { return DatedAfter(st, started_ns_); }

  // The file's bytes went into checkpoint `id`; `digest` is theirs when ChecksContent held.
  void Copied(const std::string& name, const struct stat& st, bool seen, const std::string& id,
              std::string digest) {
    if (seen && SettledBefore(st, started_ns_, margin_ns_)) {
      head_.files[name] = HeadFileOf(st, id);
      files_changed_ = true;
    } else if (seen && !digest.empty()) {
      HeadFile f = HeadFileOf(st, id);
      f.digest = std::move(digest);
      head_.files[name] = std::move(f);
      files_changed_ = true;
      ++to_check_;
    } else {
      Forget(name);
    }
  }

  size_t known() const { return known_; }
  size_t to_check() const { return to_check_; }

  void Forget(const std::string& name) {
    files_changed_ = head_.files.erase(name) != 0 || files_changed_;
  }

  // Fewer paths than this are looked at by one thread.
  static constexpr size_t kPathsPerThread = 2000;

  base::Status Commit(const std::string& id, const std::vector<UnchangedFile>& unchanged,
                      const std::vector<SnapshotPathResult>& paths,
                      const std::vector<std::string>& scope) {
    std::set<std::string> holders;
    for (const auto& u : unchanged) holders.insert(u.holder);
    if (!holders.empty()) head_.holders[id] = std::move(holders);
    if (!scope.empty()) {
      std::unordered_set<std::string_view> named;
      for (const auto& p : paths) named.insert(p.path);
      if (std::erase_if(head_.files, [&](const auto& entry) {
            return UnderScope(entry.first, scope) && named.count(entry.first) == 0;
          }) != 0) {
        files_changed_ = true;
      }
    }
    if (CollectBase(store_dir_, base_dir_, head_)) files_changed_ = true;
    return WriteHead(base_dir_, head_, files_changed_);
  }

 private:
  // The file still holds the bytes whose digest the record has, and kept its times meanwhile.
  static bool SameContent(LinkFreeCheck& links, const HeadFile& f, const std::string& name) {
    UniqueFd fd = links.OpenFile(name);
    struct stat before {};
    if (!fd.valid() || ::fstat(fd.get(), &before) != 0 || !SameAs(f, before)) return false;
    if (DigestOfFile(fd.get()) != f.digest) return false;
    struct stat after {};
    return ::fstat(fd.get(), &after) == 0 && SameAs(f, after);
  }

  // A holder must be sealed as it is: a crash between the head and the seal, or one that cut the
  // archive short, leaves an archive no restore will read.
  bool Present(const std::string& id) {
    auto [it, fresh] = present_.try_emplace(id, false);
    if (fresh) {
      it->second =
          SealLooksValid(store_dir_, id, {project_}) || SealLooksValid(base_dir_, id, {project_});
    }
    return it->second;
  }

  std::string store_dir_;
  std::string base_dir_;
  std::string project_;
  StoreLock lock_;
  Head head_;
  size_t known_;
  int64_t started_ns_;
  int64_t margin_ns_;
  bool files_changed_ = false;
  size_t to_check_ = 0;
  std::map<std::string, bool> present_;
};

}  // namespace

std::set<std::string> SnapshotCreateResult::ArchivedPaths() const {
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (p.status == kStatusArchived || p.status == kStatusAbsent) out.insert(p.path);
  }
  return out;
}

std::vector<std::string> SnapshotCreateResult::MissingExisting() const {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.existed && p.status != kStatusArchived) out.push_back(p.path);
  }
  return out;
}

CreateOutcome SnapshotManager::CreateWithStatus(const std::string& root,
                                                const std::vector<std::string>& paths,
                                                const std::string& id) {
  return CreateImpl(root, paths, id, nullptr);
}

CreateOutcome SnapshotManager::CreateIncremental(const std::string& root,
                                                 const std::vector<std::string>& paths,
                                                 const std::string& id,
                                                 const std::vector<std::string>& scope) {
  return CreateImpl(root, paths, id, &scope);
}

CreateOutcome SnapshotManager::CreateImpl(const std::string& root,
                                          const std::vector<std::string>& paths,
                                          const std::string& requested_id,
                                          const std::vector<std::string>* scope) {
  CreateOutcome out;
  const std::string base_id =
      requested_id.empty() ? DefaultSnapshotID(std::chrono::system_clock::now()) : requested_id;
  if (auto st = ValidateSnapshotID(base_id); !st) {
    out.status = st;
    return out;
  }
  // A fresh id: neither an archive nor a record of it may exist. O_EXCL settles a race between
  // two creators of the same id.
  std::string id;
  std::string archive_path;
  UniqueFd file;
  for (int n = 1; n <= kMaxIDAttempts && !file.valid(); ++n) {
    id = n == 1 ? base_id : base_id + "-" + std::to_string(n);
    archive_path = ArchivePath(dir_, id);
    // A deleted checkpoint whose bytes others still name keeps its id in the base folder.
    if (Exists(dir_ + "/" + id + ".json") || Exists(dir_ + "/base/" + id + ".tar.gz")) continue;
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kStoreFileMode);
    if (fd < 0 && errno == ENOENT) {
      // The store folder went away while the client ran (a clean of the project's untracked
      // files, say): made again, with the same checks as at the start.
      if (auto made = MakeStoreDir(dir_); !made) {
        out.status = base::Fail(made.error());
        return out;
      }
      fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kStoreFileMode);
    }
    if (fd >= 0) {
      file = UniqueFd(fd);
    } else if (errno != EEXIST) {
      out.status = base::Fail(
          Wrap("snapshot: create archive", base::ErrnoError("open " + archive_path, errno)));
      return out;
    }
  }
  if (!file.valid()) {
    out.status =
        base::Fail(Wrap("snapshot: create archive", base::Error::New("no free id for " + base_id)));
    return out;
  }

  SnapshotCreateResult& result = out.result;
  auto abort = [&](base::Error err) {
    file.Reset();
    ::unlink(archive_path.c_str());
    for (auto& p : result.paths) {
      if (p.status == kStatusArchived) p.status = std::string(kStatusFailed);
    }
    result.id.clear();
    out.status = base::Fail(std::move(err));
    return std::move(out);
  };

  auto abs_root = AbsoluteProjectRoot(root);
  if (!abs_root) return abort(abs_root.error());
  // Without its base folder, its lock or its head a checkpoint is simply made whole.
  std::optional<Reuse> reuse;
  if (scope != nullptr) {
    if (auto base = BaseDir(dir_, true)) {
      if (auto lock = StoreLock::Acquire(*base))
        reuse.emplace(dir_, *base, Readable(), std::move(*lock), settle_margin_.count());
    }
  }
  ArchiveWriter writer(file.get(), compression_);
  LinkFreeCheck links;
  std::vector<UnchangedFile> unchanged;
  // A file still as its copy found it is not opened: the copy went through the guard, the name
  // still reaches the same file without links, and a restore passes the guard again.
  std::vector<std::optional<UnchangedFile>> found;
  if (reuse) found = reuse->FindUnchanged(abs_root, paths, compression_.threads);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (reuse && found[i]) {
      result.paths.push_back({found[i]->path, std::string(kStatusArchived), true});
      unchanged.push_back(std::move(*found[i]));
      continue;
    }
    auto entry = EntryPathUnder(abs_root, path);
    // The list of unchanged files is the store's own entry.
    if (entry && entry->name == kUnchangedEntry) entry = base::Fail("snapshot: reserved name");
    if (!entry) {
      result.paths.push_back({path, std::string(kStatusUnsafe), false});
      result.partial = true;
      continue;
    }
    const std::string& name = entry->name;
    auto opened = pathguard::SecureOpenFile(*abs_root, name);
    // The guard follows a link that stays inside the project; a restore will not write through
    // one, so such a file has no rollback point under this name.
    if (opened) {
      if (auto st = links.Check(*abs_root, name, opened->info); !st)
        opened = base::Fail(st.error());
    }
    // A missing folder on the way counts as a missing file.
    if (reuse && !opened) reuse->Forget(name);
    if (!opened && MissingOnTheWay(*abs_root, name, opened.error())) {
      TarHeader h{name, kTypeTombstone, 0, 0, 0};
      if (auto st = writer.WriteHeader(h); !st) {
        return abort(base::Error::WithCause(
            "snapshot: add tombstone " + name + ": " + st.error().message(), st.error()));
      }
      result.paths.push_back({name, std::string(kStatusAbsent), false});
      continue;
    }
    if (!opened && pathguard::IsUnsafePathError(opened.error())) {
      result.paths.push_back({name, std::string(kStatusUnsafe), false});
      result.partial = true;
      continue;
    }
    if (!opened) {
      result.paths.push_back({name, std::string(kStatusFailed), true});
      result.partial = true;
      return abort(base::Error::WithCause(
          "snapshot: open existing file " + name + ": " + opened.error().message(),
          opened.error()));
    }
    const pathguard::FileInfo& info = opened->info;
    const int64_t mtime = RoundedSeconds(info.mod_time_ns);
    struct stat st {};
    const bool seen = reuse && ::fstat(opened->file.fd(), &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size == info.size;
    base::Status copied = writer.WriteHeader({name, kTypeRegular, info.Perm(), info.size, mtime});
    std::string digest;
    if (copied && seen && reuse->ChecksContent(st)) {
      ContentDigest content;
      copied = writer.CopyFrom(opened->file.fd(), [&](std::string_view b) { content.Update(b); });
      digest = content.Hex();
    } else if (copied) {
      copied = writer.CopyFrom(opened->file.fd());
    }
    if (copied && reuse) reuse->Copied(name, st, seen, id, std::move(digest));
    if (!copied) {
      result.paths.push_back({name, std::string(kStatusFailed), true});
      result.partial = true;
      return abort(base::Error::WithCause(
          "snapshot: add file " + name + ": " + copied.error().message(), copied.error()));
    }
    if (::close(opened->file.Release()) != 0 && errno != EINTR) {
      const base::Error err = base::ErrnoError("close", errno);
      result.paths.push_back({name, std::string(kStatusFailed), true});
      result.partial = true;
      return abort(
          base::Error::WithCause("snapshot: close file " + name + ": " + err.message(), err));
    }
    result.paths.push_back({name, std::string(kStatusArchived), true});
  }
  if (reuse && unchanged.empty() && !paths.empty()) {
    // Every file copied whole: say so, for a project whose files never settle would otherwise pay
    // for it on every command without a word.
    logx::For("checkpoint")
        .Info("checkpoint reused no earlier copy",
              {{"files", static_cast<int64_t>(paths.size())},
               {"known", static_cast<int64_t>(reuse->known())},
               {"to_check_by_content", static_cast<int64_t>(reuse->to_check())}});
  }
  if (!unchanged.empty()) {
    const std::string list = EncodeUnchanged(unchanged);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    base::Status st = writer.WriteHeader(
        {std::string(kUnchangedEntry), kTypeRegular, 0600, static_cast<int64_t>(list.size()), now});
    if (st) st = writer.Write(list);
    if (!st) {
      result.partial = true;
      return abort(Wrap("snapshot: add list of unchanged files", st.error()));
    }
  }
  if (auto st = writer.CloseTar(); !st) {
    result.partial = true;
    return abort(Wrap("snapshot: close tar", st.error()));
  }
  if (auto st = writer.CloseGzip(); !st) {
    result.partial = true;
    return abort(Wrap("snapshot: close gzip", st.error()));
  }
  file.Reset();
  // The head first: a checkpoint whose holders it does not know could lose them to a deletion.
  if (reuse) {
    if (auto st = reuse->Commit(id, unchanged, result.paths, *scope); !st) {
      return abort(Wrap("snapshot: record unchanged files", st.error()));
    }
  }
  if (auto st = SealArchive(dir_, id, project_); !st)
    return abort(Wrap("snapshot: seal archive", st.error()));
  result.id = id;
  return out;
}

base::Result<std::string> SnapshotManager::Create(const std::string& root,
                                                  const std::vector<std::string>& paths,
                                                  const std::string& id) {
  CreateOutcome o = CreateWithStatus(root, paths, id);
  if (!o.status) return base::Fail(o.status.error());
  return o.result.id;
}

CreateOutcome SnapshotManager::AppendTombstones(const std::string& root, const std::string& id,
                                                const std::vector<std::string>& paths) {
  CreateOutcome out;
  auto fail = [&](const base::Error& cause) {
    out.status = base::Fail(Wrap("snapshot: append tombstones", cause));
    return std::move(out);
  };
  if (auto st = ValidateSnapshotID(id); !st) {
    out.status = st;
    return out;
  }
  const std::string path = ArchivePath(dir_, id);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(base::ErrnoError("open " + path, errno));
  // Sealing an archive that is not ours would make it ours.
  if (auto sealed = VerifySealed(dir_, id, fd.get(), Bound()); !sealed) {
    return fail(sealed.error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::ErrnoError("stat " + path, errno));
  const std::string& end = EndMember();
  const off_t body = st.st_size - static_cast<off_t>(end.size());
  std::string tail(end.size(), '\0');
  if (body < 0 ||
      ::pread(fd.get(), tail.data(), tail.size(), body) != static_cast<ssize_t>(tail.size()) ||
      tail != end) {
    return fail(base::Error::New("archive end not found"));
  }
  if (::ftruncate(fd.get(), body) != 0 || ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return fail(base::ErrnoError("truncate " + path, errno));
  }
  ArchiveWriter writer(fd.get(), {.level = compression_.level, .threads = 1});
  base::Status written;
  for (const std::string& p : paths) {
    auto entry = SafeSnapshotEntryPath(root, p);
    if (!entry) {
      out.result.paths.push_back({p, std::string(kStatusUnsafe), false});
      out.result.partial = true;
      continue;
    }
    written = writer.WriteHeader({entry->name, kTypeTombstone, 0, 0, 0});
    if (!written) break;
    out.result.paths.push_back({entry->name, std::string(kStatusAbsent), false});
  }
  if (written) written = writer.CloseTar();
  if (written) written = writer.CloseGzip();
  if (!written) {
    // Put the end back, so the entries the archive had stay readable.
    if (::ftruncate(fd.get(), body) == 0 && ::lseek(fd.get(), 0, SEEK_END) >= 0) {
      (void)::write(fd.get(), end.data(), end.size());
    }
    out.result.paths.clear();
    return fail(written.error());
  }
  fd.Reset();
  if (auto sealed = SealArchive(dir_, id, project_); !sealed) return fail(sealed.error());
  out.result.id = id;
  return out;
}

// ---- restoring ----

namespace {

struct OpenArchive {
  UniqueFd fd;
  std::unique_ptr<ArchiveReader> reader;
};

base::Result<OpenArchive> OpenArchiveFor(const std::string& dir, const std::string& id,
                                         const SealCheck& check) {
  if (auto st = ValidateSnapshotID(id); !st) return base::Fail(st.error());
  OpenArchive a;
  const std::string path = ArchivePath(dir, id);
  // A pipe planted under the archive's name must not be waited on: only a regular file is read.
  a.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!a.fd.valid()) {
    base::Error e = base::ErrnoError("open " + path, errno);
    if (errno == ENOENT) e = base::Error::WithCause(e.message(), filex::kNotExist);
    return base::Fail(Wrap("snapshot: open archive", e));
  }
  struct stat st {};
  if (::fstat(a.fd.get(), &st) != 0) {
    return base::Fail(Wrap("snapshot: open archive", base::ErrnoError("stat " + path, errno)));
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail("snapshot: archive " + path + " is not a regular file");
  // Only what this client archived is read back: the descriptor checked is the one read.
  if (auto st = VerifySealed(dir, id, a.fd.get(), check); !st) return base::Fail(st.error());
  a.reader = std::make_unique<ArchiveReader>(a.fd.get());
  if (auto st = a.reader->Open(); !st) return base::Fail(Wrap("snapshot: gzip reader", st.error()));
  return a;
}

base::Error UnsafeOr(std::string_view prefix, const base::Error& err) {
  return pathguard::IsUnsafePathError(err) ? err : Wrap(prefix, err);
}

// Every existing folder on the way to `name` must pass the path guard (no link, no mount point,
// no sensitive place, the user's policy); the walk ends at the first folder that does not exist.
base::Status EnsureRestoreParentSafe(const std::string& root, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    auto checked = pathguard::OperationPath(root, name.substr(0, slash), false);
    if (checked) continue;
    if (IsNotExist(checked.error()) && !pathguard::IsUnsafePathError(checked.error())) break;
    return base::Fail(UnsafeOr("snapshot: inspect restore parent", checked.error()));
  }
  return base::Ok();
}

// The restore target must not be a link; a missing target passes.
base::Status CheckTarget(int dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(
        Wrap("snapshot: inspect restore target", base::ErrnoError("lstat " + leaf, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Fail("snapshot: refuse to restore through symlink or reparse target");
  }
  return base::Ok();
}

// The entry's bytes read so far, and whether they are all.
struct ReadSoFar {
  std::string bytes;
  bool all = false;
};

// Whether the file `name` already is what the current entry holds: its permission bits and its
// bytes. Looked at through folder descriptors, never through a link; what of the entry was read
// for the comparison is kept in `read`, so a file that changes meanwhile cannot slip into a
// restored one. Larger files are not compared.
bool AlreadyRestored(const std::string& root, const std::string& name, ArchiveReader& reader,
                     uint32_t mode, int64_t size, LinkFreeCheck& links, ReadSoFar& read) {
  struct stat cur {};
  if (size > kMaxComparedBytes || !links.Stat(root, name, &cur) || !S_ISREG(cur.st_mode) ||
      cur.st_size != size || (cur.st_mode & 07777) != (mode & 0777)) {
    return false;
  }
  UniqueFd current = links.OpenFile(name);
  struct stat opened {};
  if (!current.valid() || ::fstat(current.get(), &opened) != 0 || opened.st_dev != cur.st_dev ||
      opened.st_ino != cur.st_ino) {
    return false;
  }
  std::string buf(size_t{256} << 10, '\0');
  std::string theirs;
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    theirs.resize(chunk.size());
    const ssize_t got =
        ::pread(current.get(), theirs.data(), theirs.size(), static_cast<off_t>(read.bytes.size()));
    read.bytes.append(chunk);
    if (got != static_cast<ssize_t>(chunk.size()) || std::string_view(theirs) != chunk) {
      return false;
    }
  }
  read.all = true;
  // Nothing beyond the entry's bytes either (the file may have grown since it was looked at).
  char extra;
  return ::pread(current.get(), &extra, 1, static_cast<off_t>(read.bytes.size())) == 0;
}

// Writes the current entry's data over `name`: a temporary file beside it, flushed, given the
// entry's mode and renamed over the target. The path guard judges the target before and after;
// the folder itself is reached through descriptors and stays open, so the rename lands in the
// folder that was checked even if a folder on the way is swapped for a link meanwhile.
// A file that already is what the entry holds is left as it is (false): a restore rewrites only
// what differs, and the rest keep the identity that later checkpoints recognise them by.
base::Result<bool> RestoreRegular(const std::string& root, const std::string& name,
                                  ArchiveReader& reader, uint32_t mode, int64_t size,
                                  LinkFreeCheck& links) {
  base::WriterMutexLock lock(pathguard::FileOperationLock());
  ReadSoFar read;
  if (AlreadyRestored(root, name, reader, mode, size, links, read)) return false;
  if (auto st = EnsureRestoreParentSafe(root, name); !st) return base::Fail(st.error());
  auto parent = OpenConfinedParent(root, name, true, kRestoredDirMode);
  if (!parent) return base::Fail(UnsafeOr("snapshot: mkdir", parent.error()));
  if (auto target = pathguard::OperationPath(root, name, true); !target) {
    return base::Fail(target.error());
  }
  const int dir = parent->dir.get();
  const std::string& leaf = parent->leaf;
  if (auto st = CheckTarget(dir, leaf); !st) return base::Fail(st.error());
  const std::string tmp = ".fenwyr-restore-" + RandomSuffix();
  UniqueFd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kStoreFileMode));
  if (!out.valid()) {
    return base::Fail(
        Wrap("snapshot: create temp restore file", base::ErrnoError("open " + tmp, errno)));
  }
  auto drop_temp = [&] {
    out.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
  };
  auto fail = [&](std::string_view prefix, const base::Error& err) {
    drop_temp();
    return base::Fail(Wrap(prefix, err));
  };
  auto write_all = [&](std::string_view chunk) -> base::Status {
    while (!chunk.empty()) {
      ssize_t w = ::write(out.get(), chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError("write", errno));
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return base::Ok();
  };
  if (auto st = write_all(read.bytes); !st)
    return fail("snapshot: write temp restore file", st.error());
  std::string buf(size_t{256} << 10, '\0');
  while (!read.all) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) return fail("snapshot: write temp restore file", n.error());
    if (*n == 0) break;
    if (auto st = write_all(std::string_view(buf.data(), *n)); !st) {
      return fail("snapshot: write temp restore file", st.error());
    }
  }
  if (::fsync(out.get()) != 0) {
    return fail("snapshot: sync temp restore file", base::ErrnoError("fsync", errno));
  }
  // The permission bits only: an archive's setuid, setgid or sticky bit is never restored.
  if (::fchmod(out.get(), mode & 0777) != 0) {
    return fail("snapshot: chmod temp restore file", base::ErrnoError("chmod", errno));
  }
  if (auto st = out.Close(); !st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Fail(Wrap("snapshot: close temp restore file", st.error()));
  }
  auto remove_temp = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
  if (auto target = pathguard::OperationPath(root, name, true); !target) {
    remove_temp();
    return base::Fail(target.error());
  }
  if (auto st = CheckTarget(dir, leaf); !st) {
    remove_temp();
    return base::Fail(st.error());
  }
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    const int err = errno;
    remove_temp();
    return base::Fail(
        Wrap("snapshot: replace restored file", base::ErrnoError("rename " + name, err)));
  }
  if (auto placed = pathguard::OperationPath(root, name, false); !placed) {
    return base::Fail(placed.error());
  }
  return true;
}

// A restore's outcome for one file, counted when the file was written.
base::Status Counted(const base::Result<bool>& written, int& count) {
  if (!written) return base::Fail(written.error());
  if (*written) ++count;
  return base::Ok();
}

// Removes the file a tombstone names; false when there is none.
base::Result<bool> RestoreTombstone(const std::string& root, const std::string& name) {
  if (auto st = EnsureRestoreParentSafe(root, name); !st) return base::Fail(st.error());
  auto info = pathguard::SecureStat(root, name);
  if (!info) {
    if (MissingOnTheWay(root, name, info.error())) return false;
    return base::Fail(Wrap("snapshot: inspect tombstone target", info.error()));
  }
  if (info->IsDir()) return base::Fail("snapshot: refuse to remove directory tombstone target");
  // Removed only while it is still the file just inspected.
  if (auto st = pathguard::SecureRemoveFile(root, name, *info); !st) {
    return base::Fail(Wrap("snapshot: remove tombstone target", st.error()));
  }
  return true;
}

base::Status RestoreDirectory(const std::string& root, const std::string& name) {
  base::WriterMutexLock lock(pathguard::FileOperationLock());
  if (auto st = EnsureRestoreParentSafe(root, name); !st) return st;
  auto made = OpenConfinedParent(root, name + "/.", true, kRestoredDirMode);
  if (!made) return base::Fail(UnsafeOr("snapshot: mkdir", made.error()));
  if (auto checked = pathguard::OperationPath(root, name, false); !checked) {
    return base::Fail(checked.error());
  }
  return base::Ok();
}

bool IsRegular(char type) { return type == kTypeRegular || type == kTypeRegularOld; }

// Deepest folder tree below a restored file's place that a restore empties.
constexpr int kMaxEmptiedDepth = 64;

// Removes the folder `leaf` of `parent` when it and the folders below it hold nothing else.
bool RemoveEmptyTree(int parent, const std::string& leaf, dev_t dev, int depth) {
  if (depth > kMaxEmptiedDepth) return false;
  UniqueFd fd(::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != dev) return false;
  const int listed = ::dup(fd.get());
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  std::vector<std::string> folders;
  bool only_folders = true;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sub {};
    if (::fstatat(fd.get(), name.c_str(), &sub, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(sub.st_mode)) {
      only_folders = false;
      break;
    }
    folders.push_back(name);
  }
  ::closedir(d);
  if (!only_folders) return false;
  for (const auto& f : folders) {
    if (!RemoveEmptyTree(fd.get(), f, dev, depth + 1)) return false;
  }
  return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
}

// Where a checkpoint had a file, a restore may find a folder of the change's making, or a file
// where the checkpoint had a folder: the tombstones of the archive that stand in the way are
// carried out before the file is written, and the folders they leave empty are removed.
class WayClearer {
 public:
  explicit WayClearer(std::set<std::string> tombstones) : tombstones_(std::move(tombstones)) {}

  bool Done(const std::string& name) const { return done_.count(name) != 0; }

  base::Status Clear(const std::string& root, const std::string& name, int& count) {
    if (tombstones_.empty()) return base::Ok();
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      const std::string part = name.substr(0, slash);
      if (tombstones_.count(part) == 0 || Done(part)) continue;
      auto info = pathguard::SecureStat(root, part);
      if (!info || info->IsDir()) continue;
      if (auto st = Remove(root, part, count); !st) return st;
    }
    const std::string below = name + "/";
    std::vector<std::string> inside;
    for (auto it = tombstones_.lower_bound(below);
         it != tombstones_.end() && it->starts_with(below); ++it) {
      if (!Done(*it)) inside.push_back(*it);
    }
    if (inside.empty()) return base::Ok();
    for (const auto& t : inside) {
      if (auto st = Remove(root, t, count); !st) return st;
    }
    base::WriterMutexLock lock(pathguard::FileOperationLock());
    if (auto st = EnsureRestoreParentSafe(root, name); !st) return st;
    if (auto checked = pathguard::OperationPath(root, name, false); !checked) return base::Ok();
    auto parent = OpenConfinedParent(root, name, false, 0);
    struct stat st {};
    if (!parent || ::fstat(parent->dir.get(), &st) != 0) return base::Ok();
    (void)RemoveEmptyTree(parent->dir.get(), parent->leaf, st.st_dev, 0);
    return base::Ok();
  }

 private:
  base::Status Remove(const std::string& root, const std::string& name, int& count) {
    done_.insert(name);
    auto removed = RestoreTombstone(root, name);
    if (!removed) return base::Fail(removed.error());
    if (*removed) ++count;
    return base::Ok();
  }

  std::set<std::string> tombstones_;
  std::set<std::string> done_;
};

// Nothing is restored into the client's own folder, where the checkpoints live.
base::Status OutsideClientFolder(const std::string& name) {
  if (name == pathguard::kClientFolder ||
      name.starts_with(std::string(pathguard::kClientFolder) + "/")) {
    return base::Fail("snapshot: refuse to restore into the client's folder " + name);
  }
  return base::Ok();
}

bool IsUnchangedList(const TarHeader& h) { return IsRegular(h.type) && h.name == kUnchangedEntry; }

// The current entry's data whole.
base::Result<std::string> ReadEntryData(ArchiveReader& reader, int64_t size, int64_t limit) {
  if (size > limit) return base::Fail("entry larger than " + std::to_string(limit) + " bytes");
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = reader.Read(data.data() + got, data.size() - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("unexpected EOF");
    got += *n;
  }
  return data;
}

base::Result<std::vector<UnchangedFile>> ReadUnchanged(ArchiveReader& reader, const TarHeader& h) {
  auto data = ReadEntryData(reader, h.size, kMaxUnchangedBytes);
  if (!data) return base::Fail(data.error());
  return DecodeUnchanged(*data);
}

// A holder is listed, or kept in the base folder once its own checkpoint was deleted.
base::Result<OpenArchive> OpenHolder(const std::string& dir, const std::string& id,
                                     const SealCheck& check) {
  auto listed = OpenArchiveFor(dir, id, check);
  if (listed || !IsNotExist(listed.error())) return listed;
  auto base = BaseDir(dir, false);
  if (!base) return listed;
  return OpenArchiveFor(*base, id, check);
}

// Hands each file of `files` (all of one holder) to `use` with the reader at the holder's copy.
// The copy must be the one the list describes.
template <typename Use>
base::Status ForEachHeld(const std::string& dir, const SealCheck& check, const std::string& holder,
                         const std::vector<const UnchangedFile*>& files, Use&& use) {
  auto archive = OpenHolder(dir, holder, check);
  if (!archive) return base::Fail(archive.error());
  std::map<std::string, const UnchangedFile*> want;
  for (const UnchangedFile* f : files) want[f->path] = f;
  while (!want.empty()) {
    auto next = archive->reader->Next();
    if (!next) return base::Fail(Wrap("snapshot: read tar", next.error()));
    if (!next->has_value()) break;
    const TarHeader& h = **next;
    auto it = want.find(h.name);
    if (it == want.end() || !IsRegular(h.type)) continue;
    const UnchangedFile& f = *it->second;
    if (h.size != f.size || h.mode != f.mode || h.mtime != f.mtime) continue;
    if (auto st = use(f, *archive->reader); !st) return st;
    want.erase(it);
  }
  if (!want.empty()) {
    return base::Fail("snapshot: checkpoint " + holder + " no longer holds the copy of " +
                      want.begin()->first);
  }
  return base::Ok();
}

std::map<std::string, std::vector<const UnchangedFile*>> ByHolder(
    const std::vector<UnchangedFile>& files, const std::set<std::string>& skip) {
  std::map<std::string, std::vector<const UnchangedFile*>> out;
  for (const auto& f : files) {
    if (skip.count(f.path) == 0) out[f.holder].push_back(&f);
  }
  return out;
}

// The names the archive's tombstones remove, read ahead of the restore.
base::Result<std::set<std::string>> TombstoneNames(const std::string& dir, const SealCheck& check,
                                                   const std::string& id, const std::string& root) {
  auto archive = OpenArchiveFor(dir, id, check);
  if (!archive) return base::Fail(archive.error());
  std::set<std::string> names;
  for (;;) {
    auto next = archive->reader->Next();
    if (!next) return base::Fail(Wrap("snapshot: read tar", next.error()));
    if (!next->has_value()) return names;
    if ((*next)->type != kTypeTombstone) continue;
    if (auto entry = SafeSnapshotEntryPath(root, (*next)->name)) names.insert(entry->name);
  }
}

}  // namespace

// A checkpoint goes back only into the project whose store holds it.
base::Status SnapshotManager::IntoOwnProject(const std::string& root) const {
  if (ProjectIdentity(root) == project_) return base::Ok();
  return base::Fail("snapshot: the checkpoints of " + project_ + " are not restored into " + root);
}

CountOutcome SnapshotManager::Restore(const std::string& root, const std::string& id,
                                      const std::string& moved_from) {
  CountOutcome out;
  if (auto st = IntoOwnProject(root); !st) {
    out.status = st;
    return out;
  }
  const SealCheck bound = Bound(moved_from);
  auto archive = OpenArchiveFor(dir_, id, bound);
  if (!archive) {
    out.status = base::Fail(archive.error());
    return out;
  }
  auto abs_root = AbsoluteProjectRoot(root);
  if (!abs_root) {
    out.status = base::Fail(abs_root.error());
    return out;
  }
  auto tombstones = TombstoneNames(dir_, bound, id, root);
  if (!tombstones) {
    out.status = base::Fail(tombstones.error());
    return out;
  }
  WayClearer way(std::move(*tombstones));
  LinkFreeCheck links;
  std::vector<UnchangedFile> unchanged;
  std::set<std::string> restored;
  for (;;) {
    auto next = archive->reader->Next();
    if (!next) {
      out.status = base::Fail(Wrap("snapshot: read tar", next.error()));
      return out;
    }
    if (!next->has_value()) break;
    const TarHeader& h = **next;
    if (IsUnchangedList(h)) {
      auto list = ReadUnchanged(*archive->reader, h);
      if (!list) {
        out.status = base::Fail(Wrap("snapshot: read tar", list.error()));
        return out;
      }
      unchanged.insert(unchanged.end(), list->begin(), list->end());
      continue;
    }
    auto entry = SafeSnapshotEntryPath(root, h.name);
    if (!entry) {
      out.status = base::Fail(entry.error());
      return out;
    }
    restored.insert(entry->name);
    if (auto inside = OutsideClientFolder(entry->name); !inside) {
      out.status = inside;
      return out;
    }
    base::Status st;
    if (IsRegular(h.type)) {
      st = way.Clear(*abs_root, entry->name, out.count);
      if (st)
        st =
            Counted(RestoreRegular(*abs_root, entry->name, *archive->reader, h.mode, h.size, links),
                    out.count);
    } else if (h.type == kTypeDirectory) {
      st = RestoreDirectory(*abs_root, entry->name);
    } else if (h.type == kTypeTombstone) {
      if (way.Done(entry->name)) continue;
      auto removed = RestoreTombstone(*abs_root, entry->name);
      if (!removed) {
        st = base::Fail(removed.error());
      } else if (*removed) {
        ++out.count;
      }
    } else {
      st = base::Fail("snapshot: unsupported archive entry type for " + h.name);
    }
    if (!st) {
      out.status = st;
      return out;
    }
  }
  for (const auto& [holder, files] : ByHolder(unchanged, restored)) {
    out.status =
        ForEachHeld(dir_, bound, holder, files, [&](const UnchangedFile& f, ArchiveReader& r) {
          auto entry = SafeSnapshotEntryPath(root, f.path);
          if (!entry) return base::Status(base::Fail(entry.error()));
          if (auto inside = OutsideClientFolder(entry->name); !inside) return inside;
          base::Status st = way.Clear(*abs_root, entry->name, out.count);
          if (st)
            st = Counted(RestoreRegular(*abs_root, entry->name, r, f.mode, f.size, links),
                         out.count);
          return st;
        });
    if (!out.status) return out;
  }
  return out;
}

base::Result<bool> SnapshotManager::RestoreFile(const std::string& root, const std::string& id,
                                                const std::string& path,
                                                const std::string& moved_from) {
  auto written = RestoreOneFile(root, id, path, moved_from);
  if (!written) return written;
  // The file is as the checkpoint had it, whether or not it had to be written. A record that
  // cannot be marked does not undo that: the revert stands, and the record tells less.
  if (auto entry = SafeSnapshotEntryPath(root, path)) (void)MarkReverted(id, entry->name);
  return written;
}

base::Result<bool> SnapshotManager::RestoreOneFile(const std::string& root, const std::string& id,
                                                   const std::string& path,
                                                   const std::string& moved_from) {
  auto entry = SafeSnapshotEntryPath(root, path);
  if (!entry) return base::Fail(entry.error());
  if (auto inside = OutsideClientFolder(entry->name); !inside) return base::Fail(inside.error());
  if (auto st = IntoOwnProject(root); !st) return base::Fail(st.error());
  const SealCheck bound = Bound(moved_from);
  auto archive = OpenArchiveFor(dir_, id, bound);
  if (!archive) return base::Fail(archive.error());
  auto abs_root = AbsoluteProjectRoot(root);
  if (!abs_root) return base::Fail(abs_root.error());
  LinkFreeCheck links;
  std::optional<UnchangedFile> held;
  for (;;) {
    auto next = archive->reader->Next();
    if (!next) return base::Fail(Wrap("snapshot: read tar", next.error()));
    if (!next->has_value()) break;
    const TarHeader& h = **next;
    if (IsUnchangedList(h)) {
      auto list = ReadUnchanged(*archive->reader, h);
      if (!list) return base::Fail(Wrap("snapshot: read tar", list.error()));
      for (auto& f : *list) {
        if (f.path == entry->name) held = std::move(f);
      }
      continue;
    }
    if (h.name != entry->name) continue;
    if (IsRegular(h.type))
      return RestoreRegular(*abs_root, entry->name, *archive->reader, h.mode, h.size, links);
    if (h.type == kTypeTombstone) return RestoreTombstone(*abs_root, entry->name);
    return base::Fail("snapshot: unsupported archive entry type for " + h.name);
  }
  if (!held) return base::Fail("snapshot: file " + entry->name + " not in snapshot");
  bool written = false;
  auto st = ForEachHeld(dir_, bound, held->holder, {&*held},
                        [&](const UnchangedFile& f, ArchiveReader& r) -> base::Status {
                          auto w = RestoreRegular(*abs_root, entry->name, r, f.mode, f.size, links);
                          if (!w) return base::Fail(w.error());
                          written = *w;
                          return base::Ok();
                        });
  if (!st) return base::Fail(st.error());
  return written;
}

// ---- diff ----

namespace {

std::vector<std::string_view> SplitDiffLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

}  // namespace

std::string LineDiff(std::string_view old_text, std::string_view new_text) {
  const auto a = SplitDiffLines(old_text);
  const auto b = SplitDiffLines(new_text);
  std::string out = "--- snapshot\n+++ current\n";
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < a.size() ? a[i] : std::string_view();
    std::string_view y = i < b.size() ? b[i] : std::string_view();
    auto line = [&](std::string_view mark, std::string_view s) {
      out += mark;
      out += s;
      out += '\n';
    };
    if (x == y) {
      line("  ", x);
    } else if (i < a.size() && i < b.size()) {
      line("- ", x);
      line("+ ", y);
    } else if (i < a.size()) {
      line("- ", x);
    } else {
      line("+ ", y);
    }
  }
  return out;
}

base::Result<std::string> SnapshotManager::Diff(const std::string& root, const std::string& id,
                                                const std::string& path) {
  auto entry = SafeSnapshotEntryPath(root, path);
  if (!entry) return base::Fail(entry.error());
  // The current side is read through the links inside the project: what it leads to counts too.
  const auto led_to = pathguard::JoinedRelative(root, entry->name);
  const bool sensitive = redact::IsSensitivePath(path) || redact::IsSensitivePath(entry->name) ||
                         redact::IsSensitivePath(entry->target) ||
                         (led_to && redact::IsSensitivePath(*led_to));
  auto archive = OpenArchiveFor(dir_, id, Readable());
  if (!archive) return base::Fail(archive.error());
  std::optional<TarHeader> found;
  std::optional<UnchangedFile> held;
  for (;;) {
    auto next = archive->reader->Next();
    if (!next) return base::Fail(next.error());
    if (!next->has_value()) break;
    if (IsUnchangedList(**next)) {
      auto list = ReadUnchanged(*archive->reader, **next);
      if (!list) return base::Fail(list.error());
      for (auto& f : *list) {
        if (f.path == entry->name) held = std::move(f);
      }
      continue;
    }
    if ((*next)->name == entry->name) {
      found = std::move(**next);
      break;
    }
  }
  if (!found && !held) return base::Fail("snapshot: file " + entry->name + " not in snapshot");
  if (sensitive) return std::string("[SENSITIVE FILE DIFF REDACTED]");
  // A diff holds both sides in memory; past this a file is not compared rather than exhaust it.
  const auto too_large = [&] {
    return base::Fail("snapshot: file " + entry->name + " is too large to compare (over " +
                      std::to_string(kMaxDiffBytes >> 20) + " MiB)");
  };
  std::string old_side;
  if (!found) {
    if (held->size > kMaxDiffBytes) return too_large();
    auto st = ForEachHeld(
        dir_, Readable(), held->holder, {&*held}, [&](const UnchangedFile& f, ArchiveReader& r) {
          auto data = ReadEntryData(r, f.size, kMaxDiffBytes);
          if (!data)
            return base::Status(base::Fail(Wrap("snapshot: read archive entry", data.error())));
          old_side = std::move(*data);
          return base::Ok();
        });
    if (!st) return base::Fail(st.error());
  } else if (IsRegular(found->type)) {
    if (found->size > kMaxDiffBytes) return too_large();
    old_side.resize(static_cast<size_t>(found->size));
    size_t got = 0;
    while (got < old_side.size()) {
      auto n = archive->reader->Read(old_side.data() + got, old_side.size() - got);
      if (!n) return base::Fail(Wrap("snapshot: read archive entry", n.error()));
      if (*n == 0) {
        return base::Fail(Wrap("snapshot: read archive entry", base::Error::New("unexpected EOF")));
      }
      got += *n;
    }
  } else if (found->type != kTypeTombstone) {
    return base::Fail("snapshot: unsupported archive entry type for " + found->name);
  }
  auto abs_root = AbsoluteProjectRoot(root);
  if (!abs_root) return base::Fail(abs_root.error());
  std::string new_side;
  if (auto cur = pathguard::SecureReadFileLimited(*abs_root, entry->name, kMaxDiffBytes); cur) {
    if (static_cast<int64_t>(cur->data.size()) > kMaxDiffBytes) return too_large();
    new_side = std::move(cur->data);
  } else if (!MissingOnTheWay(*abs_root, entry->name, cur.error())) {
    return base::Fail(Wrap("snapshot: read current", cur.error()));
  }
  return LineDiff(redact::SanitizeContent(old_side), redact::SanitizeContent(new_side));
}

// ---- listing, deleting, pruning ----

base::Result<std::vector<StoreFile>> ReadStoreDir(const std::string& dir) {
  std::vector<StoreFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Fail(base::ErrnoError("open " + dir, errno));
  }
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    StoreFile f{e->d_name, {}};
    if (f.name == "." || f.name == "..") continue;
    if (::fstatat(dfd, e->d_name, &f.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(f.st.st_mode))
      continue;
    out.push_back(std::move(f));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const StoreFile& a, const StoreFile& b) { return a.name < b.name; });
  return out;
}

namespace {

std::vector<SnapshotEntry> ListEntries(const std::string& dir, const SealCheck& check,
                                       const std::string& id) {
  std::vector<SnapshotEntry> entries;
  auto archive = OpenArchiveFor(dir, id, check);
  if (!archive) return entries;
  for (;;) {
    auto next = archive->reader->Next();
    if (!next || !next->has_value()) return entries;
    if ((*next)->type == kTypeDirectory) continue;
    if (IsUnchangedList(**next)) {
      if (auto list = ReadUnchanged(*archive->reader, **next)) {
        for (const auto& f : *list) entries.push_back({f.path, true});
      }
      continue;
    }
    entries.push_back({(*next)->name, (*next)->type != kTypeTombstone});
  }
}

}  // namespace

base::Result<std::vector<SnapshotInfo>> SnapshotManager::List() {
  auto names = ReadStoreDir(dir_);
  if (!names) return base::Fail(names.error());
  std::vector<SnapshotInfo> out;
  for (const auto& e : *names) {
    if (!e.name.ends_with(kArchiveSuffix)) continue;
    SnapshotInfo info;
    info.id = e.name.substr(0, e.name.size() - kArchiveSuffix.size());
    if (!ValidateSnapshotID(info.id)) continue;
    // An archive this client did not make (a repository may ship one) is not a checkpoint.
    SealLook seal = LookAtSeal(dir_, info.id, Readable());
    if (seal.state == SealState::kNone) continue;
    info.unverified = seal.state == SealState::kLegacy;
    info.made_for = std::move(seal.project);
    info.label = info.id;
    info.created_at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(e.st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(e.st.st_mtim.tv_nsec)));
    if (auto meta = ReadMeta(info.id); meta && !meta->entries.empty()) {
      info.entries = meta->entries;
    } else {
      info.entries = ListEntries(dir_, Readable(), info.id);
    }
    out.push_back(std::move(info));
  }
  return out;
}

base::Status SnapshotManager::Delete(const std::string& id) {
  if (auto st = ValidateSnapshotID(id); !st) return st;
  const std::string path = ArchivePath(dir_, id);
  // An archive whose bytes later checkpoints name moves to the base folder instead.
  auto base_dir = BaseDir(dir_, false);
  std::optional<StoreLock> lock;
  Head head;
  if (base_dir) {
    // Without the lock the head cannot say whether others name this archive: it stays.
    auto held = StoreLock::Acquire(*base_dir);
    if (!held) return base::Fail(Wrap("snapshot: lock the store", held.error()));
    lock.emplace(std::move(*held));
    head = LoadHead(dir_, *base_dir, Readable());
  }
  if (auto st = DeleteMeta(id); !st) return st;
  bool needed = false;
  if (lock) {
    head.holders.erase(id);
    needed = std::any_of(head.files.begin(), head.files.end(),
                         [&](const auto& f) { return f.second.holder == id; }) ||
             std::any_of(head.holders.begin(), head.holders.end(),
                         [&](const auto& h) { return h.second.count(id) != 0; });
  }
  bool removed = false;
  int err = 0;
  if (needed) {
    removed = ::rename(path.c_str(), ArchivePath(*base_dir, id).c_str()) == 0;
    err = errno;
    if (removed) {
      const std::string seal = "/" + id + ".seal";
      (void)::rename((dir_ + seal).c_str(), (*base_dir + seal).c_str());
    }
  } else {
    removed = ::unlink(path.c_str()) == 0;
    err = errno;
    RemoveSeal(dir_, id);
  }
  if (lock) {
    const bool forgot = CollectBase(dir_, *base_dir, head);
    (void)WriteHead(*base_dir, head, forgot);
  }
  if (!removed) {
    base::Error e = base::ErrnoError("remove " + path, err);
    if (err == ENOENT) e = base::Error::WithCause(e.message(), filex::kNotExist);
    return base::Fail(e);
  }
  return base::Ok();
}

CountOutcome SnapshotManager::AdoptLegacy(const std::function<bool(const SnapshotMeta&)>& ours) {
  CountOutcome out;
  auto names = ReadStoreDir(dir_);
  if (!names) {
    out.status = base::Fail(names.error());
    return out;
  }
  SealCheck legacy = Readable();
  legacy.elsewhere = false;
  auto adopt = [&](const std::string& dir, const std::string& id) {
    if (LookAtSeal(dir, id, legacy).state != SealState::kLegacy) return;
    if (auto st = Reseal(dir, id, legacy, project_); !st) {
      if (out.status) out.status = st;
      return;
    }
    ++out.count;
  };
  const auto base_dir = BaseDir(dir_, false);
  for (const auto& e : *names) {
    if (!e.name.ends_with(kArchiveSuffix)) continue;
    const std::string id = e.name.substr(0, e.name.size() - kArchiveSuffix.size());
    if (!ValidateSnapshotID(id) || LookAtSeal(dir_, id, legacy).state != SealState::kLegacy) {
      continue;
    }
    auto meta = ReadMeta(id);
    if (!meta || !ours(*meta)) continue;
    const int before = out.count;
    adopt(dir_, id);
    if (out.count == before) continue;
    // The copies it names came from this project's store too; without them it would not restore.
    auto archive = OpenArchiveFor(dir_, id, Bound());
    if (!archive) continue;
    std::set<std::string> holders;
    for (;;) {
      auto next = archive->reader->Next();
      if (!next || !next->has_value()) break;
      if (!IsUnchangedList(**next)) continue;
      if (auto list = ReadUnchanged(*archive->reader, **next)) {
        for (const auto& f : *list) holders.insert(f.holder);
      }
    }
    for (const auto& holder : holders) {
      adopt(dir_, holder);
      if (base_dir) adopt(*base_dir, holder);
    }
  }
  return out;
}

namespace {

Head LoadHead(const std::string& store_dir, const std::string& base_dir, SealCheck readable) {
  // Archives of earlier versions and of other paths count too: no archive is removed while one
  // names it.
  readable.legacy = readable.elsewhere = true;
  bool holders_known = false;
  Head head = ReadHead(base_dir, &holders_known);
  // Also while the base folder is empty: a deletion decides by the holders whether to keep an
  // archive there.
  if (holders_known) return head;
  auto names = ReadStoreDir(store_dir);
  if (!names) return head;
  for (const auto& e : *names) {
    if (!e.name.ends_with(kArchiveSuffix)) continue;
    const std::string id = e.name.substr(0, e.name.size() - kArchiveSuffix.size());
    if (!ValidateSnapshotID(id) || !SealLooksValid(store_dir, id, readable)) continue;
    auto archive = OpenArchiveFor(store_dir, id, readable);
    if (!archive) continue;
    for (;;) {
      auto next = archive->reader->Next();
      if (!next || !next->has_value()) break;
      if (!IsUnchangedList(**next)) continue;
      if (auto list = ReadUnchanged(*archive->reader, **next)) {
        for (const auto& f : *list) head.holders[id].insert(f.holder);
      }
    }
  }
  return head;
}

}  // namespace

CountOutcome SnapshotManager::Prune(int days) {
  CountOutcome out;
  if (days <= 0) return out;
  auto list = List();
  if (!list) {
    out.status = base::Fail(list.error());
    return out;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  const auto cutoff = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  for (const auto& info : *list) {
    if (info.created_at >= cutoff) continue;
    if (auto st = Delete(info.id); !st) {
      if (out.status) out.status = st;
      continue;
    }
    ++out.count;
  }
  return out;
}

}  // namespace fenwyr::checkpoint
