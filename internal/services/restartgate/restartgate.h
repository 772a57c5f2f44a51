#pragma once

// The restart gate: keeps new work from starting once the client has decided to restart into a
// staged update, and keeps that decision from being taken while work is being started. Work is
// started through Admit; the update coordinator closes the gate with Begin and reopens it with
// Cancel. A null gate never blocks.

#include <functional>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::restartgate {

// "application restart is pending"; every refusal is this value.
extern const base::Error kRestartPending;

class Gate {
 public:
  // Runs `start` while holding the gate, unless a restart has begun (kRestartPending). `start`
  // must be short and must not call the gate again.
  base::Status Admit(const std::function<base::Status()>& start) EXCLUDES(mu_);
  // Closes the gate and runs `idle` under it; keeps it closed and returns true when `idle` holds,
  // otherwise reopens it. False without running `idle` when it is already closed.
  bool Begin(const std::function<bool()>& idle) EXCLUDES(mu_);
  // Reopens the gate.
  void Cancel() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool blocked_ GUARDED_BY(mu_) = false;
};

// The same operations on a gate that may be null.
base::Status Admit(Gate* gate, const std::function<base::Status()>& start);
bool Begin(Gate* gate, const std::function<bool()>& idle);
void Cancel(Gate* gate);

}  // namespace fenwyr::restartgate
