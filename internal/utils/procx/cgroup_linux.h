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

#include "internal/utils/procx/child_linux.h"

// A child made by a bare clone3 skips the sanitizers' own fork handling, which their runtimes
// need to stay consistent in it: sanitized builds keep their runs to process groups.
#if defined(FENWYR_SANITIZE_THREAD) || defined(__SANITIZE_ADDRESS__)
#define FENWYR_PROCX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define FENWYR_PROCX_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(FENWYR_PROCX_SANITIZED)
// A child that shares this process's memory and stops the calling thread until it has exec'd.
#define FENWYR_PROCX_SHARED_START 1
#endif

namespace fenwyr::procx::internal {

// The arguments of clone3 (linux/sched.h, which clashes with glibc's sched.h).
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
  uint64_t set_tid;
  uint64_t set_tid_size;
  uint64_t cgroup;
};
inline constexpr uint64_t kClonePidfd = 0x1000;
inline constexpr uint64_t kCloneVm = 0x100;
inline constexpr uint64_t kCloneVfork = 0x4000;

#ifdef FENWYR_PROCX_SHARED_START
// clone3 whose child calls `fn(arg)` on the stack `args` names and never comes back; the parent
// gets the pid or -errno. The child cannot return through syscall(): its frame is on the stack
// of the suspended parent.
long Clone3Call(CloneArgs* args, void (*fn)(void*), void* arg);
#endif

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

// Starts `path_candidates` in turn (the program as PATH names it) with `argv` and `envp` in the
// cgroup, in a new process group, signals at their defaults and none blocked, the standard
// streams from `in`, `out` and `err`, in `dir` when not null. Returns the pid (the pidfd in
// `*pidfd`) or -errno.
pid_t SpawnInCgroup(const RunCgroup& cg, char* const* path_candidates, char* const* argv,
                    char* const* envp, int in, int out, int err, const char* dir, int* pidfd);

}  // namespace fenwyr::procx::internal
