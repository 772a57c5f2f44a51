#pragma once

// Primitives the client and the service share for the session stream: X25519 key agreement,
// the HKDF-SHA-256 session key, the HMAC-SHA-256 frame MAC, nonces, the time window and the
// nonce replay cache.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::crypto {

// HKDF info prefix; the service uses the same label, so changing it breaks every session.
inline constexpr std::string_view kSessionKeyLabel = "fenwyr-session-v1:";
static_assert(kSessionKeyLabel.size() == 18);

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kMacSize = 32;
inline constexpr int64_t kTimestampWindowMs = 60'000;
inline constexpr int64_t kNonceTTLMs = 120'000;
inline constexpr size_t kNonceEvictThreshold = 1000;
inline constexpr size_t kNonceEvictBatch = 64;

// Current time as Unix milliseconds.
int64_t NowMS();

using Clock = std::function<int64_t()>;

// Source of random bytes; true when `n` bytes were written. The default reads the system's
// secure source; tests swap it to exercise failures. Returns the previous source.
using RandReader = bool (*)(void* out, size_t n);
RandReader SetRandReader(RandReader reader);

// SHA-256 of `data` as 64 lowercase hex digits.
std::string SHA256Hex(std::string_view data);

// Overwrites memory so the compiler cannot drop the writes.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

// Owned secret bytes that are overwritten with zeros when wiped, moved from or destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Clear(); }
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Clear(); }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Zeros the bytes and releases the buffer.
  void Clear() { Wipe(bytes_); }

 private:
  std::string bytes_;
};

struct KeyPair {
  Secret private_key;      // 32 bytes, clamped
  std::string public_key;  // 32 bytes
};

// A fresh X25519 key pair from the random source.
base::Result<KeyPair> GenerateKeyPair();
// X25519(private, peer public). Low-order peer keys (all-zero result) fail.
base::Result<Secret> ComputeSharedSecret(std::string_view private_key,
                                         std::string_view peer_public);
// HKDF-SHA-256: salt = client nonce || server nonce, info = kSessionKeyLabel || session id.
base::Result<Secret> DeriveSessionKey(std::string_view shared_secret, std::string_view client_nonce,
                                      std::string_view server_nonce, std::string_view session_id);

// The SHA-256 states of HMAC after its inner and its outer key block.
struct MacKeyState;
struct MacKeyStateFree {
  void operator()(MacKeyState* s) const;  // wipes before freeing
};

// The frame MAC's key made ready once: every MAC starts from copies of HMAC's two keyed hash
// states instead of hashing the key's blocks again. One instance must not be used by two threads
// at once; wiping it drops the keyed states.
class FrameMac {
 public:
  FrameMac() = default;
  explicit FrameMac(std::string_view key);

  // HMAC-SHA-256 over body || session id || seq (LE64) || ts (LE64) || nonce into `out`; false
  // when there is no key (wiped).
  bool Compute(std::string_view body, std::string_view session_id, uint64_t seq, int64_t ts,
               std::string_view nonce, unsigned char out[kMacSize]);
  // Recomputes the MAC and compares it in constant time.
  bool Verify(std::string_view body, std::string_view mac, std::string_view session_id,
              uint64_t seq, int64_t ts, std::string_view nonce);
  void Wipe() { state_.reset(); }

 private:
  std::unique_ptr<MacKeyState, MacKeyStateFree> state_;
};

// HMAC-SHA-256 over body || session id || seq (LE64) || ts (LE64) || nonce.
std::string SignBody(std::string_view key, std::string_view body, std::string_view session_id,
                     uint64_t seq, int64_t ts, std::string_view nonce);
// Recomputes the MAC and compares it in constant time.
bool VerifyBody(std::string_view key, std::string_view body, std::string_view mac,
                std::string_view session_id, uint64_t seq, int64_t ts, std::string_view nonce);

// 16 bytes from the random source.
base::Result<std::string> GenerateNonce();

// Nonces for one sender, read from the random source many at a time: one read serves 256 frames
// (with the default source, from OpenSSL's generator, which the system source seeds). Each nonce
// is handed out once; the rest are dropped when the random source is swapped. Nonces travel in
// the clear, so holding some in advance reveals nothing.
class NonceSource {
 public:
  // The next 16 random bytes into `out`; fails as GenerateNonce does.
  base::Status Next(unsigned char out[kNonceSize]);

 private:
  static constexpr size_t kBatch = 256;
  unsigned char pool_[kBatch * kNonceSize];
  size_t next_ = kBatch;
  uint64_t source_ = 0;  // the random source's generation the pool came from
};

struct Envelope {
  std::string session_id;
  uint64_t seq = 0;
  int64_t ts_unix_ms = 0;
  std::string nonce;
  std::string mac;
};

Envelope SealEnvelope(std::string_view body, std::string_view key, std::string_view session_id,
                      uint64_t seq, int64_t ts, std::string_view nonce);

// A failed check of an incoming envelope: "crypto: verify <step>: <cause>".
struct VerifyError {
  std::string step;
  std::string cause;
  std::string Text() const { return "crypto: verify " + step + ": " + cause; }
  base::Error ToError() const { return base::Error::New(Text()); }
};

VerifyError SeqError();

// |now - ts| <= window_ms.
bool VerifyTimestamp(int64_t ts, int64_t window_ms);
bool VerifyTimestampAt(int64_t now, int64_t ts, int64_t window_ms);

// Checks the timestamp (60 s window around `now`), the nonce's form, then the MAC.
std::optional<VerifyError> VerifyEnvelope(std::string_view body, std::string_view key,
                                          std::string_view nonce, std::string_view session_id,
                                          uint64_t seq, int64_t ts, std::string_view mac,
                                          int64_t now = NowMS());
// The same checks with the MAC compared beforehand (`mac_ok`); its failure still comes last.
std::optional<VerifyError> VerifyEnvelope(std::string_view nonce, int64_t ts, bool mac_ok,
                                          int64_t now);

// A key the service and client derived for one session.
struct SessionKey {
  std::string id;
  Secret secret;
  std::chrono::system_clock::time_point created_at;
  // Zeros the secret and drops it; safe to call twice.
  void Close() { secret.Clear(); }
};

// The highest sequence accepted from the peer.
struct TrackSeq {
  uint64_t last_seq = 0;
  // Accepts and stores only a sequence strictly greater than last_seq.
  bool Check(uint64_t seq);
};

// Nonces seen within their lifetime. Expired entries are evicted lazily, at most 64 per call and
// only once 1000 or more are held, so live nonces are never dropped. A queue in expiry order
// means an eviction looks only at expired entries, however many live nonces are held.
class NonceSet {
 public:
  explicit NonceSet(int64_t ttl_ms, Clock clock = NowMS);
  NonceSet(const NonceSet&) = delete;
  NonceSet& operator=(const NonceSet&) = delete;

  // True (and recorded) when the nonce is new or its earlier entry expired; false on a replay.
  bool CheckAndAdd(std::string_view nonce) { return CheckAndAdd(nonce, clock_()); }
  // The same at a time the caller has just read from this set's clock.
  bool CheckAndAdd(std::string_view nonce, int64_t now);
  size_t Len();
  // Starts fetching the place where `nonce` will be looked up, so that a CheckAndAdd after other
  // work finds it in cache.
  void Prefetch(std::string_view nonce) const;

 private:
  // Valid nonces (16 bytes) are held in `entries_` and found through an open-addressing table of
  // 8-byte slots, each a hash of the nonce and the index of its entry. The table is filled up to
  // half, which keeps the runs that a removal shifts back short: for 20,000 nonces it takes
  // 512 KiB, and looking up a new nonce touches only that table. Nonces of any other length, which
  // never pass the later form check, are kept by their exact bytes in `odd_`.
  static constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();
  // Room for as many nonces as are held before eviction starts, so a session's table is made once.
  static constexpr size_t kInitialSlots = 2048;
  static_assert(kInitialSlots / 2 >= kNonceEvictThreshold);
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = kNoEntry;
  };
  struct Entry {
    uint64_t lo = 0, hi = 0;
    int64_t expiry = 0;
  };
  // A place in an expiry queue; stale once its nonce was evicted or added again, which changes
  // the entry's expiry.
  struct Due {
    int64_t expiry;
    uint32_t entry;
    uint32_t hash;
  };
  struct OddDue {
    int64_t expiry;
    std::string nonce;
  };

  bool checkAndAddOddLocked(std::string_view nonce, int64_t now) REQUIRES(mu_);
  // A new entry; the caller places it in a slot.
  uint32_t insertLocked(uint64_t lo, uint64_t hi, int64_t expiry) REQUIRES(mu_);
  void eraseLocked(uint32_t entry, uint32_t hash) REQUIRES(mu_);
  void rehashLocked(size_t capacity) REQUIRES(mu_);
  void prefetchLocked(uint32_t hash) const REQUIRES(mu_);
  void prefetchOldestLocked() const REQUIRES(mu_);
  void evictLocked(int64_t now) REQUIRES(mu_);
  void enqueueLocked(const Due& due) REQUIRES(mu_);

  const int64_t ttl_;
  const Clock clock_;
  base::Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);  // a power of two in size, or empty
  // Where slots_ is and its size less one, for Prefetch without the lock: a stale pair only
  // fetches a useless line, as a prefetch never faults.
  std::atomic<const Slot*> table_{nullptr};
  std::atomic<size_t> table_mask_{0};
  size_t full_ GUARDED_BY(mu_) = 0;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  // Entries to reuse, the latest freed (still cached) last.
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> odd_ GUARDED_BY(mu_);
  std::deque<Due> by_expiry_ GUARDED_BY(mu_);         // ascending expiry
  std::deque<OddDue> odd_by_expiry_ GUARDED_BY(mu_);  // ascending expiry
};

}  // namespace fenwyr::crypto
