#include "shared/crypto/crypto.h"

// The frame MAC uses SHA-256's low-level calls, deprecated in OpenSSL 3 in favour of EVP; they
// remain part of its API and take half the time per small message.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/ids.h"

namespace fenwyr::crypto {
namespace {

std::atomic<RandReader> g_rand_reader{&base::SecureRandom};
// Bumped whenever the source is swapped, so pooled bytes of the old source are not handed out.
std::atomic<uint64_t> g_rand_generation{0};

bool ReadRandom(void* out, size_t n) { return g_rand_reader.load()(out, n); }

// Many public random bytes at once. With the default reader they come from OpenSSL's generator,
// which the system source seeds and reseeds: the kernel's generator costs more per byte than a
// short frame's MAC, a user-space one a fraction of that.
bool ReadRandomBulk(void* out, size_t n) {
  const RandReader reader = g_rand_reader.load();
  if (reader != &base::SecureRandom) return reader(out, n);
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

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
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void PutLE64(unsigned char* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

// Zeros a small buffer of a known size in place: the store is inlined and the barrier keeps the
// compiler from dropping it, where a call out to a wiping function costs more than a short MAC.
template <size_t N>
void WipeInline(void* p) {
  std::memset(p, 0, N);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Compares two MACs in time independent of where they differ.
bool SameMac(const unsigned char* a, const char* b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < kMacSize; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RandReader SetRandReader(RandReader reader) {
  RandReader prev = g_rand_reader.exchange(reader ? reader : &base::SecureRandom);
  g_rand_generation.fetch_add(1);
  return prev;
}

std::string SHA256Hex(std::string_view data) {
  // The digest's own functions: EVP's context and provider look-ups cost more than hashing the
  // short texts this is given.
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_Final(sum, &c);
  return base::HexEncode(sum, sizeof sum);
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

// HMAC works on whole SHA-256 blocks of the key; these are the states after the inner and the
// outer one. They are as good as the key and are wiped like it.
struct MacKeyState {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

void MacKeyStateFree::operator()(MacKeyState* s) const {
  Wipe(s, sizeof *s);
  delete s;
}

FrameMac::FrameMac(std::string_view key) : state_(new MacKeyState) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  unsigned char block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(U(key), key.size(), block);  // a long key is hashed first
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&state_->inner);
  SHA256_Update(&state_->inner, pad, kBlock);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&state_->outer);
  SHA256_Update(&state_->outer, pad, kBlock);
  crypto::Wipe(pad, sizeof pad);
  crypto::Wipe(block, sizeof block);
}

namespace {

void PutBE64(unsigned char* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

// SHA-256's digest from a state that has taken the padded message: its words big-endian. Four
// words are swapped at a time and written in whole 16-byte stores: the hash that reads them next
// loads 16 bytes at a time, and a load the store buffer can serve from one store does not stall.
void PutDigest(const SHA256_CTX& c, unsigned char out[SHA256_DIGEST_LENGTH]) {
  using Words = uint32_t __attribute__((vector_size(16)));
  for (size_t half = 0; half < 2; ++half) {
    Words w;
    std::memcpy(&w, c.h + 4 * half, sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
      w = (w << 16) | (w >> 16);
      w = ((w & 0x00ff00ffu) << 8) | ((w >> 8) & 0x00ff00ffu);
    }
    std::memcpy(out + sizeof w * half, &w, sizeof w);
  }
}

// Continues a keyed state that ended on a block boundary: the library reads only the chaining
// words and the counts from it when it is given whole blocks.
void ContinueFrom(SHA256_CTX& c, const SHA256_CTX& keyed) {
  std::memcpy(c.h, keyed.h, sizeof c.h);
  c.Nl = keyed.Nl;
  c.Nh = keyed.Nh;
  c.num = 0;
}

// Copies a few hundred bytes at most without a call out: whole 16-byte pieces, then one last
// piece that may overlap the one before. A call costs more than such a copy.
void CopyShort(unsigned char* out, const char* in, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(out + i, in + i, 16);
    std::memcpy(out + n - 16, in + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i]);
  }
}

// Longest session id, sequence, time and nonce taken together into the last blocks at once.
constexpr size_t kTrailer = 128;

// HMAC through the library's own update and final steps: for MAC inputs whose trailer is longer
// than kTrailer.
void ComputeLong(const MacKeyState& keyed, std::string_view body, std::string_view session_id,
                 uint64_t seq, int64_t ts, std::string_view nonce, unsigned char out[kMacSize]) {
  struct {
    SHA256_CTX c;
    unsigned char inner[kMacSize];
  } work;  // wiped in one go
  work.c = keyed.inner;
  unsigned char le[16];
  PutLE64(le, seq);
  PutLE64(le + 8, static_cast<uint64_t>(ts));
  SHA256_Update(&work.c, body.data(), body.size());
  SHA256_Update(&work.c, session_id.data(), session_id.size());
  SHA256_Update(&work.c, le, sizeof le);
  SHA256_Update(&work.c, nonce.data(), nonce.size());
  SHA256_Final(work.inner, &work.c);
  work.c = keyed.outer;
  SHA256_Update(&work.c, work.inner, sizeof work.inner);
  SHA256_Final(out, &work.c);
  WipeInline<sizeof work>(&work);
}

}  // namespace

bool FrameMac::Compute(std::string_view body, std::string_view session_id, uint64_t seq, int64_t ts,
                       std::string_view nonce, unsigned char out[kMacSize]) {
  if (!state_) return false;
  const size_t trailer = session_id.size() + 16 + nonce.size();
  if (trailer > kTrailer) {
    ComputeLong(*state_, body, session_id, seq, ts, nonce, out);
    return true;
  }
  // The low-level calls cannot fail and skip the provider layer, which for a small frame costs
  // about as much as the hashing. Only whole blocks are handed to them, which they hash in place:
  // a long body's whole blocks straight from the body, then the rest of the input and SHA-256's
  // padding assembled here, so nothing is buffered or finalised by the library. A short body is
  // copied whole, which costs less than a call. The chaining words end up holding the MAC; only
  // the inner digest is left to wipe.
  constexpr size_t kBlock = SHA256_CBLOCK;
  constexpr size_t kCopiedBody = 3 * kBlock;
  SHA256_CTX c;
  ContinueFrom(c, state_->inner);
  const size_t whole = body.size() > kCopiedBody ? body.size() - body.size() % kBlock : 0;
  if (whole > 0) SHA256_Update(&c, body.data(), whole);
  // Room for the body's copied part, the trailer and the padding.
  unsigned char tail[kCopiedBody + kTrailer + 2 * kBlock];
  size_t n = body.size() - whole;
  CopyShort(tail, body.data() + whole, n);
  CopyShort(tail + n, session_id.data(), session_id.size());
  n += session_id.size();
  PutLE64(tail + n, seq);
  PutLE64(tail + n + 8, static_cast<uint64_t>(ts));
  n += 16;
  CopyShort(tail + n, nonce.data(), nonce.size());
  n += nonce.size();
  tail[n++] = 0x80;
  std::memset(tail + n, 0, kBlock);  // a fixed size: no variable-length fill
  const size_t padded = (n + 8 + kBlock - 1) / kBlock * kBlock;
  // The message's length in bits counts the key block before it.
  PutBE64(tail + padded - 8, (kBlock + body.size() + trailer) * 8);
  SHA256_Update(&c, tail, padded);
  // The outer hash's only block: the inner digest, then the padding of a message of the key
  // block and a digest (768 bits), copied in whole.
  static constexpr unsigned char kOuterPadding[kBlock - kMacSize] = {
      0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
      0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00};
  static_assert((kBlock + kMacSize) * 8 == 0x0300);
  alignas(16) unsigned char last[kBlock];
  PutDigest(c, last);
  std::memcpy(last + kMacSize, kOuterPadding, sizeof kOuterPadding);
  ContinueFrom(c, state_->outer);
  SHA256_Update(&c, last, kBlock);
  PutDigest(c, out);
  WipeInline<kMacSize>(last);
  return true;
}

bool FrameMac::Verify(std::string_view body, std::string_view mac, std::string_view session_id,
                      uint64_t seq, int64_t ts, std::string_view nonce) {
  if (mac.size() != kMacSize) return false;
  unsigned char expected[kMacSize];
  if (!Compute(body, session_id, seq, ts, nonce, expected)) return false;
  return SameMac(expected, mac.data());
}

std::string SignBody(std::string_view key, std::string_view body, std::string_view session_id,
                     uint64_t seq, int64_t ts, std::string_view nonce) {
  unsigned char mac[kMacSize];
  if (!FrameMac(key).Compute(body, session_id, seq, ts, nonce, mac)) return std::string();
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

bool VerifyBody(std::string_view key, std::string_view body, std::string_view mac,
                std::string_view session_id, uint64_t seq, int64_t ts, std::string_view nonce) {
  return FrameMac(key).Verify(body, mac, session_id, seq, ts, nonce);
}

base::Result<std::string> GenerateNonce() {
  std::string nonce(kNonceSize, '\0');
  if (!ReadRandom(nonce.data(), nonce.size())) {
    return base::Fail(base::Error::Wrap("crypto: generate nonce", RandomFailure()));
  }
  return nonce;
}

base::Status NonceSource::Next(unsigned char out[kNonceSize]) {
  const uint64_t source = g_rand_generation.load();
  if (next_ == kBatch || source != source_) {
    if (!ReadRandomBulk(pool_, sizeof pool_)) {
      next_ = kBatch;
      return base::Fail(base::Error::Wrap("crypto: generate nonce", RandomFailure()));
    }
    next_ = 0;
    source_ = source;
  }
  std::memcpy(out, pool_ + next_ * kNonceSize, kNonceSize);
  ++next_;
  return base::Ok();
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

namespace {

// The envelope checks in their fixed order; `mac_ok` runs the MAC check last.
template <typename MacCheck>
std::optional<VerifyError> CheckEnvelope(std::string_view nonce, int64_t ts, int64_t now,
                                         MacCheck mac_ok) {
  if (!VerifyTimestampAt(now, ts, kTimestampWindowMs)) {
    return VerifyError{"timestamp", "out of time window"};
  }
  if (nonce.size() != kNonceSize || (Load64(nonce.data()) | Load64(nonce.data() + 8)) == 0) {
    return VerifyError{"nonce", "invalid length or zero"};
  }
  if (!mac_ok()) return VerifyError{"mac", "hmac verification failed"};
  return std::nullopt;
}

}  // namespace

std::optional<VerifyError> VerifyEnvelope(std::string_view body, std::string_view key,
                                          std::string_view nonce, std::string_view session_id,
                                          uint64_t seq, int64_t ts, std::string_view mac,
                                          int64_t now) {
  return CheckEnvelope(nonce, ts, now,
                       [&] { return VerifyBody(key, body, mac, session_id, seq, ts, nonce); });
}

std::optional<VerifyError> VerifyEnvelope(std::string_view nonce, int64_t ts, bool mac_ok,
                                          int64_t now) {
  return CheckEnvelope(nonce, ts, now, [mac_ok] { return mac_ok; });
}

bool TrackSeq::Check(uint64_t seq) {
  if (seq <= last_seq) return false;
  last_seq = seq;
  return true;
}

NonceSet::NonceSet(int64_t ttl_ms, Clock clock) : ttl_(ttl_ms), clock_(std::move(clock)) {}

namespace {

// The finaliser of MurmurHash3: every input bit moves every output bit.
uint64_t Mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

uint64_t SlotHash(uint64_t lo, uint64_t hi) { return Mix(lo ^ Mix(hi)); }

}  // namespace

uint32_t NonceSet::insertLocked(uint64_t lo, uint64_t hi, int64_t expiry) {
  uint32_t entry;
  if (!free_.empty()) {
    entry = free_.back();
    free_.pop_back();
    entries_[entry] = Entry{lo, hi, expiry};
  } else {
    entry = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{lo, hi, expiry});
  }
  ++full_;
  return entry;
}

void NonceSet::eraseLocked(uint32_t entry, uint32_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t gap = hash & mask;
  while (slots_[gap].entry != entry) gap = (gap + 1) & mask;
  // Later entries of the same probe run move back into the gap, so no lookup ever stops early
  // and no deleted markers pile up.
  for (size_t j = (gap + 1) & mask; slots_[j].entry != kNoEntry; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    // The entry may move to the gap only when its home is not between the gap and itself.
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    slots_[gap] = slots_[j];
    gap = j;
  }
  slots_[gap] = Slot{};
  --full_;
  entries_[entry].expiry = std::numeric_limits<int64_t>::min();
  free_.push_back(entry);
}

void NonceSet::rehashLocked(size_t capacity) {
  if (slots_.empty()) entries_.reserve(capacity / 2);
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  table_.store(slots_.data(), std::memory_order_relaxed);
  table_mask_.store(capacity - 1, std::memory_order_relaxed);
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.entry == kNoEntry) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != kNoEntry) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void NonceSet::prefetchLocked(uint32_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void NonceSet::Prefetch(std::string_view nonce) const {
  const Slot* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr || nonce.size() != kNonceSize) return;
  const uint32_t hash =
      static_cast<uint32_t>(SlotHash(Load64(nonce.data()), Load64(nonce.data() + 8)));
  __builtin_prefetch(table + (hash & table_mask_.load(std::memory_order_relaxed)));
}

void NonceSet::prefetchOldestLocked() const {
  if (by_expiry_.empty()) return;
  __builtin_prefetch(&entries_[by_expiry_.front().entry]);
  prefetchLocked(by_expiry_.front().hash);
}

bool NonceSet::CheckAndAdd(std::string_view nonce, int64_t now) {
  base::MutexLock lock(mu_);
  if (nonce.size() != kNonceSize) return checkAndAddOddLocked(nonce, now);
  const uint64_t lo = Load64(nonce.data()), hi = Load64(nonce.data() + 8);
  const uint32_t hash = static_cast<uint32_t>(SlotHash(lo, hi));
  prefetchLocked(hash);
  if (full_ + odd_.size() >= kNonceEvictThreshold) evictLocked(now);
  // At most half of the slots in use, so probes stay short. The table grows before the
  // probe, so a probe that misses ends on the slot the nonce goes into.
  if ((full_ + 1) * 2 > slots_.size()) {
    rehashLocked(slots_.empty() ? kInitialSlots : slots_.size() * 2);
  }
  const int64_t expiry = now + ttl_;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i].entry != kNoEntry; i = (i + 1) & mask) {
    if (slots_[i].hash != hash) continue;
    Entry& e = entries_[slots_[i].entry];
    if (e.lo != lo || e.hi != hi) continue;
    if (now < e.expiry) return false;
    e.expiry = expiry;
    enqueueLocked(Due{expiry, slots_[i].entry, hash});
    prefetchOldestLocked();
    return true;
  }
  const uint32_t entry = insertLocked(lo, hi, expiry);
  slots_[i] = Slot{hash, entry};
  enqueueLocked(Due{expiry, entry, hash});
  // The next call most likely evicts the oldest entry: its places are fetched while the caller
  // works on the frame.
  prefetchOldestLocked();
  return true;
}

bool NonceSet::checkAndAddOddLocked(std::string_view nonce, int64_t now) {
  if (full_ + odd_.size() >= kNonceEvictThreshold) evictLocked(now);
  auto held = odd_.find(std::string(nonce));
  if (held != odd_.end() && now < held->second) return false;
  const int64_t expiry = now + ttl_;
  if (held != odd_.end()) {
    held->second = expiry;
  } else {
    odd_.emplace(std::string(nonce), expiry);
  }
  auto pos = odd_by_expiry_.end();
  while (pos != odd_by_expiry_.begin() && std::prev(pos)->expiry > expiry) --pos;
  odd_by_expiry_.insert(pos, OddDue{expiry, std::string(nonce)});
  return true;
}

void NonceSet::enqueueLocked(const Due& due) {
  // Clocks mostly move forward, so the place is nearly always the back.
  if (by_expiry_.empty() || by_expiry_.back().expiry <= due.expiry) {
    by_expiry_.push_back(due);
    return;
  }
  auto pos = by_expiry_.end();
  while (pos != by_expiry_.begin() && std::prev(pos)->expiry > due.expiry) --pos;
  by_expiry_.insert(pos, due);
}

size_t NonceSet::Len() {
  const int64_t now = clock_();
  base::MutexLock lock(mu_);
  if (full_ + odd_.size() >= kNonceEvictThreshold) evictLocked(now);
  return full_ + odd_.size();
}

void NonceSet::evictLocked(int64_t now) {
  size_t evicted = 0;
  while (evicted < kNonceEvictBatch && !by_expiry_.empty() && by_expiry_.front().expiry <= now) {
    const Due due = by_expiry_.front();
    by_expiry_.pop_front();
    if (entries_[due.entry].expiry != due.expiry) continue;
    eraseLocked(due.entry, due.hash);
    ++evicted;
  }
  while (evicted < kNonceEvictBatch && !odd_by_expiry_.empty() &&
         odd_by_expiry_.front().expiry <= now) {
    auto held = odd_.find(odd_by_expiry_.front().nonce);
    if (held != odd_.end() && held->second == odd_by_expiry_.front().expiry) {
      odd_.erase(held);
      ++evicted;
    }
    odd_by_expiry_.pop_front();
  }
}

}  // namespace fenwyr::crypto

// Not for the sources a unity batch puts after this one.
#undef OPENSSL_SUPPRESS_DEPRECATED
