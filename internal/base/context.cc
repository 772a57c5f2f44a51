#include "internal/base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/mutex.h"

namespace fenwyr::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

// One thread fires every deadline, so a context with a deadline behaves like a cancelled one
// (waiters wake, callbacks run) without a thread per context. A context that finishes earlier
// takes its entry out at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  // Returns the entry's number for Remove.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> state) EXCLUDES(mu_) {
    uint64_t seq = 0;
    {
      MutexLock lock(mu_);
      seq = next_seq_++;
      queue_.emplace(Key{when, seq}, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.NotifyOne();
    return seq;
  }

  void Remove(Clock::time_point when, uint64_t seq) EXCLUDES(mu_) {
    std::weak_ptr<Context::State> dropped;  // released after the lock: it may be the last one
    MutexLock lock(mu_);
    auto it = queue_.find(Key{when, seq});
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

  size_t Size() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Loop();

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct Context::State {
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);               // set once
  bool finishing GUARDED_BY(mu) = false;  // the first Finish wins
  // Mirrors "err is set" so the frequent polls (every database step) take no lock.
  std::atomic<bool> done{false};
  // Fixed before the state is shared.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's deadline and list alive
  uint64_t id_in_parent = 0;      // key in parent->children; 0 when never registered
  bool never_done = false;
  // The timer entry while one is armed; taken (set to 0) by whoever removes it.
  std::atomic<uint64_t> timer_seq{0};

  std::unordered_map<uint64_t, std::weak_ptr<State>> children GUARDED_BY(mu);
  uint64_t next_child GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_callback GUARDED_BY(mu) = 1;
  // The callback Finish is running (0: none) and its thread: dropping that registration on
  // another thread waits for it, so what the callback captured outlives the call.
  uint64_t running_callback GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);

  ~State() { Detach(); }

  bool IsDone() const { return done.load(std::memory_order_acquire); }

  Error GetErr() EXCLUDES(mu) {
    MutexLock lock(mu);
    return err;
  }

  void Finish(const Error& why) EXCLUDES(mu) {
    std::unordered_map<uint64_t, std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (finishing) return;
      finishing = true;
    }
    // Released before anyone can see it done, so a finished context is never still a child.
    Detach();
    {
      MutexLock lock(mu);
      err = why;
      done.store(true, std::memory_order_release);
      kids.swap(children);
    }
    cv.NotifyAll();
    // One at a time, each taken only when it runs: a registration dropped meanwhile never runs.
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running_callback = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        MutexLock lock(mu);
        running_callback = 0;
      }
      cv.NotifyAll();
    }
    for (auto& [id, w] : kids) {
      if (auto kid = w.lock()) kid->Finish(why);
    }
  }

  // Leaves the parent's list and the timer's queue; a no-op the second time.
  void Detach() {
    if (parent && id_in_parent != 0) {
      MutexLock lock(parent->mu);
      parent->children.erase(id_in_parent);
    }
    if (uint64_t seq = timer_seq.exchange(0); seq != 0) DeadlineTimer::Get().Remove(*deadline, seq);
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

namespace {

void DeadlineTimer::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const auto when = queue_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.WaitUntil(mu_, when);
      continue;
    }
    auto state = queue_.begin()->second.lock();
    queue_.erase(queue_.begin());
    lock.Unlock();
    if (state) {
      state->timer_seq.store(0);
      state->Finish(kDeadlineExceeded);
      state.reset();  // may destroy the state, which must not find the timer locked
    }
    lock.Lock();
  }
}

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = deadline;
  if (!parent || parent->never_done) return child;
  child->parent = parent;
  if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
    child->deadline = parent->deadline;
  }
  Error parent_err;
  {
    MutexLock lock(parent->mu);
    if (parent->err.empty()) {
      child->id_in_parent = parent->next_child++;
      parent->children.emplace(child->id_in_parent, child);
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

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) s->Finish(kCanceled);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_, std::nullopt);
  CancelFunc cancel{std::weak_ptr<State>(child)};
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto child = NewChild(parent.state_, deadline);
  CancelFunc cancel{std::weak_ptr<State>(child)};
  // An earlier deadline of the parent is the parent's to fire.
  if (*child->deadline == deadline) {
    if (Clock::now() >= deadline) {
      child->Finish(kDeadlineExceeded);
    } else {
      child->timer_seq.store(DeadlineTimer::Get().Add(deadline, child));
      // Finished meanwhile (by the parent): it may have looked for the entry before it existed.
      if (child->IsDone()) {
        if (uint64_t seq = child->timer_seq.exchange(0); seq != 0) {
          DeadlineTimer::Get().Remove(deadline, seq);
        }
      }
    }
  }
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, AddSaturating(Clock::now(), timeout));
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
  return state_->GetErr();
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
    Mutex m;
    CondVar cv;
    MutexLock lock(m);
    for (;;) cv.Wait(m);
  }
  State& s = *state_;
  MutexLock lock(s.mu);
  while (s.err.empty()) s.cv.Wait(s.mu);
}

bool Context::WaitUntil(Clock::time_point when) const {
  if (state_->never_done) {
    std::this_thread::sleep_until(when);
    return false;
  }
  {
    State& s = *state_;
    MutexLock lock(s.mu);
    while (s.err.empty() && s.cv.WaitUntil(s.mu, when)) {
    }
  }
  return Done();
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(AddSaturating(Clock::now(), timeout));
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_done) return reg;
  {
    State& s = *state_;
    MutexLock lock(s.mu);
    if (s.err.empty()) {
      uint64_t id = s.next_callback++;
      s.callbacks.emplace(id, std::move(fn));
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->ctx = state_;
      reg.state_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

size_t Context::ChildCountForTesting() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.children.size();
}

size_t Context::PendingDeadlinesForTesting() { return DeadlineTimer::Get().Size(); }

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
    MutexLock lock(ctx->mu);
    ctx->callbacks.erase(state_->id);
    // Its callback may be running on the finishing thread; on that thread it is the callback
    // itself dropping its registration, which must not wait for itself.
    while (ctx->running_callback == state_->id &&
           ctx->running_thread != std::this_thread::get_id()) {
      ctx->cv.Wait(ctx->mu);
    }
  }
}

}  // namespace fenwyr::base
