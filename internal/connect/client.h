#pragma once

// Connect protocol client (binary Protocol Buffers codec, no compression) over HTTPClient.
//
// Unary calls: HTTP POST of the serialized request with "Content-Type: application/proto" and
// "Connect-Protocol-Version: 1"; a context deadline travels as "Connect-Timeout-Ms" and also ends
// the call locally. Response headers starting "Trailer-" are the call's trailers. A failed call
// returns an error whose code CodeOf() gives and whose text starts with the code's name
// ("unavailable: ...", "deadline_exceeded: context deadline exceeded").
//
// Bidirectional streams ("application/connect+proto"): every message travels in an envelope; the
// server ends the stream with an end-of-stream message that carries the trailers and, maybe, an
// error. Receive returns kEndOfStream (compare with base::Is) after a clean end; a stream that ends
// without that message, or by a reset, fails with an error instead. The client never half-closes;
// it ends a stream by cancelling the call's context (or destroying the stream), and Receive ends it
// once the server's end-of-stream message has come. (With libcurl 7.88 a response that ends
// cleanly without that message while the request is still open is not reported by libcurl at all:
// Receive then waits for a reset, the connection's end or the context. Over cleartext HTTP/2, when
// the server answers and resets the stream (RST_STREAM NO_ERROR) before it has read the request,
// libcurl 7.88 can drop that answer as it sends the next message: Receive then fails with
// "unavailable: stream error in the HTTP/2 framing layer" instead of the server's error.)
//
// Generated service stubs sit on top of the typed helpers at the end of this file:
//
//   class EchoServiceClient {
//    public:
//     EchoServiceClient(std::shared_ptr<connect::HTTPClient> http, std::string_view base_url)
//         : say_(http, connect::ProcedureURL(base_url, "/test.v1.EchoService/Say")),
//           chat_(http, connect::ProcedureURL(base_url, "/test.v1.EchoService/Chat")) {}
//     base::Result<connect::Response<SayResponse>> Say(const base::Context& ctx,
//                                                      const connect::Request<SayRequest>& req) {
//       return say_.CallUnary(ctx, req);
//     }
//     std::unique_ptr<connect::BidiStreamForClient<ChatRequest, ChatResponse>> Chat(
//         const base::Context& ctx) {
//       return chat_.CallBidiStream(ctx);
//     }
//    private:
//     connect::UnaryClient<SayRequest, SayResponse> say_;
//     connect::BidiStreamClient<ChatRequest, ChatResponse> chat_;
//   };

#include <google/protobuf/message_lite.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/base/mutex.h"
#include "internal/connect/code.h"
#include "internal/connect/http_client.h"
#include "internal/connect/wire.h"

namespace fenwyr::connect {

// Returned by Receive after the server ended the stream without an error.
extern const base::Error kEndOfStream;

// The largest message a stream accepts unless told otherwise.
inline constexpr size_t kDefaultReadMaxBytes = size_t{16} << 20;
// The largest answer a unary call takes: room for a long session's transcript, and a bound on
// what a broken or hostile server can make the client hold.
inline constexpr size_t kMaxUnaryResponseBytes = size_t{64} << 20;

// `base_url` with every trailing "/" cut, followed by `procedure` ("/pkg.Service/Method").
std::string ProcedureURL(std::string_view base_url, std::string_view procedure);

// ---- Serialized messages ---------------------------------------------------------------------

struct UnaryResult {
  std::string body;  // the serialized response message
  base::Header header;
  base::Header trailer;
};

// One unary call with a serialized request; `header` holds the caller's request headers. Only an
// `idempotent` call is sent again after an attempt that got no answer (see HTTPClient).
base::Result<UnaryResult> CallUnaryBytes(HTTPClient& client, const base::Context& ctx,
                                         const std::string& url, const base::Header& header,
                                         std::string_view body, bool idempotent = false);

// A client's end of a bidirectional stream, on serialized messages.
//
// Threads: one thread may Send while another Receives; concurrent Sends are serialised. The HTTP
// request goes out with the first message, so a Receive before any Send waits for that Send (or
// for the context's end). RequestHeader() may be changed until the first Send or Receive.
class BidiStream {
 public:
  BidiStream(std::shared_ptr<HTTPClient> client, const base::Context& ctx, std::string url);
  ~BidiStream();  // cancels the stream if it is still open
  BidiStream(const BidiStream&) = delete;
  BidiStream& operator=(const BidiStream&) = delete;

  // Request headers; change them only before the first Send or Receive.
  base::Header& RequestHeader() { return request_header_; }
  // The largest message Receive accepts; a longer one ends the stream with resource_exhausted
  // as soon as its length is seen. Set it before the first Receive.
  void SetReadMaxBytes(size_t n) EXCLUDES(recv_mu_);

  // Sends one message. Returns once the transport took it, without waiting for any answer.
  // Once Receive has seen the server's end of the stream, fails with what Receive returned.
  base::Status Send(std::string_view message);
  // The next message, or the error that ended the stream (kEndOfStream after a clean end). Once
  // it has failed, every further call returns the same error.
  base::Result<std::string> Receive();
  // As Receive, without copying the message: it lies in the stream's buffer until the next
  // Receive or ReceiveView.
  base::Result<std::string_view> ReceiveView() EXCLUDES(recv_mu_);
  // As ReceiveView, never waiting: nullopt where it would wait.
  base::Result<std::optional<std::string_view>> TryReceiveView() EXCLUDES(recv_mu_);
  // `hook` runs whenever a Receive may no longer wait, mostly on the HTTP client's own thread
  // (see Exchange::SetArrivalHook: short, never blocking, never waiting for that client), maybe
  // once more after the stream is gone.
  void SetArrivalHook(std::function<void()> hook) EXCLUDES(start_mu_);
  // Receive would return a message already read off the connection, without waiting.
  bool MessageWaiting() EXCLUDES(recv_mu_);
  // When the last byte of the message Receive last returned came off the connection (Unix ms);
  // 0 before the first. Read it on the receiving thread.
  int64_t LastArrivalUnixMs() EXCLUDES(recv_mu_);

  // Response headers: valid once Receive has returned.
  base::Header ResponseHeader() const;
  // Trailers from the end-of-stream message: valid once Receive has returned its final error.
  base::Header ResponseTrailer() const;

  // Ends receiving with `err` (a message that does not decode, say) and cancels the stream.
  void Fail(const base::Error& err);

 private:
  base::Result<Exchange*> Started() EXCLUDES(start_mu_);
  // The next message; nullopt only without `wait`, where it would wait.
  base::Result<std::optional<std::string_view>> NextLocked(bool wait) REQUIRES(recv_mu_);
  base::Error FinishReceive(base::Error err) EXCLUDES(state_mu_);
  // The error that ended receiving, or an empty error while the stream is open.
  base::Error Ended() const EXCLUDES(state_mu_);

  std::shared_ptr<HTTPClient> client_;
  base::Context ctx_;
  std::string url_;
  base::Header request_header_;

  base::Mutex start_mu_;
  std::unique_ptr<Exchange> exchange_ GUARDED_BY(start_mu_);
  base::Error start_err_ GUARDED_BY(start_mu_);
  std::function<void()> arrival_hook_ GUARDED_BY(start_mu_);

  base::Mutex send_mu_;
  base::Mutex recv_mu_;
  wire::EnvelopeReader reader_ GUARDED_BY(recv_mu_){kDefaultReadMaxBytes};
  // Arrival times of the bytes read so far: (stream offset after a read, when it came), oldest
  // first; marks wholly before the reader's consumed offset are dropped.
  std::deque<std::pair<uint64_t, int64_t>> arrivals_ GUARDED_BY(recv_mu_);
  uint64_t read_total_ GUARDED_BY(recv_mu_) = 0;
  int64_t last_arrival_ms_ GUARDED_BY(recv_mu_) = 0;
  bool head_checked_ GUARDED_BY(recv_mu_) = false;

  mutable base::Mutex state_mu_;
  base::Error final_err_ GUARDED_BY(state_mu_);
  base::Header header_ GUARDED_BY(state_mu_);
  base::Header trailer_ GUARDED_BY(state_mu_);
};

// ---- Protocol Buffers messages ---------------------------------------------------------------

// At most `max` top-level records of field `field` in one answer, counted on the wire before the
// answer is parsed: an empty entry costs two bytes there and far more once parsed. Field 0 counts
// nothing.
struct EntryLimit {
  uint32_t field = 0;
  size_t max = 0;
};

// A request message with its request headers.
template <typename T>
struct Request {
  T msg;
  base::Header header;
  // What the answer may hold beyond its bytes (kMaxUnaryResponseBytes).
  EntryLimit answer_entries;
};

// A response message with its response headers and trailers.
template <typename T>
struct Response {
  T msg;
  base::Header header;
  base::Header trailer;
};

namespace detail {
base::Result<std::string> Marshal(const google::protobuf::MessageLite& msg);
base::Status Unmarshal(std::string_view data, google::protobuf::MessageLite* msg);
// Fails with resource_exhausted when `data`, a serialized `type`, goes past `limit`.
base::Status CheckEntries(std::string_view data, const EntryLimit& limit, const std::string& type);
}  // namespace detail

// The client of one unary method. A method that changes nothing may be `idempotent`: a call of
// it is sent again when an attempt got no answer. Any other call goes out at most once.
template <typename Req, typename Res>
class UnaryClient {
 public:
  UnaryClient(std::shared_ptr<HTTPClient> client, std::string url, bool idempotent = false)
      : client_(std::move(client)), url_(std::move(url)), idempotent_(idempotent) {}

  base::Result<Response<Res>> CallUnary(const base::Context& ctx, const Request<Req>& req) const {
    auto body = detail::Marshal(req.msg);
    if (!body) return base::Fail(body.error());
    auto result = CallUnaryBytes(*client_, ctx, url_, req.header, *body, idempotent_);
    if (!result) return base::Fail(result.error());
    Response<Res> resp;
    if (auto st = detail::CheckEntries(result->body, req.answer_entries, resp.msg.GetTypeName());
        !st) {
      return base::Fail(st.error());
    }
    if (auto st = detail::Unmarshal(result->body, &resp.msg); !st) return base::Fail(st.error());
    resp.header = std::move(result->header);
    resp.trailer = std::move(result->trailer);
    return resp;
  }

  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<HTTPClient> client_;
  std::string url_;
  bool idempotent_;
};

// A bidirectional stream of typed messages (see BidiStream for the rules).
template <typename Req, typename Res>
class BidiStreamForClient {
 public:
  BidiStreamForClient(std::shared_ptr<HTTPClient> client, const base::Context& ctx, std::string url)
      : stream_(std::move(client), ctx, std::move(url)) {}

  base::Header& RequestHeader() { return stream_.RequestHeader(); }
  void SetReadMaxBytes(size_t n) { stream_.SetReadMaxBytes(n); }
  int64_t LastArrivalUnixMs() { return stream_.LastArrivalUnixMs(); }
  bool MessageWaiting() { return stream_.MessageWaiting(); }
  // `msg` is serialized before Send returns; the caller may reuse it afterwards.
  base::Status Send(const Req& msg) {
    auto body = detail::Marshal(msg);
    if (!body) return base::Fail(body.error());
    return stream_.Send(*body);
  }
  // An already serialized message.
  base::Status SendBytes(std::string_view message) { return stream_.Send(message); }
  // As Receive, never waiting: nullopt where it would wait.
  base::Result<std::optional<Res>> TryReceive() {
    auto data = stream_.TryReceiveView();
    if (!data) return base::Fail(data.error());
    if (!*data) return std::optional<Res>();
    std::optional<Res> msg(std::in_place);
    if (auto st = detail::Unmarshal(**data, &*msg); !st) {
      stream_.Fail(st.error());
      return base::Fail(st.error());
    }
    return msg;
  }
  void SetArrivalHook(std::function<void()> hook) { stream_.SetArrivalHook(std::move(hook)); }
  base::Result<Res> Receive() {
    auto data = stream_.ReceiveView();
    if (!data) return base::Fail(data.error());
    Res msg;
    if (auto st = detail::Unmarshal(*data, &msg); !st) {
      stream_.Fail(st.error());
      return base::Fail(st.error());
    }
    return msg;
  }
  base::Header ResponseHeader() const { return stream_.ResponseHeader(); }
  base::Header ResponseTrailer() const { return stream_.ResponseTrailer(); }

 private:
  BidiStream stream_;
};

// The client of one bidirectional streaming method.
template <typename Req, typename Res>
class BidiStreamClient {
 public:
  BidiStreamClient(std::shared_ptr<HTTPClient> client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}

  // Opens the stream; nothing is sent before its first Send or Receive.
  std::unique_ptr<BidiStreamForClient<Req, Res>> CallBidiStream(const base::Context& ctx) const {
    return std::make_unique<BidiStreamForClient<Req, Res>>(client_, ctx, url_);
  }

  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<HTTPClient> client_;
  std::string url_;
};

}  // namespace fenwyr::connect
