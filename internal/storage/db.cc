/*
 * Closes a database with a final integrity check, shares the current one between threads, and
 * measures its size on disk.
 */
#include "internal/storage/db.h"

#include <sys/stat.h>

#include <cerrno>

namespace fenwyr::storage {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Status DB::Close() {
  if (!conn_) return Ok();
  // The check runs here, when the window is gone, instead of at the next start-up.
  const bool sound = !conn_->closed() && IntegrityCheck(*conn_);
  // The mark comes after the close, since closing may still write to the file; a failed close
  // leaves none.
  if (auto st = conn_->Close(); !st) return st;
  if (sound) LeaveCleanMark(path_);
  return base::Ok();
}

std::shared_ptr<DB> Holder::Current() const {
  base::ReaderMutexLock lock(mu_);
  return db_;
}

std::shared_ptr<DB> Holder::Swap(std::shared_ptr<DB> db) {
  base::WriterMutexLock lock(mu_);
  // The parameter now holds the old database, so it isn't destroyed under the lock.
  db_.swap(db);
  return db;
}

Result<int64_t> FileSize(const std::string& path) {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string p = path + suffix;
    if (::stat(p.c_str(), &st) != 0) {
      // Absent companions add nothing: 4096 bytes plus a 32768-byte "-shm" and no "-wal" gives
      // 36864.
      if (errno == ENOENT) continue;
      return Fail(base::ErrnoError("storage: stat " + p, errno));
    }
    total += st.st_size;
  }
  return total;
}

}  // namespace fenwyr::storage
