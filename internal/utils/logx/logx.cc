/*
 * Holds the process-wide logging state and leads records to it. Init builds the outputs once
 * through Setup and publishes the handler under g_mu; For and default-constructed loggers fetch it
 * through ProcessHandler, which falls back to text on standard error. A Logger that already holds
 * a handler keeps it, so one obtained from For before Init never moves to the files. Close runs
 * the closer but leaves g_logger in place. The environment helpers only read and copy settings, so
 * a caller applies them to its options before Init.
 */
#include "internal/utils/logx/logx.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/base/env.h"
#include "internal/base/mutex.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/handlers.h"
#include "internal/utils/logx/rotator.h"
#include "internal/utils/logx/router.h"

namespace fenwyr::logx {

namespace {

constexpr const char* kDefaultFileName = "app.log";
constexpr int64_t kDefaultMaxSize = 8 << 20;
constexpr int kDefaultBackups = 3;

base::SharedMutex g_mu;
std::shared_ptr<Handler> g_logger GUARDED_BY(g_mu);  // null until Init succeeds
Closer g_closer GUARDED_BY(g_mu);

// Held for the whole of Init, file work included, while g_mu is taken only for the final
// assignment, so other threads can log meanwhile. Lock order: g_init_mu first, then g_mu.
base::Mutex g_init_mu;
bool g_init_done GUARDED_BY(g_init_mu) = false;

std::shared_ptr<Handler> NewStderrHandler(const HandlerOptions& o) {
  return std::make_shared<LineHandler>(Format::kText, StderrWriter::Get(), o);
}

struct Outputs {
  std::shared_ptr<Handler> handler;
  Closer close;
};

// Touches no globals, so a failure leaves the process state as it was. Only the log directory and
// the main file can make it fail.
base::Result<Outputs> Setup(const LogOptions& o) {
  std::string dir = o.log_dir;
  if (dir.empty()) {
    auto def = DefaultLogDir();
    if (!def) return base::Fail(def.error());
    dir = *def;
  }
  if (auto st = filex::EnsureDir(dir); !st) {
    return base::Fail(base::Error::Wrap("logx: mkdir " + dir, st.error()));
  }
  // Zero and negative limits both select the defaults, so 0 cannot be used to ask for no backups.
  auto rotator = std::make_shared<FileRotator>(
      dir + "/" + (o.file_name.empty() ? kDefaultFileName : o.file_name),
      o.max_size_bytes > 0 ? o.max_size_bytes : kDefaultMaxSize,
      o.backups > 0 ? o.backups : kDefaultBackups);
  if (auto st = rotator->Open(); !st) return base::Fail(st.error());

  // The null limit leaves string values in the main log and on standard error uncut.
  HandlerOptions ho{o.level, o.add_source, nullptr};
  std::vector<std::shared_ptr<Handler>> handlers{
      std::make_shared<LineHandler>(Format::kJSON, rotator, ho)};
  if (o.stderr_output) handlers.push_back(NewStderrHandler(ho));

  // The lambda shares ownership of the rotator, so it stays valid for as long as the closer
  // exists.
  std::vector<Closer> closers{[rotator] { return rotator->Close(); }};
  if (o.debug_logs) {
    auto router = NewDebugRouter(o);
    // A router failure is not returned, because the main log already works. The notice goes to
    // standard error even when stderr_output is off.
    if (!router) {
      std::string line = "logx: debug file router disabled: " + router.error().message() + "\n";
      (void)StderrWriter::Get()->Write(line);
    } else {
      handlers.push_back(router->handler);
      closers.push_back(router->close);
    }
  }
  return Outputs{std::make_shared<FanoutHandler>(std::move(handlers)),
                 MultiCloser(std::move(closers))};
}

// The returned copy keeps the handler alive after the lock is released. Without a published
// handler, each call builds a new fallback.
std::shared_ptr<Handler> ProcessHandler() {
  {
    base::ReaderMutexLock lock(g_mu);
    if (g_logger) return g_logger;
  }
  return NewStderrHandler(HandlerOptions{});
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    default:
      return "ERROR";
  }
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                 std::source_location loc) const {
  Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), loc);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs,
                 std::source_location loc) const {
  Emit(level, msg, attrs, loc);
}

void Logger::Emit(Level level, std::string_view msg, std::span<const Attr> attrs,
                  const std::source_location& loc) const {
  // A logging call never fails, whatever the output does.
  try {
    // Without a handler of its own, the logger asks again for each record, so it switches to the
    // files once Init has succeeded.
    std::shared_ptr<Handler> h = handler_ ? handler_ : ProcessHandler();
    // Checked before the clock is read, so a filtered record costs little.
    if (!h->Enabled(level)) return;
    (void)h->Handle(Record{std::chrono::system_clock::now(), level, msg, attrs, loc});
  } catch (...) {
  }
}

bool Logger::Enabled(Level level) const {
  return (handler_ ? handler_ : ProcessHandler())->Enabled(level);
}

// The result is bound to the handler of this moment: a default-constructed Logger stops following
// Init once With is called on it.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return Logger((handler_ ? handler_ : ProcessHandler())
                    ->WithAttrs(std::span<const Attr>(attrs.begin(), attrs.size())));
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  return Logger((handler_ ? handler_ : ProcessHandler())->WithAttrs(attrs));
}

base::Status Init(const LogOptions& options) {
  base::MutexLock once(g_init_mu);
  if (g_init_done) return base::Ok();
  // Set before Setup runs, so a failed first call is not retried: the next call returns Ok while
  // g_logger is still null.
  g_init_done = true;
  auto out = Setup(options);
  if (!out) return base::Fail(out.error());
  base::WriterMutexLock lock(g_mu);
  g_logger = std::move(out->handler);
  g_closer = std::move(out->close);
  return base::Ok();
}

Logger For(std::string_view component) {
  auto h = ProcessHandler();
  if (component.empty()) return Logger(std::move(h));
  const Attr attr("component", std::string(component));
  return Logger(h->WithAttrs(std::span<const Attr>(&attr, 1)));
}

// The closer is taken out under the lock but run after its release, so loggers are not held up
// while files close.
void Close() {
  Closer close;
  {
    base::WriterMutexLock lock(g_mu);
    close = std::move(g_closer);
    // A move need not leave its source empty; this makes a second Close find nothing to run.
    g_closer = nullptr;
  }
  if (close) (void)close();
}

std::map<std::string, std::string> DefaultDebugModuleFiles() {
  return {{"context", "debug-context.log"}, {"stream", "debug-stream.log"},
          {"llm", "debug-llm.log"},         {"tools", "debug-tools.log"},
          {"runtime", "debug-runtime.log"}, {"http", "debug-http.log"}};
}

base::Result<std::string> DefaultLogDir() {
  auto dir = base::AppDataDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/logs";
}

DebugLogEnv ReadDebugLogEnv() {
  DebugLogEnv env;
  env.requested = base::EnvSettingBool("DEBUG_LOGS");
  env.dir = base::EnvSettingString("DEBUG_LOG_DIR");
  // The field's initial value serves as the fallback, so the defaults live only in DebugLogEnv.
  // For the int fields, the INT_MIN and INT_MAX bounds keep the cast from losing bits.
  env.max_size_bytes = base::EnvSettingInt("DEBUG_LOG_MAX_SIZE_BYTES", env.max_size_bytes);
  env.backups =
      static_cast<int>(base::EnvSettingInt("DEBUG_LOG_BACKUPS", env.backups, INT_MIN, INT_MAX));
  env.max_value_bytes = static_cast<int>(
      base::EnvSettingInt("DEBUG_LOG_MAX_VALUE_BYTES", env.max_value_bytes, INT_MIN, INT_MAX));
  return env;
}

// Overwrites all four fields even if the caller has set them, so other values must be assigned
// afterwards.
void ApplyDebugLogEnv(const DebugLogEnv& env, LogOptions& options) {
  options.debug_log_dir = env.dir;
  options.debug_log_max_size_bytes = env.max_size_bytes;
  options.debug_log_backups = env.backups;
  options.debug_log_max_value_bytes = env.max_value_bytes;
}

}  // namespace fenwyr::logx
