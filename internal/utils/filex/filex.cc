/*
 * Writes, reads and renames files with plain POSIX calls and turns errno values into errors.
 * WriteAtomic builds on the other helpers: EnsureDir prepares the parent, WriteAll fills a
 * temporary file, and a rename puts it in place once the data is flushed. ReadFile and
 * RenameNoReplace report through Errno, which attaches a sentinel for a missing file or a taken
 * name, while the write path uses Wrap, which names the failed step.
 */
#include "internal/utils/filex/filex.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/ids.h"

namespace fenwyr::filex {

const base::Error kNotExist = base::Error::Sentinel("file does not exist");
const base::Error kExists = base::Error::Sentinel("file already exists");

namespace {

namespace fs = std::filesystem;

base::Error Wrap(std::string_view step, int err) {
  return base::Error::Wrap("filex: " + std::string(step), base::Error::New(base::ErrnoText(err)));
}

// errno as an error that carries the sentinel a caller may check for.
base::Error Errno(const std::string& prefix, int err) {
  // Rebuilding the error around a sentinel keeps the full message text while letting callers test
  // with Is; other errno values pass through unchanged.
  base::Error e = base::ErrnoError(prefix, err);
  if (err == ENOENT) return base::Error::WithCause(e.message(), kNotExist);
  if (err == EEXIST) return base::Error::WithCause(e.message(), kExists);
  return e;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write advances the view: if 4 of 10 bytes were taken, the next round writes the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

base::Status EnsureDir(const std::string& dir_path) {
  const fs::path dir(dir_path);
  if (dir.empty()) return base::Ok();
  fs::path current;
  // Grows the path one part at a time, so "a/b" tries "a" and then "a/b".
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one. errno was saved first
    // because stat may overwrite it.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The name is taken by something that isn't a directory, so "not a directory" tells more than
    // "file exists".
    if (err == EEXIST) err = ENOTDIR;
    return base::Fail(Wrap("ensure dir", err));
  }
  return base::Ok();
}

base::Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty()) return base::Fail("filex: empty path");
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (auto st = EnsureDir(dir.string()); !st) return st;

  std::string random = base::NewID().substr(0, 16);
  // Staying in the target's directory keeps both names on one file system, which rename needs.
  fs::path tmp =
      (dir.empty() ? fs::path(".") : dir) / (".tmp-" + target.filename().string() + "-" + random);
  // O_EXCL refuses a name that already exists, and 0600 keeps the data private until the final
  // mode is set.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(Wrap("create tmp", errno));

  // The error number comes in as an argument, so close and unlink can't change what is reported.
  auto abandon = [&](std::string_view step, int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(Wrap(step, err));
  };

  if (int err = WriteAll(fd, data); err != 0) return abandon("write tmp", err, true);
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon("sync tmp", errno, true);
  // On the descriptor, so the mode lands on the file we wrote whatever happens to the name.
  if (::fchmod(fd, mode) != 0) return abandon("chmod tmp", errno, true);
  // Linux releases the descriptor even when close reports an error, so it must not be closed a
  // second time.
  if (::close(fd) != 0) return abandon("close tmp", errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon("rename", errno, false);
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(Errno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  // Just these two errors lead to the fallback; a taken target or a missing source is reported at
  // once.
  if (errno != EINVAL && errno != ENOSYS) {
    return base::Fail(Errno("rename " + from + " " + to, errno));
  }
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return base::Fail(Errno("rename " + from + " " + to, errno));
  }
  // Both names exist for a moment here. If the old one can't be removed, the new link is taken
  // back so the source keeps its single name.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return base::Fail(Errno("rename " + from + " " + to, err));
  }
  return base::Ok();
}

}  // namespace fenwyr::filex
