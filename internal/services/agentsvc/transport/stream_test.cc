/*
 * Exercises the stream layers one at a time over a fake inner stream that records what is sent and
 * replays what is pushed. The guard tests drive a fake clock and first wait until the watcher
 * thread sleeps on it, so the time-out is exact and no real time passes. The secure-layer tests
 * use a session with a fixed key, which lets them seal server frames by hand. The other tests
 * check that buffered frames come before live ones and that the hand-built envelope encoding
 * matches protobuf's own.
 */
#include "internal/services/agentsvc/transport/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

#include "internal/services/agentsvc/transport/testing.h"

namespace fenwyr::agentsvc::transport {
namespace {

using std::chrono::seconds;

// The layer under test's inner stream: Receive hands out pushed results, or waits for the stream's
// context to end and fails with its error.
class FakeInner : public DiagnosisStream {
 public:
  explicit FakeInner(base::Context ctx) : ctx_(std::move(ctx)) {}

  void Push(base::Result<v1::ServerFrame> r) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(r));
    }
    // Notifying after the lock is released lets the woken receiver take it at once.
    cv_.notify_all();
  }
  base::Result<v1::ServerFrame> Receive() override {
    // Registered before mu_ is taken, since the hook locks mu_ itself.
    auto wake = ctx_.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ctx_.Done(); });
    // Pushed results win over an ended context, so the context's error appears only once the queue
    // is empty.
    if (queue_.empty()) return base::Fail(ctx_.Err());
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  // SendWithEnvelope is not overridden, so the base version lands here with the envelope set, and
  // sent() shows sealed frames as they would leave.
  base::Status Send(const v1::ClientFrame& frame) override {
    std::lock_guard lock(mu_);
    sent_.push_back(frame);
    return base::Ok();
  }
  std::vector<v1::ClientFrame> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void SetArrival(int64_t unix_ms) { arrival_ms_ = unix_ms; }
  int64_t LastArrivalUnixMs() override { return arrival_ms_; }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<v1::ServerFrame>> queue_;
  std::vector<v1::ClientFrame> sent_;
  std::atomic<int64_t> arrival_ms_{0};
};

// Has a body, so it can be sealed, but is not an opening frame, so it must not arm the guard.
v1::ClientFrame Heartbeat() {
  v1::ClientFrame f;
  f.mutable_heartbeat()->set_ts_unix_ms(1);
  return f;
}
v1::ClientFrame Start() {
  v1::ClientFrame f;
  f.mutable_start()->set_user_prompt("why");
  return f;
}
v1::ServerFrame Text(const std::string& s) {
  v1::ServerFrame f;
  f.mutable_text()->set_content(s);
  return f;
}

// Makes a cancel function copyable, so the fixture and the guard can hold the same one.
std::function<void()> Shared(base::CancelFunc cancel) {
  return [c = std::make_shared<base::CancelFunc>(std::move(cancel))] { (*c)(); };
}

// A guard with a 5 s time-out on a fake clock over a fake inner stream.
struct GuardFixture {
  GuardFixture() {
    // The fake and the guard share this context, so a guard that fires also wakes a receive
    // blocked in the fake.
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    auto in = std::make_unique<FakeInner>(ctx);
    inner = in.get();
    cancel_stream = Shared(std::move(cancel));
    guard = std::make_unique<FirstFrameGuardStream>(std::move(in), ctx, cancel_stream, seconds(5),
                                                    &clock);
  }
  // Member order matters: guard is declared last and destroyed first, which joins the watcher
  // while the clock is still alive.
  testing::FakeClock clock;
  base::Context ctx;
  std::function<void()> cancel_stream;  // the stream's owner outlives the guard
  // Owned by the guard, so it dangles once guard is reset.
  FakeInner* inner;
  std::unique_ptr<FirstFrameGuardStream> guard;
};

TEST(FirstFrameGuardTest, ArmsAtTheFirstOpeningFrameAndFiresWithTheStallError) {
  GuardFixture g;
  ASSERT_TRUE(g.guard->Send(Heartbeat()));
  ASSERT_TRUE(g.guard->Send(Start()));
  // The watcher computes its deadline on its own thread. Advancing 4 s before it had done so would
  // put the deadline at 9 s instead of 5 s.
  ASSERT_TRUE(g.clock.WaitForSleeps(1));
  ASSERT_TRUE(g.guard->Send(Start()));  // a second start does not restart the timer
  EXPECT_EQ(g.clock.sleeps(), std::vector<std::chrono::nanoseconds>{seconds(5)});
  // The heartbeat and both starts were forwarded, whether they armed the guard or not.
  EXPECT_EQ(g.inner->sent().size(), 3u);

  // Receive blocks until the guard cancels the stream, so it runs on another thread while this one
  // moves the clock.
  auto pending = std::async(std::launch::async, [&] { return g.guard->Receive(); });
  g.clock.Advance(seconds(4));
  EXPECT_FALSE(g.ctx.Done());
  // 4 s + 1 s reaches the 5 s deadline exactly, which is enough to fire.
  g.clock.Advance(seconds(1));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrStreamStalled));
  EXPECT_EQ(r.error().message(),
            "stream stalled: no first frame from server within first-frame timeout");
  EXPECT_TRUE(g.ctx.Done());
  // The stall is lasting: the context stays cancelled and the flag stays set, so later receives
  // give the same error.
  auto again = g.guard->Receive();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrStreamStalled));
}

TEST(FirstFrameGuardTest, AFrameInTimeDisarmsForGood) {
  GuardFixture g;
  v1::ClientFrame reattach;
  reattach.mutable_reattach_request()->set_session_id("s");
  ASSERT_TRUE(g.guard->Send(reattach));
  ASSERT_TRUE(g.clock.WaitForSleeps(1));
  // One second short of the time-out, so the frame is still in time.
  g.clock.Advance(seconds(4));
  g.inner->Push(Text("first"));
  auto r = g.guard->Receive();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text().content(), "first");
  // Far beyond the deadline, so a timer that was still running would cancel the stream.
  g.clock.Advance(seconds(3600));
  g.guard.reset();  // joins the watcher: whatever it was going to do is done
  EXPECT_FALSE(g.ctx.Done());
}

TEST(FirstFrameGuardTest, AFailedReceiveDoesNotDisarm) {
  GuardFixture g;
  ASSERT_TRUE(g.guard->Send(Start()));
  ASSERT_TRUE(g.clock.WaitForSleeps(1));
  // Stands for the secure layer refusing a frame. The guard passes the error on unchanged and
  // keeps its timer running.
  g.inner->Push(base::Fail("secure stream: verify server frame: crypto: verify mac: x"));
  auto bad = g.guard->Receive();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), kErrStreamStalled));
  g.clock.Advance(seconds(5));
  // May run before the watcher has acted. It then blocks in the fake until the cancellation, which
  // follows the stall flag, so the outcome does not depend on timing.
  auto r = g.guard->Receive();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrStreamStalled));
}

TEST(FirstFrameGuardTest, ZeroTimeoutNeverArms) {
  testing::FakeClock clock;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FirstFrameGuardStream guard(std::make_unique<FakeInner>(ctx), ctx, Shared(std::move(cancel)),
                              std::chrono::nanoseconds::zero(), &clock);
  ASSERT_TRUE(guard.Send(Start()));
  // Nothing to wait for first: with a zero time-out no watcher thread is started.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(PrefetchedStreamTest, BufferedFramesComeFirstThenTheStream) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto base = std::make_shared<FakeInner>(ctx);
  // Pushed before the wrapper exists, so only the wrapper's own order can put the buffered frames
  // first.
  base->Push(Text("live"));
  PrefetchedDiagnosisStream s(base, {Text("one"), Text("two")});
  for (const char* want : {"one", "two", "live"}) {
    auto r = s.Receive();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text().content(), want);
  }
  ASSERT_TRUE(s.Send(Heartbeat()));
  EXPECT_EQ(base->sent().size(), 1u);

  // The buffered frame is not handed out, because the null check comes first.
  PrefetchedDiagnosisStream empty(nullptr, {Text("x")});
  EXPECT_EQ(empty.Receive().error().message(), "agentsvc: nil prefetched stream");
  EXPECT_EQ(empty.Send(Heartbeat()).error().message(), "agentsvc: nil prefetched stream");
  cancel();
}

TEST(FrameBodyBytesTest, EnvelopeTakesNoPartAndEmptyBodiesFail) {
  auto a = Start();
  auto b = Start();
  b.mutable_envelope()->set_seq(7);
  b.mutable_envelope()->set_mac("m");
  EXPECT_EQ(*ClientFrameBodyBytes(a), *ClientFrameBodyBytes(b));
  EXPECT_EQ(ClientFrameBodyBytes(v1::ClientFrame()).error().message(), "empty client frame body");
  EXPECT_EQ(ServerFrameBodyBytes(v1::ServerFrame()).error().message(), "empty server frame body");
}

// Byte for byte the frame's own encoding with the envelope set, whatever the envelope's size.
TEST(FrameBodyBytesTest, AnEnvelopeGoesOnTheWireAsInTheSealedFrame) {
  v1::ClientFrame frame;
  frame.mutable_tool_result()->set_call_id("c1");
  frame.mutable_tool_result()->set_ok(true);
  frame.mutable_tool_result()->set_output(std::string(300, 'o'));
  // Unknown fields are part of the encoding too, and both ways of building the frame must keep
  // them in the same place.
  ASSERT_TRUE(frame.MergeFromString(std::string("\x98\x06\x0f", 3)));  // an unknown field 99
  v1::Envelope big;
  // The session id alone takes the envelope past 127 bytes, so its length needs two varint bytes;
  // the empty envelope covers the single zero byte.
  big.set_session_id(std::string(200, 's'));
  big.set_seq(300);
  big.set_ts_unix_ms(1700000000000);
  big.set_nonce(std::string(16, 'n'));
  big.set_mac(std::string(32, 'm'));
  for (const v1::Envelope& envelope : {v1::Envelope(), big}) {
    v1::ClientFrame sealed = frame;
    *sealed.mutable_envelope() = envelope;
    EXPECT_EQ(FrameBytesWithEnvelope(frame, envelope), sealed.SerializeAsString());
  }
}

// The key must match the one the freshness test seals with, or its frames would fail on the MAC.
std::shared_ptr<clientcrypto::ClientSession> TestSession() {
  return std::make_shared<clientcrypto::ClientSession>(
      "s1", crypto::SessionKey{"s1", crypto::Secret(std::string(32, 'k')), {}});
}

TEST(SecureStreamTest, SealsOverTheBodyAndRefusesFramesItCannotSend) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto in = std::make_unique<FakeInner>(ctx);
  FakeInner* inner = in.get();
  auto sess = TestSession();
  SecureDiagnosisStream s(std::move(in), sess);

  auto st = s.Send(v1::ClientFrame());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "secure stream: marshal client body: empty client frame body");
  // Encoding failed before sealing, so no sequence number was spent and the first real frame below
  // gets 1.
  EXPECT_EQ(sess->local_seq, 0u);

  // The same body sealed twice: two envelopes over the same bytes.
  ASSERT_TRUE(s.Send(Heartbeat()));
  ASSERT_TRUE(s.Send(Heartbeat()));
  ASSERT_EQ(inner->sent().size(), 2u);
  // Copied by value, since sent() returns a temporary vector and a reference into it would dangle.
  const auto first = inner->sent()[0];
  const auto second = inner->sent()[1];
  EXPECT_EQ(first.envelope().seq(), 1u);
  EXPECT_EQ(second.envelope().seq(), 2u);
  EXPECT_EQ(first.envelope().session_id(), "s1");
  EXPECT_NE(first.envelope().nonce(), second.envelope().nonce());
  EXPECT_NE(first.envelope().mac(), second.envelope().mac());
  EXPECT_EQ(*ClientFrameBodyBytes(first), *ClientFrameBodyBytes(second));

  // Has no envelope at all, so the verifier is handed null. Only the start of the message is
  // compared.
  inner->Push(Text("unsealed"));
  auto r = s.Receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("secure stream: verify server frame: ", 0), 0u)
      << r.error().message();

  s.Close();
  EXPECT_EQ(sess->local_seq, 0u);
  EXPECT_TRUE(sess->key.secret.view().empty());
  // Refused before it reaches the inner stream, so the count below stays at 2.
  EXPECT_FALSE(s.Send(Heartbeat()));
  EXPECT_EQ(inner->sent().size(), 2u);
  cancel();
}

// A frame that waited inside the client after it came off the connection is judged by its arrival.
TEST(SecureStreamTest, FreshnessIsJudgedWhenTheFrameArrived) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto in = std::make_unique<FakeInner>(ctx);
  FakeInner* inner = in.get();
  SecureDiagnosisStream s(std::move(in), TestSession());
  const int64_t now = crypto::NowMS();
  auto sealed = [&](uint64_t seq, int64_t ts) {
    v1::ServerFrame f = Text("queued");
    // Each sequence number also gives a different 16-byte nonce, so the second frame cannot be
    // refused as a replay of the first.
    const auto env = crypto::SealEnvelope(*ServerFrameBodyBytes(f), std::string(32, 'k'), "s1", seq,
                                          ts, std::string(16, static_cast<char>(seq)));
    f.mutable_envelope()->set_session_id(env.session_id);
    f.mutable_envelope()->set_seq(env.seq);
    f.mutable_envelope()->set_ts_unix_ms(env.ts_unix_ms);
    f.mutable_envelope()->set_nonce(env.nonce);
    f.mutable_envelope()->set_mac(env.mac);
    return f;
  };
  // Sealed 90 s ago, off the connection a second later, read only now.
  inner->SetArrival(now - 89'000);
  inner->Push(sealed(1, now - 90'000));
  auto r = s.Receive();
  ASSERT_TRUE(r) << r.error().message();
  // Without an arrival time, now is all there is.
  inner->SetArrival(0);
  // The same 90 s age with a fresh sequence number and nonce, so only the timestamp is left to
  // fail.
  inner->Push(sealed(2, now - 90'000));
  auto stale = s.Receive();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "secure stream: verify server frame: crypto: verify timestamp: out of time window");
  cancel();
}

}  // namespace
}  // namespace fenwyr::agentsvc::transport
