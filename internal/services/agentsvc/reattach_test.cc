/*
 * Checks the rules by which a broken stream may be taken up again: first the state object alone,
 * then the matching of grants and snapshots to a request, the retry delay and the error texts, and
 * last a Service that uses such a state. Both fixtures give the state a clock that reads `now_`,
 * so a grant expires when a test moves that field or passes a later time, without waiting. The
 * service tests hold the same state object as the service, so they can prepare it directly, and
 * they read the resulting events back from the fake app.
 */
#include "internal/services/agentsvc/transport/reattach.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ErrProtocolIncompatible;
using transport::IsReconnectRejectedError;
using transport::kConnectionEvent;
using transport::ReattachBackoff;
using transport::ReattachState;
using transport::ReattachView;
using transport::ReconnectGrantMatchesRequest;
using transport::SafeConnectionError;
using transport::SessionSnapshotMatchesReattach;

using T = ServiceTestAccess;

constexpr int64_t kNow = 1'800'000'000'000;

// An `expires_at` of 0 means the grant names no expiry; the state then counts 120 seconds from its
// own clock.
v1::ReconnectGrant Grant(std::string token, int64_t expires_at = 0, uint64_t seq = 0,
                         std::string session = "") {
  v1::ReconnectGrant g;
  g.set_reconnect_token(std::move(token));
  g.set_expires_at(expires_at);
  g.set_latest_sequence(seq);
  g.set_session_id(std::move(session));
  return g;
}

class ReattachStateTest : public ::testing::Test {
 protected:
  // The clock reads `now_` through `this` at each call, so later changes are seen. `now_` is
  // initialised after this member, so the clock may be called only once the fixture is built.
  ReattachState state_{[this] { return now_; }};
  int64_t now_ = kNow;
};

TEST_F(ReattachStateTest, GrantsNeedNegotiationAndATokenAndExpireByTheirOwnClock) {
  state_.Reset(" s1 ", "c1", "r1");
  EXPECT_FALSE(state_.ApplyGrant(Grant("tok")));  // not negotiated
  EXPECT_EQ(state_.Snapshot().reason, "capability_not_negotiated");
  state_.SetNegotiated(true);
  EXPECT_EQ(state_.Snapshot().status, "negotiated");
  EXPECT_EQ(state_.Snapshot().reason, "missing_token");
  // A token of spaces is as good as none: the grant is refused and the status stays where
  // negotiation left it.
  EXPECT_FALSE(state_.ApplyGrant(Grant("   ")));
  EXPECT_EQ(state_.Snapshot().status, "negotiated");

  // The token is trimmed and the grant's session replaces the "s1" of the reset, but a client
  // session missing from the grant leaves "c1" in place.
  ASSERT_TRUE(state_.ApplyGrant(Grant(" tok ", 0, 7, "srv")));
  ReattachView v = state_.Snapshot();
  EXPECT_EQ(v.status, "grant_ready");
  EXPECT_EQ(v.reconnect_token, "tok");
  EXPECT_EQ(v.session_id, "srv");
  EXPECT_EQ(v.client_session_id, "c1");
  EXPECT_EQ(v.last_sequence, 7u);
  EXPECT_EQ(v.expires_at_ms, kNow + 120'000);
  EXPECT_EQ(v.reason, "");
  // The time passed in stands in for the clock for this one view: 121'000 ms is 1'000 past the
  // expiry. `now_` itself has not moved, so the next grant is still judged at kNow.
  EXPECT_EQ(state_.Snapshot(kNow + 121'000).reason, "expired");

  // Lower sequences never lower it, from a grant, a snapshot or an event.
  ASSERT_TRUE(state_.ApplyGrant(Grant("tok2", kNow + 5'000, 3)));
  v1::SessionSnapshot snap;
  snap.set_latest_sequence(2);
  ASSERT_TRUE(state_.ApplySnapshot(snap));
  state_.UpdateSequence("r1", 1);
  v = state_.Snapshot();
  EXPECT_EQ(v.last_sequence, 7u);
  EXPECT_EQ(v.status, "reattached");
  EXPECT_EQ(v.reconnect_token, "tok2");  // a snapshot without a token keeps the grant's
  // Unlike the sequence, the expiry may go down: the newer grant's 5 seconds replace the 120
  // seconds of the first.
  EXPECT_EQ(v.expires_at_ms, kNow + 5'000);
}

// A run id that is empty on either side does not count as another run, so the sequence is taken. A
// sequence of 0 changes nothing, not even the status.
TEST_F(ReattachStateTest, SequencesOfAnotherRunAreIgnored) {
  const struct {
    const char* stored_run;
    const char* event_run;
    uint64_t seq;
    uint64_t want;
    const char* status;
  } cases[] = {
      {"r1", "r1", 5, 5, "streaming"}, {"r1", "r2", 5, 0, "disabled"},
      {"", "r2", 5, 5, "streaming"},   {"r1", "", 5, 5, "streaming"},
      {"r1", "r1", 0, 0, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored_run) + "/" + c.event_run);
    // The reset takes the sequence back to 0 and the status to "disabled", which keeps a case from
    // passing on what the one before it left behind.
    state_.Reset("s", "", c.stored_run);
    state_.UpdateSequence(c.event_run, c.seq);
    EXPECT_EQ(state_.Snapshot().last_sequence, c.want);
    EXPECT_EQ(state_.Snapshot().status, c.status);
  }
  // A negotiated or granted state keeps its status while events move the sequence on.
  state_.Reset("s", "", "r1");
  state_.SetNegotiated(true);
  state_.UpdateSequence("r1", 9);
  EXPECT_EQ(state_.Snapshot().status, "negotiated");
}

TEST_F(ReattachStateTest, StatusMarksClearTheTokenWhereTheSessionCannotComeBack) {
  state_.Reset("s", "", "r");
  state_.SetNegotiated(true);
  ASSERT_TRUE(state_.ApplyGrant(Grant("tok")));
  state_.MarkReconnecting(2, kNow + 500);
  EXPECT_EQ(state_.Snapshot().next_retry_at_ms, kNow + 500);
  EXPECT_EQ(state_.Snapshot().attempt, 2);

  // Falling back also drops the planned retry time set just above, so the view shows no retry that
  // will not come.
  state_.MarkStatus("fallback", "max_attempts_exceeded");
  ReattachView v = state_.Snapshot();
  EXPECT_EQ(v.reconnect_token, "");
  EXPECT_EQ(v.next_retry_at_ms, 0);
  EXPECT_EQ(v.reason, "max_attempts_exceeded");
  // Without a reason of its own the mark leaves the view to work one out, here from the token the
  // first fallback cleared.
  state_.MarkStatus("fallback", "");
  EXPECT_EQ(state_.Snapshot().reason, "missing_token");

  // The fallback removed the token, so a new grant is needed first; otherwise the empty token
  // below would say nothing about withdrawing the negotiation.
  ASSERT_TRUE(state_.ApplyGrant(Grant("tok")));
  state_.SetNegotiated(false);
  v = state_.Snapshot();
  EXPECT_EQ(v.status, "disabled");
  EXPECT_EQ(v.reconnect_token, "");
  EXPECT_EQ(v.reason, "capability_not_negotiated");
}

TEST(ReattachMatchTest, GrantsAndSnapshotsMustBelongToTheRequest) {
  v1::ReattachRequest req;
  req.set_session_id("s1");
  req.set_client_session_id("c1");
  req.set_last_received_sequence(10);
  v1::ReconnectGrant grant = Grant("tok", kNow + 1, 0, "s1");
  grant.set_client_session_id("c1");
  EXPECT_TRUE(ReconnectGrantMatchesRequest(grant, req, kNow));
  // A grant is live only while the time is below its expiry: at kNow + 1 exactly it has already
  // ended.
  EXPECT_FALSE(ReconnectGrantMatchesRequest(grant, req, kNow + 1));  // expired
  EXPECT_FALSE(ReconnectGrantMatchesRequest(Grant("tok", 0, 0, "s2"), req, kNow));
  EXPECT_FALSE(ReconnectGrantMatchesRequest(Grant(" ", 0, 0, "s1"), req, kNow));

  v1::SessionSnapshot snap;
  snap.set_session_id("s1");
  snap.set_client_session_id("c1");
  // Equal to the last sequence the request received, which is the lowest that passes: 10 is
  // accepted and 9 is refused.
  snap.set_latest_sequence(10);
  EXPECT_TRUE(SessionSnapshotMatchesReattach(snap, req, grant));
  snap.set_latest_sequence(9);  // stale
  EXPECT_FALSE(SessionSnapshotMatchesReattach(snap, req, grant));
  snap.set_latest_sequence(10);
  req.clear_client_session_id();  // then the grant's and the snapshot's must still agree
  grant.set_client_session_id("c2");
  EXPECT_FALSE(SessionSnapshotMatchesReattach(snap, req, grant));
  // With the client session empty in both the request and the grant, nothing contradicts the
  // snapshot's "c1".
  grant.clear_client_session_id();
  EXPECT_TRUE(SessionSnapshotMatchesReattach(snap, req, grant));
}

// The delay in milliseconds is 250 doubled for each further attempt and held at 2000: attempt 5
// would otherwise give 4000.
TEST(ReattachBackoffTest, DoublesFromAQuarterSecondUpToTwo) {
  EXPECT_EQ(ReattachBackoff(1).count(), 250);
  EXPECT_EQ(ReattachBackoff(2).count(), 500);
  EXPECT_EQ(ReattachBackoff(3).count(), 1000);
  EXPECT_EQ(ReattachBackoff(5).count(), 2000);
}

TEST(ReattachErrorTest, RejectionsAndTheirTexts) {
  // Case plays no part in the match, and the word "reconnect" alone does not make a rejection. A
  // service that is merely unavailable is not one either, so that a retry stays possible.
  const std::pair<const char*, bool> cases[] = {
      {"unauthenticated: invalid or expired access token", true},
      {"insufficient credit", true},
      {"reattach rejected: reconnect grant revoked, rejected", true},
      {"reattach rejected: RECONNECT window Expired", true},
      {"unavailable: maintenance", false},
      {"reconnect later", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(IsReconnectRejectedError(base::Error::New(text)), want) << text;
  }
  EXPECT_FALSE(IsReconnectRejectedError(base::Error()));
  // The text for display is cut: 300 bytes come out as 240.
  EXPECT_EQ(SafeConnectionError(base::Error::New(std::string(300, 'x'))).size(), 240u);
}

class ReattachServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = Service::New("");
    svc_->AttachApp(&app_);
    state_ = std::make_shared<ReattachState>([this] { return now_; });
    // The state with the test's clock goes in before the reset, so that the reset works on this
    // object.
    T::SetReattach(*svc_, state_);
    ServiceTestAccess::ResetReattachState(*svc_, "s1", "r1");
  }
  // The "diag:connection" events so far, without their event ids, keys sorted.
  std::vector<nlohmann::json> Connection() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app_.Named(kConnectionEvent)) {
      nlohmann::json obj(*base::ParseJSON(e.text));
      obj.erase("event_id");
      out.push_back(std::move(obj));
    }
    return out;
  }
  // Declared before `svc_`, so it is destroyed after the fixture lets go of the service, which was
  // given its address.
  FakeApp app_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<ReattachState> state_;
  int64_t now_ = kNow;
};

TEST_F(ReattachServiceTest, ConnectionEventsCarryTheStateAndNeverATokenKey) {
  ServiceTestAccess::EmitConnectionEvent(*svc_, "disconnected", {{"code", "SERVER:UNAVAILABLE"}});
  state_->SetNegotiated(true);
  v1::ReconnectGrant grant = Grant(" tok ", 0, 4, " s1 ");
  grant.set_client_session_id("c1");
  ServiceTestAccess::ApplyReconnectGrant(*svc_, grant);
  v1::ReconnectGrant blank = Grant("  ");
  ServiceTestAccess::ApplyReconnectGrant(*svc_, blank);  // refused: logged, no event
  // A "state" among the extra fields replaces the event's own name, while both token keys are
  // dropped, whatever their case.
  ServiceTestAccess::EmitConnectionEvent(
      *svc_, "offline_control_queued",
      {{"state", "failed_closed"}, {"reconnect_token", "x"}, {"Token", "y"}});

  const auto events = Connection();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"state":"disconnected","enabled":false,
      "status":"disabled","attempt":0,"last_sequence":0,"reason":"capability_not_negotiated",
      "code":"SERVER:UNAVAILABLE"})"));
  // The event repeats the grant's own expiry of 0, not the time the state works out from it, and
  // shows the session id trimmed.
  EXPECT_EQ(events[1], nlohmann::json::parse(R"({"state":"grant_ready","enabled":true,
      "status":"grant_ready","attempt":0,"last_sequence":4,"session_id":"s1",
      "client_session_id":"c1","latest_sequence":4,"expires_at":0})"));
  EXPECT_EQ(events[2], nlohmann::json::parse(R"({"state":"failed_closed","enabled":true,
      "status":"grant_ready","attempt":0,"last_sequence":4})"));
}

TEST_F(ReattachServiceTest, OnlyRetryableErrorsWithALiveGrantMayReattach) {
  const auto unavailable = base::Error::New("unavailable: stream reset");
  EXPECT_FALSE(ServiceTestAccess::ReattachReadyForError(*svc_, unavailable));  // not negotiated
  state_->SetNegotiated(true);
  EXPECT_FALSE(ServiceTestAccess::ReattachReadyForError(*svc_, unavailable));  // no grant yet
  ASSERT_TRUE(state_->ApplyGrant(Grant("tok")));
  EXPECT_TRUE(ServiceTestAccess::ReattachReadyForError(*svc_, unavailable));
  // A recoverable error still shows what it wraps.
  const base::Error recoverable =
      ServiceTestAccess::RecoverableStreamError(*svc_, base::kCanceled, "call-1");
  EXPECT_EQ(recoverable.message(), base::kCanceled.message());
  // The wrapper must stay transparent to base::Is, since the loop below relies on the cancellation
  // inside being recognised.
  EXPECT_TRUE(base::Is(recoverable, base::kCanceled));
  EXPECT_EQ(ServiceTestAccess::RecoverableStreamError(*svc_, base::Error(), "").message(),
            "recoverable stream error");
  // The grant is live throughout this loop, so each refusal comes from the error alone. A
  // cancellation is refused bare and wrapped alike.
  for (const auto& err :
       {base::Error(), base::kCanceled, recoverable, base::Error::Wrap("recv", base::kCanceled),
        base::Error::New("unauthenticated"), base::Error::New("boom")}) {
    EXPECT_FALSE(ServiceTestAccess::ReattachReadyForError(*svc_, err)) << err.message();
  }
  // The same error that was accepted above is now refused, because the grant's 120'000 ms have
  // passed.
  now_ += 121'000;
  EXPECT_FALSE(ServiceTestAccess::ReattachReadyForError(*svc_, unavailable));
}

TEST_F(ReattachServiceTest, TheStreamFactoryNeedsATokenProvider) {
  EXPECT_FALSE(ServiceTestAccess::MakeReattachStreamFactory(*svc_, nullptr));
  auto client = std::make_shared<v1::fenwyrv1connect::DiagnosisServiceClient>(
      v1::fenwyrv1connect::NewDiagnosisServiceClient(nullptr, "http://127.0.0.1:1"));
  // The factory itself is made without an auth service; its absence shows only when a stream is
  // opened, as an error instead of a connection attempt.
  auto opened = ServiceTestAccess::MakeReattachStreamFactory(*svc_, client)(
      base::Context::Background(), "rt");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "agentsvc: auth service required");
}

TEST_F(ReattachServiceTest, SnapshotsNegotiateAndMoveTheSessionOn) {
  ToolReportMeta report;
  v1::SessionSnapshot snap;
  snap.set_session_id(" srv-2 ");
  snap.set_client_session_id("c1");
  snap.set_status("active");
  snap.set_round_no(3);
  snap.set_latest_sequence(12);
  snap.add_pending_tool_calls()->set_call_id("call-1");
  auto* caps = snap.mutable_negotiated_capabilities();
  caps->set_min_protocol_version(5);
  caps->set_max_protocol_version(6);
  caps->set_reattach_v1(true);
  caps->set_session_snapshot_v1(true);
  // A refused snapshot must leave no trace: the session id, the report, the state and the events
  // are each checked to be untouched.
  auto refused = ServiceTestAccess::ApplySessionSnapshot(*svc_, snap, &report);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrProtocolIncompatible));
  EXPECT_EQ(T::SessionID(*svc_), "");
  EXPECT_EQ(report.session_id, "");
  EXPECT_EQ(state_->Snapshot().status, "disabled");
  EXPECT_TRUE(Connection().empty());

  // Only the version range changes, from 5-6 to 1-3, so the range alone explains the earlier
  // refusal.
  caps->set_min_protocol_version(1);
  caps->set_max_protocol_version(3);
  ASSERT_TRUE(ServiceTestAccess::ApplySessionSnapshot(*svc_, snap, &report));
  EXPECT_EQ(T::SessionID(*svc_), "srv-2");
  EXPECT_EQ(report.session_id, "srv-2");
  EXPECT_GT(report.started_at, 0);
  const ReattachView v = state_->Snapshot();
  // No test step called SetNegotiated here: the capabilities in the snapshot did it.
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.status, "reattached");
  EXPECT_EQ(v.session_id, "srv-2");
  EXPECT_EQ(v.last_sequence, 12u);
  const auto events = Connection();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "reattached");
  EXPECT_EQ(events[0]["round_no"], 3);
  EXPECT_EQ(events[0]["pending_tool_calls"], 1);
  EXPECT_EQ(events[0]["pending_interactions"], 0);
  // The session is back but no grant has come with it, so the view still names the missing token
  // as the reason.
  EXPECT_EQ(events[0]["reason"], "missing_token");
}

}  // namespace
}  // namespace fenwyr::agentsvc
