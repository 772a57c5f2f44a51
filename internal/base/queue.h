#pragma once

// The hand-over between the tasks of one piece of work: bounded, closable, and every wait ends
// with the caller's context.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace fenwyr::base {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Also bounded by the items' total weight (their bytes, say): a push waits while the queue
  // holds something and the new item would take the total over `max_weight`. An item heavier
  // than that alone still goes into an empty queue.
  BlockingQueue(size_t capacity, size_t max_weight, std::function<size_t(const T&)> weigh)
      : capacity_(capacity == 0 ? 1 : capacity),
        max_weight_(max_weight),
        weigh_(std::move(weigh)) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full. False when the queue was closed or `ctx` ended first; the
  // item is then dropped.
  bool Push(const Context& ctx, T item) EXCLUDES(mu_) {
    auto wake = WakeOn(ctx);
    const size_t w = weigh_ ? weigh_(item) : 0;
    MutexLock lock(mu_);
    while (!closed_ && !ctx.Done() &&
           (items_.size() >= capacity_ || (!items_.empty() && weight_ + w > max_weight_))) {
      cv_.Wait(mu_);
    }
    if (closed_ || ctx.Done()) return false;
    weight_ += w;
    items_.push_back(std::move(item));
    cv_.NotifyAll();
    return true;
  }

  // The oldest item; nullopt once the queue is closed and empty, or when `ctx` ended first.
  std::optional<T> Pop(const Context& ctx) EXCLUDES(mu_) {
    auto wake = WakeOn(ctx);
    MutexLock lock(mu_);
    while (items_.empty() && !closed_ && !ctx.Done()) cv_.Wait(mu_);
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (weigh_) weight_ -= weigh_(item);
    cv_.NotifyAll();
    return item;
  }

  // Items already queued can still be taken; nothing more can be put.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

  bool Closed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  Context::Registration WakeOn(const Context& ctx) EXCLUDES(mu_) {
    return ctx.OnDone([this] {
      MutexLock lock(mu_);
      cv_.NotifyAll();
    });
  }

  const size_t capacity_;
  const size_t max_weight_ = 0;
  const std::function<size_t(const T&)> weigh_;
  Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t weight_ GUARDED_BY(mu_) = 0;
};

}  // namespace fenwyr::base
