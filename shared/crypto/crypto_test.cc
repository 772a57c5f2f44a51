/*
 * Checks the session crypto through its public functions: published vectors for X25519 and
 * SHA-256, and relations between outputs for the session key, the MAC and the envelope. Tests that
 * need a fixed or failing random source swap the shared reader through a scoped guard, which puts
 * the previous one back before the next test. The replay-set tests give the set a clock that reads
 * a local variable by reference, so they step time exactly and never sleep. Several expected
 * counts follow from a threshold of 1000 held nonces and batches of 64 evictions, and the last
 * test compares the set with a simple map model.
 */
#include "shared/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "internal/base/ids.h"

namespace fenwyr::crypto {
namespace {

std::string Unhex(std::string_view hex) { return base::HexDecode(hex).value(); }

// RFC 7748, section 6.1.
const std::string kAlicePriv =
    Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::string kAlicePub =
    Unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const std::string kBobPriv =
    Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const std::string kBobPub =
    Unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const std::string kShared =
    Unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// Swaps the random source for one scope. The reader is shared state, so a test that left its own
// in place would change what later tests draw. The destructor also runs when a failed ASSERT
// returns early.
class RandGuard {
 public:
  explicit RandGuard(RandReader r) : prev_(SetRandReader(r)) {}
  ~RandGuard() { SetRandReader(prev_); }

 private:
  // The reader in force before this guard; nested guards therefore unwind in reverse order.
  RandReader prev_;
};

bool AliceRandom(void* out, size_t n) {
  // Refuses any request but one for exactly 32 bytes, so key generation passes only if it reads
  // the whole private key in a single call.
  if (n != kAlicePriv.size()) return false;
  std::memcpy(out, kAlicePriv.data(), n);
  return true;
}
bool FailingRandom(void*, size_t) { return false; }

TEST(X25519Test, KeyPairFromRandomSourceIsClampedRFCKey) {
  RandGuard guard(&AliceRandom);
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  // The RFC lists the private key unclamped, yet the public key still matches, because X25519
  // clamps the scalar before multiplying.
  EXPECT_EQ(pair->public_key, kAlicePub);
  std::string clamped = kAlicePriv;
  // Clears the low three bits of the first byte: 0x77 becomes 0x70.
  clamped[0] = static_cast<char>(clamped[0] & 0xF8);
  // Clears the top bit and sets the one below it: the last byte 0x2a becomes 0x6a. Comparing with
  // this value shows that the stored key is the clamped one, not the raw random bytes.
  clamped[31] = static_cast<char>((clamped[31] & 0x7F) | 0x40);
  EXPECT_EQ(pair->private_key.view(), clamped);
}

// Each side combines its own private key with the other's public key, and both must reach the
// RFC's shared value.
TEST(X25519Test, SharedSecretMatchesRFCBothWays) {
  auto ab = ComputeSharedSecret(kAlicePriv, kBobPub);
  auto ba = ComputeSharedSecret(kBobPriv, kAlicePub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->view(), kShared);
  EXPECT_EQ(ba->view(), kShared);
}

TEST(X25519Test, RejectsBadKeys) {
  const std::string zeros(32, '\0');
  std::string one(32, '\0');
  one[0] = 1;
  struct Case {
    std::string priv, pub;
    // True when a key is not 32 bytes long, which has its own fixed message; the other rows have
    // proper lengths and fail in the key agreement itself.
    bool size_error;
  } cases[] = {
      {kAlicePriv, "", true},
      {kAlicePriv, kBobPub.substr(0, 31), true},
      {kAlicePriv, kBobPub + "x", true},
      {kAlicePriv.substr(0, 31), kBobPub, true},
      {kAlicePriv, zeros, false},  // low-order points give an all-zero product
      {kAlicePriv, one, false},
  };
  for (const auto& c : cases) {
    auto s = ComputeSharedSecret(c.priv, c.pub);
    ASSERT_FALSE(s) << c.pub.size();
    if (c.size_error) {
      EXPECT_EQ(s.error().message(), "crypto: invalid key size");
    } else {
      // Matches only part of the text, so the rest of the message may vary.
      EXPECT_NE(s.error().message().find("x25519"), std::string::npos) << s.error().message();
    }
  }
}

// FIPS 180-2's examples, and one that spans two blocks.
TEST(SHA256HexTest, KnownDigests) {
  const struct {
    // Owns its bytes, since a view of the temporary 1000-byte string below would dangle.
    std::string data;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // The 56-byte message is a padding edge: with the 0x80 byte and the 8-byte length it needs 65
  // bytes, one more than a 64-byte block holds.
  for (const auto& c : cases) EXPECT_EQ(SHA256Hex(c.data), c.want) << c.data.size();
}

TEST(RandomTest, FailingSourceErrors) {
  RandGuard guard(&FailingRandom);
  auto pair = GenerateKeyPair();
  ASSERT_FALSE(pair);
  // Both callers report the same cause behind a prefix naming their own operation.
  EXPECT_EQ(pair.error().message(), "crypto: generate key: secure random source failed");
  auto nonce = GenerateNonce();
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().message(), "crypto: generate nonce: secure random source failed");
}

TEST(RandomTest, NoncesAreSixteenFreshBytes) {
  auto a = GenerateNonce();
  auto b = GenerateNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kNonceSize);
  // Two random 16-byte values coincide with a chance of 1 in 2^128, so this does not fail by
  // accident in practice.
  EXPECT_NE(*a, *b);
}

TEST(RandomTest, NonceSourceHandsOutEachNonceOnceAndFollowsTheSource) {
  NonceSource source;
  std::set<std::string> seen;
  unsigned char n[kNonceSize];
  for (int i = 0; i < 200; ++i) {  // more than one batch
    ASSERT_TRUE(source.Next(n));
    // Copies the bytes out, because the next call overwrites the same buffer. A repeated nonce
    // would collapse in the set and lower the count checked below.
    seen.insert(std::string(reinterpret_cast<char*>(n), sizeof n));
  }
  EXPECT_EQ(seen.size(), 200u);
  {
    // Nonces pooled from the old source are not handed out once it is swapped.
    RandGuard guard(&FailingRandom);
    // One read fills 256 nonces and 200 were taken, so 56 are still pooled here. The call can fail
    // only because the swap made the source drop them and read again.
    auto st = source.Next(n);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "crypto: generate nonce: secure random source failed");
  }
  // The guard has restored the earlier reader, so this call refills the pool; a failed refill must
  // not leave the source unusable.
  EXPECT_TRUE(source.Next(n));
}

TEST(SessionKeyTest, DependsOnEveryInput) {
  auto base = DeriveSessionKey(kShared, "cn", "sn", "sid");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), kKeySize);
  // The view points into a temporary result that lives until the comparison ends. Storing such a
  // view in a variable would leave it dangling.
  EXPECT_EQ(DeriveSessionKey(kShared, "cn", "sn", "sid")->view(), base->view());
  // The salt is the plain concatenation of the two nonces.
  EXPECT_EQ(DeriveSessionKey(kShared, "c", "nsn", "sid")->view(), base->view());
  EXPECT_NE(DeriveSessionKey(kShared, "cn", "sn", "sie")->view(), base->view());
  EXPECT_NE(DeriveSessionKey(kShared, "cn", "sm", "sid")->view(), base->view());
  EXPECT_NE(DeriveSessionKey(kAlicePub, "cn", "sn", "sid")->view(), base->view());
  // Empty nonces and an empty session id are accepted; derivation itself sets no minimum length
  // for them.
  EXPECT_TRUE(DeriveSessionKey(kShared, "", "", ""));
}

TEST(SessionKeyTest, CloseWipesAndIsIdempotent) {
  SessionKey key{"sid", Secret(std::string(32, 'k')), std::chrono::system_clock::now()};
  key.Close();
  EXPECT_TRUE(key.secret.empty());
  // A second close wipes an already empty string and must have no effect.
  key.Close();
  EXPECT_TRUE(key.secret.empty());
}

const std::string kKey(32, '\x42');
const std::string kNonce = Unhex("00112233445566778899aabbccddeeff");

TEST(MacTest, EveryInputByteCounts) {
  const std::string mac = SignBody(kKey, "body", "sid", 7, 1700000000000, kNonce);
  ASSERT_EQ(mac.size(), kMacSize);
  EXPECT_EQ(SignBody(kKey, "body", "sid", 7, 1700000000000, kNonce), mac);
  std::string key2 = kKey, nonce2 = kNonce;
  // Flips one bit in the last byte of the key, and below of the nonce, so a MAC that ignored the
  // tail of either would be caught.
  key2[31] ^= 1;
  nonce2[15] ^= 1;
  EXPECT_NE(SignBody(key2, "body", "sid", 7, 1700000000000, kNonce), mac);
  EXPECT_NE(SignBody(kKey, "bodz", "sid", 7, 1700000000000, kNonce), mac);
  EXPECT_NE(SignBody(kKey, "body", "sie", 7, 1700000000000, kNonce), mac);
  EXPECT_NE(SignBody(kKey, "body", "sid", 8, 1700000000000, kNonce), mac);
  EXPECT_NE(SignBody(kKey, "body", "sid", 7, 1700000000001, kNonce), mac);
  EXPECT_NE(SignBody(kKey, "body", "sid", 7, 1700000000000, nonce2), mac);
  // No separators: moving a byte from the body into the session id changes nothing.
  EXPECT_EQ(SignBody(kKey, "bod", "ysid", 7, 1700000000000, kNonce), mac);
}

TEST(MacTest, VerifyBody) {
  const std::string mac = SignBody(kKey, "body", "sid", 7, 9, kNonce);
  EXPECT_TRUE(VerifyBody(kKey, "body", mac, "sid", 7, 9, kNonce));
  std::string flipped = mac;
  flipped[0] = static_cast<char>(flipped[0] ^ 0x80);
  EXPECT_FALSE(VerifyBody(kKey, "body", flipped, "sid", 7, 9, kNonce));
  // Lengths of 31, 33 and 0 must be refused even where the leading bytes are right, so a
  // comparison over only the shorter length would fail here.
  EXPECT_FALSE(VerifyBody(kKey, "body", mac.substr(0, 31), "sid", 7, 9, kNonce));
  EXPECT_FALSE(VerifyBody(kKey, "body", mac + "x", "sid", 7, 9, kNonce));
  EXPECT_FALSE(VerifyBody(kKey, "body", "", "sid", 7, 9, kNonce));
}

TEST(MacTest, KeyedContextGivesTheSameMacsAgainAndAgain) {
  FrameMac mac(kKey);
  unsigned char out[kMacSize];
  // "body" comes round again after other inputs: each MAC must start from fresh copies of the
  // keyed states, or bytes from earlier calls would leak into this one.
  for (const char* body : {"body", "", "other body", "body"}) {
    ASSERT_TRUE(mac.Compute(body, "sid", 7, 9, kNonce, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
              SignBody(kKey, body, "sid", 7, 9, kNonce));
    EXPECT_TRUE(mac.Verify(body, SignBody(kKey, body, "sid", 7, 9, kNonce), "sid", 7, 9, kNonce));
  }
  // A MAC made for sequence 7 must not pass for sequence 8.
  EXPECT_FALSE(
      mac.Verify("body", SignBody(kKey, "body", "sid", 7, 9, kNonce), "sid", 8, 9, kNonce));
  // A wiped key signs and verifies nothing.
  mac.Wipe();
  EXPECT_FALSE(mac.Compute("body", "sid", 7, 9, kNonce, out));
  EXPECT_FALSE(
      mac.Verify("body", SignBody(kKey, "body", "sid", 7, 9, kNonce), "sid", 7, 9, kNonce));
}

TEST(EnvelopeTest, SealCopiesValuesAndSigns) {
  Envelope env = SealEnvelope("body", kKey, "sid", 3, 1234, kNonce);
  EXPECT_EQ(env.session_id, "sid");
  EXPECT_EQ(env.seq, 3u);
  EXPECT_EQ(env.ts_unix_ms, 1234);
  EXPECT_EQ(env.nonce, kNonce);
  EXPECT_EQ(env.mac, SignBody(kKey, "body", "sid", 3, 1234, kNonce));
}

TEST(EnvelopeTest, VerifyChecksInOrder) {
  // For the int64 minimum row, a plain now - ts exceeds the int64 range, which is undefined for
  // signed integers, so the window check must reach its answer without that subtraction.
  const int64_t now = 1'700'000'000'000;
  const std::string zero_nonce(16, '\0');
  struct Case {
    const char* name;
    int64_t ts;
    std::string nonce;
    // Rows that combine this with a bad timestamp or nonce pin the order of the checks: the
    // earlier failure is the one reported.
    bool bad_mac;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"fresh", now, kNonce, false, nullptr},
      {"60 s behind", now - 60'000, kNonce, false, nullptr},
      {"60 s ahead", now + 60'000, kNonce, false, nullptr},
      {"60.001 s behind", now - 60'001, kNonce, false,
       "crypto: verify timestamp: out of time window"},
      {"60.001 s ahead", now + 60'001, kNonce, false,
       "crypto: verify timestamp: out of time window"},
      {"int64 min", std::numeric_limits<int64_t>::min(), kNonce, false,
       "crypto: verify timestamp: out of time window"},
      {"stale before bad nonce", now - 60'001, "", true,
       "crypto: verify timestamp: out of time window"},
      {"empty nonce", now, "", false, "crypto: verify nonce: invalid length or zero"},
      {"15-byte nonce", now, kNonce.substr(0, 15), false,
       "crypto: verify nonce: invalid length or zero"},
      {"17-byte nonce", now, kNonce + "x", false, "crypto: verify nonce: invalid length or zero"},
      {"zero nonce", now, zero_nonce, false, "crypto: verify nonce: invalid length or zero"},
      {"zero nonce before bad mac", now, zero_nonce, true,
       "crypto: verify nonce: invalid length or zero"},
      {"wrong mac", now, kNonce, true, "crypto: verify mac: hmac verification failed"},
  };
  for (const auto& c : cases) {
    // Signs with the row's own timestamp and nonce, so the MAC is right unless it is damaged below
    // and a failure comes from the step under test.
    std::string mac = SignBody(kKey, "body", "sid", 5, c.ts, c.nonce);
    if (c.bad_mac) mac[5] ^= 1;
    auto err = VerifyEnvelope("body", kKey, c.nonce, "sid", 5, c.ts, mac, now);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so an empty optional is
      // never dereferenced on success.
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Text(), c.want) << c.name;
    }
  }
}

TEST(TrackSeqTest, OnlyStrictlyGreater) {
  TrackSeq t;
  // last_seq starts at 0, so 0 can never be accepted and the first usable sequence is 1.
  EXPECT_FALSE(t.Check(0));
  EXPECT_TRUE(t.Check(1));
  EXPECT_FALSE(t.Check(1));
  // Gaps are allowed: 5 may follow 1. The refused 4 afterwards must leave last_seq at 5.
  EXPECT_TRUE(t.Check(5));
  EXPECT_FALSE(t.Check(4));
  EXPECT_EQ(t.last_seq, 5u);
}

// Builds a distinct 16-byte nonce for each number by writing the int over the first bytes; the
// rest stay 0x01, so even number 0 does not give an all-zero nonce.
std::string NonceN(int i) {
  std::string n(16, '\x01');
  std::memcpy(n.data(), &i, sizeof i);
  return n;
}

TEST(NonceSetTest, ReplayRefusedUntilExpiry) {
  int64_t now = 1000;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  EXPECT_TRUE(set.CheckAndAdd(kNonce));
  // Added at 1000, the nonce expires at 121,000; this is 120,999, the last millisecond in which it
  // counts as a replay.
  now += kNonceTTLMs - 1;
  EXPECT_FALSE(set.CheckAndAdd(kNonce));
  now += 1;  // the expiry instant itself is no longer "before expiry"
  EXPECT_TRUE(set.CheckAndAdd(kNonce));
  EXPECT_FALSE(set.CheckAndAdd(kNonce));
  // Adding the nonce again renewed its entry, now due at 241,000, instead of creating a second
  // one.
  EXPECT_EQ(set.Len(), 1u);
}

TEST(NonceSetTest, GrowsPastThresholdWhileAllLive) {
  int64_t now = 0;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i)));
  EXPECT_EQ(set.Len(), 1000u);
  // With 1000 held this call does try to evict, but nothing has expired, so the set grows past the
  // threshold.
  EXPECT_TRUE(set.CheckAndAdd(NonceN(1000)));
  EXPECT_EQ(set.Len(), 1001u);
  EXPECT_FALSE(set.CheckAndAdd(NonceN(0)));
}

TEST(NonceSetTest, EvictsAtMostSixtyFourExpiredPerCall) {
  int64_t now = 0;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i)));
  now = 10;
  for (int i = 1000; i < 1010; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i)));
  now = kNonceTTLMs;  // the first 1000 have expired, the last 10 are live
  // Len evicts too: one batch of 64 leaves 946, which is below 1000.
  EXPECT_EQ(set.Len(), 1010u - 64);
  // Below the threshold nothing is evicted any more.
  EXPECT_TRUE(set.CheckAndAdd(NonceN(2000)));
  EXPECT_EQ(set.Len(), 947u);
  EXPECT_EQ(set.Len(), 947u);
  // Expired entries still held do not count as replays; live ones do.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i))) << i;
  EXPECT_FALSE(set.CheckAndAdd(NonceN(1005)));
}

TEST(NonceSetTest, EvictsOnlyExpiredEntriesWhateverTheirOrder) {
  int64_t now = 100'000;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i)));
  // The clock steps back: these entries expire before the ones added earlier.
  now = 0;
  for (int i = 1000; i < 1010; ++i) ASSERT_TRUE(set.CheckAndAdd(NonceN(i)));
  now = kNonceTTLMs;
  // The ten late additions expire at 120,000, the first thousand at 220,000. Just the ten may go,
  // so the queue must be sorted by expiry; in order of insertion, live entries would hide them.
  EXPECT_EQ(set.Len(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(set.CheckAndAdd(NonceN(i))) << i;
  EXPECT_TRUE(set.CheckAndAdd(NonceN(1000)));
}

TEST(NonceSetTest, ManyLiveNoncesWithSteadyExpiry) {
  // A busy stream: 20,000 live nonces, one expiring for each new one.
  int64_t now = 0;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  constexpr int kHeld = 20000;
  // 120,000 / 20,000 gives 6 ms between nonces, so number i is added at 6(i + 1) and expires
  // 120,000 ms later.
  constexpr int64_t kStep = kNonceTTLMs / kHeld;
  for (int i = 0; i < 3 * kHeld; ++i) {
    now += kStep;
    ASSERT_TRUE(set.CheckAndAdd(NonceN(i))) << i;
  }
  // The clock ends at 360,000. Number 39,999 expires at exactly that instant and 40,000 six
  // milliseconds later, so 40,000 to 59,999 are live.
  EXPECT_EQ(set.Len(), size_t{kHeld});
  // Live ones are still refused; the oldest have gone.
  EXPECT_FALSE(set.CheckAndAdd(NonceN(3 * kHeld - 1)));
  EXPECT_FALSE(set.CheckAndAdd(NonceN(2 * kHeld)));
  EXPECT_TRUE(set.CheckAndAdd(NonceN(2 * kHeld - 1)));
}

TEST(NonceSetTest, AgreesWithAPlainMapUnderRandomTraffic) {
  // The rules kept simply: a map walked in full on every eviction.
  struct Model {
    std::map<std::string, int64_t> entries;
    bool CheckAndAdd(const std::string& n, int64_t now) {
      Evict(now);
      // An expired entry that is still held is treated as absent and gets a new expiry, so it
      // makes no difference to the answer whether eviction has reached it.
      auto it = entries.find(n);
      if (it != entries.end() && now < it->second) return false;
      entries[n] = now + kNonceTTLMs;
      return true;
    }
    void Evict(int64_t now) {
      if (entries.size() < kNonceEvictThreshold) return;
      size_t n = 0;
      // The limit counts erased entries, not visited ones, so live entries are stepped over
      // without using up the batch.
      for (auto it = entries.begin(); it != entries.end() && n < kNonceEvictBatch;) {
        if (it->second <= now) {
          it = entries.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
    }
  } model;
  int64_t now = 1'000'000;
  NonceSet set(kNonceTTLMs, [&] { return now; });
  // A fixed seed makes the traffic the same on every run, so a failing step number can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60000; ++i) {
    // Nonces drawn from a pool small enough to repeat, a few of them not 16 bytes long. (The
    // clock only moves forward here: once it steps back, which expired entries an eviction took
    // shows, and the rules leave that choice open.)
    now += static_cast<int64_t>(rng() % 200);
    // The clock advances about 100 ms per step, so some 1200 draws from 3000 values fall within
    // one lifetime, enough for both replays and expiries.
    const uint64_t pick = rng() % 3000;
    std::string nonce = NonceN(static_cast<int>(pick));
    // Multiples of 97 become 15 bytes long if odd and 17 if even, which sends them through the
    // set's separate store for odd lengths. The number sits in the first bytes, so they stay
    // distinct.
    if (pick % 97 == 0) nonce.resize(pick % 2 ? 15 : 17, 'x');
    ASSERT_EQ(set.CheckAndAdd(nonce), model.CheckAndAdd(nonce, now)) << i;
    if (i % 1000 == 0) {
      // Which expired entries an eviction took is open, so only the live ones must agree.
      size_t live = 0;
      for (const auto& [n, expiry] : model.entries) live += now < expiry;
      ASSERT_GE(set.Len(), live) << i;
    }
  }
}

}  // namespace
}  // namespace fenwyr::crypto
