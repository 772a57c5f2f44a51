#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace fenwyr::base {

// Sentinels of a finished context.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

// Cancellation and deadline, passed by value where a call may be cancelled. A child is done when
// its parent is; cancelling a child never touches its parent. Cheap to copy (shared state).
class Context {
 public:
  // A context that is never done. Also what a default-constructed Context is.
  Context();
  static Context Background() { return Context(); }

  // A child with its own cancel function.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that is cancelled with kDeadlineExceeded at `deadline` (or the parent's, if earlier).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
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

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace fenwyr::base
