#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::logx {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelName(Level level);

// One key-value attribute of a record. Values are JSON values; an error is logged as its text.
struct Attr {
  std::string key;
  base::Json value;
  Attr(std::string k, base::Json v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const base::Error& err) : key(std::move(k)), value(err.message()) {}
};

// The attribute "err" with an error's text.
inline Attr Err(const base::Error& err) { return Attr("err", err); }

// One log record as handlers see it; it borrows the caller's message and attributes.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view msg;
  std::span<const Attr> attrs;
  std::source_location source;
};

// Receives records. Implementations are safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Errors stay inside logging: Logger drops them.
  virtual base::Status Handle(const Record& record) = 0;
  // A handler whose records also carry `attrs`, after the ones it already has.
  virtual std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

// A component logger: cheap to copy; every record carries the logger's attributes. A
// default-constructed Logger writes through the process logger of the moment.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location loc = std::source_location::current()) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs,
           std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, attrs, loc);
  }
  bool Enabled(Level level) const;

  // A logger whose records also carry `attrs`.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  void Emit(Level level, std::string_view msg, std::span<const Attr> attrs,
            const std::source_location& loc) const;

  std::shared_ptr<Handler> handler_;
};

struct LogOptions {
  Level level = Level::kInfo;
  std::string log_dir;         // empty: DefaultLogDir()
  std::string file_name;       // empty: "app.log"
  int64_t max_size_bytes = 0;  // <= 0: 8 MiB
  int backups = 0;             // <= 0: 3
  bool stderr_output = false;
  bool add_source = false;
  bool debug_logs = false;
  std::string debug_log_dir;             // empty: DefaultLogDir() + "/debug"
  int64_t debug_log_max_size_bytes = 0;  // <= 0: 16 MiB
  int debug_log_backups = 0;             // <= 0: 5
  int debug_log_max_value_bytes = 0;     // <= 0: 4096
  std::map<std::string, std::string> debug_module_files;
};

// Sets up the process logging once; later calls do nothing and succeed. On error the process
// keeps logging to standard error only.
base::Status Init(const LogOptions& options);
// The logger of a component ("app", "storage.recovery", ...); empty name: no component attribute.
// Before Init (or after a failed one) the logger writes text to standard error only.
Logger For(std::string_view component);
// Closes the log files; records still reach standard error.
void Close();
// The six default debug files by category.
std::map<std::string, std::string> DefaultDebugModuleFiles();
// The default log directory: the application-data directory + "/logs".
base::Result<std::string> DefaultLogDir();

// The debug-logging settings of the environment: each has a "FENWYR_"-prefixed variable and a
// plain one (FENWYR_DEBUG_LOGS / DEBUG_LOGS, ..._DEBUG_LOG_DIR, ..._DEBUG_LOG_MAX_SIZE_BYTES,
// ..._DEBUG_LOG_BACKUPS, ..._DEBUG_LOG_MAX_VALUE_BYTES).
struct DebugLogEnv {
  bool requested = false;
  std::string dir;
  int64_t max_size_bytes = 16 << 20;
  int backups = 5;
  int max_value_bytes = 4096;
  bool operator==(const DebugLogEnv&) const = default;
};
DebugLogEnv ReadDebugLogEnv();
// Copies the debug directory, size limit, backups and value limit into `options`. `debug_logs`
// is left alone: whether the router is built is the caller's decision, not the environment's.
void ApplyDebugLogEnv(const DebugLogEnv& env, LogOptions& options);

}  // namespace fenwyr::logx
