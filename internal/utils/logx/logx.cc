// Provisional implementation: text records on standard error only.
#include "internal/utils/logx/logx.h"

#include <cstdio>
#include <mutex>

#include "internal/base/env.h"

namespace fenwyr::logx {

class Handler {
 public:
  std::vector<Attr> attrs;
};

namespace {
const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    default: return "ERROR";
  }
}
std::mutex g_mu;
}  // namespace

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  std::string line = std::string("level=") + LevelName(level) + " msg=" + std::string(msg);
  if (handler_) {
    for (const auto& a : handler_->attrs) line += " " + a.key + "=" + base::WriteJSON(a.value);
  }
  for (const auto& a : attrs) line += " " + a.key + "=" + base::WriteJSON(a.value);
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= 0; }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  auto h = std::make_shared<Handler>();
  if (handler_) h->attrs = handler_->attrs;
  h->attrs.insert(h->attrs.end(), attrs.begin(), attrs.end());
  return Logger(h);
}

base::Status Init(LogOptions) { return base::Ok(); }

Logger For(std::string_view component) {
  Logger l;
  if (component.empty()) return l;
  return l.With({Attr("component", std::string(component))});
}

void Close() {}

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

}  // namespace fenwyr::logx
