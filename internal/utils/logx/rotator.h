#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::logx {

// "logx: writer is closed": a write after Close or after a failed re-creation at rotation.
const base::Error& ErrWriterClosed();

// Where formatted records go; one Write carries one whole record.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view p) = 0;
};

// Standard error, one record per write(2), serialised across the process.
class StderrWriter : public Writer {
 public:
  static std::shared_ptr<StderrWriter> Get();
  base::Status Write(std::string_view p) override;

 private:
  base::Mutex mu_;
};

// One size-rotated log file: `path` is current, `path`.1 the newest backup, `path`.N the oldest.
// A record that would take the file past `max_size` rotates it first, so records are never split.
class FileRotator : public Writer {
 public:
  FileRotator(std::string path, int64_t max_size, int backups);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens `path` for appending (created 0600); the existing size counts towards the limit.
  base::Status Open();
  base::Status Write(std::string_view p) override;
  base::Status Close();

  const std::string& path() const { return path_; }
  int64_t size() const { return cur_.load(std::memory_order_relaxed); }

 private:
  base::Status RotateLocked() REQUIRES(mu_);

  const std::string path_;
  const int64_t max_size_;
  const int backups_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::atomic<int64_t> cur_{0};  // written only under mu_
};

}  // namespace fenwyr::logx
