#pragma once

// What runs in the children the client starts: the start of a program, and the reaper of a run
// without a cgroup (reaper_linux.h). Built into the client and into the reaper's own small image
// (reaper_image_main.cc), so nothing here needs more than the C library.

#include <sys/types.h>

#include <cstdint>

namespace fenwyr::procx::internal {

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

// The reaper's descriptors, at fixed numbers: its control socket and the program's streams.
inline constexpr int kReaperControl = 3;
inline constexpr int kReaperIn = 4;
inline constexpr int kReaperOut = 5;
inline constexpr int kReaperErr = 6;
// The write end of the client's pipe on which the program's child tells a failed exec: the client
// learns how the start went without the reaper, which a program may stop at once.
inline constexpr int kReaperReport = 7;

// What the reaper sends on its control socket, in records of two 32-bit numbers: first
// {errno or 0, the program's pid}, sent before the program may run, then an acknowledgement for
// each request byte, and last the program's wait status once everything of the run has ended.
inline constexpr int32_t kReaperAck = 1;
inline constexpr int32_t kReaperEnd = 2;

// The reaper itself, with its descriptors in place (the program's streams are closed here as soon
// as the program has them), signals but SIGCHLD ignored, a child subreaper. In a PID namespace of
// its own (`first_of_namespace`), its end is the end of every process in it. Only async-signal-
// safe calls: it may run in a fork of a threaded process.
[[noreturn]] void ReaperMain(const ChildPlan& plan, bool first_of_namespace);

}  // namespace fenwyr::procx::internal
