// The command action on Linux: `/bin/sh -c` stands where the system shell runs a command line.

#include <cstring>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/hooks/hooks.h"
#include "internal/utils/procx/procx.h"

extern char** environ;

namespace fenwyr::hooks {
namespace {

constexpr char kEventVar[] = "FENWYR_HOOK_EVENT";
// The longest environment entry Linux takes (MAX_ARG_STRLEN with 4 KiB pages, its NUL included).
constexpr size_t kMaxEnvEntryBytes = size_t{32} * 4096;
constexpr std::string_view kTruncatedNote = "\n…[hooks: 输出超出上限已截断]";

// The client's own environment with the event in FENWYR_HOOK_EVENT (one a hook may have handed
// down to this process is replaced). An event too long for one entry would keep the shell from
// starting at all: it then comes on standard input only.
std::vector<std::string> HookEnvironment(const std::string& event_json) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kEventVar) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  if (prefix.size() + event_json.size() < kMaxEnvEntryBytes) env.push_back(prefix + event_json);
  return env;
}

// Both streams in the order their lines arrive, each line ended by a line feed.
class Capture {
 public:
  procx::LineHandler Handler() {
    return [this](std::string_view line) {
      base::MutexLock lock(mu_);
      buf_.WriteString(line);
      buf_.WriteString("\n");
    };
  }
  std::string Summary() {
    base::MutexLock lock(mu_);
    bool cut = false;
    std::string text = RedactedHead(buf_.str(), &cut);
    if (cut || buf_.truncated()) text += kTruncatedNote;
    return std::string(base::TrimSpace(text));
  }

 private:
  base::Mutex mu_;
  BoundedBuffer buf_ GUARDED_BY(mu_) = BoundedBuffer(static_cast<int64_t>(kOutputLimit +
                                                                          kRedactLookahead));
};

}  // namespace

void RunCommand(const base::Context& ctx, const std::string& command, const std::string& event_json,
                ExecutionResult& result) {
  Capture capture;
  procx::StartOptions opts;
  opts.name = "/bin/sh";
  opts.args = {"-c", command};
  opts.env = HookEnvironment(event_json);
  opts.use_stdin_pipe = true;
  opts.capture_output = true;
  opts.on_stdout = capture.Handler();
  opts.on_stderr = capture.Handler();
  opts.grace = kStopGrace;
  auto started = procx::StartCtx(ctx, std::move(opts));
  if (!started) {
    result.error_message = "启动命令失败: " + started.error().message();
    return;
  }
  procx::Process& proc = **started;

  // The runner stops the group when the context ends while the shell runs: politely, then by
  // force a grace later. What the shell leaves holding its output open once it has gone is
  // killed by the runner a moment after the shell's exit.
  // A hook that never reads its input fails the write once its group is gone; what it did is
  // told by its exit, so the write's own error is not reported.
  (void)proc.WriteStdin(event_json);
  proc.CloseStdin();
  base::Status waited = proc.Wait();
  proc.Stop();

  result.output_summary = capture.Summary();
  if (!waited) {
    result.exit_code = proc.ExitCode() >= 0 ? proc.ExitCode() : -1;
    result.success = false;
    if (!base::Is(ctx.Err(), base::kDeadlineExceeded)) {
      result.error_message = waited.error().message();
    }
    return;
  }
  result.exit_code = 0;
  result.success = true;
}

}  // namespace fenwyr::hooks
