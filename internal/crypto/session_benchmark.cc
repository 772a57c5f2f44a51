// The secure channel's per-frame cost: seal + verify of one frame on a ClientSession, against a
// raw HMAC-SHA-256 loop doing the two MACs such a frame needs (one to seal, one to verify) over
// the same bytes from keyed states made once: the floor of any implementation.
//
// Args: frame body bytes, nonces held in the replay cache. The clock is injected and moves 6 ms
// per frame, so a cache filled with 20,000 nonces stays near that size (one expires per frame)
// and every timestamp is inside the window; a "fresh" session is replaced every 500 frames,
// before its cache reaches the size where eviction starts.
// SHA-256's low-level calls, as the frame MAC itself uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/crypto/session.h"

namespace fenwyr::clientcrypto {
namespace {

const std::string kKey(32, '\x5a');
const std::string kSid = "0f8e6d4c-2b1a-4c3d-9e8f-7a6b5c4d3e2f";

struct StepClock {
  int64_t now = 1'700'000'000'000;
  int64_t step = 3;  // two readings per frame: seal, verify
  int64_t Next() { return now += step; }
};

std::unique_ptr<ClientSession> NewSession(StepClock* clock, int64_t held) {
  auto s = std::make_unique<ClientSession>(
      kSid, crypto::SessionKey{kSid, crypto::Secret(kKey), std::chrono::system_clock::now()},
      [clock] { return clock->Next(); });
  clock->step = 6;
  crypto::NonceSource nonces;
  unsigned char n[crypto::kNonceSize];
  for (int64_t i = 0; i < held; ++i) {
    if (!nonces.Next(n)) std::abort();
    s->nonce_cache.CheckAndAdd(std::string_view(reinterpret_cast<char*>(n), sizeof n));
  }
  clock->step = 3;
  return s;
}

void BM_SealVerify(benchmark::State& state) {
  const std::string body(state.range(0), 'b');
  const int64_t held = state.range(1);
  constexpr uint64_t kFreshFrames = 500;
  StepClock clock;
  auto session = NewSession(&clock, held);
  crypto::Envelope env;
  for (auto _ : state) {
    if (held == 0 && session->local_seq == kFreshFrames) {
      state.PauseTiming();
      session = NewSession(&clock, 0);
      state.ResumeTiming();
    }
    if (!session->SealFrame(&env, body)) state.SkipWithError("seal");
    if (!session->VerifyServerFrame(&env, body)) state.SkipWithError("verify");
  }
  state.counters["cached_nonces"] = static_cast<double>(session->nonce_cache.Len());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SealVerify)->ArgsProduct({{64, 16 << 10}, {0, 20000}});

// The MAC input of a frame (body, session id, sequence and time, nonce) in one piece, through
// HMAC-SHA-256 at its floor: the keyed inner and outer SHA-256 states are made once and each MAC
// starts from copies of them, with nothing around the hashing.
void BM_RawHmacTwice(benchmark::State& state) {
  const std::string body(state.range(0), 'b');
  const std::string input = body + kSid + std::string(16, '\x01') + std::string(16, '\x07');
  unsigned char pad[SHA256_CBLOCK] = {};
  std::memcpy(pad, kKey.data(), kKey.size());
  for (unsigned char& c : pad) c ^= 0x36;
  SHA256_CTX inner, outer;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  unsigned char mid[SHA256_DIGEST_LENGTH], out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      SHA256_CTX c = inner;
      SHA256_Update(&c, input.data(), input.size());
      SHA256_Final(mid, &c);
      c = outer;
      SHA256_Update(&c, mid, sizeof mid);
      SHA256_Final(out, &c);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RawHmacTwice)->Arg(64)->Arg(16 << 10);

}  // namespace
}  // namespace fenwyr::clientcrypto
