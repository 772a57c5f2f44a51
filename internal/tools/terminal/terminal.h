#pragma once

// The agent's "terminal" tool: long-running programs (a development server, a watcher, a test
// run) kept alive across tool calls, one program per session, started without a shell and
// connected through pipes. Their lines are buffered within fixed bounds; the agent reads them
// incrementally or from the end, waits for a text, writes input (refused when it looks
// destructive), renames and closes sessions. Closed sessions are reclaimed after ten minutes, or
// at once when a new one needs the room, and leave a short summary.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::terminal {

struct RunSpec {
  std::string name;
  std::vector<std::string> args;
  std::string cwd;
};

struct Process {
  uint64_t id = 0;
  int pid = 0;
  std::function<void()> stop;
  // Ends with its context, also while the program takes no input.
  std::function<base::Status(const base::Context&, std::string_view)> write_stdin;
};

using LineCallback = std::function<void(std::string_view stream, std::string_view text)>;
using ExitCallback = std::function<void(const base::Status& exit)>;
// Starts a program under `ctx`; lines and the exit come through the callbacks.
using Runner = std::function<base::Result<Process>(const base::Context& ctx, const RunSpec& spec,
                                                   LineCallback on_line, ExitCallback on_exit)>;
// Event name ("diag:terminal") and its JSON text.
using Emitter = std::function<void(std::string_view event, std::string_view json)>;

inline constexpr size_t kMaxSessions = 16;
inline constexpr size_t kMaxLines = 10000;
inline constexpr int64_t kMaxBufferBytes = 1 << 20;
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kMaxSummaries = 128;
inline constexpr size_t kMaxOutput = 32768;
inline constexpr std::chrono::milliseconds kDefaultWait{30000};
// The longest a read waits, whatever it asks for.
inline constexpr std::chrono::milliseconds kMaxWait{300000};
inline constexpr std::chrono::minutes kClosedTTL{10};

struct WriteOutcome {
  int64_t written = 0;
  std::string code;
  std::string message;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using Clock = std::chrono::steady_clock;
  // `closed_ttl` of zero or less means kClosedTTL; `now` replaces the monotonic clock in tests.
  static std::shared_ptr<Manager> New(std::chrono::milliseconds closed_ttl = {},
                                      std::function<Clock::time_point()> now = nullptr);

  void SetRunner(Runner runner) EXCLUDES(mu_);
  void SetEmitter(Emitter emitter) EXCLUDES(mu_);

  // The refusal a call meets on reading its arguments, before any session is touched: arguments
  // it does not take, an unknown action, input a write refuses.
  static std::optional<tools::ToolResult> Precheck(std::string_view args);

  // The tool: decodes the arguments and runs the action.
  tools::ToolResult Tool(const tools::CallContext& ctx, std::string_view args,
                         const std::string& root) EXCLUDES(mu_);

  // The interface's terminal panel: the user's input (same checks as the tool's write), and a
  // session's whole buffer ({"error":"not_found"} for an unknown id).
  WriteOutcome WriteStdin(const std::string& id, std::string_view input) EXCLUDES(mu_);
  std::string SnapshotJSON(const std::string& id) EXCLUDES(mu_);
  // The list action's output text.
  std::string ListJSON() EXCLUDES(mu_);

  struct Session;
  struct Summary;

 private:
  Manager(std::chrono::milliseconds closed_ttl, std::function<Clock::time_point()> now);
  struct Args;
  static std::optional<tools::ToolResult> ReadArgs(std::string_view args, Args* out);
  static std::optional<tools::ToolResult> CheckInput(std::string_view input);
  tools::ToolResult Create(const tools::CallContext& ctx, const Args& a, const std::string& root)
      EXCLUDES(mu_);
  tools::ToolResult Read(const tools::CallContext& ctx, const Args& a) EXCLUDES(mu_);
  tools::ToolResult Write(const base::Context& ctx, const std::string& id, std::string_view input)
      EXCLUDES(mu_);
  tools::ToolResult List() EXCLUDES(mu_);
  tools::ToolResult Rename(const std::string& id, const std::string& name) EXCLUDES(mu_);
  tools::ToolResult Close(const std::string& id) EXCLUDES(mu_);

  void AppendLine(const std::string& id, std::string_view stream, std::string_view text)
      EXCLUDES(mu_);
  // The same, before the line that was line `at` of the session (counted from its first line,
  // dropped ones included); at the end for a negative `at`.
  void AddLine(const std::string& id, std::string_view stream, std::string_view text, int64_t at)
      EXCLUDES(mu_);
  void MarkClosed(const std::string& id, const base::Status& exit) EXCLUDES(mu_);
  void Emit(const std::string& id, std::string_view event, std::string_view stream = {},
            std::string_view line = {}) EXCLUDES(mu_);
  void ReclaimLocked() REQUIRES(mu_);
  void EvictLocked(const std::string& id) REQUIRES(mu_);
  bool MakeRoomLocked() REQUIRES(mu_);

  const std::chrono::milliseconds closed_ttl_;
  const std::function<Clock::time_point()> now_;
  base::Mutex mu_;
  base::CondVar changed_;  // a line, a close or a cancelled wait
  Runner runner_ GUARDED_BY(mu_);
  Emitter emit_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Summary>> summaries_ GUARDED_BY(mu_);
  std::deque<std::string> summary_order_ GUARDED_BY(mu_);
};

// The one manager of the process, and the tool over it.
Manager& Default();
tools::ToolResult TerminalTool(const tools::CallContext& ctx, std::string_view args,
                               const std::string& root);

// The reason input is refused, or nullopt.
std::optional<std::string> DangerousInput(std::string_view input);

}  // namespace fenwyr::terminal
