// The path guard on Linux. Every operation walks from the real project root with directory
// descriptors, one component at a time, never following a link (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW),
// or has the kernel do the same walk in one openat2 call: a component swapped for a link between
// the check and the use is refused, not followed. A symbolic link or the root of a mount below
// the root counts as a reparse point. File identity is (device, inode).

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/pathguard/pathguard_internal.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::pathguard {

using internal::Unsafe;

namespace {

constexpr int kMaxLinks = 255;
constexpr std::string_view kTempPrefix = ".fenwyr-write-";
constexpr std::string_view kBackupSuffix = ".fenwyr.bak";

// "<op> <path>: <errno text>", carrying the sentinel a caller classifies by.
base::Error ErrnoErr(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += base::ErrnoText(err);
  if (err == ENOENT || err == ENOTDIR) {
    return base::Error::WithCause(std::move(text), filex::kNotExist);
  }
  if (err == EACCES || err == EPERM) {
    return base::Error::WithCause(std::move(text), kPermissionDenied);
  }
  return base::Error::New(std::move(text));
}

bool IsNotExist(int err) { return err == ENOENT || err == ENOTDIR; }

FileInfo InfoOf(const struct stat& st, std::string_view name) {
  FileInfo info;
  info.name = std::string(name);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mod_time_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

FileInfo InfoOf(const struct statx& stx, std::string_view name) {
  FileInfo info;
  info.name = std::string(name);
  info.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  info.ino = stx.stx_ino;
  info.mode = stx.stx_mode;
  info.size = static_cast<int64_t>(stx.stx_size);
  info.mod_time_ns = stx.stx_mtime.tv_sec * 1000000000 + stx.stx_mtime.tv_nsec;
  return info;
}

// statx without following a final link or triggering an automount.
int StatxAt(int dirfd, const char* name, int extra_flags, struct statx* out) {
  return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | extra_flags,
                 STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME, out);
}

bool IsMountRoot(const struct statx& stx) {
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::string RealPath(const std::string& path, int* err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    *err = errno;
    return {};
  }
  *err = 0;
  return buf;
}

void CallWalkHook(std::string_view walked) {
  if (const auto* hook = internal::CurrentWalkHook()) (*hook)(walked);
}

// The result of walking a root-relative path from the real root.
struct Walked {
  File dir;          // the directory that holds the final element (the root itself for ".")
  std::string last;  // the final element; "." for the root itself
  bool exists = false;
  FileInfo info;  // the final element as found (not following a link), when it exists
  bool last_is_link = false;
};

// Walks `rel` (clean, relative, no "..") beneath `real_root`. A link or a mount below the root is
// refused; so is a final link unless `allow_last_link` (the caller reports it in its own words).
base::Result<Walked> Walk(const std::string& real_root, const std::string& rel,
                          const std::string& tool_path, bool allow_missing_last,
                          bool allow_last_link) {
  const std::string reparse = "path " + tool_path + " contains a symlink or reparse point";
  Walked w;
  int root_fd = ::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return base::Fail(ErrnoErr("open", tool_path, errno));
  w.dir = File(root_fd);
  struct statx dir_stx;
  if (StatxAt(w.dir.fd(), "", AT_EMPTY_PATH, &dir_stx) != 0) {
    return base::Fail(ErrnoErr("lstat", tool_path, errno));
  }
  const auto comps = internal::Components(rel);
  if (comps.empty()) {
    w.last = ".";
    w.exists = true;
    w.info = InfoOf(dir_stx, internal::BaseName(real_root));
    return w;
  }
  std::string walked;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string name(comps[i]);
    const bool is_last = i + 1 == comps.size();
    if (!walked.empty()) walked += '/';
    walked += name;
    if (is_last) {
      struct statx stx;
      if (StatxAt(w.dir.fd(), name.c_str(), 0, &stx) != 0) {
        const int err = errno;
        if (IsNotExist(err) && allow_missing_last) {
          w.last = name;
          return w;
        }
        return base::Fail(ErrnoErr("lstat", tool_path, err));
      }
      const bool link = S_ISLNK(stx.stx_mode);
      const bool mount = IsMountRoot(stx) || stx.stx_dev_major != dir_stx.stx_dev_major ||
                         stx.stx_dev_minor != dir_stx.stx_dev_minor;
      if (mount || (link && !allow_last_link)) return base::Fail(Unsafe(reparse));
      w.last = name;
      w.exists = true;
      w.info = InfoOf(stx, name);
      w.last_is_link = link;
      CallWalkHook(walked);
      return w;
    }
    int fd = ::openat(w.dir.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      struct statx stx;
      if ((err == ENOTDIR || err == ELOOP) && StatxAt(w.dir.fd(), name.c_str(), 0, &stx) == 0 &&
          S_ISLNK(stx.stx_mode)) {
        return base::Fail(Unsafe(reparse));
      }
      return base::Fail(ErrnoErr("lstat", tool_path, err));
    }
    File next(fd);
    struct statx stx;
    if (StatxAt(next.fd(), "", AT_EMPTY_PATH, &stx) != 0) {
      return base::Fail(ErrnoErr("lstat", tool_path, errno));
    }
    if (IsMountRoot(stx) || stx.stx_dev_major != dir_stx.stx_dev_major ||
        stx.stx_dev_minor != dir_stx.stx_dev_minor) {
      return base::Fail(Unsafe(reparse));
    }
    w.dir = std::move(next);
    dir_stx = stx;
    CallWalkHook(walked);
  }
  return w;  // not reached: the last component returns inside the loop
}

// What OperationPath establishes, with the walk's descriptors kept for the operation.
struct Confined {
  std::string real_path;
  std::string rel;  // below the real root; "." for the root itself
  Walked walk;
};

// The current call's own check on a real path.
base::Status CallPolicyAllows(const std::string& real_path) {
  if (auto check = internal::CurrentCallPolicy(); check && *check) {
    if (auto st = (*check)(real_path); !st) return base::Fail(Unsafe(st.error().message()));
  }
  return base::Ok();
}

// Refuses a write or a removal inside the project's client folder.
base::Status OutsideClientFolder(const Confined& c, const std::string& tool_path) {
  const auto comps = internal::Components(c.rel);
  if (!comps.empty() && comps.front() == kClientFolder) {
    return base::Fail(Unsafe("path " + tool_path +
                             " is inside the client's own folder .fenwyr (its checkpoints among "
                             "them); tools do not write there"));
  }
  return base::Ok();
}

base::Result<Confined> Confine(const std::string& root, const std::string& path,
                               bool allow_missing_last, bool allow_last_link = false) {
  auto validated = ValidatePath(root, path);
  if (!validated) return base::Fail(Unsafe(validated.error().message()));
  auto abs_root = internal::AbsPath(root);
  if (!abs_root) return base::Fail(Unsafe("resolve project root: " + abs_root.error().message()));
  int err = 0;
  const std::string real_root = RealPath(*abs_root, &err);
  if (err != 0) return base::Fail(Unsafe("resolve project root: " + base::ErrnoText(err)));
  auto abs_validated = internal::AbsPath(*validated);
  if (!abs_validated) {
    return base::Fail(Unsafe("resolve validated path: " + abs_validated.error().message()));
  }
  auto rel = internal::RelBeneath(*abs_root, *abs_validated);
  if (!rel) return base::Fail(Unsafe("path " + path + " escapes project root"));
  std::string candidate = *rel == "." ? real_root : internal::JoinPath(real_root, *rel);
  if (!UnderRoot(real_root, candidate)) {
    return base::Fail(Unsafe("path " + path + " escapes project root"));
  }
  auto walk = Walk(real_root, *rel, path, allow_missing_last, allow_last_link);
  if (!walk) return base::Fail(walk.error());
  if (auto reason = IsSensitiveAbsPath(candidate)) {
    return base::Fail(Unsafe("拒绝访问敏感路径(" + *reason + ")"));
  }
  if (auto check = internal::CurrentPathPolicy(); check && *check) {
    if (auto st = (*check)(candidate); !st) return base::Fail(Unsafe(st.error().message()));
  }
  if (auto st = CallPolicyAllows(candidate); !st) return base::Fail(st.error());
  return Confined{std::move(candidate), *rel, std::move(*walk)};
}

// Opens the confined final element with `flags` and checks that it is the entry the walk saw.
base::Result<File> OpenConfined(const Confined& c, const std::string& tool_path, int flags) {
  int fd =
      ::openat(c.walk.dir.fd(), c.walk.last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return base::Fail(Unsafe("path " + tool_path + " contains a symlink or reparse point"));
    }
    return base::Fail(ErrnoErr("open", tool_path, err));
  }
  File f(fd);
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return base::Fail(ErrnoErr("stat", tool_path, errno));
  if (st.st_dev != c.walk.info.dev || st.st_ino != c.walk.info.ino) {
    return base::Fail(Unsafe("path " + tool_path + " changed while opening"));
  }
  return f;
}

// ---- Single-call open ------------------------------------------------------------------------
//
// Most tool paths name a plain file below the root with no link, mount or ".." on the way. For
// those one openat2 from the root's descriptor, refusing links, mounts and anything outside,
// establishes in the kernel what the component walk establishes step by step; the sensitive table
// and the policy then judge the same real path the walk would give them. Anything else (a link to
// follow inside the root, "..", a missing entry, a refusal, an old kernel) takes the walk, which
// also words every error.

// An opened project root, reused while the root's path still names the same directory.
struct RootHandle {
  File fd;
  std::string real;
  dev_t dev = 0;
  ino_t ino = 0;
};

base::Mutex roots_mu;
std::vector<std::pair<std::string, std::shared_ptr<const RootHandle>>> roots GUARDED_BY(roots_mu);
constexpr size_t kMaxRoots = 16;

std::shared_ptr<const RootHandle> RootFor(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  {
    base::MutexLock lock(roots_mu);
    for (auto it = roots.begin(); it != roots.end(); ++it) {
      if (it->first != root) continue;
      if (it->second->dev == st.st_dev && it->second->ino == st.st_ino) return it->second;
      roots.erase(it);
      break;
    }
  }
  auto handle = std::make_shared<RootHandle>();
  handle->fd = File(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int err = 0;
  handle->real = RealPath(root, &err);
  struct stat fst;
  struct stat rst;
  // The descriptor, the real path and the stat above must all name one directory.
  if (!handle->fd.valid() || err != 0 || ::fstat(handle->fd.fd(), &fst) != 0 ||
      ::stat(handle->real.c_str(), &rst) != 0 || fst.st_dev != st.st_dev ||
      fst.st_ino != st.st_ino || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) {
    return nullptr;
  }
  handle->dev = st.st_dev;
  handle->ino = st.st_ino;
  base::MutexLock lock(roots_mu);
  if (roots.size() >= kMaxRoots) roots.erase(roots.begin());
  roots.emplace_back(root, handle);
  return handle;
}

struct FastOpened {
  File file;
  std::string real_path;
  struct stat st;
};

// nullopt: the component walk decides.
std::optional<base::Result<FastOpened>> FastOpen(const std::string& root, const std::string& path,
                                                 int flags) {
  if (internal::CurrentWalkHook() != nullptr || root.empty() || root[0] != '/' ||
      path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string rel;
  for (auto comp : internal::Components(path)) {
    if (comp == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += comp;
  }
  if (rel.empty()) rel = ".";
  auto handle = RootFor(root);
  if (!handle) return std::nullopt;
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, handle->fd.fd(), rel.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  FastOpened out{
      File(static_cast<int>(fd)), rel == "." ? handle->real : handle->real + "/" + rel, {}};
  if (auto reason = IsSensitiveAbsPath(out.real_path)) {
    return base::Result<FastOpened>(base::Fail(Unsafe("拒绝访问敏感路径(" + *reason + ")")));
  }
  if (auto check = internal::CurrentPathPolicy(); check && *check) {
    if (auto st = (*check)(out.real_path); !st) {
      return base::Result<FastOpened>(base::Fail(Unsafe(st.error().message())));
    }
  }
  if (auto st = CallPolicyAllows(out.real_path); !st) {
    return base::Result<FastOpened>(base::Fail(st.error()));
  }
  if (::fstat(out.file.fd(), &out.st) != 0) {
    return base::Result<FastOpened>(base::Fail(ErrnoErr("stat", path, errno)));
  }
  return base::Result<FastOpened>(std::move(out));
}

// A regular file opened under a name inside the project that is also a name of a sensitive file.
base::Status NotASensitiveHardLink(const struct stat& st) {
  if (auto reason = SensitiveHardLinkReason(st)) {
    return base::Fail(Unsafe("拒绝访问敏感路径(" + *reason + "；经由硬链接)"));
  }
  return base::Ok();
}

base::Result<OpenedFile> OpenRegular(const std::string& root, const std::string& path) {
  if (auto fast = FastOpen(root, path, O_RDONLY | O_NONBLOCK)) {
    if (!*fast) return base::Fail(fast->error());
    if (S_ISDIR((*fast)->st.st_mode)) return base::Fail("tools: path is a directory");
    if (!S_ISREG((*fast)->st.st_mode)) return base::Fail("tools: path is not a regular file");
    if (auto st = NotASensitiveHardLink((*fast)->st); !st) return base::Fail(st.error());
    return OpenedFile{std::move((*fast)->file),
                      InfoOf((*fast)->st, internal::BaseName((*fast)->real_path))};
  }
  auto c = Confine(root, path, false);
  if (!c) return base::Fail(c.error());
  if (c->walk.info.IsDir()) return base::Fail("tools: path is a directory");
  // A FIFO or a device would block or act on open; only plain files are read.
  if (!c->walk.info.IsRegular()) return base::Fail("tools: path is not a regular file");
  auto f = OpenConfined(*c, path, O_RDONLY | O_NONBLOCK);
  if (!f) return base::Fail(f.error());
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return base::Fail(ErrnoErr("stat", path, errno));
  if (auto checked = NotASensitiveHardLink(st); !checked) return base::Fail(checked.error());
  return OpenedFile{std::move(*f), InfoOf(st, c->walk.info.name)};
}

// At most `max` bytes. A regular file that gave what its size promised and then a short read is
// at its end; no further call to find that out.
base::Result<std::string> ReadUpTo(File& f, const std::string& path, int64_t size_hint,
                                   uint64_t max) {
  const uint64_t expected = size_hint > 0 ? static_cast<uint64_t>(size_hint) : 0;
  std::string out;
  // The size is a hint (a sparse or changing file may claim anything): the first buffer is
  // bounded and grows as the bytes arrive.
  constexpr uint64_t kFirstBufferMax = 64u << 20;
  out.resize(static_cast<size_t>(
      std::min({std::max<uint64_t>(expected + 1, 4096), max, kFirstBufferMax})));
  size_t got = 0;
  while (got < max) {
    if (got == out.size()) {
      out.resize(
          static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(out.size() * 2, 4096), max)));
    }
    const size_t want = out.size() - got;
    ssize_t n = ::read(f.fd(), out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want && got >= expected) break;
  }
  out.resize(got);
  return out;
}

bool SameDir(const File& a, const File& b) {
  struct stat sa;
  struct stat sb;
  return ::fstat(a.fd(), &sa) == 0 && ::fstat(b.fd(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// ---- Sensitive files by identity --------------------------------------------------------------
//
// A file with more than one name can be read through any of them. The files of the sensitive
// places are indexed by (device, inode), so a link made to one of them after the index was built
// is still found; a file met with more than one name is looked up there. The index is built when
// first needed and again when such a file is not in it and the index is older than a second (a
// key created since).

constexpr int kMaxIndexDepth = 12;
constexpr size_t kMaxIndexEntries = 200000;

struct IdentityIndex {
  std::map<std::pair<dev_t, ino_t>, std::string> files;
  std::chrono::steady_clock::time_point built;
};

void IndexPlace(int dirfd, const char* name, const std::string& reason, int depth, size_t& budget,
                IdentityIndex& index) {
  if (budget == 0) return;
  --budget;
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    index.files.emplace(std::make_pair(st.st_dev, st.st_ino), reason);
    return;
  }
  if (!S_ISDIR(st.st_mode) || depth >= kMaxIndexDepth) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    IndexPlace(::dirfd(dir), e->d_name, reason, depth + 1, budget, index);
    if (budget == 0) break;
  }
  ::closedir(dir);
}

IdentityIndex BuildIndex() {
  IdentityIndex index;
  index.built = std::chrono::steady_clock::now();
  size_t budget = kMaxIndexEntries;
  for (const auto& place : internal::SensitivePlaces()) {
    IndexPlace(AT_FDCWD, place.path.c_str(), place.reason, 0, budget, index);
  }
  return index;
}

base::Mutex index_mu;
std::shared_ptr<const IdentityIndex> identity_index GUARDED_BY(index_mu);

}  // namespace

std::optional<std::string> SensitiveHardLinkReason(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return std::nullopt;
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<const IdentityIndex> index;
    {
      base::MutexLock lock(index_mu);
      index = identity_index;
    }
    const bool fresh = index != nullptr &&
                       std::chrono::steady_clock::now() - index->built < std::chrono::seconds(1);
    if (index != nullptr) {
      if (auto it = index->files.find(key); it != index->files.end()) return it->second;
      if (fresh || attempt == 1) return std::nullopt;
    }
    auto rebuilt = std::make_shared<const IdentityIndex>(BuildIndex());
    base::MutexLock lock(index_mu);
    identity_index = std::move(rebuilt);
  }
  return std::nullopt;
}

namespace internal {

void ResetIdentityIndex() {
  base::MutexLock lock(index_mu);
  identity_index = nullptr;
}

}  // namespace internal

// ---- Paths -----------------------------------------------------------------------------------

base::Result<std::string> SecureJoin(const std::string& root, const std::string& path) {
  // The C calls below would end the path at a NUL and act on a shorter one.
  if (path.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    return base::Fail("path contains a NUL byte");
  }
  for (auto comp : internal::Components(root)) {
    if (comp == "..") return base::Fail("root " + root + " contains '..' components");
  }
  const std::string clean_root = internal::CleanPath(root);
  // Components still to walk, front first; a link's target is spliced in at the front.
  std::deque<std::string> pending;
  for (auto comp : internal::Components(path)) pending.emplace_back(comp);
  std::vector<std::string> current;  // resolved components beneath the root
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp == "..") {
      if (!current.empty()) current.pop_back();
      continue;
    }
    current.push_back(comp);
    std::string rel;
    for (const auto& c : current) {
      rel += '/';
      rel += c;
    }
    const std::string full = clean_root + rel;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      // Whatever does not exist yet is joined as written; the later steps decide about it.
      if (IsNotExist(errno)) continue;
      return base::Fail(ErrnoErr("lstat", rel.substr(1), errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return base::Fail("too many links in " + path);
    char target[PATH_MAX];
    ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
    if (n < 0) return base::Fail(ErrnoErr("readlink", rel.substr(1), errno));
    std::string_view t(target, static_cast<size_t>(n));
    current.pop_back();
    if (!t.empty() && t.front() == '/') current.clear();
    auto parts = internal::Components(t);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
  }
  std::string joined = clean_root;
  for (const auto& c : current) {
    joined += '/';
    joined += c;
  }
  return internal::CleanPath(joined);
}

base::Result<ResolvedPath> ResolvePathWithinRoot(const std::string& root, const std::string& path) {
  auto joined = SecureJoin(root, path);
  if (!joined) {
    return base::Fail(base::Error::Wrap("tools: path escape attempt: " + path, joined.error()));
  }
  int err = 0;
  const std::string real_root = RealPath(root, &err);
  if (err != 0) {
    return base::Fail(
        base::Error::Wrap("tools: resolve project root", ErrnoErr("realpath", root, err)));
  }
  struct stat st;
  if (::lstat(joined->c_str(), &st) != 0) {
    const std::string parent(internal::DirName(*joined));
    const std::string real_parent = RealPath(parent, &err);
    if (err != 0) {
      return base::Fail(
          base::Error::Wrap("tools: resolve parent of " + path, ErrnoErr("realpath", path, err)));
    }
    if (!UnderRoot(real_root, real_parent)) {
      return base::Fail("tools: path " + path + " parent escapes project root");
    }
    return ResolvedPath{*joined, internal::JoinPath(real_parent, internal::BaseName(*joined))};
  }
  std::string real = RealPath(*joined, &err);
  if (err != 0) {
    return base::Fail(base::Error::Wrap("tools: resolve " + path, ErrnoErr("realpath", path, err)));
  }
  if (!UnderRoot(real_root, real)) {
    return base::Fail("tools: path " + path + " escapes project root via symlink");
  }
  return ResolvedPath{*joined, std::move(real)};
}

base::Result<std::string> OperationPath(const std::string& root, const std::string& path,
                                        bool allow_missing_last) {
  auto c = Confine(root, path, allow_missing_last);
  if (!c) return base::Fail(c.error());
  return std::move(c->real_path);
}

base::Result<bool> PathIsReparsePoint(const std::string& path) {
  struct statx stx;
  if (StatxAt(AT_FDCWD, path.c_str(), 0, &stx) != 0)
    return base::Fail(ErrnoErr("lstat", path, errno));
  if (S_ISLNK(stx.stx_mode) || IsMountRoot(stx)) return true;
  const std::string parent(internal::DirName(internal::CleanPath(path)));
  struct statx pstx;
  if (StatxAt(AT_FDCWD, parent.c_str(), 0, &pstx) != 0) {
    return base::Fail(ErrnoErr("lstat", parent, errno));
  }
  return stx.stx_dev_major != pstx.stx_dev_major || stx.stx_dev_minor != pstx.stx_dev_minor;
}

// ---- File ------------------------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

// ---- Secure operations -----------------------------------------------------------------------

base::SharedMutex& FileOperationLock() {
  static base::SharedMutex mu;
  return mu;
}

namespace {

base::Error TooLargeToRead(const std::string& path) {
  return base::Error::WithCause("tools: " + path + " is larger than the " + WholeFileLimitText() +
                                    " limit for reading a file whole",
                                kFileTooLarge);
}

}  // namespace

base::Result<FileContent> SecureReadFile(const std::string& root, const std::string& path) {
  base::ReaderMutexLock lock(FileOperationLock());
  auto opened = OpenRegular(root, path);
  if (!opened) return base::Fail(opened.error());
  const auto too_large = [&] { return base::Fail(TooLargeToRead(path)); };
  // The size is checked before any memory is taken; what the file yields is bounded as well,
  // for a file that grows or claims less than it holds.
  constexpr auto kMax = static_cast<uint64_t>(kMaxWholeFileBytes);
  if (opened->info.size > kMaxWholeFileBytes) return too_large();
  auto data = ReadUpTo(opened->file, path, opened->info.size, kMax + 1);
  if (!data) return base::Fail(data.error());
  if (data->size() > kMax) return too_large();
  return FileContent{std::move(*data), std::move(opened->info)};
}

base::Result<FileContent> SecureReadFileLimited(const std::string& root, const std::string& path,
                                                int64_t limit) {
  base::ReaderMutexLock lock(FileOperationLock());
  auto opened = OpenRegular(root, path);
  if (!opened) return base::Fail(opened.error());
  const uint64_t max = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + 1;
  auto data = ReadUpTo(opened->file, path, opened->info.size, max);
  if (!data) return base::Fail(data.error());
  return FileContent{std::move(*data), std::move(opened->info)};
}

base::Result<OpenedFile> SecureOpenFile(const std::string& root, const std::string& path) {
  base::ReaderMutexLock lock(FileOperationLock());
  return OpenRegular(root, path);
}

base::Result<std::vector<DirEntry>> SecureReadDir(const std::string& root,
                                                  const std::string& path) {
  base::ReaderMutexLock lock(FileOperationLock());
  base::Result<File> f;
  if (auto fast = FastOpen(root, path, O_RDONLY | O_DIRECTORY)) {
    if (!*fast) return base::Fail(fast->error());
    f = std::move((*fast)->file);
  } else {
    auto c = Confine(root, path, false);
    if (!c) return base::Fail(c.error());
    if (!c->walk.info.IsDir()) return base::Fail("tools: path is not a directory");
    f = OpenConfined(*c, path, O_RDONLY | O_DIRECTORY);
    if (!f) return base::Fail(f.error());
  }
  DIR* dir = ::fdopendir(f->fd());
  if (dir == nullptr) return base::Fail(ErrnoErr("readdir", path, errno));
  const int dir_fd = f->Release();
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), static_cast<uint32_t>(DTTOIF(e->d_type))};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.type =
          ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  if (err != 0) return base::Fail(ErrnoErr("readdir", path, err));
  return out;
}

base::Result<FileInfo> SecureStat(const std::string& root, const std::string& path) {
  base::ReaderMutexLock lock(FileOperationLock());
  if (auto fast = FastOpen(root, path, O_PATH)) {
    if (!*fast) return base::Fail(fast->error());
    return InfoOf((*fast)->st, internal::BaseName((*fast)->real_path));
  }
  auto c = Confine(root, path, false);
  if (!c) return base::Fail(c.error());
  auto f = OpenConfined(*c, path, O_PATH);
  if (!f) return base::Fail(f.error());
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return base::Fail(ErrnoErr("stat", path, errno));
  return InfoOf(st, c->walk.info.name);
}

base::Status SecureWriteAtomic(const std::string& root, const std::string& path,
                               std::string_view data, uint32_t perm, bool must_not_exist,
                               const std::optional<FileInfo>& expected) {
  base::WriterMutexLock lock(FileOperationLock());
  auto first = Confine(root, path, true);
  if (!first) return base::Fail(first.error());
  if (auto st = OutsideClientFolder(*first, path); !st) return st;
  const File& dir = first->walk.dir;
  if (first->walk.last.ends_with(kBackupSuffix)) perm &= 0700;

  // Created owner-only: until it has all its bytes and its final mode nobody else may open it.
  const std::string temp = std::string(kTempPrefix) + base::NewID().substr(0, 16);
  int fd =
      ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(ErrnoErr("create temp file for", path, errno));
  // The temporary file is removed through the directory descriptor it was made in, so no lookup
  // by name can lead the removal elsewhere.
  auto abandon = [&](base::Error err) {
    ::unlinkat(dir.fd(), temp.c_str(), 0);
    return base::Fail(std::move(err));
  };
  {
    File tf(fd);
    if (int err = filex::WriteAll(tf.fd(), data); err != 0)
      return abandon(ErrnoErr("write", path, err));
    if (::fsync(tf.fd()) != 0) return abandon(ErrnoErr("sync", path, errno));
    if (::fchmod(tf.fd(), perm & 07777) != 0) return abandon(ErrnoErr("chmod", path, errno));
    if (::close(tf.Release()) != 0) return abandon(ErrnoErr("close", path, errno));
  }

  auto second = Confine(root, path, true, /*allow_last_link=*/true);
  if (!second) return abandon(second.error());
  const Walked& w = second->walk;
  if (!SameDir(dir, w.dir) ||
      (w.exists && (must_not_exist || (expected && !SameVersion(*expected, w.info))))) {
    return abandon(Unsafe("path " + path + " changed before replace"));
  }
  if (!w.exists && expected) return abandon(Unsafe("path " + path + " disappeared before replace"));
  if (w.exists && w.last_is_link) {
    return abandon(Unsafe("path " + path + " became a symlink or reparse point before replace"));
  }
  if (::renameat(dir.fd(), temp.c_str(), dir.fd(), w.last.c_str()) != 0) {
    return abandon(ErrnoErr("rename", path, errno));
  }

  auto after = Confine(root, path, false, /*allow_last_link=*/true);
  if (!after) {
    if (IsUnsafePathError(after.error()) &&
        after.error().message().ends_with("contains a symlink or reparse point")) {
      return base::Fail(
          Unsafe("path " + path + " became a symlink or reparse point during replace"));
    }
    return base::Fail(after.error());
  }
  if (after->walk.last_is_link) {
    return base::Fail(Unsafe("path " + path + " became a symlink or reparse point during replace"));
  }
  return base::Ok();
}

base::Status SecureRemoveFile(const std::string& root, const std::string& path,
                              const std::optional<FileInfo>& expected) {
  base::WriterMutexLock lock(FileOperationLock());
  auto first = Confine(root, path, false);
  if (!first) return base::Fail(first.error());
  if (auto st = OutsideClientFolder(*first, path); !st) return st;
  if (first->walk.info.IsDir()) return base::Fail("tools: path is a directory");
  if (expected && !SameVersion(*expected, first->walk.info)) {
    return base::Fail(Unsafe("path " + path + " changed before removal"));
  }
  auto second = Confine(root, path, false);
  if (!second) return base::Fail(second.error());
  if (!SameFile(first->walk.info, second->walk.info)) {
    return base::Fail(Unsafe("path " + path + " changed during removal"));
  }
  if (::unlinkat(second->walk.dir.fd(), second->walk.last.c_str(), 0) != 0) {
    return base::Fail(ErrnoErr("remove", path, errno));
  }
  return base::Ok();
}

base::Result<ChangeTarget> CheckChangeTarget(const std::string& root, const std::string& path) {
  base::ReaderMutexLock lock(FileOperationLock());
  auto c = Confine(root, path, true);
  if (!c) return base::Fail(c.error());
  if (auto st = OutsideClientFolder(*c, path); !st) return base::Fail(st.error());
  if (!c->walk.exists) return ChangeTarget{std::move(c->rel), false};
  auto opened = OpenRegular(root, path);
  if (!opened) return base::Fail(opened.error());
  if (opened->info.size > kMaxWholeFileBytes) return base::Fail(TooLargeToRead(path));
  return ChangeTarget{std::move(c->rel), true};
}

void RemoveTempIfParentSafe(const std::string& root, const std::string& path,
                            const std::string& temp_path) {
  auto c = Confine(root, path, true);
  if (!c) return;
  const std::string temp_clean = internal::CleanPath(temp_path);
  if (internal::DirName(c->real_path) != internal::DirName(temp_clean)) return;
  const std::string name(internal::BaseName(temp_clean));
  ::unlinkat(c->walk.dir.fd(), name.c_str(), 0);
}

}  // namespace fenwyr::pathguard
