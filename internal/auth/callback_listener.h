#pragma once

// The sign-in's loopback listener, on the polling loopback server: each connection has a
// whole-request deadline and a size cap, so slow or oversized requests from other local processes
// can neither hold it nor exhaust memory while the browser's callback waits to be answered.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/utils/loophttp/server.h"

namespace fenwyr::auth {

struct CallbackReply {
  int status = 200;
  std::string body;  // sent as text/plain; charset=utf-8
};

struct CallbackListenerOptions {
  // From the connection's accept to the end of its request head.
  std::chrono::milliseconds request_deadline{10000};
  size_t max_head_bytes = 8192;
  size_t max_connections = 32;  // unfinished requests; beyond this the oldest is dropped
};

class CallbackListener {
 public:
  // `handler` gets the method and the request target ("/callback?code=...").
  using Handler = std::function<CallbackReply(std::string_view method, std::string_view target)>;

  CallbackListener(Handler handler, CallbackListenerOptions options = {});
  ~CallbackListener();  // stops
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving; returns the port.
  base::Result<int> Start();
  // Closes the listener and every connection; idempotent.
  void Stop();

 private:
  Handler handler_;
  CallbackListenerOptions options_;
  std::unique_ptr<loophttp::Server> server_;
};

}  // namespace fenwyr::auth
