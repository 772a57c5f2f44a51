// Unary round trips and stream messages per second against the npm Connect peer on loopback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "internal/utils/httpx/httpx.h"
#include "tests/connect/echo_client.h"
#include "tests/support/support.h"

namespace fenwyr::connect_test {
namespace {

// One peer for the whole run.
EchoServiceClient& Client() {
  static auto* peer = [] {
    auto p = testsupport::NodeProcess::Start("connect-echo.mjs", {testsupport::GenESDir()});
    if (!p) {
      std::fprintf(stderr, "peer: %s\n", p.error().message().c_str());
      std::abort();
    }
    return p->release();
  }();
  static auto* client = [] {
    std::string url = "http://127.0.0.1:" + std::to_string(peer->Port());
    return new EchoServiceClient(*httpx::ConnectRPCClient(url), url);
  }();
  return *client;
}

// The same service over TLS, through one pooled HTTP/2 connection (the production set-up).
EchoServiceClient& TLSClient() {
  static auto* dir = new testsupport::TempDir();
  static auto* client = [] {
    auto cert = testsupport::MakeTestCert(dir->path());
    if (!cert) std::abort();
    auto p = testsupport::NodeProcess::Start(
        "connect-echo.mjs", {testsupport::GenESDir(), "--tls", cert->cert_file, cert->key_file});
    if (!p) std::abort();
    connect::HTTPClientOptions o;
    o.protocol = connect::Protocol::kH2TLS;
    o.ca_file = cert->cert_file;
    std::string url = "https://localhost:" + std::to_string((*p)->Port());
    (void)p->release();  // the peer serves until the benchmark's process ends
    return new EchoServiceClient(std::make_shared<connect::HTTPClient>(o), url);
  }();
  return *client;
}

void BM_UnaryRoundTripTLS(benchmark::State& state) {
  auto& client = TLSClient();
  connect::Request<pb::SayRequest> req;
  req.msg.set_payload(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    auto resp = client.Say(base::Context::Background(), req);
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRoundTripTLS)->Arg(16)->Arg(64 << 10)->UseRealTime();

// Cleartext: with libcurl 7.88 every call opens its own connection.
void BM_UnaryRoundTrip(benchmark::State& state) {
  auto& client = Client();
  connect::Request<pb::SayRequest> req;
  req.msg.set_payload(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    auto resp = client.Say(base::Context::Background(), req);
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRoundTrip)->Arg(16)->Arg(64 << 10)->UseRealTime();

// Send one, receive its answer: the latency of a message on an open stream.
void BM_StreamPingPong(benchmark::State& state) {
  auto stream = Client().Chat(base::Context::Background());
  pb::ChatRequest msg;
  msg.set_payload(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    if (!stream->Send(msg)) state.SkipWithError("send");
    if (!stream->Receive()) state.SkipWithError("receive");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamPingPong)->Arg(16)->Arg(64 << 10)->UseRealTime();

// Sends on one thread while another receives: messages per second through the stream.
void BM_StreamThroughput(benchmark::State& state) {
  constexpr int kBatch = 1000;
  pb::ChatRequest msg;
  msg.set_payload(std::string(state.range(0), 'x'));
  auto stream = Client().Chat(base::Context::Background());
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!stream->Send(msg)) return;
      }
    });
    for (int i = 0; i < kBatch; ++i) {
      if (!stream->Receive()) {
        state.SkipWithError("receive");
        break;
      }
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StreamThroughput)->Arg(16)->Arg(4 << 10)->UseRealTime();

}  // namespace
}  // namespace fenwyr::connect_test
