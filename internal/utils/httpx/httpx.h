#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/connect/http_client.h"

namespace fenwyr::httpx {

using Request = connect::HTTPRequest;
using Response = connect::HTTPResponse;

// Installs the User-Agent built for the build's version (start-up calls it once).
void SetUserAgent(std::string_view version);

// The process-wide HTTP/2 client for RPC calls to `base_url`'s scheme: HTTP/2 over TLS with the
// system trust store for https, HTTP/2 with prior knowledge for http. Every base URL of a scheme
// gets the same client (one connection pool). Plain http is accepted only for loopback hosts
// (127.0.0.0/8, ::1, localhost), since calls carry bearer tokens and key material.
base::Result<std::shared_ptr<connect::HTTPClient>> ConnectRPCClient(std::string_view base_url);

// The process-wide general client (HTTP/1.1 or HTTP/2, proxy from the environment).
connect::HTTPClient& Client();

struct NewRequestResult {
  Request request;
  base::CancelFunc cancel;  // owns the request's context: call it, or drop it, when done
};

// A request on `ctx` (none: the background context) that times out after 30 s unless the context
// has a deadline of its own. An empty method means GET. It carries the current User-Agent.
base::Result<NewRequestResult> NewRequest(std::optional<base::Context> ctx, std::string_view method,
                                          std::string url, std::string body = "");

// Sends the request with the general client.
base::Result<Response> Do(const Request& request);

}  // namespace fenwyr::httpx
