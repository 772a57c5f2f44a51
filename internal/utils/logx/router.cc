/*
 * Splits debug records over several JSON files by the component they carry. NewDebugRouter opens
 * one rotator per distinct file name and maps categories to handlers; DebugRouterHandler::Handle
 * then finds the first string "component", turns it into a category and passes the record on. The
 * handler map is shared with the routers that WithAttrs derives and is not changed after
 * construction. The value limit is one atomic for the whole process, set again by each
 * NewDebugRouter call.
 */
#include "internal/utils/logx/router.h"

#include <atomic>

#include "internal/base/strings.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/handlers.h"
#include "internal/utils/logx/rotator.h"

namespace fenwyr::logx {

namespace {

// 16 MiB; with 5 backups one file name can take about 96 MiB on disk.
constexpr int64_t kDefaultDebugMaxSize = 16 << 20;
constexpr int kDefaultDebugBackups = 5;
constexpr int kDefaultDebugValueLimit = 4096;

std::atomic<int> g_debug_value_limit{kDefaultDebugValueLimit};

struct CategoryRule {
  std::vector<std::string_view> words;
  const char* category;
};

// Row order is precedence, and words match anywhere in the name: "tools.pipeline" hits "pipeline"
// in the runtime row before "tool" is tried, and "task" counts as runtime through "ask".
const std::vector<CategoryRule>& CategoryRules() {
  static const std::vector<CategoryRule> rules = {
      {{"context", "summary", "cache"}, "context"},
      {{"llm", "provider", "adapter", "openai", "anthropic", "responses", "codex"}, "llm"},
      {{"runtime", "goal", "plan", "pipeline", "ask", "reflection", "sidecar", "skill"}, "runtime"},
      {{"tool", "subprocess", "terminal"}, "tools"},
      {{"http", "rpc"}, "http"},
      {{"stream", "agentsvc", "orchestrator", "transport", "secure"}, "stream"},
  };
  return rules;
}

}  // namespace

std::string CategoryForComponent(std::string_view component) {
  std::string c = base::ToLowerASCII(component);
  for (const auto& rule : CategoryRules()) {
    for (auto w : rule.words) {
      if (c.find(w) != std::string::npos) return rule.category;
    }
  }
  return "runtime";
}

Closer MultiCloser(std::vector<Closer> closers) {
  return [closers = std::move(closers)] {
    base::Status first = base::Ok();
    for (const auto& c : closers) {
      auto st = c();
      if (!st && first) first = st;
    }
    return first;
  };
}

int DebugValueLimit() { return g_debug_value_limit.load(std::memory_order_relaxed); }

base::Status DebugRouterHandler::Handle(const Record& record) {
  if (record.level > Level::kDebug) return base::Ok();
  std::string_view component;
  bool found = false;
  // The router's own attributes are searched first, so a component bound by WithAttrs wins over
  // one given with the record. Values that are not strings are passed over.
  for (auto attrs : {std::span<const Attr>(attrs_), record.attrs}) {
    for (const auto& a : attrs) {
      if (a.key == "component" && a.value.is_string()) {
        component = a.value.get_ref<const std::string&>();
        found = true;
        break;
      }
    }
    if (found) break;
  }
  auto it = handlers_->find(CategoryForComponent(component));
  // A category without a file falls back to runtime; if that is absent too, the record is dropped
  // and reported as OK.
  if (it == handlers_->end()) it = handlers_->find("runtime");
  if (it == handlers_->end()) return base::Ok();
  if (attrs_.empty()) return it->second->Handle(record);
  std::vector<Attr> all(record.attrs.begin(), record.attrs.end());
  all.insert(all.end(), attrs_.begin(), attrs_.end());
  // The copy only views `all`, which therefore has to live until the handler returns.
  Record copy = record;
  copy.attrs = all;
  return it->second->Handle(copy);
}

std::shared_ptr<Handler> DebugRouterHandler::WithAttrs(std::span<const Attr> attrs) const {
  std::vector<Attr> next = attrs_;
  next.insert(next.end(), attrs.begin(), attrs.end());
  return std::make_shared<DebugRouterHandler>(handlers_, std::move(next));
}

base::Result<DebugRouter> NewDebugRouter(const LogOptions& o) {
  g_debug_value_limit.store(
      o.debug_log_max_value_bytes > 0 ? o.debug_log_max_value_bytes : kDefaultDebugValueLimit,
      std::memory_order_relaxed);

  std::string dir = o.debug_log_dir;
  if (dir.empty()) {
    auto def = DefaultLogDir();
    if (!def) return base::Fail(def.error());
    dir = *def + "/debug";
  }
  if (auto st = filex::EnsureDir(dir); !st) {
    return base::Fail(base::Error::Wrap("logx: mkdir debug dir " + dir, st.error()));
  }

  auto files = DefaultDebugModuleFiles();
  for (const auto& [category, file] : o.debug_module_files) {
    if (base::TrimSpace(category).empty() || base::TrimSpace(file).empty()) continue;
    files[category] = file;
  }

  int64_t max_size =
      o.debug_log_max_size_bytes > 0 ? o.debug_log_max_size_bytes : kDefaultDebugMaxSize;
  int backups = o.debug_log_backups > 0 ? o.debug_log_backups : kDefaultDebugBackups;
  std::vector<Closer> closers;
  // Categories that name the same file share one handler and rotator; two rotators on one path
  // would count sizes separately and rename the file under each other.
  std::map<std::string, std::shared_ptr<Handler>> by_file;
  auto handlers = std::make_shared<DebugRouterHandler::HandlerMap>();
  for (const auto& [category, file] : files) {
    auto& h = by_file[file];
    if (!h) {
      auto rotator = std::make_shared<FileRotator>(std::string(dir).append("/").append(file),
                                                   max_size, backups);
      // On failure the files opened so far are closed here, since the caller gets no closer.
      if (auto st = rotator->Open(); !st) {
        (void)MultiCloser(std::move(closers))();
        return base::Fail(st.error());
      }
      // The closer holds the rotator too, so it can still be called after the handlers are gone.
      closers.push_back([rotator] { return rotator->Close(); });
      h = std::make_shared<LineHandler>(
          Format::kJSON, rotator,
          HandlerOptions{Level::kDebug, /*add_source=*/false, &g_debug_value_limit});
    }
    (*handlers)[category] = h;
  }
  return DebugRouter{std::make_shared<DebugRouterHandler>(std::move(handlers)),
                     MultiCloser(std::move(closers))};
}

}  // namespace fenwyr::logx
