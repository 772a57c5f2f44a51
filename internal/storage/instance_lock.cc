/*
 * Limits a data directory to one process at a time. The directory is checked and tightened first,
 * then a lock file in it is opened and flocked, and the descriptor goes to an object whose
 * destructor closes it. The kernel ties the lock to the open descriptor, so a lock file left on
 * disk after exit blocks nobody.
 */
#include "internal/storage/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const base::Error kAnotherInstance = Error::Sentinel("another instance is running");

InstanceLock::~InstanceLock() {
  // A moved-from object holds -1, so the descriptor is closed just once.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Status SecureDataDir(const std::string& data_dir) {
  if (auto s = filex::EnsureDir(data_dir); !s) return Fail(s.error());
  struct stat st;
  if (::lstat(data_dir.c_str(), &st) != 0) return Fail(base::ErrnoError(data_dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(data_dir + " is not a directory");
  // Another user's folder could hand us a planted database or read ours.
  if (st.st_uid != ::geteuid()) return Fail(data_dir + " is owned by another user");
  // 0755 & 077 is 055, so the mode becomes 0700; 0700 & 077 is 0 and the directory is left alone.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(data_dir.c_str(), 0700) != 0) return Fail(base::ErrnoError(data_dir, errno));
    logx::For("storage").Warn("data directory was open to other users; now owner-only",
                              {{"dir", data_dir}});
  }
  return Ok();
}

}  // namespace

Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir) {
  if (auto s = SecureDataDir(data_dir); !s) return Fail(Error::Wrap("storage: lock", s.error()));
  const std::string path = data_dir + "/fenwyr.lock";
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the lock
  // after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::ErrnoError("storage: lock: open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(Error::WithCause(
          "storage: another instance of Fenwyr is already running with the data directory " +
              data_dir,
          kAnotherInstance));
    }
    return Fail(base::ErrnoError("storage: lock " + path, err));
  }
  return InstanceLock(fd);
}

}  // namespace fenwyr::storage
