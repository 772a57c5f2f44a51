#include "internal/tools/command/command.h"

#include <memory>
#include <optional>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::command {
namespace {

base::Mutex runner_mu;
std::shared_ptr<const Runner> runner GUARDED_BY(runner_mu);

std::shared_ptr<const Runner> CurrentRunner() {
  base::MutexLock lock(runner_mu);
  return runner;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The redacted output cut to `budget` bytes and trimmed; `*cut` when it was longer.
std::string Shape(std::string_view output, size_t budget, bool* cut) {
  const std::string masked = redact::SanitizeContent(output);
  *cut = masked.size() > budget;
  return std::string(TrimSpace(std::string_view(masked).substr(0, budget)));
}

// The program and its words, or why the call is refused before anything runs.
std::optional<tools::ToolResult> ReadCall(std::string_view args, std::string* name,
                                          std::vector<std::string>* argv) {
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"name", name}, {"args", argv}}, &failure)) return failure;
  if (name->empty()) {
    return tools::Failure(tools::kInvalidArgument, "run_command: name is required");
  }
  return std::nullopt;
}

}  // namespace

std::optional<tools::ToolResult> PrecheckRunCommand(std::string_view args) {
  std::string name;
  std::vector<std::string> argv;
  return ReadCall(args, &name, &argv);
}

void SetRunCommandRunner(Runner r) {
  base::MutexLock lock(runner_mu);
  runner = r ? std::make_shared<const Runner>(std::move(r)) : nullptr;
}

tools::ToolResult RunCommand(const tools::CallContext& ctx, std::string_view args,
                             const std::string& root) {
  std::string name;
  std::vector<std::string> argv;
  if (auto refusal = ReadCall(args, &name, &argv)) return *refusal;
  const std::shared_ptr<const Runner> run = CurrentRunner();
  if (run == nullptr) {
    return tools::Failure(tools::kToolUnsupported, "run_command: runner not initialized");
  }
  // The project root as the path guard sees it: real, not a place where secrets live, allowed by
  // the access policy.
  auto dir = pathguard::OperationPath(root, ".", false);
  if (!dir) {
    return tools::Failure(
        pathguard::IsUnsafePathError(dir.error()) ? tools::kPathOutOfBounds : tools::kUpstreamError,
        "run_command: " + dir.error().message());
  }
  auto out = (*run)(ctx.call, name, argv, *dir);
  if (!out) {
    if (ctx.call.Done()) return tools::Failure(tools::kToolCanceled, ctx.call.Err().message());
    return tools::Failure(tools::kUpstreamError, out.error().message());
  }
  std::string header;
  std::string_view code;
  if (ctx.call.Done()) {
    header = "run_command: " + name + ": " + ctx.call.Err().message();
    if (!out->exit) header += " (" + out->exit.error().message() + ")";
    code = tools::kToolCanceled;
  } else if (!out->exit) {
    header = "run_command: " + name + ": " + out->exit.error().message();
    code = tools::kUpstreamError;
  }
  bool cut = false;
  if (header.empty()) {
    std::string text = Shape(out->output, kMaxOutput, &cut);
    return tools::Success(std::move(text), cut);
  }
  // A failure says how the command ended first, then keeps what it printed.
  const std::string body = Shape(out->output, kMaxOutput - header.size() - 1, &cut);
  tools::ToolResult r = tools::Failure(code, body.empty() ? header : header + "\n" + body);
  r.truncated = cut;
  return r;
}

}  // namespace fenwyr::command
