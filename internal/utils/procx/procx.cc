/*
 * Cuts a child's output into lines and offers a blocking start-and-wait call. Feed takes chunks of
 * any size and first lets PassPlainLines hand on whole lines straight from the chunk. Only a line
 * that is split across chunks, too long or ended by a carriage return is gathered in line_, which
 * Deliver finishes and resets. Finish must follow the last Feed, or an unterminated last line is
 * lost.
 */
#include "internal/utils/procx/procx.h"

#include <cstring>

namespace fenwyr::procx {

LineSplitter::LineSplitter(int64_t max_line_bytes, LineHandler handler, TextHandler text)
    : max_(max_line_bytes > 0 ? max_line_bytes : kDefaultMaxLineBytes),
      handler_(std::move(handler)),
      text_(std::move(text)) {
  line_.reserve(4096);
}

size_t LineSplitter::PassPlainLines(std::string_view chunk) {
  size_t end = 0;
  // No line that starts in a chunk within the budget can be over it: everything up to the last
  // line feed before the first carriage return goes on as it stands.
  if (text_ && static_cast<int64_t>(chunk.size()) <= max_) {
    const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
    const size_t limit =
        cr ? static_cast<size_t>(static_cast<const char*>(cr) - chunk.data()) : chunk.size();
    if (const void* nl = ::memrchr(chunk.data(), '\n', limit)) {
      end = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
    }
    if (cr == nullptr) {
      if (end > 0) text_(chunk.substr(0, end));
      return end;
    }
  }
  for (;;) {
    const void* nl = std::memchr(chunk.data() + end, '\n', chunk.size() - end);
    if (nl == nullptr) break;
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) - end;
    // With "ab\ncd\r\n", "ab" passes and the loop stops at "cd\r", so 3 is returned and Feed trims
    // the rest through line_.
    if (static_cast<int64_t>(n) > max_ || (n > 0 && chunk[end + n - 1] == '\r')) break;
    if (!text_ && handler_) handler_(chunk.substr(end, n));
    end += n + 1;
  }
  if (text_ && end > 0) text_(chunk.substr(0, end));
  return end;
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    // Without a partial line pending, whole lines are handed on from the chunk itself.
    if (!pending_) {
      chunk.remove_prefix(PassPlainLines(chunk));
      if (chunk.empty()) return;
    }
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    const size_t n = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
    // line_ never holds more than max_ bytes here, so this cannot wrap. With a budget of 4,
    // "abcdefg" keeps "abcd" and adds 3 to dropped_.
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
  // The mark comes on top of the budget, so a cut line is delivered longer than max_.
  if (dropped_ > 0) {
    line_ += "…[procx: 单行超出预算，已截断 " + std::to_string(dropped_) + " 字节)";
  }
  if (text_) {
    line_ += '\n';
    text_(line_);
  } else if (handler_) {
    handler_(line_);
  }
  line_.clear();
  dropped_ = 0;
  pending_ = false;
}

base::Status Run(const base::Context& ctx, StartOptions opts) {
  auto p = StartCtx(ctx, std::move(opts));
  if (!p) return base::Fail(p.error());
  // Wait returns once the run is done, so the Stop after it returns at once.
  base::Status st = (*p)->Wait();
  (*p)->Stop();
  return st;
}

}  // namespace fenwyr::procx
