#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace fenwyr::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu; set once
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;             // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;    // guarded by mu
  uint64_t next_callback = 1;                              // guarded by mu
  std::shared_ptr<State> parent;                           // keeps the parent's deadline alive
  bool never_done = false;

  bool IsDone() {
    std::lock_guard lock(mu);
    return !err.empty();
  }

  void Finish(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (!err.empty()) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto kid = w.lock()) kid->Finish(why);
    }
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  if (auto ctx = state_->ctx.lock()) {
    std::lock_guard lock(ctx->mu);
    ctx->callbacks.erase(state_->id);
  }
}

namespace {

// One thread fires every deadline, so a context with a deadline behaves like a cancelled one
// (waiters wake, callbacks run) without a thread per context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      lock.unlock();
      if (state) state->Finish(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;  // guarded by mu_
  bool started_ = false;                                                  // guarded by mu_
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (!parent || parent->never_done) return child;
  child->parent = parent;
  child->deadline = parent->deadline;
  Error parent_err;
  {
    std::lock_guard lock(parent->mu);
    if (parent->err.empty()) {
      parent->children.push_back(child);
    } else {
      parent_err = parent->err;
    }
  }
  if (!parent_err.empty()) child->Finish(parent_err);
  return child;
}

}  // namespace

Context::Context() {
  static const auto kBackground = [] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }();
  state_ = kBackground;
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Finish(kCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    if (Clock::now() >= deadline) {
      state->Finish(kDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(deadline, state);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (state_->never_done) return false;
  if (state_->IsDone()) return true;
  // The timer may lag a little behind the clock; the deadline itself is the truth.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Finish(kDeadlineExceeded);
    return true;
  }
  return false;
}

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void Context::Wait() const {
  if (state_->never_done) {
    // Waiting on a context that never finishes blocks forever, as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->err.empty(); });
}

bool Context::WaitUntil(Clock::time_point when) const {
  if (state_->never_done) {
    std::this_thread::sleep_until(when);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, when, [&] { return !state_->err.empty(); });
  }
  return Done();
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_done) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.empty()) {
      uint64_t id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->ctx = state_;
      reg.state_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace fenwyr::base
