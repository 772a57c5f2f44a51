// 64 MiB of tool output through the acknowledged upload (digested chunks, in-flight set,
// acknowledgement manager) against the same bytes sent as plain frames on one stream, both to
// the fake service on loopback, which reassembles and acknowledges each transfer.
//
//   fenwyr_transfer_benchmark --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/data_chunks.h"
#include "tests/session/peer_session.h"

namespace fenwyr::agentsvc {
namespace {

constexpr size_t kPayloadBytes = 64u << 20;
constexpr int64_t kChunkBytes = 262'144;

testsupport::FakeService& Fake() {
  static testsupport::FakeService* fake = [] {
    auto svc = testsupport::FakeService::Start();
    if (!svc) std::abort();
    return svc->release();
  }();
  return *fake;
}

const std::string& Payload() {
  static const std::string payload = [] {
    std::string p(kPayloadBytes, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + (i * 7) % 26);
    return p;
  }();
  return payload;
}

// A stream whose script acknowledges `n` transfers.
std::unique_ptr<testpeer::PeerSession> OpenAcking(const std::shared_ptr<Service>& svc, int64_t n) {
  base::Json steps = base::Json::array();
  for (int64_t i = 0; i < n; ++i) steps.push_back({{"ack_data", "ok"}});
  auto p = testpeer::PeerSession::Open(Fake(), svc, steps);
  return p ? std::move(*p) : nullptr;
}

void BM_AcknowledgedUpload(benchmark::State& state) {
  auto svc = Service::New("");
  auto p = OpenAcking(svc, static_cast<int64_t>(state.max_iterations));
  if (p == nullptr) return state.SkipWithError("cannot open a stream");
  int i = 0;
  for (auto _ : state) {
    auto st = ServiceTestAccess::SendDataChunksContext(*svc, base::Context::Background(),
                                                       &p->stream(), "bench-" + std::to_string(i++),
                                                       kChunkBytes, Payload());
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

// The same bytes and frame count without digests, manager or in-flight set; the service's
// acknowledgement of the whole still ends each round.
void BM_RawFrames(benchmark::State& state) {
  auto svc = Service::New("");
  auto p = OpenAcking(svc, static_cast<int64_t>(state.max_iterations));
  if (p == nullptr) return state.SkipWithError("cannot open a stream");
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  // The reader hands acknowledgements to the service; watching its events tells us of each.
  struct Watch : App {
    std::function<void()> on_ack;
    base::Status Emit(std::string_view name, const base::Json&) override {
      if (name == "diag:data_ack") on_ack();
      return base::Ok();
    }
  } app;
  app.on_ack = [&] {
    std::lock_guard lock(mu);
    ++acked;
    cv.notify_all();
  };
  svc->AttachApp(&app);
  const std::string& payload = Payload();
  const auto total = static_cast<int32_t>(kPayloadBytes / kChunkBytes);
  int round = 0;
  for (auto _ : state) {
    const std::string id = "raw-" + std::to_string(round++);
    for (int32_t c = 0; c < total; ++c) {
      v1::ClientFrame frame;
      auto* chunk = frame.mutable_data_chunk();
      chunk->set_data_id(id);
      chunk->set_index(c);
      chunk->set_total(total);
      chunk->set_payload(payload.substr(static_cast<size_t>(c) * kChunkBytes, kChunkBytes));
      chunk->set_final(c == total - 1);
      if (auto st = ServiceTestAccess::SendFrame(*svc, p->stream(), frame); !st) {
        svc->AttachApp(nullptr);
        return state.SkipWithError(st.error().message().c_str());
      }
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acked >= round; });
  }
  svc->AttachApp(nullptr);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

BENCHMARK(BM_AcknowledgedUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace fenwyr::agentsvc
