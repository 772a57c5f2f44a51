#pragma once

// Runs in cgroups of their own, where this process may make them: the cgroup v2 this process
// runs in is delegated to its user (an application scope of a systemd user session, a container's
// own tree). Each run gets "<own cgroup>/fenwyr-<pid>/run-<n>"; its processes are born in it
// (clone3 into the cgroup), cannot leave it by a new session or a cleared environment, and are
// killed together by one write to its cgroup.kill. Elsewhere runs keep to process groups.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace fenwyr::procx::internal {

// One run's cgroup; the descriptors are owned (closed by Close).
struct RunCgroup {
  int dir_fd = -1;     // the folder, for clone3
  int kill_fd = -1;    // cgroup.kill
  int events_fd = -1;  // cgroup.events: "populated 0" once no process is left
  std::string path;    // absolute folder path
  std::string name;    // as /proc/<pid>/cgroup names it ("0::<name>")
  bool valid() const { return dir_fd >= 0; }
};

// Whether runs get cgroups: decided once, at the first run (a cgroup v2 this process may make
// folders in, clone3 into a cgroup, cgroup.kill), and switched off by SetCgroupsForTesting.
bool CgroupsAvailable();
void SetCgroupsForTesting(bool on);

// The folder that holds this process's run cgroups: its cgroup.kill ends them all (for the keeper
// when this process dies); -1 without cgroups.
int RunsKillFd();

// A new cgroup for run `n`; invalid when cgroups are not available or it cannot be made.
RunCgroup NewRunCgroup(uint64_t n);

// Every process of the run, at once and including those it forks meanwhile.
void KillCgroup(const RunCgroup& cg);
// `sig` to every process listed in the run's cgroup.
void SignalCgroup(const RunCgroup& cg, int sig);
// Waits until no process is left in the run's cgroup, at most until `until`; true when empty.
bool WaitCgroupEmpty(const RunCgroup& cg, std::chrono::steady_clock::time_point until);
// Whether /proc says `pid` (a zombie included) belongs to the run's cgroup; to the cgroup of any
// run of this process.
bool InCgroup(pid_t pid, const RunCgroup& cg);
bool InRunsCgroup(pid_t pid);
// Closes the descriptors and removes the (empty) folder.
void RemoveRunCgroup(RunCgroup& cg);

// What a started child needs, all made before the clone or fork; the child only reads it.
struct ChildPlan {
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  int from[3];
  const char* dir;
};

// The child's part of a start, run in a child that may share this process's memory: only
// async-signal-safe calls, nothing allocated, no lock taken, nothing written but its own stack
// (and errno, the parent's until the exec). Returns the errno that stopped it from running the
// program; does not return when the program runs.
int ExecChild(const ChildPlan& plan);

// Starts `path_candidates` in turn (the program as PATH names it) with `argv` and `envp` in the
// cgroup, in a new process group, signals at their defaults and none blocked, the standard
// streams from `in`, `out` and `err`, in `dir` when not null. Returns the pid (the pidfd in
// `*pidfd`) or -errno.
pid_t SpawnInCgroup(const RunCgroup& cg, char* const* path_candidates, char* const* argv,
                    char* const* envp, int in, int out, int err, const char* dir, int* pidfd);

}  // namespace fenwyr::procx::internal
