#pragma once

// The client's side of the session stream's security: one ClientSession per opened stream seals
// outgoing frames and verifies incoming ones with the key agreed in the handshake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fenwyr/v1/common.pb.h"
#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::clientcrypto {

// Sends on one stream are serialised by the caller (the sequence order is the send order) and
// each stream has one receiver at a time; one send and one receive may run at once.
class ClientSession {
 public:
  ClientSession(std::string session_id, crypto::SessionKey session_key,
                crypto::Clock clock = crypto::NowMS);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession() { Close(); }

  // Fills `envelope` for an outgoing frame over its canonical body bytes. Fails only when the
  // random source does, leaving the sequence unchanged.
  base::Status SealFrame(crypto::Envelope* envelope, std::string_view body);
  base::Status SealFrame(v1::Envelope* envelope, std::string_view body);
  // Accepts an incoming frame that is authentic, fresh and in order; `envelope` is null when the
  // frame has none. `arrived_ms`, when not 0, is when the frame came off the connection (Unix
  // ms): its freshness is judged then, not after it waited inside the client.
  base::Status VerifyServerFrame(const crypto::Envelope* envelope, std::string_view body,
                                 int64_t arrived_ms = 0);
  base::Status VerifyServerFrame(const v1::Envelope* envelope, std::string_view body,
                                 int64_t arrived_ms = 0);
  // Advances local_seq and returns the new value.
  uint64_t NextSeq() { return ++local_seq; }
  // Wipes the key and resets local_seq; the session must not be used afterwards.
  void Close();

  std::string id;
  crypto::SessionKey key;
  uint64_t local_seq = 0;
  crypto::TrackSeq remote_seq;
  crypto::NonceSet nonce_cache;
  std::string user_id;

 private:
  struct Fields {
    std::string_view session_id;
    uint64_t seq;
    int64_t ts;
    std::string_view nonce;
    std::string_view mac;
  };
  struct Sealed {
    uint64_t seq = 0;
    int64_t ts = 0;
    unsigned char nonce[crypto::kNonceSize];
    unsigned char mac[crypto::kMacSize];
    size_t mac_len = 0;  // 0 when OpenSSL failed: such a MAC never verifies
  };
  base::Status Seal(std::string_view body, Sealed& out);
  base::Status Verify(const Fields* f, std::string_view body, int64_t arrived_ms);

  crypto::Clock clock_;
  // Keyed MAC states made once per session; the sender and the receiver each have their own.
  crypto::FrameMac seal_mac_;
  crypto::FrameMac verify_mac_;
  crypto::NonceSource nonces_;
};

// The unary DiagnosisService/Handshake call as DoHandshake makes it.
using HandshakeCall = std::function<base::Result<v1::HandshakeResponse>(
    const base::Context& ctx, const v1::HandshakeRequest& req)>;

// Agrees a session key with the service: an ephemeral X25519 key pair, a 16-byte client nonce
// and the access token go out; the service's public key, nonce and session id come back. The
// context bounds the call.
base::Result<std::unique_ptr<ClientSession>> DoHandshake(const base::Context& ctx,
                                                         const HandshakeCall& call,
                                                         std::string_view access_token);
// The same over DiagnosisService/Handshake of the service's client. The call carries no header of
// its own: the token travels in the message.
base::Result<std::unique_ptr<ClientSession>> DoHandshake(
    const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
    std::string_view access_token);

}  // namespace fenwyr::clientcrypto
