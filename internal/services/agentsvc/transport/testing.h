#pragma once

// Helpers for tests of the connection code: a clock whose time moves only when the test says so,
// and a sink that records the events meant for the interface.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/services/agentsvc/transport/connection.h"

namespace fenwyr::agentsvc::transport::testing {

// Time moves only by Advance or, in auto mode, by every sleep ending at once at its deadline.
class FakeClock : public Clock {
 public:
  // `auto_advance`: a sleep moves the time to its deadline and returns at once.
  explicit FakeClock(bool auto_advance = false) : auto_(auto_advance) {}

  base::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepUntil(const base::Context& ctx, base::Clock::time_point deadline) override {
    auto wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    sleeps_.push_back(deadline - now_);
    if (auto_ && deadline > now_) now_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || ctx.Done(); });
    return now_ >= deadline;
  }

  // Moves the time on, waking the sleeps that are due.
  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<base::Clock::duration>(d);
    }
    cv_.notify_all();
  }

  // Waits until `n` sleeps have been asked for in all (with a manual clock the last of them is
  // still pending); false when Retire was called first, or after 30 s.
  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return retired_ || sleeps_.size() >= n; });
    return sleeps_.size() >= n;
  }

  // No more sleeps will come: wakes WaitForSleeps.
  void Retire() {
    {
      std::lock_guard lock(mu_);
      retired_ = true;
    }
    cv_.notify_all();
  }

  // Every sleep asked for so far, as durations from the time it was asked.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const bool auto_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point now_{};                 // guarded by mu_
  bool retired_ = false;                          // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mu_
};

// Records emitted events and lets a test wait for them.
class EventLog {
 public:
  using Events = std::vector<std::pair<std::string, std::string>>;

  EventEmitter Emitter() {
    return [this](std::string_view name, std::string_view text) {
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(name, text);
      }
      cv_.notify_all();
    };
  }
  // Waits (at most 30 s) until `n` events were emitted; returns them all.
  Events WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    return events_;
  }
  Events events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;  // guarded by mu_
};

}  // namespace fenwyr::agentsvc::transport::testing
