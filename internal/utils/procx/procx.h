#pragma once

// The supervisor of every child program the client starts. A child runs in a cgroup of its own
// where the session lets this process make one (a delegated cgroup v2: an application scope of a
// systemd user session), and in a process group of its own in any case; its standard output and
// standard error are read as lines under a per-line byte budget; it is stopped politely (SIGTERM
// to the run) and then forcibly (SIGKILL to the run) after a grace period; a context's end stops
// it; its exit is reported once. A run ends when its program has exited and its output has
// drained for a moment, and whatever it left behind ends with it: everything in its cgroup (also
// what left its session or cleared its environment), or without one everything its program
// started, which the run's own reaper (a child subreaper that starts the program) adopts and
// kills, however it left the run's group, session or environment. Where this user may make PID
// namespaces the reaper is the first process of one, which no program of the run can signal; a
// reaper that does not answer in time is killed from here with what the run is known to have
// started. When this process dies, a small keeper process kills the runs' cgroups and groups, and
// each reaper ends its run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::procx {

// Called with one line, without its line feed and without one trailing carriage return.
using LineHandler = std::function<void(std::string_view line)>;
// Called with a piece of a stream's text made of whole lines, each as a LineHandler would get it
// and followed by a line feed. Lines that need no change come as long runs straight from what was
// read, so a consumer that keeps the text whole is called far less often than once per line.
using TextHandler = std::function<void(std::string_view text)>;

inline constexpr std::chrono::milliseconds kDefaultGrace{5000};
inline constexpr int64_t kDefaultMaxLineBytes = 1 << 20;

struct StartOptions {
  // Program; looked up on PATH when it holds no "/". Required.
  std::string name;
  // Arguments after the program name (argv[1..]); never passed through a shell.
  std::vector<std::string> args;
  // Working directory; empty: this process's own.
  std::string dir;
  // When set (even empty), the child's whole environment; otherwise this process's is inherited.
  std::optional<std::vector<std::string>> env;
  // A writable standard-input pipe for WriteStdin; otherwise standard input is /dev/null.
  bool use_stdin_pipe = false;
  // Line handlers; a stream without one is read and discarded.
  LineHandler on_stdout;
  LineHandler on_stderr;
  // Text handlers: when set, they take the stream instead of its line handler.
  TextHandler on_stdout_text;
  TextHandler on_stderr_text;
  // Pipe and read standard output and standard error; otherwise both go to /dev/null.
  bool capture_output = false;
  // Wait between the polite stop and the kill; 0 or less means kDefaultGrace.
  std::chrono::milliseconds grace{0};
  // Longest kept line in bytes; 0 or less means kDefaultMaxLineBytes.
  int64_t max_line_bytes = 0;
  // Leave what the program started running when it exits (a program that hands a window to
  // the desktop): such a run gets no cgroup. Its group is still stopped by Stop and by a
  // context's end.
  bool keep_descendants = false;
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits, once, until the program has exited and its output has drained (both streams closed,
  // or a moment passed after the exit: what still holds them is not waited for), then ends what
  // is left of the run. Empty for exit status 0; otherwise "exit status N" or
  // "signal: <name>". Later calls return the same result at once. Meant for one caller.
  base::Status Wait();
  // SIGTERM to the group; after the grace period, SIGKILL to the group and to the run's adopted
  // orphans. Does nothing once the run has been waited for. May block up to the grace period.
  void Stop();
  // SIGKILL to the group and the run's adopted orphans at once, without the polite stop.
  void Kill();
  // Writes all the bytes to standard input.
  base::Status WriteStdin(std::string_view bytes);
  // The same, ending with `ctx`: a program that takes no more input holds the write only while
  // the context lasts; then the context's error, what was written staying written.
  base::Status WriteStdin(const base::Context& ctx, std::string_view bytes);
  // Closes standard input so the program sees its end.
  void CloseStdin();
  // The first error met while reading output (end of stream is none).
  base::Error OutputErr() const;
  int PID() const;
  // After Wait: the exit status, or -1 when a signal ended the program.
  int ExitCode() const;
  // After Wait: the signal that ended the program, or 0.
  int TermSignal() const;

  struct State;

 private:
  friend base::Result<std::unique_ptr<Process>> StartCtx(const base::Context&, StartOptions);
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts a child; the context's end stops it. Errors: "procx: empty Name", "procx: stdin pipe:
// ...", "procx: stdout pipe: ...", "procx: stderr pipe: ...", "procx: start <name>: <cause>".
// A failed start leaves nothing running.
base::Result<std::unique_ptr<Process>> StartCtx(const base::Context& ctx, StartOptions opts);

// How runs are kept together on this machine: "cgroup", "namespace" (each run's reaper first of
// a PID namespace of its own) or "process group".
std::string_view Containment();
// Runs started from now on keep to process groups (false) or get cgroups where possible (true).
void UseCgroupsForTesting(bool on);
// Reapers started from now on get PID namespaces where possible (true) or not (false).
void UseNamespacesForTesting(bool on);

// StartCtx, then Wait; the child is stopped on every way out. Every line has reached its handler
// when it returns.
base::Status Run(const base::Context& ctx, StartOptions opts);

// Splits a byte stream into lines under a byte budget per line; bytes beyond the budget are
// counted and the line is marked as cut. With a text handler, the lines go to it instead.
class LineSplitter {
 public:
  LineSplitter(int64_t max_line_bytes, LineHandler handler, TextHandler text = nullptr);
  void Feed(std::string_view chunk);
  // Delivers a pending partial line at the end of the stream.
  void Finish();

 private:
  // Hands on the whole lines at the start of `chunk` that need no change; returns their length.
  size_t PassPlainLines(std::string_view chunk);
  void Deliver();
  int64_t max_;
  LineHandler handler_;
  TextHandler text_;
  std::string line_;
  int64_t dropped_ = 0;
  bool pending_ = false;
};

}  // namespace fenwyr::procx
