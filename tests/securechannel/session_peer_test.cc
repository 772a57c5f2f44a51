// Key agreement and sealed frames over a real session stream, with the service played by the
// npm Connect peer (tests/peer/secure-session.mjs) using node's crypto: the client verifies the
// peer's frames and the peer verifies the client's.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/base/context.h"
#include "internal/crypto/session.h"
#include "internal/protocanon/canonical.h"
#include "internal/utils/httpx/httpx.h"
#include "tests/support/support.h"

namespace fenwyr::securechannel_test {
namespace {

using v1::ClientFrame;
using v1::ServerFrame;
using v1::fenwyrv1connect::DiagnosisServiceClient;
using Stream = connect::BidiStreamForClient<ClientFrame, ServerFrame>;

// Given to the peer at start and to DoHandshake by the client, so both sides hold the same token.
constexpr char kToken[] = "peer-test-token";

// The peer process is shared by the suite, while the client is made anew for each test. Secure
// sessions belong to a test: each one does its own handshake and opens its own stream.
class SessionPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer =
        testsupport::NodeProcess::Start("secure-session.mjs", {testsupport::GenESDir(), kToken});
    ASSERT_TRUE(peer) << peer.error().message();
    // The raw pointer owns the process from here until TearDownTestSuite deletes it.
    peer_ = std::move(*peer).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // Stops the test here when the peer did not start, before its port is read.
    ASSERT_NE(peer_, nullptr);
    url_ = "http://127.0.0.1:" + std::to_string(peer_->Port());
    auto http = httpx::ConnectRPCClient(url_);
    ASSERT_TRUE(http) << http.error().message();
    client_ = std::make_unique<DiagnosisServiceClient>(
        v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, url_));
  }

  // The ten-second limit covers only the handshake call; its context is cancelled before the
  // session is used. On failure the error is recorded without ending the test and null is
  // returned, so callers must check for null.
  std::unique_ptr<clientcrypto::ClientSession> Handshake() {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto session = clientcrypto::DoHandshake(ctx, *client_, kToken);
    cancel();
    EXPECT_TRUE(session) << session.error().message();
    return session ? std::move(*session) : nullptr;
  }

  // Seals `frame` with the session over its canonical body and sends it.
  static void SendSealed(clientcrypto::ClientSession& session, Stream& stream, ClientFrame frame) {
    // The body is taken before the envelope is filled in. The frame is a copy, so the caller's
    // frame stays unsealed. A failed assertion leaves only this helper, not the test.
    auto body = protocanon::CanonicalBody(frame);
    ASSERT_TRUE(body) << body.error().message();
    ASSERT_TRUE(session.SealFrame(frame.mutable_envelope(), *body));
    ASSERT_TRUE(stream.Send(frame));
  }

  // Receives the next frame and verifies it; returns the frame's text, or the failure's text.
  static std::string ReceiveVerified(clientcrypto::ClientSession& session, Stream& stream) {
    // The prefix of the returned text tells which step failed: "receive: " for the stream, "body:
    // " for the canonical form, and no added prefix for a refused envelope.
    // PeerRefusesFaultyClientFrames looks for "receive: " to notice the end of the stream.
    auto frame = stream.Receive();
    if (!frame) return "receive: " + frame.error().message();
    auto body = protocanon::CanonicalBody(*frame);
    if (!body) return "body: " + body.error().message();
    // A frame without an envelope is passed on as null, which the session answers with "missing
    // envelope"; reading envelope() regardless would give an empty message instead.
    auto st =
        session.VerifyServerFrame(frame->has_envelope() ? &frame->envelope() : nullptr, *body);
    if (!st) return st.error().message();
    return frame->text().content();
  }

  // The reason doubles as an instruction to the peer: texts such as "reply:tamper" make it answer
  // with that fault.
  static ClientFrame Cancel(const std::string& reason) {
    ClientFrame f;
    f.mutable_cancel()->set_reason(reason);
    return f;
  }

  static testsupport::NodeProcess* peer_;
  std::string url_;
  std::unique_ptr<DiagnosisServiceClient> client_;
};

testsupport::NodeProcess* SessionPeerTest::peer_ = nullptr;

TEST_F(SessionPeerTest, BothSidesAcceptEachOthersFrames) {
  auto session = Handshake();
  ASSERT_NE(session, nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(session->id.rfind("peer-", 0), 0u);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = client_->Session(ctx);

  ClientFrame heartbeat;
  heartbeat.mutable_heartbeat()->set_ts_unix_ms(1700000000000);
  ClientFrame start;
  start.mutable_start()->set_user_prompt("Why is the disk full? \xe2\x9c\x93");
  start.mutable_start()->set_protocol_version(3);
  start.mutable_start()->add_available_tools()->set_name("read_file");
  ClientFrame result;
  result.mutable_tool_result()->set_call_id("call-1");
  result.mutable_tool_result()->set_ok(true);
  // More than 65,535 bytes, the default initial flow-control window of HTTP/2, so a large frame is
  // covered besides the small ones.
  result.mutable_tool_result()->set_output(std::string(70000, 'x'));

  // A reply reads "ok", the number of the client's frame in this session, and the kind of frame
  // the peer decoded.
  const std::pair<ClientFrame, std::string> exchanges[] = {
      {heartbeat, "ok 1 heartbeat"},
      {start, "ok 2 start"},
      {result, "ok 3 toolResult"},
  };
  for (const auto& [frame, want] : exchanges) {
    SendSealed(*session, *stream, frame);
    EXPECT_EQ(ReceiveVerified(*session, *stream), want);
  }
  // Three frames went each way, and each direction keeps its own count.
  EXPECT_EQ(session->local_seq, 3u);
  EXPECT_EQ(session->remote_seq.last_seq, 3u);
  cancel();
}

TEST_F(SessionPeerTest, ClientRefusesFaultyPeerFrames) {
  auto session = Handshake();
  ASSERT_NE(session, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = client_->Session(ctx);
  // The order matters, as the cases share one session and stream. Each frame sent uses up a number
  // even if its reply is refused: "second" is the third frame and "last" the tenth. Those two also
  // show that a refused reply leaves the session able to verify later good ones.
  const std::pair<std::string, std::string> cases[] = {
      {"first", "ok 1 cancel"},
      {"reply:tamper", "verify server frame: crypto: verify mac: hmac verification failed"},
      {"second", "ok 3 cancel"},
      {"reply:replay", "verify server frame: crypto: verify seq: not strictly > last seen"},
      {"reply:reuse-nonce", "verify server frame: nonce replay detected"},
      {"reply:stale", "verify server frame: crypto: verify timestamp: out of time window"},
      {"reply:zero-nonce", "verify server frame: crypto: verify nonce: invalid length or zero"},
      {"reply:foreign-session", "verify server frame: session mismatch"},
      {"reply:no-envelope", "verify server frame: missing envelope"},
      {"last", "ok 10 cancel"},
  };
  for (const auto& [reason, want] : cases) {
    SendSealed(*session, *stream, Cancel(reason));
    EXPECT_EQ(ReceiveVerified(*session, *stream), want) << reason;
  }
  cancel();
}

// Here the client's frame is at fault, and the peer ends the stream with an error. That is why
// each case gets a new session and stream.
TEST_F(SessionPeerTest, PeerRefusesFaultyClientFrames) {
  struct Case {
    const char* name;
    // Sends something on a fresh stream after one good frame.
    void (*fault)(clientcrypto::ClientSession&, Stream&);
    const char* want;
  } cases[] = {
      {"body changed after sealing",
       [](clientcrypto::ClientSession& s, Stream& st) {
         ClientFrame f = Cancel("honest");
         auto body = protocanon::CanonicalBody(f);
         ASSERT_TRUE(s.SealFrame(f.mutable_envelope(), *body));
         // The envelope was sealed over the body with "honest", so the peer's own computation over
         // "forged" gives another MAC.
         f.mutable_cancel()->set_reason("forged");
         ASSERT_TRUE(st.Send(f));
       },
       "verify client frame: mac"},
      {"frame sent twice",
       [](clientcrypto::ClientSession& s, Stream& st) {
         ClientFrame f = Cancel("again");
         auto body = protocanon::CanonicalBody(f);
         ASSERT_TRUE(s.SealFrame(f.mutable_envelope(), *body));
         ASSERT_TRUE(st.Send(f));
         // The second copy carries the same envelope, and so a sequence number that is no longer
         // above the last one seen.
         ASSERT_TRUE(st.Send(f));
       },
       "verify client frame: seq"},
  };
  for (const auto& c : cases) {
    auto session = Handshake();
    ASSERT_NE(session, nullptr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto stream = client_->Session(ctx);
    SendSealed(*session, *stream, Cancel("good"));
    // Shows that the session works before the fault, so the error that follows comes from the
    // fault itself.
    ASSERT_EQ(ReceiveVerified(*session, *stream), "ok 1 cancel") << c.name;
    c.fault(*session, *stream);
    // Whatever the peer answered before refusing is read past; the stream must end in the error.
    std::string last;
    // For the frame sent twice, the first copy is valid and may be answered before the error
    // arrives. The limit of three reads keeps the test from looping if the peer goes on answering.
    for (int i = 0; i < 3; ++i) {
      last = ReceiveVerified(*session, *stream);
      if (last.rfind("receive: ", 0) == 0) break;
    }
    // Looks for the text anywhere in the message, since the "receive: " prefix and the error code
    // stand before it.
    EXPECT_NE(last.find(c.want), std::string::npos) << c.name << ": " << last;
    cancel();
  }
}

TEST_F(SessionPeerTest, NewHandshakeStartsOver) {
  auto first = Handshake();
  auto second = Handshake();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = client_->Session(ctx);
  // The second session's first frame is number 1 to the peer, so its counting does not carry on
  // from another handshake.
  SendSealed(*second, *stream, Cancel("x"));
  EXPECT_EQ(ReceiveVerified(*second, *stream), "ok 1 cancel");
  cancel();
}

TEST_F(SessionPeerTest, HandshakeWithRejectedToken) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Calls DoHandshake directly because the Handshake helper would record the expected refusal as a
  // test failure.
  auto session = clientcrypto::DoHandshake(ctx, *client_, "wrong-token");
  cancel();
  ASSERT_FALSE(session);
  // The message is built in layers: the client's own prefix, the Connect error code, then the text
  // the peer gave.
  EXPECT_EQ(session.error().message(), "client crypto: handshake rpc: unauthenticated: bad token");
}

}  // namespace
}  // namespace fenwyr::securechannel_test
