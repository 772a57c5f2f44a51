/*
 * Writes whole records to standard error or to a log file that is rotated by size. FileRotator
 * needs Open before Write; each Write compares the running byte count with the limit, lets
 * RotateLocked shift the backups when the record would not fit, then appends through WriteAll.
 * Descriptor and count change under one mutex, and a descriptor of -1 means closed.
 */
#include "internal/utils/logx/rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace fenwyr::logx {

namespace {

// Writes all of `p`; returns the errno of a failure (0 on success) and the bytes written.
int WriteAll(int fd, std::string_view p, int64_t* written) {
  *written = 0;
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *written += n;
    p.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

const base::Error& ErrWriterClosed() {
  static const base::Error err = base::Error::Sentinel("logx: writer is closed");
  return err;
}

std::shared_ptr<StderrWriter> StderrWriter::Get() {
  static const auto writer = std::make_shared<StderrWriter>();
  return writer;
}

// The lock spans the whole WriteAll loop, so the rest of a short write is not cut off from its
// start by another thread's record.
base::Status StderrWriter::Write(std::string_view p) {
  base::MutexLock lock(mu_);
  int64_t written = 0;
  if (int err = WriteAll(STDERR_FILENO, p, &written); err != 0) {
    return base::Fail(base::ErrnoError("logx: write stderr", err));
  }
  return base::Ok();
}

FileRotator::FileRotator(std::string path, int64_t max_size, int backups)
    : path_(std::move(path)), max_size_(max_size), backups_(backups) {}

FileRotator::~FileRotator() { (void)Close(); }

base::Status FileRotator::Open() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::Fail(base::ErrnoError("logx: open " + path_, errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    return base::Fail(base::ErrnoError("logx: stat " + path_, err));
  }
  // An existing file may be readable by others; logs are owner-only.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd_, 0600);
  cur_.store(st.st_size, std::memory_order_relaxed);
  return base::Ok();
}

base::Status FileRotator::Write(std::string_view p) {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return base::Fail(ErrWriterClosed());
  int64_t len = static_cast<int64_t>(p.size());
  // With a limit of 10, 5 + 5 stays and 5 + 6 rotates. A record longer than the limit rotates even
  // an empty file and is then written whole.
  if (cur_.load(std::memory_order_relaxed) + len > max_size_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  int64_t written = 0;
  int err = WriteAll(fd_, p, &written);
  // Count what reached the file even on a short write, so the limit still holds.
  cur_.fetch_add(written, std::memory_order_relaxed);
  if (err != 0) return base::Fail(base::ErrnoError("logx: write " + path_, err));
  return base::Ok();
}

base::Status FileRotator::RotateLocked() {
  if (fd_ >= 0) {
    (void)::fsync(fd_);
    (void)::close(fd_);
    fd_ = -1;
  }
  // Goes from the oldest down so that each target name is already vacated: with 3 backups, .2
  // replaces .3, .1 becomes .2, and the current file becomes .1. A missing source just makes its
  // rename fail, which is normal until the set has filled up.
  for (int i = backups_; i >= 1; --i) {
    std::string src = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
    std::string dst = path_ + "." + std::to_string(i);
    (void)::rename(src.c_str(), dst.c_str());
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::Fail(base::ErrnoError("logx: open " + path_, errno));
  cur_.store(0, std::memory_order_relaxed);
  return base::Ok();
}

base::Status FileRotator::Close() {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return base::Ok();
  int rc = ::close(fd_);
  // Cleared whatever close returned: Linux frees the descriptor even on an error, and a second
  // close could hit a reused number.
  fd_ = -1;
  if (rc != 0) return base::Fail(base::ErrnoError("logx: close " + path_, errno));
  return base::Ok();
}

}  // namespace fenwyr::logx
