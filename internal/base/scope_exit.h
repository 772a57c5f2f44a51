#pragma once

#include <functional>
#include <utility>

namespace fenwyr::base {

// Runs `fn` when the scope ends, unless released first: clean-up that must happen on every way
// out of a function, early returns and failed test assertions included.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The scope ends without running it.
  void Release() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace fenwyr::base
