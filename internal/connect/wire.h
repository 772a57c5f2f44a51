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

// Takes the first complete envelope off the front of `buf`; nullopt while it is incomplete.
std::optional<Frame> TakeEnvelope(std::string& buf);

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
