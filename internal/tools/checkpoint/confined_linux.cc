#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/tools/checkpoint/confined.h"

namespace fenwyr::checkpoint {

const base::Error kUnsafePath = base::Error::Sentinel("tools: unsafe path");
const base::Error kNotExist = base::Error::Sentinel("file does not exist");

bool IsUnsafePathError(const base::Error& err) { return err.Is(kUnsafePath); }
bool IsNotExist(const base::Error& err) { return err.Is(kNotExist); }

std::shared_mutex& FileOperationLock() {
  static std::shared_mutex mu;
  return mu;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UniqueFd::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

namespace {

base::Error Unsafe(const std::string& detail) {
  return base::Error::WithCause(kUnsafePath.message() + ": " + detail, kUnsafePath);
}

base::Error Raw(std::string_view op, std::string_view rel, int err) {
  base::Error e = base::ErrnoError(std::string(op) + " " + std::string(rel), err);
  if (err == ENOENT || err == ENOTDIR) return base::Error::WithCause(e.message(), kNotExist);
  return e;
}

// Why `name` inside `dir` could not be opened as asked: a link, or the raw error.
base::Error Classify(int dir, const std::string& name, std::string_view rel, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Unsafe("path " + std::string(rel) + " contains a symlink or reparse point");
  }
  return Raw("open", rel, err);
}

struct Walk {
  UniqueFd dir;
  dev_t dev = 0;
};

base::Result<Walk> OpenRoot(const std::string& root) {
  Walk w;
  w.dir = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.valid()) return base::Fail(base::ErrnoError("open project root", errno));
  struct stat st {};
  if (::fstat(w.dir.get(), &st) != 0)
    return base::Fail(base::ErrnoError("stat project root", errno));
  w.dev = st.st_dev;
  return w;
}

// Steps from `w.dir` into the folder `name`; ENOENT leaves the error to the caller.
base::Status Step(Walk& w, const std::string& name, std::string_view rel, bool create,
                  mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create && attempt == 0) {
        if (::mkdirat(w.dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
          return base::Fail(base::ErrnoError("mkdir " + std::string(rel), errno));
        }
        continue;
      }
      return base::Fail(Classify(w.dir.get(), name, rel, err));
    }
    UniqueFd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return base::Fail(base::ErrnoError("stat " + std::string(rel), errno));
    if (st.st_dev != w.dev) {
      return base::Fail(
          Unsafe("path " + std::string(rel) + " contains a symlink or reparse point"));
    }
    w.dir = std::move(next);
    return base::Ok();
  }
  return base::Fail(Raw("open", rel, ENOENT));
}

base::Result<OpenedParent> Parent(const std::string& root, std::string_view rel, bool create,
                                  mode_t mode, bool stop_at_missing, bool* missing) {
  auto w = OpenRoot(root);
  if (!w) return base::Fail(w.error());
  std::vector<std::string> parts = base::Split(rel, '/');
  OpenedParent out;
  out.leaf = parts.back();
  parts.pop_back();
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(Unsafe("path " + std::string(rel) + " escapes project root"));
    }
    if (auto st = Step(*w, part, rel, create, mode); !st) {
      if (stop_at_missing && IsNotExist(st.error()) && !IsUnsafePathError(st.error())) {
        *missing = true;
        return out;
      }
      return base::Fail(st.error());
    }
  }
  out.dir = std::move(w->dir);
  return out;
}

}  // namespace

base::Result<OpenedParent> OpenConfinedParent(const std::string& root, std::string_view rel,
                                              bool create, mode_t mode) {
  bool missing = false;
  return Parent(root, rel, create, mode, false, &missing);
}

base::Status CheckConfinedParents(const std::string& root, std::string_view rel) {
  bool missing = false;
  auto p = Parent(root, rel, false, 0, true, &missing);
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

namespace {

base::Result<OpenedFile> OpenInDir(int dir, const std::string& leaf, std::string_view rel) {
  const int fd =
      ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(Classify(dir, leaf, rel, errno));
  OpenedFile f;
  f.fd = UniqueFd(fd);
  if (::fstat(fd, &f.st) != 0)
    return base::Fail(base::ErrnoError("stat " + std::string(rel), errno));
  if (S_ISDIR(f.st.st_mode)) return base::Fail("tools: path is a directory");
  if (!S_ISREG(f.st.st_mode)) return base::Fail("tools: path is not a regular file");
  // Regular files ignore O_NONBLOCK; it only kept a FIFO from blocking the open.
  return f;
}

}  // namespace

base::Result<OpenedFile> OpenConfinedFile(const std::string& root, std::string_view rel) {
  auto parent = OpenConfinedParent(root, rel, false, 0);
  if (!parent) return base::Fail(parent.error());
  return OpenInDir(parent->dir.get(), parent->leaf, rel);
}

base::Result<OpenedFile> ConfinedReader::Open(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir_rel = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  if (!dir_.valid() || dir_rel != dir_rel_) {
    dir_.Reset();
    auto parent = OpenConfinedParent(root_, rel, false, 0);
    if (!parent) return base::Fail(parent.error());
    dir_ = std::move(parent->dir);
    dir_rel_ = std::string(dir_rel);
  }
  return OpenInDir(dir_.get(), std::string(rel.substr(slash + 1)), rel);
}

base::Result<struct stat> StatConfined(const std::string& root, std::string_view rel) {
  auto parent = OpenConfinedParent(root, rel, false, 0);
  if (!parent) return base::Fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(Raw("stat", rel, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(Unsafe("path " + std::string(rel) + " contains a symlink or reparse point"));
  }
  return st;
}

}  // namespace fenwyr::checkpoint
