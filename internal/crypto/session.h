#pragma once

// The client's side of the session stream's security: one ClientSession per opened stream seals
// outgoing frames and verifies incoming ones with the key agreed in the handshake.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::clientcrypto {

// Not thread-safe: sends on one stream are serialised by the caller (the sequence order is the
// send order) and each stream has one receiver at a time.
class ClientSession {
 public:
  ClientSession(std::string id, crypto::SessionKey key, crypto::Clock clock = crypto::NowMS);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession() { Close(); }

  // Fills `envelope` for an outgoing frame over its canonical body bytes. Fails only when the
  // random source does, leaving the sequence unchanged.
  base::Status SealFrame(crypto::Envelope* envelope, std::string_view body);
  // Accepts an incoming frame that is authentic, fresh and in order; `envelope` may be null.
  base::Status VerifyServerFrame(const crypto::Envelope* envelope, std::string_view body);
  // Advances LocalSeq and returns the new value.
  uint64_t NextSeq() { return ++LocalSeq; }
  // Wipes the key and resets LocalSeq; the session must not be used afterwards.
  void Close();

  std::string ID;
  crypto::SessionKey Key;
  uint64_t LocalSeq = 0;
  crypto::TrackSeq RemoteSeq;
  crypto::NonceSet NonceCache;
  std::string UserID;

 private:
  crypto::Clock clock_;
};

}  // namespace fenwyr::clientcrypto
