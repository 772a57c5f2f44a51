#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/logx/logx.h"

namespace fenwyr::logx {

using Closer = std::function<base::Status()>;

// Closes each in order, all of them, and returns the first error.
Closer MultiCloser(std::vector<Closer> closers);

// The debug category of a component ("context", "llm", "runtime", "tools", "http", "stream");
// "runtime" when no rule matches.
std::string CategoryForComponent(std::string_view component);

// Sends debug records to one file per category, chosen by the record's "component".
class DebugRouterHandler : public Handler {
 public:
  using HandlerMap = std::map<std::string, std::shared_ptr<Handler>>;
  explicit DebugRouterHandler(std::shared_ptr<const HandlerMap> handlers,
                              std::vector<Attr> attrs = {})
      : handlers_(std::move(handlers)), attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override { return level <= Level::kDebug; }
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const override;

 private:
  std::shared_ptr<const HandlerMap> handlers_;
  std::vector<Attr> attrs_;
};

struct DebugRouter {
  std::shared_ptr<Handler> handler;
  Closer close;  // closes every debug file
};

// Opens the debug files of `options` (directory, sizes, module files) behind one router.
base::Result<DebugRouter> NewDebugRouter(const LogOptions& options);

// The limit on one value in debug records, as the router last set it.
int DebugValueLimit();

}  // namespace fenwyr::logx
