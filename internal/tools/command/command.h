#pragma once

// The agent's "run_command" tool: one program with its arguments, no shell, in the project root,
// run by the command runner the application installs (the subprocess service's synchronous run).
// A command that fails (non-zero exit, killed by a signal, cancelled, timed out) is a failed
// result that says how it ended and keeps what it printed; the output is redacted like a file's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::command {

// What a run gives back: the program's output, and how it ended (empty for exit status 0,
// otherwise "exit status N" or "signal: <name>").
struct CommandOutput {
  std::string output;
  base::Status exit;
};

// Runs `name` with `args` in `dir` until it ends or the context does (then the program is stopped
// and what it printed comes back). An error only when the run is refused or cannot start.
using Runner = std::function<base::Result<CommandOutput>(
    const base::Context& ctx, const std::string& name, const std::vector<std::string>& args,
    const std::string& dir)>;

// Installed once at start-up; an empty runner leaves the tool unsupported.
void SetRunCommandRunner(Runner runner);

// The most output a result carries, in bytes.
inline constexpr size_t kMaxOutput = 32768;

// The refusal a run_command call meets on reading its arguments, before anything runs.
std::optional<tools::ToolResult> PrecheckRunCommand(std::string_view args);

tools::ToolResult RunCommand(const tools::CallContext& ctx, std::string_view args,
                             const std::string& root);

}  // namespace fenwyr::command
