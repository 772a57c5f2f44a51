// A session stream's server frame as the secure stream takes it: the message decoded from an
// envelope's payload, its canonical body and the check of its seal. A frame nobody sealed with
// the session's key is refused; the same frame sealed as the service seals it, carried over the
// wire again, is accepted, because its canonical body survives encoding and decoding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/connect/client.h"
#include "internal/crypto/session.h"
#include "internal/protocanon/canonical.h"
#include "shared/crypto/crypto.h"

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
const std::string kKey(32, '\x5a');
const std::string kSid = "sess-1";

fenwyr::clientcrypto::ClientSession NewSession() {
  return fenwyr::clientcrypto::ClientSession(
      kSid,
      fenwyr::crypto::SessionKey{kSid, fenwyr::crypto::Secret(kKey),
                                 std::chrono::system_clock::now()},
      [] { return kNow; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  fenwyr::v1::ServerFrame frame;
  if (!fenwyr::connect::detail::Unmarshal(payload, &frame)) return 0;
  auto body = fenwyr::protocanon::CanonicalBody(frame);
  if (!body) return 0;
  {
    auto session = NewSession();
    if (session.VerifyServerFrame(frame.has_envelope() ? &frame.envelope() : nullptr, *body,
                                  kNow)) {
      std::abort();
    }
  }
  // Sealed by the service, sent and received again.
  const fenwyr::crypto::Envelope sealed =
      fenwyr::crypto::SealEnvelope(*body, kKey, kSid, 1, kNow, std::string(16, '\x07'));
  frame.clear_envelope();
  frame.mutable_envelope()->set_session_id(sealed.session_id);
  frame.mutable_envelope()->set_seq(sealed.seq);
  frame.mutable_envelope()->set_ts_unix_ms(sealed.ts_unix_ms);
  frame.mutable_envelope()->set_nonce(sealed.nonce);
  frame.mutable_envelope()->set_mac(sealed.mac);
  fenwyr::v1::ServerFrame received;
  if (!fenwyr::connect::detail::Unmarshal(frame.SerializeAsString(), &received)) std::abort();
  auto received_body = fenwyr::protocanon::CanonicalBody(received);
  if (!received_body || *received_body != *body) std::abort();
  auto session = NewSession();
  if (!session.VerifyServerFrame(&received.envelope(), *received_body, kNow)) std::abort();
  return 0;
}
