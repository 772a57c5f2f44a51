/*
 * Sets up the client's end of a session, then seals outgoing frames and checks incoming ones.
 * DoHandshake trades a fresh public key and nonce for the server's, derives the session key and
 * hands it to a new ClientSession. Each SealFrame fills its kind of envelope from the shared Seal,
 * and each VerifyServerFrame gathers its envelope's fields for the shared Verify, so both kinds
 * follow the same rules. Close wipes the key material and ends the session's use.
 */
#include "internal/crypto/session.h"

#include <utility>

namespace fenwyr::clientcrypto {

// Members are set up in the order they are declared. nonce_cache must come before clock_, which
// moves from `clock`, and key before the two MACs, which are keyed from it.
ClientSession::ClientSession(std::string session_id, crypto::SessionKey session_key,
                             crypto::Clock clock)
    : id(std::move(session_id)),
      key(std::move(session_key)),
      nonce_cache(crypto::kNonceTTLMs, clock),
      clock_(std::move(clock)),
      seal_mac_(key.secret.view()),
      verify_mac_(key.secret.view()) {}

base::Status ClientSession::Seal(std::string_view body, Sealed& out) {
  // Comes first, so a failure returns before a sequence number is drawn for a frame that will not
  // be sent.
  if (auto st = nonces_.Next(out.nonce); !st) {
    return base::Fail(base::Error::Wrap("seal: generate nonce", st.error()));
  }
  out.seq = NextSeq();
  out.ts = clock_();
  std::string_view nonce(reinterpret_cast<const char*>(out.nonce), sizeof out.nonce);
  out.mac_len = seal_mac_.Compute(body, id, out.seq, out.ts, nonce, out.mac) ? sizeof out.mac : 0;
  return base::Ok();
}

base::Status ClientSession::SealFrame(crypto::Envelope* envelope, std::string_view body) {
  Sealed s;
  // The envelope is not touched until sealing has worked, so a failure leaves it as the caller
  // passed it.
  if (auto st = Seal(body, s); !st) return st;
  envelope->session_id.assign(id);
  envelope->seq = s.seq;
  envelope->ts_unix_ms = s.ts;
  // The length is given because the raw bytes may contain zeros.
  envelope->nonce.assign(reinterpret_cast<const char*>(s.nonce), sizeof s.nonce);
  envelope->mac.assign(reinterpret_cast<const char*>(s.mac), s.mac_len);
  return base::Ok();
}

base::Status ClientSession::SealFrame(v1::Envelope* envelope, std::string_view body) {
  Sealed s;
  if (auto st = Seal(body, s); !st) return st;
  envelope->set_session_id(id);
  envelope->set_seq(s.seq);
  envelope->set_ts_unix_ms(s.ts);
  envelope->set_nonce(s.nonce, sizeof s.nonce);
  envelope->set_mac(s.mac, s.mac_len);
  return base::Ok();
}

// The checks up to the sequence number return before the replay cache is touched, so a frame
// refused by them does not use up its nonce.
base::Status ClientSession::Verify(const Fields* f, std::string_view body, int64_t arrived_ms) {
  if (f == nullptr) return base::Fail("verify server frame: missing envelope");
  if (f->session_id != id) return base::Fail("verify server frame: session mismatch");
  // The number must grow: after 7, another 7 or a 6 is refused, while 8 and 12 both pass this
  // test.
  if (f->seq <= remote_seq.last_seq) {
    return base::Fail(base::Error::Wrap("verify server frame", crypto::SeqError().ToError()));
  }
  // The MAC is compared while the nonce's place in the replay cache is fetched; its result is
  // reported only after the replay check, in the fixed order.
  nonce_cache.Prefetch(f->nonce);
  const bool mac_ok = verify_mac_.Verify(body, f->mac, f->session_id, f->seq, f->ts, f->nonce);
  // The nonce is remembered before the rest is checked: a forged frame still burns its nonce.
  const int64_t now = clock_();
  if (!nonce_cache.CheckAndAdd(f->nonce, now)) {
    return base::Fail("verify server frame: nonce replay detected");
  }
  // An arrived_ms of 0 means that no arrival time is known, and the present is used. Otherwise the
  // timestamp is judged by when the frame came in, so time spent waiting for this check does not
  // count against it.
  if (auto err =
          crypto::VerifyEnvelope(f->nonce, f->ts, mac_ok, arrived_ms != 0 ? arrived_ms : now)) {
    return base::Fail(base::Error::Wrap("verify server frame", err->ToError()));
  }
  // Reached only when all else has passed, so a frame with a bad MAC and a huge number cannot move
  // the sequence on and shut out the real frames after it.
  remote_seq.Check(f->seq);
  return base::Ok();
}

base::Status ClientSession::VerifyServerFrame(const crypto::Envelope* envelope,
                                              std::string_view body, int64_t arrived_ms) {
  // Null is passed on so that both overloads give the same "missing envelope" error.
  if (envelope == nullptr) return Verify(nullptr, body, arrived_ms);
  const Fields f{envelope->session_id, envelope->seq, envelope->ts_unix_ms, envelope->nonce,
                 envelope->mac};
  return Verify(&f, body, arrived_ms);
}

base::Status ClientSession::VerifyServerFrame(const v1::Envelope* envelope, std::string_view body,
                                              int64_t arrived_ms) {
  if (envelope == nullptr) return Verify(nullptr, body, arrived_ms);
  const Fields f{envelope->session_id(), envelope->seq(), envelope->ts_unix_ms(), envelope->nonce(),
                 envelope->mac()};
  return Verify(&f, body, arrived_ms);
}

// The MACs were keyed from the secret in the constructor, so wiping the key alone would not be
// enough.
void ClientSession::Close() {
  key.Close();
  seal_mac_.Wipe();
  verify_mac_.Wipe();
  local_seq = 0;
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
  // Cleared right after its single use and before the result is checked, so the error path is
  // covered too; the shared secret is treated the same way below.
  pair->private_key.Clear();
  if (!shared) return base::Fail(base::Error::Wrap("client crypto: ecdh", shared.error()));
  // Both nonces and the session id go into the derivation, which ties the key to this one
  // handshake.
  auto key = crypto::DeriveSessionKey(shared->view(), *client_nonce, resp->server_nonce(),
                                      resp->session_id());
  shared->Clear();
  if (!key) return base::Fail(base::Error::Wrap("client crypto: hkdf", key.error()));
  crypto::SessionKey session_key{resp->session_id(), std::move(*key),
                                 std::chrono::system_clock::now()};
  return std::make_unique<ClientSession>(resp->session_id(), std::move(session_key));
}

// Wraps the client as a HandshakeCall so that the steps above exist only once. The lambda holds
// the client by reference, which is enough because it is used only until this function returns.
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
