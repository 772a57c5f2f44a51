// Compaction requests on a session stream to the fake service, which verifies every sealed frame
// and records what it received.

#include <gtest/gtest.h>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/stream.h"
#include "tests/session/session_suite.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ClientAgentProtocolCapabilities;
using transport::ClientRuntimeConfig;
using transport::OpenDiagnosisStreamWithAccessJWT;

using base::Json;
using T = ServiceTestAccess;

class CompactionPeerTest : public testpeer::SessionSuite {
 protected:
  void SetUp() override { Connect(); }

  // A record with a stream to the fake attached, playing `script`.
  std::shared_ptr<Service> Attached(const Json& script, bool compact, bool override_) {
    EXPECT_TRUE(peer_->QueueSessionScript(script));
    auto opened = OpenDiagnosisStreamWithAccessJWT(base::Context::Background(), *client_, token_,
                                                   "", [] { return ClientRuntimeConfig{}; });
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    cleanup_ = opened->cleanup;
    auto svc = Service::New("");
    T::SetStream(*svc, opened->stream);
    auto caps = ClientAgentProtocolCapabilities();
    caps.explicit_compact = compact;
    caps.compact_summary_override = override_;
    T::SetCapabilities(*svc, caps);
    return svc;
  }

  // The frames the fake received on the last stream, once it has ended.
  static Json Frames() { return LastStream()["frames"]; }

  void TearDown() override {
    if (cleanup_) cleanup_();
    SessionSuite::TearDown();
  }

  std::function<void()> cleanup_;
};

TEST_F(CompactionPeerTest, RequestsAndOverridesArriveSealedAndInOrder) {
  const Json script = Json::parse(R"([
    {"wait": "compact_request"}, {"wait": "compact_request"}, {"wait": "compact_summary_override"},
    {"send": {"end": {"reason": "REASON_NORMAL", "message": "done"}}}, {"end": "ok"}])");
  auto svc = Attached(script, true, true);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->RequestCompact());
  auto tool = ServiceTestAccess::RtRequestCompact(*svc, R"({"reason":" context is long "})");
  ASSERT_TRUE(tool.ok) << tool.output;
  ASSERT_TRUE(svc->OverrideCompactSummary(3, "  Disk filled by \xe2\x80\x9clogs\xe2\x80\x9d.  "));
  // The service's end frame comes only after it saw all three.
  std::shared_ptr<DiagnosisStream> stream;
  {
    auto active = ServiceTestAccess::ActiveCompactStream(*svc);
    ASSERT_TRUE(active);
    stream = active->stream;
  }
  auto end = stream->Receive();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->end().message(), "done");

  const Json frames = Frames();
  ASSERT_EQ(frames.size(), 3u) << frames.dump();
  EXPECT_EQ(frames[0]["kind"], "compact_request");
  EXPECT_EQ(frames[0]["body"]["reason"], "user_manual");
  EXPECT_EQ(frames[1]["body"]["reason"], "ai_self:context is long");
  EXPECT_EQ(frames[2]["kind"], "compact_summary_override");
  EXPECT_EQ(frames[2]["body"]["summary"], "Disk filled by \xe2\x80\x9clogs\xe2\x80\x9d.");
  EXPECT_EQ(frames[2]["body"]["compact_seq"], "3");  // proto JSON writes int64 as text
}

TEST_F(CompactionPeerTest, WithoutTheCapabilityNothingIsSent) {
  const Json script = Json::parse(R"([{"wait": "heartbeat"}, {"end": "ok"}])");
  auto svc = Attached(script, false, false);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->RequestCompact().error().message(),
            "agentsvc: server does not support explicit compact");
  EXPECT_EQ(svc->OverrideCompactSummary(1, "s").error().message(),
            "agentsvc: server does not support compact summary override");
  EXPECT_FALSE(ServiceTestAccess::RtRequestCompact(*svc, R"({"reason":"x"})").ok);
  // A heartbeat closes the script: everything the service saw before it is in the log.
  v1::ClientFrame hb;
  hb.mutable_heartbeat()->set_ts_unix_ms(1'700'000'000'000);
  auto active = ServiceTestAccess::ActiveCompactStream(*svc);
  ASSERT_TRUE(active);
  ASSERT_TRUE(ServiceTestAccess::SendFrame(*svc, *active->stream, hb));
  auto after = active->stream->Receive();
  EXPECT_FALSE(after);
  const Json frames = Frames();
  ASSERT_EQ(frames.size(), 1u) << frames.dump();
  EXPECT_EQ(frames[0]["kind"], "heartbeat");
}

}  // namespace
}  // namespace fenwyr::agentsvc
