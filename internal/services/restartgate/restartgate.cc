/*
 * Implements the gate as one flag under one mutex. Both callbacks run with that mutex held, so a
 * start and an idle test can never overlap on the same gate.
 */
#include "internal/services/restartgate/restartgate.h"

namespace fenwyr::restartgate {

const base::Error kRestartPending = base::Error::Sentinel("application restart is pending");

base::Status Gate::Admit(const std::function<base::Status()>& start) {
  base::MutexLock lock(mu_);
  if (blocked_) return base::Fail(kRestartPending);
  return start();
}

bool Gate::Begin(const std::function<bool()>& idle) {
  base::MutexLock lock(mu_);
  if (blocked_) return false;
  blocked_ = true;
  // Other threads cannot see the flag until idle has answered, because the mutex stays held.
  if (idle()) return true;
  blocked_ = false;
  return false;
}

void Gate::Cancel() {
  base::MutexLock lock(mu_);
  blocked_ = false;
}

base::Status Admit(Gate* gate, const std::function<base::Status()>& start) {
  return gate != nullptr ? gate->Admit(start) : start();
}

bool Begin(Gate* gate, const std::function<bool()>& idle) {
  return gate != nullptr ? gate->Begin(idle) : idle();
}

void Cancel(Gate* gate) {
  if (gate != nullptr) gate->Cancel();
}

}  // namespace fenwyr::restartgate
