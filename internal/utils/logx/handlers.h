#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/logx/logx.h"
#include "internal/utils/logx/rotator.h"

namespace fenwyr::logx {

// Written in place of a value whose key names a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True when `key` names a secret (token, password, secret, authorization, API or private key,
// ...), in any letter case.
bool IsSecretKey(std::string_view key);
// The value to log for `key`: secrets redacted, also under secret keys inside objects. Numbers,
// booleans and null stay (counts such as "input_tokens" are not secrets).
base::Json Redacted(std::string_view key, const base::Json& value);

enum class Format { kJSON, kText };

struct HandlerOptions {
  Level level = Level::kInfo;
  bool add_source = false;
  // Longer string values are cut to this many bytes when set and positive.
  const std::atomic<int>* max_value_bytes = nullptr;
};

// One record per line: JSON objects (time, level, msg, [source], attributes) or key=value text
// with the same fields.
class LineHandler : public Handler {
 public:
  LineHandler(Format format, std::shared_ptr<Writer> writer, HandlerOptions options);

  bool Enabled(Level level) const override { return level >= options_.level; }
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const override;

 private:
  void AppendAttr(std::string& out, const Attr& attr) const;

  Format format_;
  std::shared_ptr<Writer> writer_;
  HandlerOptions options_;
  std::string attrs_;  // the logger's attributes, already encoded
};

// Passes every record to each of its handlers that accepts the level.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override;
  // Every handler runs; the first error is returned.
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace fenwyr::logx
