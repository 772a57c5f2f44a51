/*
 * Client side of the Connect protocol over HTTP: unary calls that return one whole response, and a
 * two-way stream of enveloped messages. A BidiStream opens its exchange on the first send or
 * receive; receiving then checks the response head once and cuts messages out of the bytes read.
 * Sending and receiving hold separate locks, so one can go on while the other waits; the start and
 * state locks are taken inside them for short steps. The first final error recorded ends the
 * stream for both directions.
 */
#include "internal/connect/client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <chrono>

#include "internal/base/strings.h"
#include "internal/connect/wire.h"

namespace fenwyr::connect {

// What a receive returns when the end-of-stream message carries no error, so callers can tell a
// normal end from a failure.
const base::Error kEndOfStream = base::Error::Sentinel("connect: end of stream");

namespace {

constexpr std::string_view kUnaryContentType = "application/proto";
constexpr std::string_view kStreamContentType = "application/connect+proto";

// A transport failure as a Connect error: a finished context keeps its meaning, anything else is
// "unavailable" (the connection could not carry the call).
base::Error FromTransport(const base::Error& err) {
  if (err.Is(base::kCanceled)) return NewError(Code::kCanceled, err.message());
  if (err.Is(base::kDeadlineExceeded)) return NewError(Code::kDeadlineExceeded, err.message());
  // An error that already has a more precise code is kept as it is; only one whose code reads as
  // unknown becomes unavailable.
  if (CodeOf(err) != Code::kUnknown) return err;
  return NewError(Code::kUnavailable, err.message());
}

// The headers every call carries; fails when the deadline has already passed.
base::Status AddProtocolHeaders(const base::Context& ctx, std::string_view content_type,
                                base::Header& h) {
  if (ctx.Done()) return base::Fail(FromTransport(ctx.Err()));
  h.Set("Content-Type", content_type);
  h.Set("Connect-Protocol-Version", "1");
  if (auto left = ctx.Remaining()) {
    // Rounded up, so 0.4 ms left is sent as 1 and not as 0. A deadline already passed fails here,
    // before a request goes out.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) return base::Fail(NewError(Code::kDeadlineExceeded, "context deadline exceeded"));
    h.Set("Connect-Timeout-Ms", std::to_string(ms));
  }
  return base::Ok();
}

// Compares without case and without parameters: "Application/Proto; charset=utf-8" matches
// "application/proto". `want` must be in lower case, as only the header's value is folded.
bool HasContentType(const base::Header& h, std::string_view want) {
  std::string ct = base::ToLowerASCII(base::TrimSpace(h.Get("Content-Type")));
  if (auto semi = ct.find(';'); semi != std::string::npos) {
    ct = std::string(base::TrimSpace(ct.substr(0, semi)));
  }
  return ct == want;
}

// An empty value counts as identity, so a response need not name an encoding.
bool Identity(const base::Header& h, std::string_view name) {
  std::string enc(base::TrimSpace(h.Get(name)));
  return enc.empty() || base::EqualFoldASCII(enc, "identity");
}

}  // namespace

// Strips every trailing slash of the base and adds none, so `procedure` must bring its own: "a//"
// and "/p" give "a/p".
std::string ProcedureURL(std::string_view base_url, std::string_view procedure) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(procedure);
}

base::Result<UnaryResult> CallUnaryBytes(HTTPClient& client, const base::Context& ctx,
                                         const std::string& url, const base::Header& header,
                                         std::string_view body, bool idempotent) {
  HTTPRequest req;
  req.idempotent = idempotent;
  req.ctx = ctx;
  req.method = "POST";
  req.url = url;
  req.header = header;
  req.body = std::string(body);
  req.max_body_bytes = kMaxUnaryResponseBytes;
  if (auto st = AddProtocolHeaders(ctx, kUnaryContentType, req.header); !st) {
    return base::Fail(st.error());
  }
  auto resp = client.Do(req);
  if (!resp) return base::Fail(FromTransport(resp.error()));
  // Checked before the status and the body, because a cut body cannot be parsed reliably either as
  // a message or as an error. An oversized error response is therefore reported as resource
  // exhausted too.
  if (resp->body_truncated) {
    return base::Fail(
        NewError(Code::kResourceExhausted,
                 "response larger than configured max " + std::to_string(kMaxUnaryResponseBytes)));
  }

  UnaryResult out;
  constexpr std::string_view kTrailerPrefix = "trailer-";
  // A unary response carries its trailers as headers with a prefix: "Trailer-Foo" becomes the
  // trailer "Foo". A header named just "trailer-" stays a header, since nothing would be left of
  // its name.
  for (const auto& [name, value] : resp->header.fields()) {
    if (name.size() > kTrailerPrefix.size() &&
        base::EqualFoldASCII(name.substr(0, kTrailerPrefix.size()), kTrailerPrefix)) {
      out.trailer.Add(name.substr(kTrailerPrefix.size()), value);
    } else {
      out.header.Add(name, value);
    }
  }
  if (resp->status != 200) {
    // An encoded error body cannot be read here, so the error is made from the HTTP status alone.
    if (!Identity(resp->header, "Content-Encoding")) {
      return base::Fail(NewError(CodeFromHTTPStatus(resp->status),
                                 "HTTP status " + std::to_string(resp->status)));
    }
    return base::Fail(wire::ParseUnaryError(resp->status, resp->body));
  }
  // Checked only after the status, since error responses have been handled above and need not have
  // the message content type.
  if (!HasContentType(resp->header, kUnaryContentType)) {
    return base::Fail(NewError(
        Code::kInternal, "invalid content-type \"" + resp->header.Get("Content-Type") + "\""));
  }
  if (!Identity(resp->header, "Content-Encoding")) {
    return base::Fail(NewError(Code::kInternal, "unsupported response encoding \"" +
                                                    resp->header.Get("Content-Encoding") + "\""));
  }
  out.body = std::move(resp->body);
  return out;
}

// ---------------------------------------------------------------------------------------------

BidiStream::BidiStream(std::shared_ptr<HTTPClient> client, const base::Context& ctx,
                       std::string url)
    : client_(std::move(client)), ctx_(ctx), url_(std::move(url)) {}

BidiStream::~BidiStream() = default;  // the exchange cancels itself

// Opens the exchange once, whichever of Send and the receive calls comes first; the lock makes a
// concurrent second caller wait for that result. A failure is kept and returned to later callers
// without another attempt. The pointer stays valid for the life of the stream.
base::Result<Exchange*> BidiStream::Started() {
  base::MutexLock lock(start_mu_);
  if (exchange_) return exchange_.get();
  if (!start_err_.empty()) return base::Fail(start_err_);
  HTTPRequest req;
  req.ctx = ctx_;
  req.method = "POST";
  req.url = url_;
  // The request headers are read here, when the exchange is opened; changes made after that do not
  // reach the service.
  req.header = request_header_;
  if (auto st = AddProtocolHeaders(ctx_, kStreamContentType, req.header); !st) {
    start_err_ = st.error();
    return base::Fail(start_err_);
  }
  auto ex = client_->Open(req);
  if (!ex) {
    start_err_ = NewError(Code::kUnknown, ex.error().message());
    return base::Fail(start_err_);
  }
  exchange_ = std::move(*ex);
  // Hands over a hook that was set before the exchange existed. SetArrivalHook covers the other
  // order, and both run under start_mu_, so no hook is lost in between.
  if (arrival_hook_) exchange_->SetArrivalHook(arrival_hook_);
  return exchange_.get();
}

base::Status BidiStream::Send(std::string_view message) {
  base::MutexLock lock(send_mu_);
  // Checked before Started, so a stream that has already ended does not open an exchange just to
  // fail.
  if (auto ended = Ended(); !ended.empty()) return base::Fail(ended);
  auto ex = Started();
  if (!ex) return base::Fail(ex.error());
  if (auto st = (*ex)->Write(wire::Envelope(0, message)); !st) {
    // The write may have failed because a receive or Fail ended the stream meanwhile. That
    // recorded end says more than the transport's error, so it is preferred.
    if (auto ended = Ended(); !ended.empty()) return base::Fail(ended);
    return base::Fail(FromTransport(st.error()));
  }
  return base::Ok();
}

base::Error BidiStream::Ended() const {
  base::MutexLock lock(state_mu_);
  return final_err_;
}

// The first end wins and is what comes back, so the result may differ from `err`. Callers must
// return the result, not their own error, for both directions to report the same end.
base::Error BidiStream::FinishReceive(base::Error err) {
  base::MutexLock lock(state_mu_);
  if (final_err_.empty()) final_err_ = std::move(err);
  return final_err_;
}

// Does not take recv_mu_, which a waiting Receive holds, so it can end that wait. The error is
// recorded before the cancel, so a call woken by it finds the final error in place.
void BidiStream::Fail(const base::Error& err) {
  FinishReceive(err);
  Exchange* ex = nullptr;
  {
    base::MutexLock lock(start_mu_);
    ex = exchange_.get();
  }
  // Outside the lock: a cancel may run the arrival hook, which reads this stream. The exchange,
  // once made, lives as long as the stream.
  if (ex != nullptr) ex->Cancel(err);
}

// Replaces the whole reader along with any bytes it has buffered, so it belongs before the first
// receive.
void BidiStream::SetReadMaxBytes(size_t n) {
  base::MutexLock lock(recv_mu_);
  reader_ = wire::EnvelopeReader(n);
}

// Asks only the reader: bytes that the exchange holds but no receive has taken yet do not count.
// It waits for recv_mu_, and so for a Receive in progress.
bool BidiStream::MessageWaiting() {
  base::MutexLock lock(recv_mu_);
  return reader_.Complete();
}

int64_t BidiStream::LastArrivalUnixMs() {
  base::MutexLock lock(recv_mu_);
  return last_arrival_ms_;
}

base::Result<std::string> BidiStream::Receive() {
  auto view = ReceiveView();
  if (!view) return base::Fail(view.error());
  // Copied, so the caller's message does not depend on the reader's buffer, to which later
  // receives append.
  return std::string(*view);
}

base::Result<std::string_view> BidiStream::ReceiveView() {
  base::MutexLock lock(recv_mu_);
  auto next = NextLocked(true);
  if (!next) return base::Fail(next.error());
  // Both dereferences are sound: with `wait` set, NextLocked has no path that returns an empty
  // optional.
  return **next;
}

// Has three outcomes: an error once the stream has ended, an empty optional when no whole message
// is there yet, or the message. It still opens the exchange if nothing has done so.
base::Result<std::optional<std::string_view>> BidiStream::TryReceiveView() {
  base::MutexLock lock(recv_mu_);
  return NextLocked(false);
}

void BidiStream::SetArrivalHook(std::function<void()> hook) {
  base::MutexLock lock(start_mu_);
  arrival_hook_ = std::move(hook);
  if (exchange_) exchange_->SetArrivalHook(arrival_hook_);
}

// The common body of the receive calls, run with recv_mu_ held. It delivers what is already
// buffered before it reads more, and loops until a whole message, an end or, without `wait`, a
// lack of bytes stops it.
base::Result<std::optional<std::string_view>> BidiStream::NextLocked(bool wait) {
  {
    base::MutexLock state(state_mu_);
    // Once ended, each further receive repeats the same error and does not touch the exchange.
    if (!final_err_.empty()) return base::Fail(final_err_);
  }
  auto started = Started();
  if (!started) return base::Fail(FinishReceive(started.error()));
  Exchange* ex = *started;

  if (!head_checked_) {
    // Without `wait` the call leaves before WaitHead could block; head_checked_ stays false, so a
    // later call tries again.
    if (!wait && !ex->HeadReady()) return std::optional<std::string_view>();
    if (auto st = ex->WaitHead(); !st) return base::Fail(FinishReceive(FromTransport(st.error())));
    // Set before the status and content type are checked. If one of them fails, the recorded final
    // error stops later calls at the top, so the head need not be looked at again.
    head_checked_ = true;
    base::Header h = ex->header();
    {
      base::MutexLock state(state_mu_);
      // Stored before the checks below, so the headers can be read even when the response is
      // refused. ResponseHeader may run on another thread, hence the state lock.
      header_ = h;
    }
    int status = ex->status();
    if (status != 200) {
      return base::Fail(FinishReceive(
          NewError(CodeFromHTTPStatus(status), "HTTP status " + std::to_string(status))));
    }
    if (!HasContentType(h, kStreamContentType)) {
      return base::Fail(FinishReceive(
          NewError(Code::kInternal, "invalid content-type \"" + h.Get("Content-Type") + "\"")));
    }
  }

  for (;;) {
    auto next = reader_.NextView();
    if (!next) {
      // Nothing of it is read: the stream ends here rather than buffer what it claims.
      base::Error err = FinishReceive(next.error());
      ex->Cancel(err);
      return base::Fail(err);
    }
    if (auto& frame = *next) {
      // Finds the chunk that brought the frame's last byte. With chunks ending at bytes 10 and 25,
      // a frame ending at 20 drops the first and takes the time of the second. That entry stays,
      // as the next frame may end in the same chunk.
      const uint64_t frame_end = reader_.Consumed();
      while (!arrivals_.empty() && arrivals_.front().first < frame_end) arrivals_.pop_front();
      if (!arrivals_.empty()) last_arrival_ms_ = arrivals_.front().second;
      if (frame->flags & wire::kFlagEndStream) {
        auto end = wire::ParseEndStream(frame->payload);
        if (!end) return base::Fail(FinishReceive(end.error()));
        {
          base::MutexLock state(state_mu_);
          // Stored before FinishReceive, so whoever sees the final error can already read the
          // trailers.
          trailer_ = end->trailer;
        }
        base::Error final = FinishReceive(end->error.empty() ? kEndOfStream : end->error);
        // The service has said its last word; with the request still open, libcurl would keep
        // taking messages that nobody reads. Ending the exchange makes every Send, waiting or
        // later, fail with this end.
        ex->Cancel(final);
        return base::Fail(final);
      }
      if (frame->flags & wire::kFlagCompressed) {
        return base::Fail(FinishReceive(
            NewError(Code::kInternal, "protocol error: compressed message without encoding")));
      }
      return std::optional<std::string_view>(frame->payload);
    }
    std::string& in = reader_.Input();
    const size_t before = in.size();
    int64_t arrived_ms = 0;
    Exchange::ReadState got = Exchange::ReadState::kEnded;
    if (wait) {
      // A false result leaves `got` at kEnded, so both ways of reading share the handling of the
      // end below.
      if (ex->Read(in, &arrived_ms)) got = Exchange::ReadState::kBytes;
    } else {
      got = ex->TryRead(in, &arrived_ms);
      if (got == Exchange::ReadState::kEmpty) return std::optional<std::string_view>();
    }
    if (got == Exchange::ReadState::kBytes) {
      // Counts all bytes read over the stream's life, on the same scale as reader_.Consumed(), so
      // the two can be compared above.
      read_total_ += in.size() - before;
      arrivals_.emplace_back(read_total_, arrived_ms);
    } else {
      base::Error err = ex->Result();
      // An HTTP body that ends without a transport error is still a failure here, because only an
      // end-of-stream message may finish the stream. Leftover bytes show that it broke off inside
      // a message.
      if (err.empty()) {
        err = NewError(Code::kInternal,
                       reader_.Buffered() == 0
                           ? "protocol error: stream ended without end-of-stream message"
                           : "protocol error: stream ended inside a message");
      } else {
        err = FromTransport(err);
      }
      return base::Fail(FinishReceive(err));
    }
  }
}

// Empty until a receive has seen the response head. The copy is made under the lock, so the caller
// can keep it.
base::Header BidiStream::ResponseHeader() const {
  base::MutexLock lock(state_mu_);
  return header_;
}

// Empty until the end-of-stream message has been parsed.
base::Header BidiStream::ResponseTrailer() const {
  base::MutexLock lock(state_mu_);
  return trailer_;
}

// ---------------------------------------------------------------------------------------------

namespace detail {

base::Result<std::string> Marshal(const google::protobuf::MessageLite& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return base::Fail(NewError(Code::kInternal, "marshal " + msg.GetTypeName()));
  }
  return out;
}

base::Status Unmarshal(std::string_view data, google::protobuf::MessageLite* msg) {
  if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Fail(NewError(Code::kInvalidArgument, "unmarshal into " + msg->GetTypeName()));
  }
  return base::Ok();
}

// Walks the top-level fields without building the message, so too many entries are refused before
// memory is spent on them. Entries nested inside other fields are skipped whole and not counted.
base::Status CheckEntries(std::string_view data, const EntryLimit& limit, const std::string& type) {
  // Protobuf field numbers start at 1, so 0 can stand for no limit.
  if (limit.field == 0) return base::Ok();
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  size_t entries = 0;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    // The count goes up only when the field number matches. With a max of 2 the third occurrence
    // fails, and the rest is not read.
    if (WireFormatLite::GetTagFieldNumber(tag) == static_cast<int>(limit.field) &&
        ++entries > limit.max) {
      return base::Fail(
          NewError(Code::kResourceExhausted, "response has more than the configured max of " +
                                                 std::to_string(limit.max) + " entries in field " +
                                                 std::to_string(limit.field) + " of " + type));
    }
    // What does not skip would not parse either; it is not counted past.
    if (!WireFormatLite::SkipField(&in, tag)) break;
  }
  // ReadTag returns 0 both at the end and for a bad tag; ConsumedEntireMessage tells the two
  // apart. A field that could not be skipped ends here as well.
  if (!in.ConsumedEntireMessage() || in.CurrentPosition() != static_cast<int>(data.size())) {
    return base::Fail(NewError(Code::kInvalidArgument, "unmarshal into " + type));
  }
  return base::Ok();
}

}  // namespace detail

}  // namespace fenwyr::connect
