// The session stream against the fake service: the service verifies every frame the client seals
// and seals its own, which the client verifies; scripts choose what the service does.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "internal/base/scope_exit.h"
#include "internal/connect/client.h"
#include "internal/services/agentsvc/transport/connection.h"
#include "internal/services/agentsvc/transport/stream.h"
#include "internal/services/agentsvc/transport/testing.h"
#include "tests/session/session_suite.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ClientRuntimeConfig;
using transport::ConnectionManager;
using transport::ConnectionState;
using transport::DiagnosisStream;
using transport::kErrStreamEndedWithoutEnd;
using transport::kErrStreamStalled;
using transport::kMaxServerFrameBytes;
using transport::OpenDiagnosisStreamWithAccessJWT;
using transport::OpenedDiagnosisStream;
using transport::RunHeartbeat;

using base::Json;
using std::chrono::seconds;
using Events = transport::testing::EventLog::Events;

// Runs the client's session stream end to end against a scripted fake service. A case queues a
// script, opens a stream through Open, exchanges frames with it, and compares what the client
// returned with what the service logged. The service outlives a case, so its handshake mode,
// queued scripts and call counters carry over: SetUp resets the first two, and tests that count
// calls take a reading first. Taker lets the same expectations run over a blocking reader and one
// driven by the arrival hook. The last test adds the heartbeat and the connection manager, each on
// its own fake clock.
class SessionStreamPeerTest : public testpeer::SessionSuite {
 protected:
  void SetUp() override {
    // Connect makes the same check, but the calls below dereference peer_ before it runs.
    ASSERT_NE(peer_, nullptr);
    // Cases leave the handshake mode at "unauthenticated" or "hold", and without this reset the
    // next case could not open its stream.
    ASSERT_TRUE(peer_->Configure({{"handshake", "ok"}}));
    // A case whose handshake was refused leaves its script queued for the next stream.
    ASSERT_TRUE(peer_->ClearSessionScripts());
    Connect();
  }

  // The script is queued before the opening, so it is already there when the stream starts. A
  // failure to queue comes back as the opening's own error, so one ASSERT in the caller covers
  // both. The settings are captured by value, which keeps the callback independent of this
  // function's parameter.
  base::Result<OpenedDiagnosisStream> Open(const Json& script, std::string_view reconnect = "",
                                           ClientRuntimeConfig settings = {}) {
    if (auto st = peer_->QueueSessionScript(script); !st) return base::Fail(st.error());
    return OpenDiagnosisStreamWithAccessJWT(base::Context::Background(), *client_, token_,
                                            reconnect, [settings] { return settings; });
  }

  static v1::ClientFrame Start(const std::string& prompt) {
    v1::ClientFrame f;
    f.mutable_start()->set_user_prompt(prompt);
    return f;
  }
  static v1::ClientFrame Heartbeat() {
    v1::ClientFrame f;
    f.mutable_heartbeat()->set_ts_unix_ms(1'700'000'000'000);
    return f;
  }
};

TEST_F(SessionStreamPeerTest, OpensAVerifiedStreamWithItsHeaders) {
  // Each wait holds the service until the client has sent that frame. The text therefore proves
  // that the start frame arrived, and the end frame proves the same for the heartbeat.
  const Json script = Json::parse(R"([
    {"wait": "start"}, {"send": {"text": {"content": "hello"}}},
    {"wait": "heartbeat"}, {"send": {"end": {"reason": "REASON_NORMAL", "message": "done"}}},
    {"end": "ok"}])");
  // The first value is given to the client, the second is what the service must receive. Blanks
  // alone count as no token, and blanks around a token are trimmed, so " rt-1 " arrives as "rt-1".
  const std::pair<const char*, const char*> reconnects[] = {
      {"", ""}, {"  \t", ""}, {" rt-1 ", "rt-1"}};
  for (const auto& [given, sent] : reconnects) {
    SCOPED_TRACE(given);
    auto opened = Open(script, given);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& s = *opened->stream;
    // The prompt ends in a three-byte UTF-8 character, and the service's record is compared with
    // the same bytes below. This shows that text outside ASCII survives sealing and verification
    // unchanged.
    auto start = Start("Why is the disk full? \xe2\x9c\x93");
    ASSERT_TRUE(s.Send(start));
    auto hello = s.Receive();
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->text().content(), "hello");
    auto hb = Heartbeat();
    ASSERT_TRUE(s.Send(hb));
    auto end = s.Receive();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->end().message(), "done");
    // A finished stream is reported through the error side of the result. After the end frame and
    // an "ok" close that error is kEndOfStream, which is how callers tell a finish from a failure.
    auto after = s.Receive();
    ASSERT_FALSE(after);
    EXPECT_TRUE(base::Is(after.error(), connect::kEndOfStream)) << after.error().message();
    opened->cleanup();
    // The second call checks that cleanup may be repeated on the same stream.
    opened->cleanup();

    const Json rec = LastStream();
    EXPECT_EQ(rec["authorization"], "Bearer " + token_);
    EXPECT_EQ(rec["reconnect_token"], sent);
    EXPECT_EQ(rec["session_id"], opened->handshake_session_id);
    EXPECT_EQ(rec["outcome"], "script ended");
    ASSERT_EQ(rec["frames"].size(), 2u);
    EXPECT_EQ(rec["frames"][0]["kind"], "start");
    // Client sequence numbers start at 1 on each stream and rise by one per frame: start is 1 and
    // heartbeat is 2, again in each of the three passes.
    EXPECT_EQ(rec["frames"][0]["seq"], 1);
    EXPECT_EQ(rec["frames"][0]["body"]["user_prompt"], "Why is the disk full? \xe2\x9c\x93");
    EXPECT_EQ(rec["frames"][1]["kind"], "heartbeat");
    EXPECT_EQ(rec["frames"][1]["seq"], 2);
  }
}

TEST_F(SessionStreamPeerTest, BlankAccessTokenFailsWithoutAHandshake) {
  // The counter keeps running across cases, so only the difference from this reading shows that no
  // handshake was made.
  const int before = peer_->Calls("Handshake");
  auto opened = OpenDiagnosisStreamWithAccessJWT(base::Context::Background(), *client_, " \t ", "",
                                                 [] { return ClientRuntimeConfig{}; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "agentsvc: access token required");
  EXPECT_EQ(peer_->Calls("Handshake"), before);
}

TEST_F(SessionStreamPeerTest, RefusedHandshakeFailsTheOpening) {
  ASSERT_TRUE(peer_->Configure({{"handshake", "unauthenticated"}}));
  auto opened = Open(Json::array());
  ASSERT_FALSE(opened);
  // The whole message is compared, so the prefix added at each step and the status code are fixed
  // along with the service's own text.
  EXPECT_EQ(opened.error().message(),
            "agentsvc: handshake: client crypto: handshake rpc: unauthenticated: invalid or "
            "expired access token");
}

// The settings at their minimums: 0 s asks for the shortest time-outs there are.
ClientRuntimeConfig Minimums() {
  ClientRuntimeConfig c;
  c.handshake_timeout_sec = 0;
  c.first_frame_timeout_sec = 0;
  // Normalizing raises the zeros to the smallest allowed values. The tests below rely on this:
  // they expect at least 2.9 s before the handshake gives up and at least 4.9 s before a silent
  // stream does.
  return NormalizeClientRuntime(c);
}

TEST_F(SessionStreamPeerTest, HandshakeTimesOutAtItsMinimum) {
  ASSERT_TRUE(peer_->Configure({{"handshake", "hold"}}));
  // The clock starts before Open, so the measured time covers the whole opening. Only a lower
  // bound is checked, which lets a slow machine take longer without failing the test.
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = Open(Json::array(), "", Minimums());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().message().rfind("agentsvc: handshake: client crypto: handshake rpc: ", 0), 0u)
      << opened.error().message();
  EXPECT_NE(opened.error().message().find("deadline"), std::string::npos)
      << opened.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // The held handshake is let go before the next case uses the same service.
  EXPECT_TRUE(peer_->Release());
}

// Takes a stream's frames by waiting in Receive, or as the session's reader does: told by the
// arrival hook that one may have come, without waiting.
class Taker {
 public:
  Taker(DiagnosisStream& stream, bool by_arrival) : stream_(stream), by_arrival_(by_arrival) {
    if (by_arrival_) {
      // The hook owns a share of the counter and does not capture this. A Taker is declared after
      // its stream and destroyed before it, so a late arrival must still find a live mutex and
      // counter.
      EXPECT_TRUE(stream_.SetArrivalHook([k = kicks_] {
        {
          std::lock_guard lock(k->mu);
          ++k->count;
        }
        k->cv.notify_all();
      }));
    }
  }
  base::Result<v1::ServerFrame> Next() {
    if (!by_arrival_) return stream_.Receive();
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard lock(kicks_->mu);
        // The count is read before the stream is tried. If a frame arrives after an empty try, say
        // the count goes from 3 to 4, the wait below sees 4 != 3 and returns at once. Reading it
        // after the try would lose that wake-up.
        seen = kicks_->count;
      }
      // There are three outcomes: an error ends the take, a frame is returned, and an empty value
      // means nothing is ready yet. The hook only hints at a frame, so an empty try after a
      // wake-up is normal and the loop goes round again.
      auto r = stream_.TryReceive();
      if (!r) return base::Fail(r.error());
      if (*r) return std::move(**r);
      std::unique_lock lock(kicks_->mu);
      // The limit is far above the stall time-out used here, so a stalled stream reports its own
      // error first. A missing hook call ends as "no arrival", which none of the tests accept,
      // instead of hanging.
      if (!kicks_->cv.wait_for(lock, seconds(60), [&] { return kicks_->count != seen; })) {
        return base::Fail("no arrival");
      }
    }
  }

 private:
  struct Kicks {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
  };
  DiagnosisStream& stream_;
  bool by_arrival_;
  std::shared_ptr<Kicks> kicks_ = std::make_shared<Kicks>();
};

constexpr bool kByArrival[] = {false, true};

TEST_F(SessionStreamPeerTest, SilentServiceStallsTheStreamAtTheMinimumTimeout) {
  for (bool by_arrival : kByArrival) {
    SCOPED_TRACE(by_arrival ? "taken as it arrives" : "received");
    auto opened = Open(Json::array(), "", Minimums());  // the service reads but never answers
    ASSERT_TRUE(opened) << opened.error().message();
    Taker taker(*opened->stream, by_arrival);
    auto hb = Heartbeat();
    ASSERT_TRUE(opened->stream->Send(hb));
    // Time is taken before the start frame is sent, so the sending is included and the measured
    // wait can only come out longer, never shorter.
    const auto t0 = std::chrono::steady_clock::now();
    auto start = Start("anyone there?");
    ASSERT_TRUE(opened->stream->Send(start));
    auto r = taker.Next();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrStreamStalled));
    EXPECT_EQ(r.error().message(), kErrStreamStalled.message());
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    // The stall is lasting: a second take gives the same error, and the Send below fails too, so
    // the stream is over in both directions.
    auto again = taker.Next();
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kErrStreamStalled));
    auto late = Heartbeat();
    EXPECT_FALSE(opened->stream->Send(late));
    opened->cleanup();
  }
}

TEST_F(SessionStreamPeerTest, EveryEnvelopeFaultEndsTheStreamWithTheVerificationError) {
  // Fault names and messages do not pair up by wording. The "replay" fault is caught by the
  // sequence check, while "reuse_nonce" is the one reported as a replay.
  const std::pair<const char*, const char*> cases[] = {
      {"bad_mac", "hmac verification failed"},
      {"replay", "not strictly > last seen"},
      {"seq_not_increasing", "not strictly > last seen"},
      {"reuse_nonce", "replay"},
      {"zero_nonce", "invalid length or zero"},
      {"skew", "out of time window"},
      {"wrong_session", "session"},
      {"no_envelope", "envelope"},
  };
  for (const auto& [fault, want] : cases) {
    for (bool by_arrival : kByArrival) {
      SCOPED_TRACE(std::string(fault) + (by_arrival ? ", taken as they arrive" : ", received"));
      // The good frame shows that verification works before the fault. The frame behind the
      // spoiled one is sealed properly, so receiving it would mean the client had read on after a
      // failed check.
      Json script = Json::array();
      script.push_back({{"wait", "start"}});
      script.push_back({{"send", {{"text", {{"content", "good"}}}}}});
      script.push_back({{"send", {{"text", {{"content", "spoiled"}}}}}, {"fault", fault}});
      script.push_back({{"send", {{"text", {{"content", "after"}}}}}});
      auto opened = Open(script);
      ASSERT_TRUE(opened) << opened.error().message();
      Taker taker(*opened->stream, by_arrival);
      auto start = Start("x");
      ASSERT_TRUE(opened->stream->Send(start));
      auto good = taker.Next();
      ASSERT_TRUE(good) << good.error().message();
      EXPECT_EQ(good->text().content(), "good");
      auto bad = taker.Next();
      ASSERT_FALSE(bad);
      const std::string& msg = bad.error().message();
      EXPECT_EQ(msg.rfind("secure stream: verify server frame: ", 0), 0u) << msg;
      // "secure stream: " is 15 characters long, so the expected phrase begins at index 15.
      // Searching from 16 skips it and finds only a second copy, which would mean the error had
      // been wrapped twice.
      EXPECT_EQ(msg.find("verify server frame", 16), std::string::npos) << msg;  // said once
      EXPECT_NE(msg.find(want), std::string::npos) << msg;
      auto after = taker.Next();  // the well-sealed frame behind it is not read
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().message(), msg);
      opened->cleanup();
    }
  }
}

TEST_F(SessionStreamPeerTest, AStreamMustEndWithTheServicesEndFrame) {
  const struct {
    const char* name;
    Json tail;
    // Set where the script sends an end frame, which must be taken before the closing error can be
    // seen.
    bool end_frame;
    std::function<void(const base::Error&)> check;
  } cases[] = {
      {"clean close without end", Json::parse(R"([{"end": "ok"}])"), false,
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, kErrStreamEndedWithoutEnd)) << e.message();
         // The service closes with "ok" in this case and in the next; only the end frame tells
         // them apart. If a close without one passed as kEndOfStream, a session cut short would
         // look complete.
         EXPECT_FALSE(base::Is(e, connect::kEndOfStream));
       }},
      {"end frame, then close", Json::parse(R"([{"send": {"end": {}}}, {"end": "ok"}])"), true,
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, connect::kEndOfStream)) << e.message();
       }},
      {"error while the client sends",
       Json::parse(R"([{"end": {"code": "unavailable", "message": "maintenance"}}])"), false,
       [](const base::Error& e) {
         EXPECT_NE(e.message().find("unavailable"), std::string::npos) << e.message();
         EXPECT_NE(e.message().find("maintenance"), std::string::npos) << e.message();
       }},
  };
  for (const auto& c : cases) {
    for (bool by_arrival : kByArrival) {
      SCOPED_TRACE(std::string(c.name) + (by_arrival ? ", taken as they arrive" : ", received"));
      Json script = Json::array({{{"wait", "start"}}});
      // The steps are appended one by one because pushing the tail whole would nest an array
      // inside the script.
      for (const auto& step : c.tail) script.push_back(step);
      auto opened = Open(script);
      ASSERT_TRUE(opened) << opened.error().message();
      Taker taker(*opened->stream, by_arrival);
      auto start = Start("x");
      ASSERT_TRUE(opened->stream->Send(start));
      if (c.end_frame) {
        auto end = taker.Next();
        ASSERT_TRUE(end) << end.error().message();
        EXPECT_TRUE(end->has_end());
      }
      auto r = taker.Next();
      ASSERT_FALSE(r);
      c.check(r.error());
      opened->cleanup();
    }
  }
}

// The process's resident memory in KiB: the peak since the last ResetPeakMemory, or the current.
int64_t MemoryKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field is passed with its colon. For a line such as "VmRSS:", a tab and "5120 kB", the
    // substring starts after the tab, and stoll skips further blanks and stops at the unit, giving
    // 5120.
    if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}
// On Linux, writing 5 to clear_refs sets the peak resident size (VmHWM) back to the current size.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Whatever a service sends, the client's memory stays bounded: an envelope that claims 1 GiB
// ends the stream at its head, and a flood far larger than the client reads is held back by flow
// control rather than buffered. Measured as the process's peak resident memory.
TEST_F(SessionStreamPeerTest, AHostileServiceCannotGrowTheClientsMemory) {
  // A few MiB in practice; 64 MiB and more when the client buffers what it is sent.
  constexpr int64_t kBoundKiB = 24 * 1024;
  {
    SCOPED_TRACE("oversize envelope");
    // The envelope claims 1 GiB and the script asks for 128 MiB of bytes behind it. Even buffering
    // just those bytes would go well past the 24 MiB bound.
    auto opened = Open(Json::parse(R"([{"wait": "start"},
        {"oversize": {"claim": 1073741824, "bytes": 134217728}}])"));
    ASSERT_TRUE(opened) << opened.error().message();
    // The peak is reset first, otherwise a higher peak from an earlier case would be counted
    // against this stream. The current size read next is the baseline for the growth.
    ResetPeakMemory();
    const int64_t before = MemoryKiB("VmRSS:");
    auto start = Start("x");
    ASSERT_TRUE(opened->stream->Send(start));
    auto opening = opened->stream->Receive();
    ASSERT_TRUE(opening) << opening.error().message();
    auto r = opened->stream->Receive();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "resource_exhausted: message size 1073741824 is larger than configured max " +
                  std::to_string(kMaxServerFrameBytes));
    opened->cleanup();
    EXPECT_LT(MemoryKiB("VmHWM:") - before, kBoundKiB);
  }
  {
    SCOPED_TRACE("flood");
    // This must equal the count in the script below: 2048 frames of 65536 bytes are 134217728
    // bytes.
    constexpr int kFrames = 2048;  // 128 MiB of text
    // Nothing is read until the whole flood is written, which on a loaded machine can outlast the
    // usual wait for the first frame.
    ClientRuntimeConfig patient;
    patient.first_frame_timeout_sec = 600;
    auto opened = Open(Json::parse(R"([{"wait": "start"},
        {"flood": {"count": 2048, "size": 65536}}, {"send": {"end": {}}}, {"end": "ok"}])"),
                       "", patient);
    ASSERT_TRUE(opened) << opened.error().message();
    // Read before the start frame is sent, because the service begins the flood as soon as it gets
    // that frame. A later reading might already include it.
    const int written = peer_->Calls("SessionFlood:written");
    ResetPeakMemory();
    const int64_t before = MemoryKiB("VmRSS:");
    auto start = Start("x");
    ASSERT_TRUE(opened->stream->Send(start));
    // The service has handed the whole flood to its side of the connection before a frame is read.
    ASSERT_TRUE(peer_->WaitForCalls("SessionFlood:written", written + 1));
    int texts = 0;
    for (;;) {
      auto f = opened->stream->Receive();
      ASSERT_TRUE(f) << "after " << texts << " frames: " << f.error().message();
      if (f->has_end()) break;
      ++texts;
    }
    // Every frame still arrives, so the memory bound is not met by dropping part of the flood.
    EXPECT_EQ(texts, kFrames);
    opened->cleanup();
    EXPECT_LT(MemoryKiB("VmHWM:") - before, kBoundKiB);
  }
}

// The client opens a verified stream, notices the lost connection through its heartbeat, probes
// with back-off until the service answers again, and tells the interface each step.
TEST_F(SessionStreamPeerTest, NoticesALostConnectionProbesAndRecovers) {
  auto opened = Open(Json::parse(R"([
    {"wait": "start"}, {"send": {"text": {"content": "hello"}}},
    {"wait": "heartbeat"}, {"drop": "connection"}])"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto start = Start("watch the connection");
  ASSERT_TRUE(opened->stream->Send(start));
  auto hello = opened->stream->Receive();
  ASSERT_TRUE(hello) << hello.error().message();
  auto reader = std::async(std::launch::async, [&] { return opened->stream->Receive(); });
  // Declared after reader, so it runs first when the test returns early. The stream is then
  // cleaned up before the future's destructor waits for the thread that is blocked in Receive.
  const base::ScopeExit end_stream([&] { opened->cleanup(); });

  transport::testing::EventLog events;
  transport::testing::FakeClock probe_clock;
  ConnectionManager::Hooks hooks;
  hooks.emit = events.Emitter();
  hooks.server_url = [] { return peer_->URL(); };
  hooks.access_token = [this](const base::Context&) -> base::Result<std::string> { return token_; };
  hooks.max_retries = [] { return int64_t{5}; };
  hooks.clock = &probe_clock;
  ConnectionManager mgr(std::move(hooks));

  // The service stays down for the first probe.
  ASSERT_TRUE(peer_->Configure({{"handshake", "unavailable"}}));
  transport::testing::FakeClock beat_clock;
  auto [beat_ctx, stop_beating] = base::Context::WithCancel(base::Context::Background());
  auto heartbeat = std::async(std::launch::async, [&, beat_ctx = beat_ctx] {
    RunHeartbeat(
        beat_ctx, [&](const v1::ClientFrame& f) { return opened->stream->Send(f); },
        {seconds(5), &beat_clock}, [&] { mgr.OnConnectionLost(); });
    // Retiring the clock once the heartbeat has returned lets the counting loop below stop waiting
    // for a sleep that will not come.
    beat_clock.Retire();
  });
  // As with the stream, this runs before the heartbeat future is destroyed, so an early return
  // cancels the loop before waiting for it.
  const base::ScopeExit end_heartbeat([&stop = stop_beating] { stop(); });
  // The first heartbeat goes through; the service then drops the connection, which the reader
  // sees. Later heartbeats fail until the third miss in a row gives up.
  ASSERT_TRUE(beat_clock.WaitForSleeps(1));
  beat_clock.Advance(seconds(5));
  auto broken = reader.get();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), connect::kEndOfStream)) << broken.error().message();
  // The first sleep led to the good heartbeat. Sleeps 2, 3 and 4 are each advanced into a miss,
  // and the wait for a fifth returns false after beats has already been raised to 5.
  size_t beats = 1;
  while (beats < 10 && beat_clock.WaitForSleeps(++beats)) beat_clock.Advance(seconds(5));
  stop_beating();
  heartbeat.get();
  EXPECT_EQ(beats, 5u) << "one good heartbeat, three misses, then no more sleeps";
  EXPECT_EQ(events.events(), (Events{{"connection:state", "reconnecting"}}));
  EXPECT_EQ(LastStream()["outcome"], "dropped");

  // Each probe makes one handshake, so the two differences below count the probes alone, without
  // the handshake that opened the stream.
  const int handshakes = peer_->Calls("Handshake");
  ASSERT_TRUE(probe_clock.WaitForSleeps(1));
  probe_clock.Advance(seconds(1));
  ASSERT_TRUE(probe_clock.WaitForSleeps(2));  // the first probe failed
  EXPECT_EQ(peer_->Calls("Handshake"), handshakes + 1);
  EXPECT_EQ(mgr.state(), ConnectionState::kReconnecting);
  // The service may recover only after the second sleep has been seen. Switching earlier could let
  // the first probe succeed, and the back-off from 1 s to 2 s would not be exercised.
  ASSERT_TRUE(peer_->Configure({{"handshake", "ok"}}));
  probe_clock.Advance(seconds(2));
  EXPECT_EQ(events.WaitFor(3), (Events{{"connection:state", "reconnecting"},
                                       {"connection:state", "connected"},
                                       {"connection:restored", "{}"}}));
  EXPECT_EQ(probe_clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2)}));
  EXPECT_EQ(peer_->Calls("Handshake"), handshakes + 2);
  EXPECT_EQ(mgr.state(), ConnectionState::kConnected);
}

}  // namespace
}  // namespace fenwyr::agentsvc
