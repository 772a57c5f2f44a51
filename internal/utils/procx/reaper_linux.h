#pragma once

// Runs without a cgroup get a reaper: a process of its own image (reaper_image_main.cc; a copy of
// this process where that image cannot run), in a process group of its own, that starts the
// program as its child and is a child subreaper, so that whatever the program starts comes back
// to it when its parent dies, however it left the program's group, session or environment. Where
// this user may make PID namespaces, the reaper is the first process of one: no program in it can
// signal it, and its end ends every process in it. When the program has exited, when it is asked
// to, or when this process is gone, the reaper kills everything left under it, says how the
// program ended, and exits.

#include <sys/types.h>

#include <cstdint>

#include "internal/utils/procx/cgroup_linux.h"

namespace fenwyr::procx::internal {

struct ReapedStart {
  pid_t reaper = 0;   // this process's child: wait for it
  pid_t program = 0;  // the reaper's child, the leader of the run's group, as this process sees it
  int pidfd = -1;     // the reaper's
  int control = -1;   // SignalReaped writes here; closing it ends the run
  bool in_namespace = false;
};

// Starts the plan's program under a reaper; the program starts as ExecChild starts it. Returns
// 0, or the errno that stopped it.
int SpawnReaped(const ChildPlan& plan, ReapedStart* out);

// `sig` to the program's group while the program has not been reaped; SIGKILL ends the whole
// run. False when the reaper cannot be told (gone, or its socket full).
bool SignalReaped(int control, int sig);

// What the reaper said since the last call, read without waiting.
struct ReaperNews {
  int acks = 0;         // requests it has taken
  bool ended = false;   // it has ended the run...
  int wait_status = 0;  // ...and the program ended so
};
void ReadReaper(int control, ReaperNews* news);

// Whether reapers start in PID namespaces of their own: decided once, at the first run, and
// switched off by SetNamespacesForTesting.
bool NamespacesAvailable();
void SetNamespacesForTesting(bool on);

}  // namespace fenwyr::procx::internal
