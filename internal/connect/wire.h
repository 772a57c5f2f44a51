#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/connect/code.h"

// The Connect protocol's framing: envelopes of the streaming protocol, end-of-stream messages and
// JSON error bodies.
namespace fenwyr::connect::wire {

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;
inline constexpr size_t kEnvelopeHeaderSize = 5;

// One envelope: a flags byte, the payload's length as 4 bytes big-endian, the payload.
std::string Envelope(uint8_t flags, std::string_view payload);

struct Frame {
  uint8_t flags = 0;
  std::string payload;
};

// A frame whose payload lies in the reader's buffer.
struct FrameView {
  uint8_t flags = 0;
  std::string_view payload;
};

// Splits a byte stream into envelopes as the bytes arrive. A taken envelope only advances a read
// offset; the consumed front is dropped once it is at least as long as what is left, so the cost
// stays linear in the bytes however many envelopes wait behind each other.
class EnvelopeReader {
 public:
  // `max_payload`: the largest payload accepted; a longer one fails as soon as its length is seen.
  explicit EnvelopeReader(size_t max_payload) : max_payload_(max_payload) {}

  // The buffer to append arriving bytes to.
  std::string& Input();
  // The next complete envelope, nullopt while it is incomplete, or resource_exhausted for an
  // envelope that claims more than the limit.
  base::Result<std::optional<Frame>> Next();
  // As Next, without copying the payload: valid until the next call to Input, Next or NextView.
  base::Result<std::optional<FrameView>> NextView();
  // Bytes taken by Next so far, over the whole stream.
  uint64_t Consumed() const { return consumed_; }
  // Bytes appended and not yet taken.
  size_t Buffered() const { return buf_.size() - off_; }
  // Next would give an envelope (or fail) without more input.
  bool Complete() const;

 private:
  size_t max_payload_;
  std::string buf_;
  size_t off_ = 0;
  uint64_t consumed_ = 0;
};

// The end-of-stream message's meaning: the error it carries (empty for a clean end) and its
// metadata, which are the stream's trailers.
struct EndStream {
  base::Error error;
  base::Header trailer;
};
base::Result<EndStream> ParseEndStream(std::string_view json);

// The error of a failed unary call from its HTTP status and JSON body ({"code", "message"}); a
// body that is not a Connect error gives the status's code and text.
base::Error ParseUnaryError(int http_status, std::string_view body);

}  // namespace fenwyr::connect::wire
