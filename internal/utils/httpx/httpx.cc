/*
 * Hands out process-wide HTTP clients and builds requests that carry a deadline and a User-Agent.
 * ConnectRPCClient picks a client by URL scheme, while Client and Do use the general one; all come
 * from SharedClient, which makes one client per protocol. A request normally goes from NewRequest
 * to Do, and its cancel function is called after the response has been handled.
 */
#include "internal/utils/httpx/httpx.h"

#include <chrono>

#include "internal/base/strings.h"
#include "shared/useragent/useragent.h"

namespace fenwyr::httpx {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// Made on first use, never destroyed: calls may run until the process ends.
std::shared_ptr<connect::HTTPClient>& SharedClient(connect::Protocol protocol) {
  auto make = [](connect::Protocol p) {
    connect::HTTPClientOptions o;
    o.protocol = p;
    o.prepare = useragent::WithRoundTripper();
    o.loopback_only = p == connect::Protocol::kH2PriorKnowledge;
    return new std::shared_ptr<connect::HTTPClient>(std::make_shared<connect::HTTPClient>(o));
  };
  // Each branch has its own static, initialized once even when threads race. A single static
  // shared by the branches would give every caller the protocol that was asked for first.
  switch (protocol) {
    case connect::Protocol::kH2PriorKnowledge: {
      static auto* c = make(protocol);
      return *c;
    }
    case connect::Protocol::kH2TLS: {
      static auto* c = make(protocol);
      return *c;
    }
    case connect::Protocol::kGeneral:
      break;
  }
  static auto* c = make(connect::Protocol::kGeneral);
  return *c;
}

// An empty method would pass this loop, but NewRequest has already turned it into GET. "GE T"
// fails on the blank.
bool ValidMethod(std::string_view m) {
  for (char c : m) {
    // The cast matters: isalnum is undefined for negative char values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void SetUserAgent(std::string_view version) { useragent::Set(useragent::Build(version)); }

base::Result<std::shared_ptr<connect::HTTPClient>> ConnectRPCClient(std::string_view base_url) {
  auto url = connect::ParseURL(std::string(base::TrimSpace(base_url)));
  if (!url || url->scheme.empty() || url->host.empty()) {
    return base::Fail("httpx: invalid connect rpc base url");
  }
  if (url->scheme == "https") return SharedClient(connect::Protocol::kH2TLS);
  if (url->scheme != "http") {
    return base::Fail("httpx: connect rpc base url must start with http:// or https://");
  }
  if (!connect::IsLoopbackHost(url->host)) {
    return base::Fail(
        "httpx: plain http:// connect rpc base url is allowed only for loopback hosts (" +
        url->host + "); use https://");
  }
  return SharedClient(connect::Protocol::kH2PriorKnowledge);
}

// The reference stays valid because the shared pointer behind it is never destroyed.
connect::HTTPClient& Client() { return *SharedClient(connect::Protocol::kGeneral); }

base::Result<NewRequestResult> NewRequest(std::optional<base::Context> ctx, std::string_view method,
                                          std::string url, std::string body) {
  base::Context parent = ctx ? *ctx : base::Context::Background();
  NewRequestResult out;
  // A deadline set by the caller is kept even if it is longer than 30 s, and the request then
  // shares the caller's context.
  if (parent.Deadline()) {
    out.request.ctx = parent;
  } else {
    auto [child, cancel] = base::Context::WithTimeout(parent, kDefaultTimeout);
    out.request.ctx = child;
    out.cancel = std::move(cancel);
  }
  out.request.method = method.empty() ? "GET" : std::string(method);
  if (!ValidMethod(out.request.method)) {
    // Ends the timeout context made above, since the caller gets no result through which to cancel
    // it.
    out.cancel();
    return base::Fail("httpx: build request: invalid method \"" + out.request.method + "\"");
  }
  // Parsing serves as a check here; the request keeps the URL text as it was passed.
  if (auto parsed = connect::ParseURL(url); !parsed) {
    out.cancel();
    return base::Fail(base::Error::Wrap("httpx: build request", parsed.error()));
  }
  out.request.url = std::move(url);
  out.request.body = std::move(body);
  // Set while building, so a caller can still replace the header before sending.
  useragent::SetHeader(&out.request.header);
  return out;
}

base::Result<Response> Do(const Request& request) {
  auto resp = Client().Do(request);
  if (!resp) return base::Fail(base::Error::Wrap("httpx: do request", resp.error()));
  return resp;
}

}  // namespace fenwyr::httpx
