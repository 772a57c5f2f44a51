#pragma once

// One process per data directory.

#include <string>

#include "internal/base/error.h"

namespace fenwyr::storage {

// An exclusive lock on "fenwyr.lock" in the data directory, held while this object lives.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend base::Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// What AcquireInstanceLock fails with, wrapped, when another client holds the lock.
extern const base::Error kAnotherInstance;

// Fails with a clear message, changing nothing, when another process holds the lock. The data
// directory is made first if missing; one open to other users is tightened to owner-only, one
// owned by another user is refused.
base::Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir);

}  // namespace fenwyr::storage
