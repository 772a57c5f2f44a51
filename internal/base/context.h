#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace fenwyr::base {

// Sentinels of a finished context.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class CancelFunc;

// Cancellation and deadline, passed by value where a call may be cancelled. A child is done when
// its parent is; cancelling a child never touches its parent. Cheap to copy (shared state).
// A finished child (cancelled, or past its deadline) is dropped by its parent and by the deadline
// timer at once, so a long-lived parent does not collect the children of finished calls.
class Context {
 public:
  // A context that is never done. Also what a default-constructed Context is.
  Context();
  static Context Background() { return Context(); }

  // A child and its owner: the owner cancels the child when called or when it goes out of scope.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is cancelled with kDeadlineExceeded at `deadline` (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    Clock::duration timeout);

  bool Done() const;
  // Empty while not done; kCanceled or kDeadlineExceeded afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past), or nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until done. WaitFor returns true when done within `timeout`.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context finishes (at once, on this thread, if it already has).
  // The returned handle unregisters on destruction; keep it alive while `fn` may run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Children that are still registered with this context (unfinished ones).
  size_t ChildCountForTesting() const;
  // Deadlines the shared timer still waits for, over all contexts.
  static size_t PendingDeadlinesForTesting();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The owner of a child context: cancels it when called, and when destroyed. Move-only, so one
// owner decides how long the child lives; move it into whatever must outlive the current scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&& other) noexcept : state_(std::move(other.state_)) {}
  // Cancels the context this owner held before taking over the other one.
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }

  // Idempotent; does nothing once the context is gone.
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::weak_ptr<Context::State> state) : state_(std::move(state)) {}
  std::weak_ptr<Context::State> state_;
};

}  // namespace fenwyr::base
