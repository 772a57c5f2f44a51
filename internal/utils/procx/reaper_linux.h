#pragma once

// Runs without a cgroup get a reaper: a copy of this process, in a process group of its own, that
// starts the program as its child and is a child subreaper, so that whatever the program starts
// comes back to it when its parent dies, however it left the program's group, session or
// environment. When the program has exited, when it is asked to, or when this process is gone,
// the reaper kills everything left under it and then exits as the program did.

#include <sys/types.h>

#include "internal/utils/procx/cgroup_linux.h"

namespace fenwyr::procx::internal {

struct ReapedStart {
  pid_t reaper = 0;   // this process's child: wait for it
  pid_t program = 0;  // the reaper's child, the leader of the run's group
  int pidfd = -1;     // the reaper's
  int control = -1;   // SignalReaped writes here; closing it ends the run
};

// Starts the plan's program under a reaper; the program starts as ExecChild starts it. Returns
// 0, or the errno that stopped it.
int SpawnReaped(const ChildPlan& plan, ReapedStart* out);

// `sig` to the program's group while the program has not been reaped; SIGKILL ends the whole
// run. False when the reaper is gone.
bool SignalReaped(int control, int sig);

}  // namespace fenwyr::procx::internal
