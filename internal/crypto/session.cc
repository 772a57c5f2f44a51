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

base::Status ClientSession::SealFrame(v1::Envelope* envelope, std::string_view body) {
  crypto::Envelope sealed;
  if (auto st = SealFrame(&sealed, body); !st) return st;
  envelope->set_session_id(std::move(sealed.session_id));
  envelope->set_seq(sealed.seq);
  envelope->set_ts_unix_ms(sealed.ts_unix_ms);
  envelope->set_nonce(std::move(sealed.nonce));
  envelope->set_mac(std::move(sealed.mac));
  return base::Ok();
}

base::Status ClientSession::VerifyServerFrame(const v1::Envelope* envelope, std::string_view body) {
  if (envelope == nullptr) return VerifyServerFrame(static_cast<crypto::Envelope*>(nullptr), body);
  const crypto::Envelope plain{envelope->session_id(), envelope->seq(), envelope->ts_unix_ms(),
                               envelope->nonce(), envelope->mac()};
  return VerifyServerFrame(&plain, body);
}

void ClientSession::Close() {
  Key.Close();
  LocalSeq = 0;
}

base::Result<std::unique_ptr<ClientSession>> DoHandshake(const base::Context& ctx,
                                                         const HandshakeCall& call,
                                                         std::string_view access_token) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return base::Fail(base::Error::Wrap("client crypto: gen key pair", pair.error()));
  auto client_nonce = crypto::GenerateNonce();
  if (!client_nonce) {
    return base::Fail(base::Error::Wrap("client crypto: gen nonce", client_nonce.error()));
  }
  v1::HandshakeRequest req;
  req.set_c_pub(pair->public_key);
  req.set_client_nonce(*client_nonce);
  req.set_jwt(std::string(access_token));
  auto resp = call(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap("client crypto: handshake rpc", resp.error()));
  auto shared = crypto::ComputeSharedSecret(pair->private_key.view(), resp->s_pub());
  pair->private_key.Clear();
  if (!shared) return base::Fail(base::Error::Wrap("client crypto: ecdh", shared.error()));
  auto key = crypto::DeriveSessionKey(shared->view(), *client_nonce, resp->server_nonce(),
                                      resp->session_id());
  shared->Clear();
  if (!key) return base::Fail(base::Error::Wrap("client crypto: hkdf", key.error()));
  crypto::SessionKey session_key{resp->session_id(), std::move(*key),
                                 std::chrono::system_clock::now()};
  return std::make_unique<ClientSession>(resp->session_id(), std::move(session_key));
}

base::Result<std::unique_ptr<ClientSession>> DoHandshake(
    const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
    std::string_view access_token) {
  auto call = [&client](const base::Context& call_ctx,
                        const v1::HandshakeRequest& req) -> base::Result<v1::HandshakeResponse> {
    auto resp = client.Handshake(call_ctx, connect::Request<v1::HandshakeRequest>{req, {}});
    if (!resp) return base::Fail(resp.error());
    return std::move(resp->msg);
  };
  return DoHandshake(ctx, call, access_token);
}

}  // namespace fenwyr::clientcrypto
