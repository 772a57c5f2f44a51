/*
 * Runs posted jobs one at a time on a single thread, with one mutex and one condition variable
 * shared by posters, flushers and the worker. Each state change therefore wakes all waiters, and
 * each rechecks its own condition.
 */
#include "internal/services/agentsvc/gate/row_writer.h"

#include <utility>

namespace fenwyr::agentsvc::gate {

// A limit of zero jobs would make Post wait forever, so it is raised to one.
RowWriter::RowWriter(size_t max_jobs, size_t max_bytes)
    : max_jobs_(max_jobs == 0 ? 1 : max_jobs), max_bytes_(max_bytes) {}

RowWriter::~RowWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  if (worker_.joinable()) worker_.join();
}

void RowWriter::Post(size_t bytes, std::function<void()> job) {
  base::MutexLock lock(mu_);
  while (!stopping_ &&
         (queue_.size() >= max_jobs_ || (!queue_.empty() && queued_bytes_ + bytes > max_bytes_))) {
    cv_.Wait(mu_);
  }
  if (stopping_) {
    // Nobody is left to take it: written here rather than lost.
    lock.Unlock();
    job();
    return;
  }
  // The worker starts with the first row: most records never write one.
  if (!started_) {
    started_ = true;
    worker_ = std::thread([this] { Work(); });
  }
  queued_bytes_ += bytes;
  ++posted_;
  queue_.push_back({bytes, std::move(job)});
  cv_.NotifyAll();
}

bool RowWriter::Flush(std::chrono::milliseconds max_wait) {
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  base::MutexLock lock(mu_);
  // Jobs run in posting order, so done_ reaching this count means the earlier ones have finished.
  const uint64_t target = posted_;
  while (done_ < target) {
    if (!cv_.WaitUntil(mu_, deadline) && done_ < target) return false;
  }
  return true;
}

void RowWriter::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) cv_.Wait(mu_);
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.bytes;
    cv_.NotifyAll();
    lock.Unlock();
    job.run();
    // Frees the job's captures before the lock is taken again.
    job.run = nullptr;
    lock.Lock();
    ++done_;
    cv_.NotifyAll();
  }
}

}  // namespace fenwyr::agentsvc::gate
