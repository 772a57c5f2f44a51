/*
 * Frames and unframes the byte stream and turns JSON error bodies into errors. Envelope writes the
 * layout that EnvelopeReader takes apart: bytes are appended through Input, then Next or NextView
 * take frames until they give nullopt, both moving one read offset over one buffer. ParseEndStream
 * and ParseUnaryError both build their errors through ErrorFromJSON and differ in the fallback
 * code they pass.
 */
#include "internal/connect/wire.h"

#include "internal/base/json.h"

namespace fenwyr::connect::wire {

namespace {

// The error described by a JSON {"code", "message"} object; `fallback` when the code is missing
// or unknown.
base::Error ErrorFromJSON(const base::Json& obj, Code fallback) {
  Code code = fallback;
  std::string message;
  if (obj.is_object()) {
    if (auto it = obj.find("code"); it != obj.end() && it->is_string()) {
      // An unknown name leaves the fallback in place, yet the message is still kept: "bogus" with
      // message "m" under a 503 gives "unavailable: m".
      if (auto c = CodeFromName(it->get<std::string>())) code = *c;
    }
    if (auto it = obj.find("message"); it != obj.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  return NewError(code, message);
}

}  // namespace

std::string Envelope(uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(kEnvelopeHeaderSize + payload.size());
  auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

std::string& EnvelopeReader::Input() {
  // The erase moves only the unread tail, here no longer than the part it drops: with 12 bytes
  // buffered and 7 taken, 5 move.
  if (off_ > 0 && off_ >= buf_.size() - off_) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  return buf_;
}

base::Result<std::optional<Frame>> EnvelopeReader::Next() {
  auto view = NextView();
  if (!view) return base::Fail(view.error());
  if (!*view) return std::nullopt;
  return Frame{.flags = (*view)->flags, .payload = std::string((*view)->payload)};
}

bool EnvelopeReader::Complete() const {
  const size_t avail = buf_.size() - off_;
  if (avail < kEnvelopeHeaderSize) return false;
  // Goes through uint8_t because a signed char of 0x80 or more would sign-extend and set the upper
  // bits of the length.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[off_ + i])); };
  const size_t n = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
  // A length over the limit counts as complete, since NextView fails on it without waiting for the
  // payload.
  return n > max_payload_ || avail - kEnvelopeHeaderSize >= n;
}

base::Result<std::optional<FrameView>> EnvelopeReader::NextView() {
  // What the last view pointed at is given up now, not when it was handed out.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  const size_t avail = buf_.size() - off_;
  if (avail < kEnvelopeHeaderSize) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[off_ + i])); };
  const size_t n = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
  // Nothing is taken on this path, so calling again on the same buffer fails again.
  if (n > max_payload_) {
    return base::Fail(NewError(Code::kResourceExhausted, "message size " + std::to_string(n) +
                                                             " is larger than configured max " +
                                                             std::to_string(max_payload_)));
  }
  // At least 5 bytes are there by now, so the subtraction cannot wrap.
  if (avail - kEnvelopeHeaderSize < n) return std::nullopt;
  FrameView f;
  f.flags = static_cast<uint8_t>(buf_[off_]);
  f.payload = std::string_view(buf_).substr(off_ + kEnvelopeHeaderSize, n);
  // Only the offset moves; erasing the bytes here would invalidate the view about to be returned.
  off_ += kEnvelopeHeaderSize + n;
  consumed_ += kEnvelopeHeaderSize + n;
  return f;
}

base::Result<EndStream> ParseEndStream(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed || !parsed->is_object()) {
    return base::Fail(NewError(Code::kInternal, "protocol error: invalid end-of-stream message"));
  }
  EndStream end;
  if (auto it = parsed->find("metadata"); it != parsed->end() && it->is_object()) {
    for (const auto& [name, values] : it->items()) {
      if (!values.is_array()) continue;
      for (const auto& v : values) {
        if (v.is_string()) end.trailer.Add(name, v.get<std::string>());
      }
    }
  }
  // A null "error" counts as none. Any other value, even a non-object, makes an error, kUnknown
  // unless it names a known code.
  if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
    end.error = ErrorFromJSON(*it, Code::kUnknown);
  }
  return end;
}

base::Error ParseUnaryError(int http_status, std::string_view body) {
  Code fallback = CodeFromHTTPStatus(http_status);
  auto parsed = base::ParseJSON(body);
  // An object without "code" falls through to the status text, and its "message" is dropped.
  if (parsed && parsed->is_object() && parsed->contains("code")) {
    return ErrorFromJSON(*parsed, fallback);
  }
  return NewError(fallback, "HTTP status " + std::to_string(http_status));
}

}  // namespace fenwyr::connect::wire
