#include "internal/crypto/session.h"

#include <utility>

namespace fenwyr::clientcrypto {

ClientSession::ClientSession(std::string id, crypto::SessionKey key, crypto::Clock clock)
    : ID(std::move(id)),
      Key(std::move(key)),
      NonceCache(crypto::kNonceTTLMs, clock),
      clock_(std::move(clock)) {}

base::Status ClientSession::SealFrame(crypto::Envelope* envelope, std::string_view body) {
  auto nonce = crypto::GenerateNonce();
  if (!nonce) return base::Fail(base::Error::Wrap("seal: generate nonce", nonce.error()));
  const uint64_t seq = NextSeq();
  *envelope = crypto::SealEnvelope(body, Key.K.view(), ID, seq, clock_(), *nonce);
  return base::Ok();
}

base::Status ClientSession::VerifyServerFrame(const crypto::Envelope* envelope,
                                              std::string_view body) {
  if (envelope == nullptr) return base::Fail("verify server frame: missing envelope");
  if (envelope->session_id != ID) return base::Fail("verify server frame: session mismatch");
  if (envelope->seq <= RemoteSeq.LastSeq) {
    return base::Fail(base::Error::Wrap("verify server frame", crypto::SeqError().ToError()));
  }
  // The nonce is remembered before the rest is checked: a forged frame still burns its nonce.
  if (!NonceCache.CheckAndAdd(envelope->nonce)) {
    return base::Fail("verify server frame: nonce replay detected");
  }
  if (auto err =
          crypto::VerifyEnvelope(body, Key.K.view(), envelope->nonce, envelope->session_id,
                                 envelope->seq, envelope->ts_unix_ms, envelope->mac, clock_())) {
    return base::Fail(base::Error::Wrap("verify server frame", err->ToError()));
  }
  RemoteSeq.Check(envelope->seq);
  return base::Ok();
}

void ClientSession::Close() {
  Key.Close();
  LocalSeq = 0;
}

}  // namespace fenwyr::clientcrypto
