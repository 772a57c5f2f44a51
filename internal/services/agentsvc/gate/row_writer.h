#pragma once

// The execution rows are written off the calling task, in the order the runs ended, by one worker
// with a bounded queue: a caller waits for room rather than the queue growing without end, and
// what was queued is still written when the writer stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::gate {

class RowWriter {
 public:
  // At most `max_jobs` queued, weighing at most `max_bytes` together (a heavier job alone still
  // fits an empty queue).
  RowWriter(size_t max_jobs, size_t max_bytes);
  // Writes what is queued, then stops.
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Queues `job` of about `bytes`; waits while the queue is full.
  void Post(size_t bytes, std::function<void()> job);
  // Waits until every job posted before this call has run; false when `max_wait` passed first.
  bool Flush(std::chrono::milliseconds max_wait);

 private:
  struct Job {
    size_t bytes;
    std::function<void()> run;
  };
  void Work();

  const size_t max_jobs_;
  const size_t max_bytes_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t posted_ GUARDED_BY(mu_) = 0;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace fenwyr::agentsvc::gate
