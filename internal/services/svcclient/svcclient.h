#pragma once

// The steps that the knowledge and routine clients take before each call to the service: the
// base URL (configured, else the signed-in user's), a valid access token and the shared HTTP
// client. Nothing is kept between calls.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/connect/client.h"
#include "internal/connect/http_client.h"
#include "internal/services/authsvc/runtime.h"

namespace fenwyr::svcclient {

struct Target {
  std::string base_url;
  std::string token;
  std::shared_ptr<connect::HTTPClient> http;
};

class Resolver {
 public:
  // `pkg` names the calling package in its errors ("knowledgesvc"); `tokens` may be null; the
  // configured URL is trimmed and may be empty.
  Resolver(std::string pkg, std::shared_ptr<authsvc::Runtime> tokens,
           std::string_view configured_url);

  // The configured URL normalised, else the stored credentials' URL.
  base::Result<std::string> ServerURL() const;
  // A token from the provider; a refresh takes the time it needs.
  base::Result<std::string> ValidAccessToken() const;
  // Server URL, token and HTTP client, in that order, stopping at the first failure.
  base::Result<Target> Prepare() const;

 private:
  std::string pkg_;
  std::shared_ptr<authsvc::Runtime> tokens_;
  std::string configured_url_;
};

// A request carrying "Authorization: Bearer <token>".
template <typename T>
connect::Request<T> WithBearer(const std::string& token, T msg = {}) {
  connect::Request<T> req{std::move(msg), {}};
  req.header.Set("Authorization", "Bearer " + token);
  return req;
}

template <typename Client, typename Req, typename Res>
using Method = base::Result<connect::Response<Res>> (Client::*)(const base::Context&,
                                                                const connect::Request<Req>&) const;

// One call: the steps of Prepare, then `method` with `msg` and the bearer header under `ctx`
// and, when `timeout` is not zero, a deadline started just before the RPC. An RPC failure is
// wrapped with `step` ("knowledgesvc: list entries"). `answer_entries` bounds the answer (see
// connect::EntryLimit).
template <typename Client, typename Req, typename Res>
base::Result<Res> Invoke(const Resolver& resolver, const base::Context& ctx,
                         std::chrono::milliseconds timeout, std::string_view step, Req msg,
                         Method<Client, Req, Res> method, connect::EntryLimit answer_entries = {}) {
  auto target = resolver.Prepare();
  if (!target) return base::Fail(target.error());
  Client client(target->http, target->base_url);
  base::Context call_ctx = ctx;
  base::CancelFunc cancel;
  if (timeout.count() > 0) std::tie(call_ctx, cancel) = base::Context::WithTimeout(ctx, timeout);
  auto req = WithBearer(target->token, std::move(msg));
  req.answer_entries = answer_entries;
  auto resp = (client.*method)(call_ctx, req);
  cancel();
  if (!resp) return base::Fail(base::Error::Wrap(step, resp.error()));
  return std::move(resp->msg);
}

}  // namespace fenwyr::svcclient
