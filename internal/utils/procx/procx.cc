#include "internal/utils/procx/procx.h"

#include <cstring>

namespace fenwyr::procx {

LineSplitter::LineSplitter(int64_t max_line_bytes, LineHandler handler)
    : max_(max_line_bytes > 0 ? max_line_bytes : kDefaultMaxLineBytes),
      handler_(std::move(handler)) {
  line_.reserve(4096);
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    const size_t n = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
    const size_t room = static_cast<size_t>(max_) - line_.size();
    const size_t keep = n < room ? n : room;
    line_.append(chunk.data(), keep);
    dropped_ += static_cast<int64_t>(n - keep);
    pending_ = pending_ || n > 0;
    if (nl == nullptr) return;
    Deliver();
    chunk.remove_prefix(n + 1);
  }
}

void LineSplitter::Finish() {
  if (pending_) Deliver();
}

void LineSplitter::Deliver() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (dropped_ > 0) {
    line_ += "…[procx: 单行超出预算，已截断 " + std::to_string(dropped_) + " 字节)";
  }
  if (handler_) handler_(line_);
  line_.clear();
  dropped_ = 0;
  pending_ = false;
}

base::Status Run(const base::Context& ctx, StartOptions opts) {
  auto p = StartCtx(ctx, std::move(opts));
  if (!p) return base::Fail(p.error());
  base::Status st = (*p)->Wait();
  (*p)->Stop();
  return st;
}

}  // namespace fenwyr::procx
