/*
 * Wraps POSIX file calls so that failures come back as error values. Errno turns two common codes
 * into sentinel causes, which lets callers test for a missing file or a taken name without reading
 * the message.
 */
#include "internal/storage/fsutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Ok;

const Error kNotExist = Error::Sentinel("file does not exist");
const Error kExists = Error::Sentinel("file already exists");

namespace {
Error Errno(const std::string& prefix, int err) {
  Error e = base::ErrnoError(prefix, err);
  if (err == ENOENT) return Error::WithCause(e.message(), kNotExist);
  if (err == EEXIST) return Error::WithCause(e.message(), kExists);
  return e;
}
}  // namespace

// "/a/b.db" gives "/a", "/b.db" gives "/" and "b.db" gives ".".
std::string DirName(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling symlink counts as existing; any failure, not only a
  // missing file, answers false.
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Errno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  // Only these two codes lead to the fallback; others, such as EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) return Fail(Errno("rename " + from + " " + to, errno));
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(Errno("rename " + from + " " + to, errno));
  // Both names exist until this succeeds. On failure the new name is removed again, leaving the
  // file under its old one.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return Fail(Errno("rename " + from + " " + to, err));
  }
  return Ok();
}

}  // namespace fenwyr::storage
