#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::logx {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key-value attribute of a record. Values are JSON values; an error is logged as its text.
struct Attr {
  std::string key;
  base::Json value;
  Attr(std::string k, base::Json v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const base::Error& err) : key(std::move(k)), value(err.message()) {}
};

// The attribute "err" with an error's text.
inline Attr Err(const base::Error& err) { return Attr("err", err); }

class Handler;

// A component logger: cheap to copy; every record carries the logger's attributes.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  bool Enabled(Level level) const;

  // A logger whose records also carry `attrs`.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

struct LogOptions {
  Level level = Level::kInfo;
  std::string log_dir;
  std::string file_name;
  int64_t max_size_bytes = 0;
  int backups = 0;
  bool stderr_output = false;
  bool add_source = false;
  bool debug_logs = false;
  std::string debug_log_dir;
  int64_t debug_log_max_size_bytes = 0;
  int debug_log_backups = 0;
  int debug_log_max_value_bytes = 0;
  std::map<std::string, std::string> debug_module_files;
};

// Sets up the process logging once; later calls do nothing and succeed.
base::Status Init(LogOptions options);
// The logger of a component ("app", "storage.recovery", ...); empty name: no component attribute.
Logger For(std::string_view component);
// Closes the log files; records still reach standard error.
void Close();
// The six default debug files by category.
std::map<std::string, std::string> DefaultDebugModuleFiles();
// The default log directory: the application-data directory + "/logs".
base::Result<std::string> DefaultLogDir();

}  // namespace fenwyr::logx
