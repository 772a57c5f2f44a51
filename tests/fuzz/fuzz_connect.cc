// The Connect framing as a stream's reader meets it: envelopes split from bytes that arrive in
// pieces, end-of-stream messages and unary error bodies. The reader gives exactly the envelopes
// that the framing (a flags byte, a 32-bit big-endian length, the payload) cuts from the whole
// stream, read here apart from it: none dropped, none made up, each with its flags and bytes; it
// fails where the first envelope claims more than the limit, and keeps an incomplete tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connect/wire.h"

namespace wire = fenwyr::connect::wire;

namespace {

constexpr size_t kLimit = 4096;

struct Cut {
  std::vector<std::pair<uint8_t, std::string>> frames;
  bool over_limit = false;  // the stream's next envelope claims more than the limit
  size_t tail = 0;          // bytes after the last whole envelope
};

Cut Frames(std::string_view s) {
  Cut cut;
  size_t at = 0;
  while (s.size() - at >= 5) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(s[at + i])); };
    const size_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    if (n > kLimit) {
      cut.over_limit = true;
      return cut;
    }
    if (s.size() - at - 5 < n) break;
    cut.frames.emplace_back(static_cast<uint8_t>(s[at]), std::string(s.substr(at + 5, n)));
    at += 5 + n;
  }
  cut.tail = s.size() - at;
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: how many bytes arrive at a time; the second: the HTTP status of a unary call.
  const size_t piece = data[0] % 16 + 1;
  const int status = 200 + data[1] * 2;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)wire::ParseUnaryError(status, stream);

  const Cut want = Frames(stream);
  wire::EnvelopeReader reader(kLimit);
  size_t taken = 0;
  uint64_t consumed = 0;
  bool failed = false;
  for (size_t at = 0; at < stream.size() && !failed; at += piece) {
    reader.Input().append(stream.substr(at, piece));
    for (;;) {
      auto next = reader.NextView();
      if (!next) {
        failed = true;  // an envelope over the limit ends the stream
        break;
      }
      if (!*next) break;
      const wire::FrameView& frame = **next;
      if (taken >= want.frames.size() || want.frames[taken].first != frame.flags ||
          want.frames[taken].second != frame.payload) {
        std::abort();
      }
      if (frame.flags & wire::kFlagEndStream) (void)wire::ParseEndStream(frame.payload);
      consumed += 5 + frame.payload.size();
      if (reader.Consumed() != consumed) std::abort();
      ++taken;
    }
  }
  if (taken != want.frames.size() || failed != want.over_limit) std::abort();
  if (!failed && (reader.Buffered() != want.tail || reader.Complete())) std::abort();
  return 0;
}
