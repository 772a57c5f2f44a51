#include "shared/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <vector>

namespace fenwyr::crypto {
namespace {

bool SystemRandom(void* out, size_t n) {
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

std::atomic<RandReader> g_rand_reader{&SystemRandom};

bool ReadRandom(void* out, size_t n) { return g_rand_reader.load()(out, n); }

base::Error RandomFailure() { return base::Error::New("secure random source failed"); }

// The oldest queued OpenSSL error as text, clearing the queue.
std::string OpenSSLErrorText(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : "error " + std::to_string(code);
  }
  return text;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void PutLE64(unsigned char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Fetched once; EVP_MAC objects are immutable and safe to share between threads.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool ComputeMac(std::string_view key, std::string_view body, std::string_view session_id,
                uint64_t seq, int64_t ts, std::string_view nonce, unsigned char out[kMacSize]) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char le[16];
  PutLE64(le, seq);
  PutLE64(le + 8, static_cast<uint64_t>(ts));
  size_t len = 0;
  return EVP_MAC_init(ctx.get(), U(key), key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), U(body), body.size()) == 1 &&
         EVP_MAC_update(ctx.get(), U(session_id), session_id.size()) == 1 &&
         EVP_MAC_update(ctx.get(), le, sizeof le) == 1 &&
         EVP_MAC_update(ctx.get(), U(nonce), nonce.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &len, kMacSize) == 1 && len == kMacSize;
}

bool AllZero(std::string_view bytes) {
  unsigned char acc = 0;
  for (char c : bytes) acc |= static_cast<unsigned char>(c);
  return acc == 0;
}

}  // namespace

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RandReader SetRandReader(RandReader reader) {
  return g_rand_reader.exchange(reader ? reader : &SystemRandom);
}

void Wipe(void* p, size_t n) {
  if (n > 0) OPENSSL_cleanse(p, n);
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    other.Clear();
  }
  return *this;
}

base::Result<KeyPair> GenerateKeyPair() {
  unsigned char priv[kKeySize];
  if (!ReadRandom(priv, sizeof priv)) {
    return base::Fail(base::Error::Wrap("crypto: generate key", RandomFailure()));
  }
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  KeyPair pair;
  pair.private_key = Secret(std::string_view(reinterpret_cast<char*>(priv), sizeof priv));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv));
  Wipe(priv, sizeof priv);
  std::string pub(kKeySize, '\0');
  size_t pub_len = pub.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1 ||
      pub_len != kKeySize) {
    return base::Fail("crypto: compute public: " + OpenSSLErrorText("x25519"));
  }
  pair.public_key = std::move(pub);
  return pair;
}

base::Result<Secret> ComputeSharedSecret(std::string_view private_key,
                                         std::string_view peer_public) {
  if (private_key.size() != kKeySize || peer_public.size() != kKeySize) {
    return base::Fail("crypto: invalid key size");
  }
  PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_key), kKeySize));
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_public), kKeySize));
  if (!priv || !peer) return base::Fail(OpenSSLErrorText("x25519: load key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string secret(kKeySize, '\0');
  size_t len = secret.size();
  // OpenSSL refuses low-order peer points (an all-zero result) in derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 ||
      len != kKeySize) {
    Wipe(secret);
    return base::Fail(OpenSSLErrorText("x25519: derive"));
  }
  Secret out(secret);
  Wipe(secret);
  return out;
}

base::Result<Secret> DeriveSessionKey(std::string_view shared_secret, std::string_view client_nonce,
                                      std::string_view server_nonce, std::string_view session_id) {
  std::string salt;
  salt.reserve(client_nonce.size() + server_nonce.size());
  salt.append(client_nonce).append(server_nonce);
  std::string info;
  info.reserve(kSessionKeyLabel.size() + session_id.size());
  info.append(kSessionKeyLabel).append(session_id);

  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return base::Fail("crypto: hkdf: " + OpenSSLErrorText("fetch"));
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  unsigned char key[kKeySize];
  if (EVP_KDF_derive(ctx.get(), key, sizeof key, params.data()) != 1) {
    return base::Fail("crypto: hkdf: " + OpenSSLErrorText("derive"));
  }
  Secret out(std::string_view(reinterpret_cast<char*>(key), sizeof key));
  Wipe(key, sizeof key);
  return out;
}

std::string SignBody(std::string_view key, std::string_view body, std::string_view session_id,
                     uint64_t seq, int64_t ts, std::string_view nonce) {
  unsigned char mac[kMacSize];
  // Only an allocation failure inside OpenSSL fails here; an empty MAC then never verifies.
  if (!ComputeMac(key, body, session_id, seq, ts, nonce, mac)) return std::string();
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

bool VerifyBody(std::string_view key, std::string_view body, std::string_view mac,
                std::string_view session_id, uint64_t seq, int64_t ts, std::string_view nonce) {
  if (mac.size() != kMacSize) return false;
  unsigned char expected[kMacSize];
  if (!ComputeMac(key, body, session_id, seq, ts, nonce, expected)) return false;
  return CRYPTO_memcmp(expected, mac.data(), kMacSize) == 0;
}

base::Result<std::string> GenerateNonce() {
  std::string nonce(kNonceSize, '\0');
  if (!ReadRandom(nonce.data(), nonce.size())) {
    return base::Fail(base::Error::Wrap("crypto: generate nonce", RandomFailure()));
  }
  return nonce;
}

Envelope SealEnvelope(std::string_view body, std::string_view key, std::string_view session_id,
                      uint64_t seq, int64_t ts, std::string_view nonce) {
  return Envelope{std::string(session_id), seq, ts, std::string(nonce),
                  SignBody(key, body, session_id, seq, ts, nonce)};
}

VerifyError SeqError() { return {"seq", "not strictly > last seen"}; }

bool VerifyTimestampAt(int64_t now, int64_t ts, int64_t window_ms) {
  // Unsigned difference: hostile timestamps near the int64 limits must not overflow.
  uint64_t diff = now >= ts ? static_cast<uint64_t>(now) - static_cast<uint64_t>(ts)
                            : static_cast<uint64_t>(ts) - static_cast<uint64_t>(now);
  return window_ms >= 0 && diff <= static_cast<uint64_t>(window_ms);
}

bool VerifyTimestamp(int64_t ts, int64_t window_ms) {
  return VerifyTimestampAt(NowMS(), ts, window_ms);
}

std::optional<VerifyError> VerifyEnvelope(std::string_view body, std::string_view key,
                                          std::string_view nonce, std::string_view session_id,
                                          uint64_t seq, int64_t ts, std::string_view mac,
                                          int64_t now) {
  if (!VerifyTimestampAt(now, ts, kTimestampWindowMs)) {
    return VerifyError{"timestamp", "out of time window"};
  }
  if (nonce.size() != kNonceSize || AllZero(nonce)) {
    return VerifyError{"nonce", "invalid length or zero"};
  }
  if (!VerifyBody(key, body, mac, session_id, seq, ts, nonce)) {
    return VerifyError{"mac", "hmac verification failed"};
  }
  return std::nullopt;
}

bool TrackSeq::Check(uint64_t seq) {
  if (seq <= LastSeq) return false;
  LastSeq = seq;
  return true;
}

NonceSet::NonceSet(int64_t ttl_ms, Clock clock) : ttl_(ttl_ms), clock_(std::move(clock)) {}

bool NonceSet::CheckAndAdd(std::string_view nonce) {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= kNonceEvictThreshold) evictLocked(now);
  std::string key(nonce);
  auto it = entries_.find(key);
  if (it != entries_.end() && now < it->second) return false;
  entries_[std::move(key)] = now + ttl_;
  return true;
}

size_t NonceSet::Len() {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= kNonceEvictThreshold) evictLocked(now);
  return entries_.size();
}

void NonceSet::evictLocked(int64_t now) {
  std::vector<std::unordered_map<std::string, int64_t>::iterator> expired;
  for (auto it = entries_.begin(); it != entries_.end() && expired.size() < kNonceEvictBatch;
       ++it) {
    if (it->second <= now) expired.push_back(it);
  }
  for (auto it : expired) entries_.erase(it);
}

}  // namespace fenwyr::crypto
