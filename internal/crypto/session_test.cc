/*
 * Exercises a ClientSession and the handshake that creates one. Outgoing frames are checked with
 * crypto::VerifyBody, and incoming ones are made with crypto::SealEnvelope under the same key, so
 * sealing and verifying are not merely tested against each other. Time is a plain field of the
 * fixture that a test moves by hand, and a failing random source is swapped in through
 * SetRandReader and taken out again. The handshake tests run DoHandshake against an in-process
 * service that does its own key agreement, so the two derived keys can be compared.
 */
#include "internal/crypto/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace fenwyr::clientcrypto {
namespace {

// Shared by the sessions under test and ServerFrame, so a frame sealed here passes the session's
// MAC check unless a test spoils it.
const std::string kKey(32, '\x5a');
const std::string kSid = "sess-1";

// Reports failure without writing to the buffer, as a broken random source would.
bool FailingRandom(void*, size_t) { return false; }

// The clock reads `now` through a captured `this`, so adding to f.now moves the session's time as
// well. The fixture must therefore stay where it was built; ClientSession's deleted copy makes the
// fixture uncopyable too.
struct Fixture {
  int64_t now = 1'700'000'000'000;
  ClientSession session{
      kSid, crypto::SessionKey{kSid, crypto::Secret(kKey), std::chrono::system_clock::now()},
      [this] { return now; }};
};

// Gives distinct 16-byte nonces for i from 0 to 65535: the two low bytes of i come first and the
// other fourteen stay 7, so none is all zero. NonceN(1) begins 01 00, NonceN(2) begins 02 00.
std::string NonceN(int i) {
  std::string n(16, '\x07');
  n[0] = static_cast<char>(i);
  n[1] = static_cast<char>(i >> 8);
  return n;
}

// A frame as the service would seal it.
crypto::Envelope ServerFrame(std::string_view body, uint64_t seq, int64_t ts,
                             const std::string& nonce, std::string_view sid = kSid) {
  // The caller picks the fields the MAC covers, so a test can break one rule, such as the
  // sequence, while the MAC itself stays valid.
  return crypto::SealEnvelope(body, kKey, sid, seq, ts, nonce);
}

TEST(ClientSessionTest, SealsWithIncreasingSequence) {
  Fixture f;
  for (uint64_t want = 1; want <= 3; ++want) {
    // Old values in the fields show that SealFrame overwrites a reused envelope instead of filling
    // only what is empty.
    crypto::Envelope env{"stale", 99, 1, "old", "old"};
    ASSERT_TRUE(f.session.SealFrame(&env, "body"));
    EXPECT_EQ(env.session_id, kSid);
    EXPECT_EQ(env.seq, want);
    EXPECT_EQ(env.ts_unix_ms, f.now);
    EXPECT_EQ(env.nonce.size(), 16u);
    // Sequence, time and session id are the values the test expects, not ones read back from the
    // envelope, so a MAC made over other values fails here.
    EXPECT_TRUE(crypto::VerifyBody(kKey, "body", env.mac, kSid, want, f.now, env.nonce));
  }
  EXPECT_EQ(f.session.local_seq, 3u);
}

TEST(ClientSessionTest, SealFailureLeavesSequence) {
  Fixture f;
  crypto::Envelope env;
  ASSERT_TRUE(f.session.SealFrame(&env, "a"));
  auto prev = crypto::SetRandReader(&FailingRandom);
  auto st = f.session.SealFrame(&env, "b");
  // Restored before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the failing reader in place for the tests that follow.
  crypto::SetRandReader(prev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "seal: generate nonce: crypto: generate nonce: secure random source failed");
  EXPECT_EQ(f.session.local_seq, 1u);
  // The envelope still shows the first frame's number, so a failed seal does not stamp it with a
  // sequence that was never used.
  EXPECT_EQ(env.seq, 1u);
}

TEST(ClientSessionTest, CloseWipesKeyAndResetsSequence) {
  Fixture f;
  crypto::Envelope env;
  ASSERT_TRUE(f.session.SealFrame(&env, "a"));
  // The destructor calls Close again when the fixture goes away, so Close has to bear a second
  // call.
  f.session.Close();
  EXPECT_TRUE(f.session.key.secret.empty());
  EXPECT_EQ(f.session.local_seq, 0u);
}

// Each case starts from a session that has accepted sequence 5 with NonceN(1); a frame with
// sequence 6, NonceN(2) and the current time would pass. Cases that break several rules at once
// pin which error is reported: sequence before nonce replay, time window before nonce form, and
// both nonce checks before the MAC.
TEST(ClientSessionTest, VerificationFailures) {
  const std::string seq_err = "verify server frame: crypto: verify seq: not strictly > last seen";
  const std::string nonce_err = "verify server frame: crypto: verify nonce: invalid length or zero";
  struct Case {
    const char* name;
    // Builds the frame to check after a valid frame with seq 5 and nonce NonceN(1) was accepted.
    std::function<std::optional<crypto::Envelope>(int64_t now)> frame;
    // What the verifier is given. The frames are sealed over "body", so "bodY" makes the MAC wrong
    // without touching the envelope.
    std::string body = "body";
    std::string want;
  } cases[] = {
      {"missing envelope", [](int64_t) { return std::nullopt; }, "body",
       "verify server frame: missing envelope"},
      {"foreign session id",
       [](int64_t now) { return ServerFrame("body", 6, now, NonceN(2), "x"); }, "body",
       "verify server frame: session mismatch"},
      {"session id differs in case",
       [](int64_t now) { return ServerFrame("body", 6, now, NonceN(2), "SESS-1"); }, "body",
       "verify server frame: session mismatch"},
      {"same sequence", [](int64_t now) { return ServerFrame("body", 5, now, NonceN(2)); }, "body",
       seq_err},
      {"lower sequence", [](int64_t now) { return ServerFrame("body", 4, now, NonceN(2)); }, "body",
       seq_err},
      {"sequence 0", [](int64_t now) { return ServerFrame("body", 0, now, NonceN(2)); }, "body",
       seq_err},
      {"frame replayed unchanged",
       [](int64_t now) { return ServerFrame("body", 5, now, NonceN(1)); }, "body", seq_err},
      {"replayed nonce", [](int64_t now) { return ServerFrame("body", 6, now, NonceN(1)); }, "body",
       "verify server frame: nonce replay detected"},
      {"clock skew past 60 s behind",
       [](int64_t now) { return ServerFrame("body", 6, now - 60'001, NonceN(2)); }, "body",
       "verify server frame: crypto: verify timestamp: out of time window"},
      {"clock skew past 60 s ahead",
       [](int64_t now) { return ServerFrame("body", 6, now + 60'001, NonceN(2)); }, "body",
       "verify server frame: crypto: verify timestamp: out of time window"},
      {"short nonce",
       [](int64_t now) { return ServerFrame("body", 6, now, NonceN(2).substr(0, 15)); }, "body",
       nonce_err},
      {"long nonce", [](int64_t now) { return ServerFrame("body", 6, now, NonceN(2) + "x"); },
       "body", nonce_err},
      {"all-zero nonce",
       [](int64_t now) { return ServerFrame("body", 6, now, std::string(16, '\0')); }, "body",
       nonce_err},
      {"wrong mac",
       [](int64_t now) {
         auto env = ServerFrame("body", 6, now, NonceN(2));
         // Changes one bit in the last byte of the 32-byte MAC, which a comparison of only the
         // leading bytes would miss.
         env.mac[31] ^= 1;
         return env;
       },
       "body", "verify server frame: crypto: verify mac: hmac verification failed"},
      // A bad MAC is reported only after the replay and form checks.
      {"replayed nonce, wrong mac",
       [](int64_t now) { return ServerFrame("body", 6, now, NonceN(1)); }, "bodY",
       "verify server frame: nonce replay detected"},
      {"all-zero nonce, stale and wrong mac",
       [](int64_t now) { return ServerFrame("body", 6, now - 60'001, std::string(16, '\0')); },
       "bodY", "verify server frame: crypto: verify timestamp: out of time window"},
      {"all-zero nonce, wrong mac",
       [](int64_t now) { return ServerFrame("body", 6, now, std::string(16, '\0')); }, "bodY",
       nonce_err},
      {"body changed after sealing",
       [](int64_t now) { return ServerFrame("body", 6, now, NonceN(2)); }, "bodY",
       "verify server frame: crypto: verify mac: hmac verification failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto first = ServerFrame("body", 5, f.now, NonceN(1));
    ASSERT_TRUE(f.session.VerifyServerFrame(&first, "body"));
    auto env = c.frame(f.now);
    // An absent frame becomes a null pointer, still typed as crypto::Envelope*, so the same
    // overload is called in each case.
    auto st = f.session.VerifyServerFrame(env ? &*env : nullptr, c.body);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // A refused frame must not advance the last accepted sequence. If a bad frame 6 did, the
    // genuine frame 6 would then be turned away as not higher.
    EXPECT_EQ(f.session.remote_seq.last_seq, 5u) << c.name;
  }
}

// The window includes both of its ends: 60,000 ms either way passes here, while 60,001 is refused
// in VerificationFailures. The sequence only has to rise, so going from 1 straight to 9 is
// accepted.
TEST(ClientSessionTest, AcceptsEdgeOfWindowAndGaps) {
  Fixture f;
  auto a = ServerFrame("a", 1, f.now - 60'000, NonceN(1));
  auto b = ServerFrame("b", 9, f.now + 60'000, NonceN(2));
  EXPECT_TRUE(f.session.VerifyServerFrame(&a, "a"));
  EXPECT_TRUE(f.session.VerifyServerFrame(&b, "b"));
  EXPECT_EQ(f.session.remote_seq.last_seq, 9u);
}

// A frame that waited inside the client is judged by when it arrived, not by when it is read.
TEST(ClientSessionTest, FreshnessIsJudgedAtArrival) {
  Fixture f;
  const int64_t arrived = f.now;
  f.now += 90'000;  // read a minute and a half after it came off the connection
  auto queued = ServerFrame("a", 1, arrived - 1'000, NonceN(1));
  // The frame is 91,000 ms old by the session's clock but was 1,000 ms old on arrival, and the
  // arrival time decides.
  EXPECT_TRUE(f.session.VerifyServerFrame(&queued, "a", arrived));
  auto without = ServerFrame("b", 2, arrived - 1'000, NonceN(2));
  // With no arrival time the clock is used, so the same timestamp is now 91,000 ms old against a
  // limit of 60,000.
  auto st = f.session.VerifyServerFrame(&without, "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "verify server frame: crypto: verify timestamp: out of time window");
  // Stale already when it arrived: still refused.
  auto stale = ServerFrame("c", 3, arrived - 60'001, NonceN(3));
  EXPECT_FALSE(f.session.VerifyServerFrame(&stale, "c", arrived));
}

// A nonce is used up even when the frame's MAC proves wrong, so a later valid frame carrying it is
// refused as a replay. That frame has sequence 2, which keeps the sequence check from being the
// one that refuses it.
TEST(ClientSessionTest, RejectedFrameStillBurnsItsNonce) {
  Fixture f;
  auto forged = ServerFrame("body", 1, f.now, NonceN(3));
  forged.mac[0] ^= 1;
  EXPECT_FALSE(f.session.VerifyServerFrame(&forged, "body"));
  auto honest = ServerFrame("body", 2, f.now, NonceN(3));
  auto st = f.session.VerifyServerFrame(&honest, "body");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verify server frame: nonce replay detected");
}

TEST(ClientSessionTest, NonceUsableAgainAfterItsLifetime) {
  Fixture f;
  auto a = ServerFrame("body", 1, f.now, NonceN(4));
  ASSERT_TRUE(f.session.VerifyServerFrame(&a, "body"));
  // Each frame is sealed at the current time, so only the nonce's age matters. One millisecond
  // short of kNonceTTLMs it is still held; at exactly kNonceTTLMs it is free. The refused frame in
  // between must not renew the entry, or the last one would fail too.
  f.now += crypto::kNonceTTLMs - 1;
  auto b = ServerFrame("body", 2, f.now, NonceN(4));
  EXPECT_FALSE(f.session.VerifyServerFrame(&b, "body"));
  f.now += 1;
  auto c = ServerFrame("body", 3, f.now, NonceN(4));
  EXPECT_TRUE(f.session.VerifyServerFrame(&c, "body"));
}

TEST(ClientSessionTest, ProtoEnvelopes) {
  Fixture f;
  v1::Envelope out;
  out.set_session_id("stale");
  ASSERT_TRUE(f.session.SealFrame(&out, "body"));
  EXPECT_EQ(out.session_id(), kSid);
  EXPECT_EQ(out.seq(), 1u);
  EXPECT_TRUE(crypto::VerifyBody(kKey, "body", out.mac(), kSid, 1, out.ts_unix_ms(), out.nonce()));

  auto sealed = ServerFrame("in", 1, f.now, NonceN(9));
  // The fields are carried over one by one from a crypto::Envelope. The MAC must still verify,
  // since it depends on the values and not on the envelope's type.
  v1::Envelope in;
  in.set_session_id(sealed.session_id);
  in.set_seq(sealed.seq);
  in.set_ts_unix_ms(sealed.ts_unix_ms);
  in.set_nonce(sealed.nonce);
  in.set_mac(sealed.mac);
  EXPECT_TRUE(f.session.VerifyServerFrame(&in, "in"));
  // A bare nullptr would match both overloads and not compile; the cast picks the protobuf one.
  auto st = f.session.VerifyServerFrame(static_cast<const v1::Envelope*>(nullptr), "in");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verify server frame: missing envelope");
}

// The service's side of the handshake, for the client's unit tests.
struct FakeService {
  // Copy of the last request. It stays empty when the handshake stops before calling the service.
  v1::HandshakeRequest seen;
  std::string session_id = "srv-1";
  std::string server_nonce = "server-nonce";
  crypto::Secret key;
  // Overrides the response's public key when set.
  std::optional<std::string> s_pub;
  std::optional<base::Error> fail;

  // The returned function holds a pointer to this object, which must outlive it and not move.
  HandshakeCall Call() {
    return [this](const base::Context&,
                  const v1::HandshakeRequest& req) -> base::Result<v1::HandshakeResponse> {
      seen = req;
      if (fail) return base::Fail(*fail);
      auto pair = crypto::GenerateKeyPair();
      auto shared = crypto::ComputeSharedSecret(pair->private_key.view(), req.c_pub());
      // Derived from the same shared secret, nonces and session id that the client works with.
      // When no secret can be computed, `key` keeps its earlier value and a response still goes
      // out.
      if (shared) {
        key = std::move(*crypto::DeriveSessionKey(shared->view(), req.client_nonce(), server_nonce,
                                                  session_id));
      }
      v1::HandshakeResponse resp;
      resp.set_s_pub(s_pub.value_or(pair->public_key));
      resp.set_server_nonce(server_nonce);
      resp.set_session_id(session_id);
      return resp;
    };
  }
};

TEST(HandshakeTest, AgreesKeyAndStartsFresh) {
  for (std::string sid : {"srv-1", ""}) {
    FakeService svc;
    svc.session_id = sid;
    auto session = DoHandshake(base::Context::Background(), svc.Call(), "jwt-token");
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(svc.seen.c_pub().size(), 32u);
    EXPECT_EQ(svc.seen.client_nonce().size(), 16u);
    EXPECT_EQ(svc.seen.jwt(), "jwt-token");
    auto& s = **session;
    EXPECT_EQ(s.id, sid);
    EXPECT_EQ(s.key.id, sid);
    // Equal only if both sides fed the same inputs into the derivation.
    EXPECT_EQ(s.key.secret.view(), svc.key.view());
    EXPECT_EQ(s.local_seq, 0u);
    EXPECT_EQ(s.remote_seq.last_seq, 0u);
    EXPECT_EQ(s.nonce_cache.Len(), 0u);
    EXPECT_TRUE(s.user_id.empty());
    crypto::Envelope env;
    ASSERT_TRUE(s.SealFrame(&env, "b"));
    // The handshake uses up no sequence number, so the first sealed frame is number 1.
    EXPECT_EQ(env.seq, 1u);
  }
}

TEST(HandshakeTest, Failures) {
  std::string low_order(32, '\0');
  struct Case {
    const char* name;
    std::function<void(FakeService&)> setup;
    std::string want_prefix;
  } cases[] = {
      {"rpc fails", [](FakeService& s) { s.fail = base::Error::New("unavailable: down"); },
       "client crypto: handshake rpc: unavailable: down"},
      {"no s_pub", [](FakeService& s) { s.s_pub = ""; },
       "client crypto: ecdh: crypto: invalid key size"},
      {"31-byte s_pub", [](FakeService& s) { s.s_pub = std::string(31, 'p'); },
       "client crypto: ecdh: crypto: invalid key size"},
      {"low-order s_pub", [&](FakeService& s) { s.s_pub = low_order; },
       "client crypto: ecdh: x25519"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    c.setup(svc);
    auto session = DoHandshake(base::Context::Background(), svc.Call(), "t");
    ASSERT_FALSE(session) << c.name;
    // Only the beginning is compared, which leaves the wording after the prefix free to differ.
    EXPECT_EQ(session.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << session.error().message();
  }

  // Making the key pair is the step that meets the failing random source, so its error is returned
  // and the request is never sent.
  FakeService svc;
  auto prev = crypto::SetRandReader(&FailingRandom);
  auto session = DoHandshake(base::Context::Background(), svc.Call(), "t");
  crypto::SetRandReader(prev);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "client crypto: gen key pair: crypto: generate key: secure random source failed");
  EXPECT_TRUE(svc.seen.c_pub().empty()) << "no call without a key";
}

}  // namespace
}  // namespace fenwyr::clientcrypto
