// The Connect framing as a stream's reader meets it: envelopes split from bytes that arrive in
// pieces, end-of-stream messages and unary error bodies. The envelopes taken, written again,
// are exactly the bytes the reader consumed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/connect/wire.h"

namespace wire = fenwyr::connect::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: how many bytes arrive at a time; the second: the HTTP status of a unary call.
  const size_t piece = data[0] % 16 + 1;
  const int status = 200 + data[1] * 2;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)wire::ParseUnaryError(status, stream);

  wire::EnvelopeReader reader(4096);
  std::string rewritten;
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.Input().append(stream.substr(at, piece));
    for (;;) {
      auto next = reader.Next();
      if (!next) return 0;  // an envelope over the limit ends the stream
      if (!*next) break;
      const wire::Frame& frame = **next;
      if (frame.flags & wire::kFlagEndStream) (void)wire::ParseEndStream(frame.payload);
      rewritten += wire::Envelope(frame.flags, frame.payload);
      if (rewritten.size() != reader.Consumed() ||
          stream.substr(0, rewritten.size()) != rewritten) {
        std::abort();
      }
    }
  }
  return 0;
}
