/*
 * Walks from the project root to the folder holding a name, opening each component relative to the
 * descriptor of the one before. OpenConfinedParent splits the name and calls Step once per folder;
 * Step swaps the descriptor inside Walk for the next one, so only the current folder stays open.
 * The last component is never opened here but handed back with its folder's descriptor. Unsafe,
 * Raw and Classify turn failures into errors whose cause callers can test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::checkpoint {

bool IsNotExist(const base::Error& err) { return err.Is(filex::kNotExist); }

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UniqueFd::Close() {
  // The descriptor is given up before closing, so the destructor cannot close it again even after
  // an error. EINTR counts as success because Linux has released the descriptor by then.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

namespace {

base::Error Unsafe(const std::string& detail) {
  return base::Error::WithCause(pathguard::kUnsafePath.message() + ": " + detail,
                                pathguard::kUnsafePath);
}

base::Error Raw(std::string_view op, std::string_view rel, int err) {
  base::Error e = base::ErrnoError(std::string(op) + " " + std::string(rel), err);
  // ENOTDIR counts as missing too: below a regular file a.txt, the name a.txt/b/c cannot exist.
  if (err == ENOENT || err == ENOTDIR) return base::Error::WithCause(e.message(), filex::kNotExist);
  return e;
}

// Why `name` inside `dir` could not be opened as asked: a link, or the raw error.
base::Error Classify(int dir, const std::string& name, std::string_view rel, int err) {
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, which Raw would report
  // as a missing path, so links are looked for first.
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
  // Without O_NOFOLLOW, the root itself may be a link; the ban on links starts below it.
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
  // The second attempt serves only to open a folder that the first found missing and made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create && attempt == 0) {
        // EEXIST means another process made the entry in between. It gets no special trust, as the
        // next openat checks it like any other.
        if (::mkdirat(w.dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
          return base::Fail(base::ErrnoError("mkdir " + std::string(rel), errno));
        }
        continue;
      }
      return base::Fail(Classify(w.dir.get(), name, rel, err));
    }
    // Owns the descriptor from here on, so the early returns below close it.
    UniqueFd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return base::Fail(base::ErrnoError("stat " + std::string(rel), errno));
    // A different device means a mount point, which is refused with the same words as a link.
    if (st.st_dev != w.dev) {
      return base::Fail(
          Unsafe("path " + std::string(rel) + " contains a symlink or reparse point"));
    }
    w.dir = std::move(next);
    return base::Ok();
  }
  return base::Fail(Raw("open", rel, ENOENT));
}

}  // namespace

base::Result<OpenedParent> OpenConfinedParent(const std::string& root, std::string_view rel,
                                              bool create, mode_t mode) {
  auto w = OpenRoot(root);
  if (!w) return base::Fail(w.error());
  std::vector<std::string> parts = base::Split(rel, '/');
  OpenedParent out;
  out.leaf = parts.back();
  parts.pop_back();
  for (const auto& part : parts) {
    // Only folders are checked here, not the leaf. For src/a/f.c the walk enters src, then a; for
    // f.c it takes no step and returns the root's own descriptor. An empty part, as in src//f.c,
    // is refused.
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(Unsafe("path " + std::string(rel) + " escapes project root"));
    }
    if (auto st = Step(*w, part, rel, create, mode); !st) return base::Fail(st.error());
  }
  out.dir = std::move(w->dir);
  return out;
}

}  // namespace fenwyr::checkpoint
