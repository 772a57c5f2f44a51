#pragma once

// The stub a generator would write for the test service: one client per method over a shared
// HTTP client.

#include <memory>
#include <string_view>

#include "internal/connect/client.h"
#include "tests/connect/testpb/echo.pb.h"

namespace fenwyr::connect_test {

namespace pb = ::fenwyr::test::v1;

class EchoServiceClient {
 public:
  EchoServiceClient(const std::shared_ptr<connect::HTTPClient>& http, std::string_view base_url)
      // Say changes nothing on the server, as a service's Get and List calls.
      : say_(http, connect::ProcedureURL(base_url, "/fenwyr.test.v1.EchoService/Say"),
             /*idempotent=*/true),
        chat_(http, connect::ProcedureURL(base_url, "/fenwyr.test.v1.EchoService/Chat")),
        wait_canceled_(
            http, connect::ProcedureURL(base_url, "/fenwyr.test.v1.EchoService/WaitCanceled")) {}

  base::Result<connect::Response<pb::SayResponse>> Say(
      const base::Context& ctx, const connect::Request<pb::SayRequest>& req) const {
    return say_.CallUnary(ctx, req);
  }
  std::unique_ptr<connect::BidiStreamForClient<pb::ChatRequest, pb::ChatResponse>> Chat(
      const base::Context& ctx) const {
    return chat_.CallBidiStream(ctx);
  }
  base::Result<connect::Response<pb::WaitCanceledResponse>> WaitCanceled(
      const base::Context& ctx, const connect::Request<pb::WaitCanceledRequest>& req) const {
    return wait_canceled_.CallUnary(ctx, req);
  }

 private:
  connect::UnaryClient<pb::SayRequest, pb::SayResponse> say_;
  connect::BidiStreamClient<pb::ChatRequest, pb::ChatResponse> chat_;
  connect::UnaryClient<pb::WaitCanceledRequest, pb::WaitCanceledResponse> wait_canceled_;
};

}  // namespace fenwyr::connect_test
