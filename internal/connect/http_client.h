#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/header.h"

namespace fenwyr::connect {

// Runs on a copy of every outgoing request's header fields just before it is sent (the
// User-Agent is added this way). Never changes the caller's request.
using RequestHook = std::function<void(base::Header&)>;

enum class Protocol {
  // http:// URLs only, HTTP/2 over plain TCP, no upgrade step. libcurl before 8.0 cannot reuse
  // such a connection, so there each request gets its own.
  kH2PriorKnowledge,
  kH2TLS,    // https:// URLs only, HTTP/2 negotiated by ALPN; HTTP/1.1 is refused
  kGeneral,  // http:// and https://, HTTP/2 over TLS when offered, else HTTP/1.1
};

struct HTTPClientOptions {
  Protocol protocol = Protocol::kGeneral;
  RequestHook prepare;
  // PEM trust anchors used in place of the system trust store (tests with their own CA).
  std::string ca_file;
  // Refuse every request whose URL host is not a loopback host (see IsLoopbackHost).
  bool loopback_only = false;
  // kGeneral only: follow redirects itself. Off, a redirect comes back as the response, with
  // the resolved target in HTTPResponse::redirect_url, and the caller decides.
  bool follow_redirects = true;
};

struct HTTPRequest {
  base::Context ctx;  // cancels the request; its deadline is the request's time limit
  std::string method = "GET";
  std::string url;
  base::Header header;
  std::string body;
  // Keep at most this many bytes of the response body and end the transfer once more arrive
  // (HTTPResponse::body_truncated); 0 keeps the whole body.
  size_t max_body_bytes = 0;
  // Whether the request may go out again when an attempt got no answer: a kept connection that
  // turned out dead, or an HTTP/2 error. Unset, GET, HEAD, OPTIONS, PUT and DELETE may; a request
  // that may not goes out at most once and fails instead.
  std::optional<bool> idempotent;
  // Start only, both optional, both called on the client's own thread (keep them short, never
  // block in them). on_head: each response head once it has arrived (again after a redirect).
  // on_body: each chunk of the body as it arrives, instead of collecting it into
  // HTTPResponse::body; false ends the exchange, which then fails with kBodyRefused.
  std::function<void(int status, const base::Header& header)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

// Why an exchange ended whose on_body returned false.
extern const base::Error kBodyRefused;
// The cause of a failure to reach the server at all: its name did not resolve, or nothing took
// the connection. Nothing of the request went out.
extern const base::Error kUnreachable;

struct HTTPResponse {
  int status = 0;
  base::Header header;
  base::Header trailer;  // HTTP trailer fields, if the server sent any
  std::string body;
  bool body_truncated = false;  // the body went on past the request's max_body_bytes
  // The absolute target of a redirect that was not followed; empty otherwise.
  std::string redirect_url;
};

class Exchange;

// An HTTP client over libcurl. The requests of one client share a connection pool, so HTTP/2
// requests to the same origin are multiplexed on one connection; one background thread drives
// them. Streams (Open) have a pool and a thread of their own: libcurl 7.88 ends every complete
// HTTP/2 response with a RST_STREAM, and a server that limits their rate (nghttp2 allows a burst
// of 1,000, then 33 a second) drops the whole connection with GOAWAY; a burst of requests must
// not take long-lived streams down with it. A request that fails that way before any byte of
// its answer arrived is sent once more on a new connection, as is one whose kept connection died
// under it, if it may go out twice (HTTPRequest::idempotent); one that may not fails instead,
// unless the server said it did not process it: a refused stream (REFUSED_STREAM) or one above a
// GOAWAY's last stream (RFC 9113, section 8.7). libcurl tells that only where it writes so in its
// texts: for a refused stream on a new connection, and for a GOAWAY read on the request's own
// transfer; a refusal it does not tell from a dropped connection still fails such a request.
// Safe for concurrent use.
//
// Idle connections get TCP keepalive probes after 30 s without traffic, 10 s apart; one
// unanswered probe (or sent data unacknowledged for 40 s) drops the connection. libcurl sends no
// HTTP/2 PING of its own on a busy or idle connection, so this stands in for the read-idle ping.
class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options);
  // Fails every transfer still running.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole response. Errors: the request context's error
  // (base::kCanceled / base::kDeadlineExceeded) when it finished first, else a transport error.
  // A response with any status is a success.
  base::Result<HTTPResponse> Do(const HTTPRequest& request);

  // Sends the request without waiting for it. The request's on_head and on_body, then `done`,
  // run on the client's own thread; `done` exactly once, with what Do would have returned (the
  // body empty when on_body took it). Fails, without calling anything, only when the request
  // cannot be sent at all (a bad URL or header field).
  using DoneFunc = std::function<void(base::Result<HTTPResponse>)>;
  base::Status Start(const HTTPRequest& request, const DoneFunc& done);

  // Opens a full-duplex exchange: the request head goes out with the first Write; the body is
  // written piecewise while the response is read. `request.body` is ignored.
  base::Result<std::unique_ptr<Exchange>> Open(const HTTPRequest& request);

  const HTTPClientOptions& options() const { return options_; }

  struct Engine;
  struct Transfer;

 private:
  base::Result<std::shared_ptr<Transfer>> NewTransfer(
      const HTTPRequest& request, bool streaming,
      std::function<void(Transfer&)> on_finish = nullptr);
  base::Status StartAttempt(const HTTPRequest& request, const DoneFunc& done, int attempt);
  // Made at the first request that needs it: libcurl, its TLS stack and the engine's thread cost
  // the many clients that never send anything nothing.
  const std::shared_ptr<Engine>& EngineFor(bool streaming);

  HTTPClientOptions options_;
  std::once_flag engine_once_;
  std::once_flag stream_engine_once_;
  std::shared_ptr<Engine> engine_;         // requests (Do); set once under engine_once_
  std::shared_ptr<Engine> stream_engine_;  // exchanges (Open); set once under stream_engine_once_
};

// One streaming request/response pair. Write may run on one thread while Read runs on another;
// Writes are serialised. Destroying the exchange cancels it.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Appends `data` to the request body and waits until the transport has taken all of it (not
  // for any answer). The first Write sends the request head with the data: libcurl 7.88 does not
  // flush a head whose body pauses before its first byte, so an exchange starts only with data.
  // Fails when the exchange has ended before the data was taken.
  base::Status Write(std::string_view data);
  // Waits for the response head (the exchange must have been started by a Write, or this waits
  // until it is cancelled); then status() and header() are valid.
  base::Status WaitHead();
  // Waits for response body bytes and appends all that arrived to `out`: true when bytes were
  // added, false when the response has ended (see Result()). `arrived_unix_ms`, when given, gets
  // the time the latest of those bytes came off the connection. At most about 1 MiB waits
  // between Reads: beyond that the exchange stops taking bytes from the connection until the
  // next Read.
  bool Read(std::string& out, int64_t* arrived_unix_ms = nullptr);
  // Read without waiting: kEmpty where Read would wait, kEnded where it would return false.
  enum class ReadState { kBytes, kEmpty, kEnded };
  ReadState TryRead(std::string& out, int64_t* arrived_unix_ms = nullptr);
  // WaitHead would not wait.
  bool HeadReady() const;
  // `hook` runs whenever Read, TryRead or WaitHead may have stopped waiting (bytes, the head or
  // the end came), mostly on the client's own thread inside its transfer callbacks: keep it short,
  // never block in it and never wait there for this client. It may still run once the exchange
  // is gone, at the transfer's end. Replaces the hook set before.
  void SetArrivalHook(std::function<void()> hook);
  // After the end: empty for a response that completed, else why the exchange failed.
  base::Error Result() const;
  // Ends the exchange at once with `why` (no-op when already ended).
  void Cancel(const base::Error& why);

  int status() const;
  base::Header header() const;
  base::Header trailer() const;

 private:
  friend class HTTPClient;
  explicit Exchange(std::shared_ptr<HTTPClient::Transfer> t) : t_(std::move(t)) {}
  void Start();
  ReadState Take(bool wait, std::string& out, int64_t* arrived_unix_ms);
  std::shared_ptr<HTTPClient::Transfer> t_;
};

// True for "localhost", IPv4 addresses in 127.0.0.0/8 and "::1" (with or without brackets).
bool IsLoopbackHost(std::string_view host);

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  int port = 0;        // the scheme's default when the URL names none; 0 when unknown
};
// Parses an absolute URL with libcurl's parser (any scheme).
base::Result<ParsedURL> ParseURL(const std::string& url);

}  // namespace fenwyr::connect
