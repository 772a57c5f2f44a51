#pragma once

// A small HTTP/1.1 server for 127.0.0.1 that other local processes cannot wear down: one thread
// polls every connection, a request head and body each have a whole-read deadline and a size cap,
// the head is judged before a byte of the body is read, and answers and long-lived streams are
// written by the same thread, so no connection ever holds a thread. An answer has a whole-send
// deadline. An answer closes its connection unless keep-alive is on (Options::keep_alive_idle);
// then a connection whose request was served waits, within bounds, for its next request, which is
// judged on its head like the first. Requests are not pipelined: one sent before the answer to the
// one before is read only after that answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::loophttp {

struct Request {
  std::string method;
  std::string target;  // as sent: "/path?query"
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // empty while the head is judged

  // The first value of a header (name in any case); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query parameter, percent-decoded; empty when absent.
  std::string Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent after `body` without a copy; must outlive the server (embedded files).
  std::string_view static_body;
};

struct Options {
  int port = 0;  // 0: a free port
  // From accept to the end of the request head, and from there to the end of the body.
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds body_deadline{30000};
  // From a whole answer made (or a stream ended) to its last byte taken; a peer that takes
  // longer is reset.
  std::chrono::milliseconds send_deadline{30000};
  size_t max_head_bytes = size_t{16} * 1024;
  size_t max_body_bytes = 1 << 20;
  // Bodies of all requests still being received or served together; a head whose body would go
  // beyond it is answered 503 before its body is read. 0: no bound beyond max_pending bodies.
  size_t max_total_body_bytes = 0;
  // Connections still sending their request; beyond this the oldest of them is dropped.
  size_t max_pending = 128;
  // Connections past their request (answers being made, streams); beyond this: 503.
  size_t max_active = 512;
  // A stream whose reader lets this much pile up is dropped.
  size_t max_stream_backlog = 8 << 20;
  // A comment line on an idle stream, so a vanished reader is noticed.
  std::chrono::milliseconds stream_keepalive{15000};
  // Keep-alive: how long a connection whose answer went out waits for its next request (the
  // head deadline runs from that request's first byte). 0: every answer closes its connection,
  // as does every refusal, every stream and an HTTP/1.0 or "Connection: close" request.
  std::chrono::milliseconds keep_alive_idle{0};
  // Requests one connection carries; the answer to the last says it closes.
  size_t max_requests_per_connection = 100;
  // Connections waiting for a next request; beyond this the one waiting longest is closed.
  size_t max_idle = 8;
};

class Server;

// The answer to one request. Thread-safe; every method may be called from any thread, also after
// the connection or the server has gone (then nothing happens).
class Exchange {
 public:
  // Sends the answer and closes the connection. Only the first answer counts.
  void Reply(Response response);
  // Sends `head` (status and headers; no length) and keeps the connection open for Write.
  void StartStream(Response head);
  // Appends to a started stream.
  void Write(std::string data);
  // Ends a stream.
  void End();
  // `fn` runs once, on the server's thread, when the connection closes before the answer was
  // sent or while it streams (the peer went away, a backlog, or the server stopped). At once
  // when that has already happened.
  void OnClose(std::function<void()> fn) EXCLUDES(mu_);

 private:
  friend class Server;
  struct Shared;
  Exchange(std::shared_ptr<Shared> shared, uint64_t conn)
      : shared_(std::move(shared)), conn_(conn) {}
  void MarkClosed() EXCLUDES(mu_);

  std::shared_ptr<Shared> shared_;
  const uint64_t conn_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> on_close_ GUARDED_BY(mu_);
};

using ExchangePtr = std::shared_ptr<Exchange>;

struct Handlers {
  // Judges a request by its head alone (its body is not read yet): an answer refuses it at once.
  std::function<std::optional<Response>(const Request& head)> check;
  // Serves a whole request, on the server's thread: quick work only; slow work answers later
  // through the exchange from elsewhere.
  std::function<void(Request request, ExchangePtr exchange)> serve;
};

class Server {
 public:
  Server(Handlers handlers, Options options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 and starts serving; returns the port.
  base::Result<int> Start();
  // Closes the listener and every connection (close handlers run); answers already given, and
  // those handlers give while it stops, are sent first as far as the sockets take them without
  // waiting. Idempotent. A handler may call it: the server then stops once the handler returns.
  void Stop();

 private:
  struct Conn;
  class Loop;
  void Serve();

  Handlers handlers_;
  Options options_;
  std::shared_ptr<Exchange::Shared> shared_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::once_flag joined_;
};

}  // namespace fenwyr::loophttp
