#pragma once

// The hand-over between the tasks of one piece of work: bounded, closable, and every wait ends
// with the caller's context.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace fenwyr::base {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full. False when the queue was closed or `ctx` ended first; the
  // item is then dropped.
  bool Push(const Context& ctx, T item) EXCLUDES(mu_) {
    auto wake = WakeOn(ctx);
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) cv_.Wait(mu_);
    if (closed_ || ctx.Done()) return false;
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
  Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fenwyr::base
