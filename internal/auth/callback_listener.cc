/*
 * Adapts the loopback HTTP server to a plain function from method and target to status and body,
 * passing on the listener's limits.
 */
#include "internal/auth/callback_listener.h"

namespace fenwyr::auth {

CallbackListener::CallbackListener(Handler handler, CallbackListenerOptions options)
    : handler_(std::move(handler)), options_(options) {}

CallbackListener::~CallbackListener() { Stop(); }

base::Result<int> CallbackListener::Start() {
  loophttp::Handlers handlers;
  // The server's callback keeps a pointer to this object, so the object must not move and has to
  // stop the server before handler_ is destroyed.
  handlers.serve = [this](const loophttp::Request& req, const loophttp::ExchangePtr& exchange) {
    CallbackReply reply = handler_(req.method, req.target);
    exchange->Reply(loophttp::Response{.status = reply.status, .body = std::move(reply.body)});
  };
  // The browser's callback is a plain GET: no body is taken.
  server_ = std::make_unique<loophttp::Server>(
      std::move(handlers), loophttp::Options{.head_deadline = options_.request_deadline,
                                             .max_head_bytes = options_.max_head_bytes,
                                             .max_body_bytes = 0,
                                             .max_pending = options_.max_connections});
  return server_->Start();
}

void CallbackListener::Stop() {
  // Null until Start, so destroying a listener that never started is harmless.
  if (server_) server_->Stop();
}

}  // namespace fenwyr::auth
