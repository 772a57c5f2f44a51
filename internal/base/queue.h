#pragma once

// The hand-over between the tasks of one piece of work: bounded, closable, and every wait ends
// with the caller's context.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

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
  // item is then dropped. With `wake` false a waiting taker is not woken for this item (the
  // caller will call Wake, or push more), unless the push has to wait for room.
  bool Push(const Context& ctx, T item, bool wake = true) EXCLUDES(mu_) {
    const size_t w = weigh_ ? weigh_(item) : 0;
    std::optional<Context::Registration> woken;
    MutexLock lock(mu_);
    auto room = [&]() REQUIRES(mu_) {
      return items_.size() < capacity_ && (items_.empty() || weight_ + w <= max_weight_);
    };
    // A taker asleep on what is queued must be woken before waiting for it to make room.
    if (!wake && !room()) cv_.NotifyAll();
    WaitLocked(ctx, woken, room);
    if (closed_ || ctx.Done()) return false;
    weight_ += w;
    items_.push_back({std::move(item), w});
    // Woken without the lock held, a waiting taker does not block on it at once.
    lock.Unlock();
    if (wake) cv_.NotifyAll();
    return true;
  }

  // As Push, never waiting: false, with `item` left as it was, when there is no room for it or
  // the queue is closed.
  bool TryPush(T& item, bool wake = true) EXCLUDES(mu_) {
    const size_t w = weigh_ ? weigh_(item) : 0;
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_ || (!items_.empty() && weight_ + w > max_weight_)) {
      return false;
    }
    weight_ += w;
    items_.push_back({std::move(item), w});
    lock.Unlock();
    if (wake) cv_.NotifyAll();
    return true;
  }

  // Wakes the waiting takers for items pushed without waking them.
  void Wake() { cv_.NotifyAll(); }

  // The oldest item; nullopt once the queue is closed and empty, or when `ctx` ended first.
  std::optional<T> Pop(const Context& ctx) EXCLUDES(mu_) {
    std::optional<Context::Registration> wake;
    MutexLock lock(mu_);
    WaitLocked(ctx, wake, [&]() REQUIRES(mu_) { return !items_.empty(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T item = TakeLocked();
    lock.Unlock();
    cv_.NotifyAll();
    return item;
  }

  // Up to `max` of the oldest items, appended to `out` in order under one lock with one wake-up
  // of a waiting producer; past the first, no more than `max_weight` of weight in all. Waits and
  // ends as Pop does; the count taken, 0 where Pop gives nullopt.
  size_t PopBatch(const Context& ctx, size_t max, size_t max_weight, std::vector<T>& out)
      EXCLUDES(mu_) {
    std::optional<Context::Registration> wake;
    MutexLock lock(mu_);
    WaitLocked(ctx, wake, [&]() REQUIRES(mu_) { return !items_.empty(); });
    if (ctx.Done()) return 0;
    size_t n = 0;
    for (size_t taken = 0; n < max && !items_.empty(); ++n) {
      taken += items_.front().weight;
      if (n > 0 && taken > max_weight) break;
      out.push_back(TakeLocked());
    }
    lock.Unlock();
    if (n > 0) cv_.NotifyAll();
    return n;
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
  // Waits until `ready()`, the queue closes or `ctx` ends. The context's wake-up is registered
  // only when the call has to wait, and without the lock, which its callback takes; `wake` is the
  // caller's, to outlive its lock.
  template <typename Ready>
  void WaitLocked(const Context& ctx, std::optional<Context::Registration>& wake, Ready ready)
      REQUIRES(mu_) {
    while (!ready() && !closed_ && !ctx.Done()) {
      if (!wake) {
        mu_.unlock();
        wake.emplace(ctx.OnDone([this] {
          MutexLock woken(mu_);
          cv_.NotifyAll();
        }));
        mu_.lock();
        continue;
      }
      cv_.Wait(mu_);
    }
  }

  T TakeLocked() REQUIRES(mu_) {
    T item = std::move(items_.front().item);
    weight_ -= items_.front().weight;
    items_.pop_front();
    return item;
  }

  // Weighed once, on the way in.
  struct Entry {
    T item;
    size_t weight;
  };

  const size_t capacity_;
  const size_t max_weight_ = 0;
  const std::function<size_t(const T&)> weigh_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Entry> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t weight_ GUARDED_BY(mu_) = 0;
};

}  // namespace fenwyr::base
