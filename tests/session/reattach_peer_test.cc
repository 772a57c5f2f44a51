// Reattaching a broken session stream and delivering the controls queued meanwhile, against the
// fake service: it verifies every frame the client seals, plays the service's grants, snapshots
// and confirmations from scripts, and logs what it received.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/testing.h"
#include "internal/storage/db.h"
#include "internal/storage/storage_testing.h"
#include "tests/session/session_suite.h"

namespace fenwyr::agentsvc {
namespace {

using transport::kConnectionEvent;
using transport::kControlApplied;
using transport::kControlAskResponse;
using transport::kControlAuthzResult;
using transport::kControlCancel;
using transport::kControlConfigUpdate;
using transport::kControlRetry;
using transport::kControlSentAwaiting;
using transport::kControlSteer;
using transport::kErrControlSensitive;
using transport::OfflineControlQueue;
using transport::OfflineControlQueueItem;
using transport::OpenedDiagnosisStream;
using transport::ReattachState;
using transport::ReattachStreamFactory;
using transport::ReattachView;
using transport::UnixMillisNow;

using base::Json;
using T = ServiceTestAccess;
using std::chrono::milliseconds;

// Milliseconds since the Unix epoch, the unit in which a grant's expires_at is set:
// AnExpiredGrantIsNotUsed subtracts 1000 to place the expiry one second in the past.
int64_t NowMs() { return UnixMillisNow(); }

// The tests play the run loop's part by hand: they apply grants and snapshots through
// ServiceTestAccess, break or refuse a stream by script, and then compare three records: the
// streams the fake service logged, the connection steps app_ collected, and the rows left in the
// offline queue. state_ is the same object the service holds, so a test can hand it a grant or
// read its status directly.
class ReattachPeerTest : public testpeer::SessionSuite {
 protected:
  void SetUp() override {
    // A fatal failure leaves SetUp at once; GoogleTest then skips the test body but still calls
    // TearDown.
    ASSERT_NE(peer_, nullptr);
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    // ThreeFailedAttemptsFallBack sets this to "unavailable", so each test puts a working
    // handshake back before it connects.
    ASSERT_TRUE(peer_->Configure({{"handshake", "ok"}}));
    Connect();
    // The service's log may already hold streams at this point, so NewStreams counts from here and
    // not from zero.
    streams_before_ = Streams().size();
    svc_ = NewService();
  }
  void TearDown() override {
    // Streams are closed before the base class tears down its part. The list keeps its entry when
    // a test closes a stream itself, as the first test does with first->cleanup(), so a cleanup
    // must bear being called twice.
    for (auto& c : cleanups_) c();
    SessionSuite::TearDown();
  }

  // A service over the test's database whose session "srv-1" of run "run-1" negotiated reattach.
  std::shared_ptr<Service> NewService(const std::string& db_name = "fenwyr.db") {
    // The name picks the database file under dir_. The same name opens the same file again, which
    // is how a test acts out a restart; a new name starts with an empty queue.
    auto db = storage::Open(dir_.Join(db_name));
    EXPECT_TRUE(db) << db.error().message();
    auto svc = Service::New("", std::make_shared<storage::Holder>(*db));
    svc->AttachApp(&app_);
    // Each call makes a new state, so a grant applied earlier is gone and has to be applied again
    // after a second NewService. The fake clock is passed in so that the waits between attempts
    // can be read from clock_.sleeps().
    state_ = std::make_shared<ReattachState>(nullptr, &clock_);
    T::SetReattach(*svc, state_);
    ServiceTestAccess::ResetReattachState(*svc, "srv-1", "run-1");
    // Comes after the reset, so that nothing the reset puts into the state can undo it.
    state_->SetNegotiated(true);
    ServiceTestAccess::InitPhase2Runtime(*svc, base::Context::Background());
    return svc;
  }

  // Makes the function the reattach calls for each attempt, with the reconnect token as its
  // argument. It looks up svc_ when called, not when made, so it uses the service that is current
  // at that time.
  ReattachStreamFactory Factory() {
    return [this](const base::Context& ctx, std::string_view reconnect) {
      auto opened = ServiceTestAccess::OpenDiagnosisStreamWithAccessJWT(*svc_, ctx, *client_,
                                                                        token_, reconnect);
      // Only a stream that did open has something to close, and it is recorded here because the
      // test sees just the stream of the last attempt.
      if (opened) cleanups_.push_back(opened->cleanup);
      return opened;
    };
  }

  // Opens a first stream, with an empty reconnect token. The script is queued before the stream is
  // opened, so that it is there when the service takes up the stream.
  base::Result<OpenedDiagnosisStream> Open(const Json& script) {
    if (auto st = peer_->QueueSessionScript(script); !st) return base::Fail(st.error());
    auto opened = ServiceTestAccess::OpenDiagnosisStreamWithAccessJWT(
        *svc_, base::Context::Background(), *client_, token_, "");
    if (opened) cleanups_.push_back(opened->cleanup);
    return opened;
  }

  // Reattaches after a broken stream; the scripts are those of the attempts' new streams.
  base::Result<OpenedDiagnosisStream> Reattach(const std::vector<Json>& scripts) {
    // Give one script for each attempt expected to open a stream. An attempt that fails in the
    // handshake opens none, so ThreeFailedAttemptsFallBack passes an empty list.
    for (const auto& s : scripts) EXPECT_TRUE(peer_->QueueSessionScript(s));
    return ServiceTestAccess::ReconnectAfterStreamError(
        *svc_, base::Context::Background(), Factory(),
        base::Error::New("unavailable: connection reset"));
  }

  // With 4 streams logged at SetUp and 6 now, this returns entries 4 and 5. The log is in order of
  // opening, so back() is the newest stream.
  Json NewStreams() {
    Json all = Streams();
    Json out = Json::array();
    for (size_t i = streams_before_; i < all.size(); ++i) out.push_back(all[i]);
    return out;
  }

  // The "diag:connection" steps emitted so far, each as its "state" word.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const auto& e : app_.Named(kConnectionEvent)) {
      out.push_back((*base::ParseJSON(e.text))["state"].get<std::string>());
    }
    return out;
  }
  // Keeps the whole payload of each matching step, in the order emitted, so an index counts
  // occurrences: StepsNamed("reconnecting")[2] belongs to the third attempt.
  std::vector<Json> StepsNamed(std::string_view state) {
    std::vector<Json> out;
    for (const auto& e : app_.Named(kConnectionEvent)) {
      auto obj = *base::ParseJSON(e.text);
      if (obj["state"] == state) out.push_back(obj);
    }
    return out;
  }

  // Reads the stream as the receive loop would, handing confirmations to the service, until the
  // end frame; returns the text contents seen.
  std::vector<std::string> Drain(DiagnosisStream& stream) {
    std::vector<std::string> texts;
    for (;;) {
      auto frame = stream.Receive();
      EXPECT_TRUE(frame) << frame.error().message();
      // A failed read has already been marked as a test failure; returning here keeps the loop
      // from reading a dead stream for good. A script meant for Drain therefore has to finish with
      // End().
      if (!frame || frame->has_end()) return texts;
      if (frame->has_text()) texts.push_back(frame->text().content());
      if (frame->has_queue_status()) {
        ServiceTestAccess::ApplyOfflineControlConfirmationFromQueueStatus(
            *svc_, base::Context::Background(), frame->queue_status());
      }
      // A snapshot can confirm controls too: one that no longer lists an interaction settles the
      // answer that was sent for it. Grants are ignored in this loop, so a token found in state_
      // afterwards was not taken from here.
      if (frame->has_session_snapshot()) {
        EXPECT_TRUE(
            ServiceTestAccess::ApplySessionSnapshot(*svc_, frame->session_snapshot(), nullptr));
      }
    }
  }

  // Opens the database file a second time instead of asking the service, so the rows returned are
  // those really stored.
  std::vector<OfflineControlQueueItem> Rows(const std::string& db_name = "fenwyr.db") {
    auto db = storage::Open(dir_.Join(db_name));
    EXPECT_TRUE(db) << db.error().message();
    // The aliasing constructor: conn points at the connection inside the database object but
    // shares ownership of the whole object, which therefore lives as long as conn does.
    std::shared_ptr<storage::Conn> conn(*db, &(*db)->conn());
    auto q = OfflineControlQueue::New(conn);
    EXPECT_TRUE(q) << q.error().message();
    auto rows = (*q)->List({}, "local", "run-1");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<OfflineControlQueueItem>{};
  }

  // The 64-bit fields are written as strings, as the JSON mapping of protocol buffers does. With
  // expires_at left at 0 the grant stays usable, as the tests that reattach with such a grant
  // show.
  static Json Grant(const std::string& token, const std::string& session = "srv-1",
                    uint64_t seq = 0, int64_t expires_at = 0) {
    return {{"send",
             {{"reconnect_grant",
               {{"session_id", session},
                {"reconnect_token", token},
                {"latest_sequence", std::to_string(seq)},
                {"expires_at", std::to_string(expires_at)}}}}}};
  }
  static Json Snapshot(uint64_t seq, Json extra = Json::object()) {
    Json snap = {{"session_id", "srv-1"},
                 {"status", "active"},
                 {"round_no", 2},
                 {"latest_sequence", std::to_string(seq)}};
    // Entries of extra replace the defaults of the same name: {{"status", "cancelled"}} turns
    // "active" into "cancelled" and leaves the other fields alone.
    for (auto& [k, v] : extra.items()) snap[k] = v;
    return {{"send", {{"session_snapshot", snap}}}};
  }
  static Json Text(const std::string& s) { return {{"send", {{"text", {{"content", s}}}}}}; }
  static Json Wait(const std::string& kind) { return {{"wait", kind}}; }
  static Json End() { return {{"send", {{"end", {{"message", "done"}}}}}}; }

  storage::testing::TempDir home_;
  storage::testing::TempDir dir_;
  transport::testing::FakeClock clock_{/*auto_advance=*/true};
  FakeApp app_;
  std::shared_ptr<ReattachState> state_;
  std::shared_ptr<Service> svc_;
  std::vector<std::function<void()>> cleanups_;
  size_t streams_before_ = 0;
};

TEST_F(ReattachPeerTest, ABrokenStreamIsReattachedAndItsBufferedFramesComeFirst) {
  auto first = Open(Json::array(
      {Wait("start"),
       Grant("rt-1", "srv-1", 3),
       {{"send",
         {{"server_event",
           {{"event", {{"session_id", "srv-1"}, {"run_id", "run-1"}, {"sequence", "5"}}}}}}}},
       {{"end", {{"code", "unavailable"}, {"message", "maintenance"}}}}}));
  ASSERT_TRUE(first) << first.error().message();
  v1::ClientFrame start;
  start.mutable_start()->set_user_prompt("why");
  // The script waits for a start frame before it sends anything, so without this the loop below
  // would have nothing to receive.
  ASSERT_TRUE(ServiceTestAccess::SendFrame(*svc_, *first->stream, start));
  base::Error broken;
  // Does the receive loop's bookkeeping by hand. The grant supplies the token "rt-1" and sequence
  // 3, then the event raises the sequence to 5; the reattach request further down must carry 5,
  // not 3.
  for (;;) {
    auto frame = first->stream->Receive();
    if (!frame) {
      broken = frame.error();
      break;
    }
    if (frame->has_reconnect_grant())
      ServiceTestAccess::ApplyReconnectGrant(*svc_, frame->reconnect_grant());
    if (frame->has_server_event())
      ServiceTestAccess::MarkReattachSequenceForEvent(*svc_, frame->server_event().event());
  }
  ASSERT_TRUE(ServiceTestAccess::ReattachReadyForError(*svc_, broken)) << broken.message();
  first->cleanup();

  // Drops the steps of the first stream, so that Steps() below lists those of the reattach alone.
  app_.events.clear();
  const size_t before = Streams().size();
  // The grant for srv-9 must not replace the session's token. The first snapshot comes before the
  // grant for srv-1 and does not complete the reattach: "rt-2" ends up in state_ though Drain
  // applies no grants, so the reattach itself read on past that snapshot.
  ASSERT_TRUE(peer_->QueueSessionScript(Json::array(
      {Wait("reattach_request"), Text("buffered-1"), Grant("rt-other", "srv-9"), Snapshot(5),
       Grant("rt-2", "srv-1", 5), Text("buffered-2"), Snapshot(5), Text("live"), End()})));
  auto opened = ServiceTestAccess::ReconnectAfterStreamError(*svc_, base::Context::Background(),
                                                             Factory(), broken);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->reattach_snapshot);
  EXPECT_EQ(opened->reattach_snapshot->round_no(), 2);
  // Frames read while waiting for the confirming snapshot are kept, not lost. The new stream hands
  // them out first, which is why Drain sees both buffered texts ahead of "live".
  EXPECT_EQ(opened->prefetched.size(), 2u);
  EXPECT_EQ(Drain(*opened->stream), (std::vector<std::string>{"buffered-1", "buffered-2", "live"}));

  const Json streams = Streams();
  ASSERT_EQ(streams.size(), before + 1);
  const Json& s = streams.back();
  EXPECT_EQ(s["reconnect_token"], "rt-1");
  EXPECT_EQ(s["authorization"], "Bearer " + token_);
  ASSERT_EQ(Kinds(s), std::vector<std::string>{"reattach_request"});
  const Json& req = s["frames"][0]["body"];
  EXPECT_EQ(req["session_id"], "srv-1");
  EXPECT_EQ(req["last_received_sequence"], "5");
  EXPECT_EQ(req["last_applied_sequence"], "5");
  EXPECT_EQ(req["client_connection_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(req["client_op_id"].get<std::string>().starts_with("reattach-"));
  // "reattach-" is 9 characters long, so substr(9) leaves the id behind the prefix; it must not be
  // the connection id used again.
  EXPECT_NE(req["client_op_id"].get<std::string>().substr(9),
            req["client_connection_id"].get<std::string>());

  EXPECT_EQ(Steps(), (std::vector<std::string>{"reconnecting", "grant_ready"}));
  const ReattachView v = state_->Snapshot();
  EXPECT_EQ(v.reconnect_token, "rt-2");
  EXPECT_EQ(v.status, "grant_ready");
}

TEST_F(ReattachPeerTest, RefusalsEndTheReattachAsTheServiceSays) {
  // A refusal either ends the reattach after one attempt, as the expired token and the "reconnect
  // rejected" ending do, or is tried again up to three times, as "busy" and the flood are. Each
  // repeated attempt adds "reconnecting" and "reconnect_retry", and one "fallback" closes the
  // list: 3 * 2 + 1 = 7 steps.
  const struct {
    const char* name;
    std::vector<Json> scripts;
    std::string error;
    std::vector<std::string> steps;
    const char* status;
  } cases[] = {
      {"rejected for good",
       {Json::array({Wait("reattach_request"),
                     {{"send", {{"error_detail", {{"message", "reconnect token expired"}}}}}}})},
       "reattach rejected: reconnect token expired",
       {"reconnecting", "fallback"},
       "rejected"},
      {"busy three times",
       std::vector<Json>(3, Json::array({Wait("reattach_request"),
                                         {{"send", {{"error_detail", {{"message", "busy"}}}}}}})),
       "reattach rejected: busy",
       {"reconnecting", "reconnect_retry", "reconnecting", "reconnect_retry", "reconnecting",
        "reconnect_retry", "fallback"},
       "fallback"},
      {"flooded before the snapshot",
       std::vector<Json>(3, Json::array({Wait("reattach_request"),
                                         Grant("rt-2"),
                                         {{"flood", {{"count", 300}, {"size", 16}}}}})),
       "reattach: too many frames before the confirming snapshot",
       {"reconnecting", "reconnect_retry", "reconnecting", "reconnect_retry", "reconnecting",
        "reconnect_retry", "fallback"},
       "fallback"},
      {"ended before the snapshot",
       {Json::array({Wait("reattach_request"),
                     Grant("rt-2"),
                     {{"send", {{"end", {{"message", "session closed; reconnect rejected"}}}}}}})},
       "reattach ended before snapshot: session closed; reconnect rejected",
       {"reconnecting", "fallback"},
       "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events.clear();
    v1::ReconnectGrant grant;
    grant.set_reconnect_token("rt-1");
    // The case before has left the token empty, so each case needs its own grant to be able to
    // reattach at all.
    ASSERT_TRUE(state_->ApplyGrant(grant));
    const size_t before = Streams().size();
    auto opened = Reattach(c.scripts);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(Steps(), c.steps);
    EXPECT_EQ(state_->Snapshot().status, c.status);
    EXPECT_EQ(state_->Snapshot().reconnect_token, "");
    // Each attempt opened exactly one stream, so the number of scripts is also the number of
    // attempts.
    EXPECT_EQ(Streams().size(), before + c.scripts.size());
  }
}

TEST_F(ReattachPeerTest, AnExpiredGrantIsNotUsed) {
  v1::ReconnectGrant grant;
  grant.set_reconnect_token("rt-1");
  grant.set_expires_at(NowMs() - 1000);
  ASSERT_TRUE(state_->ApplyGrant(grant));
  const auto err = base::Error::New("unavailable: connection reset");
  EXPECT_FALSE(ServiceTestAccess::ReattachReadyForError(*svc_, err));
  const size_t before = Streams().size();
  auto opened = ServiceTestAccess::ReconnectAfterStreamError(*svc_, base::Context::Background(),
                                                             Factory(), err);
  ASSERT_FALSE(opened);
  // Without a usable grant no attempt is made: the caller gets back the very error that broke the
  // stream, and the service sees no new stream.
  EXPECT_EQ(opened.error().message(), err.message());
  EXPECT_EQ(Streams().size(), before);
  const auto fallback = StepsNamed("fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["reason"], "expired");
  EXPECT_EQ(state_->Snapshot().status, "expired");
}

TEST_F(ReattachPeerTest, ThreeFailedAttemptsFallBack) {
  // The attempts now fail in the handshake, before a stream exists, so they are counted by
  // handshake calls and not by streams.
  ASSERT_TRUE(peer_->Configure({{"handshake", "unavailable"}}));
  v1::ReconnectGrant grant;
  grant.set_reconnect_token("rt-1");
  ASSERT_TRUE(state_->ApplyGrant(grant));
  const int handshakes = peer_->Calls("Handshake");
  auto opened = Reattach({});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("unavailable"), std::string::npos)
      << opened.error().message();
  EXPECT_EQ(peer_->Calls("Handshake"), handshakes + 3);
  // The wait doubles from 250 ms. The third failure is followed by its wait of 1000 ms as well,
  // before the fallback is announced.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{
                                 milliseconds(250), milliseconds(500), milliseconds(1000)}));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"reconnecting", "reconnect_retry", "reconnecting",
                                               "reconnect_retry", "reconnecting", "reconnect_retry",
                                               "fallback"}));
  const auto fallback = StepsNamed("fallback");
  EXPECT_EQ(fallback[0]["reason"], "max_attempts_exceeded");
  EXPECT_EQ(fallback[0]["error"], opened.error().message());
  EXPECT_EQ(StepsNamed("reconnecting")[2]["attempt"], 3);
  EXPECT_EQ(StepsNamed("reconnect_retry")[1]["backoff_ms"], 500);
}

Json Obj(const char* text) { return *base::ParseJSON(text); }

TEST_F(ReattachPeerTest, ControlsMadeOfflineAreDeliveredInOrderAndConfirmed) {
  // No stream has been set on the service yet, which is what sends controls to the queue; the same
  // check turns false after SetStream below.
  ASSERT_TRUE(ServiceTestAccess::ShouldQueueOfflineControl(*svc_));
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(120);
  auto bg = base::Context::Background();
  // The blanks around the id are deliberate: the frame must carry "op-steer", the same id the
  // queue_status in the script names.
  ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlSteer, "",
      Obj(R"({"message":"check /var","position":"next","interrupt_current":false,
              "client_op_id":" op-steer "})"),
      std::nullopt));
  // Has no client_op_id, so one is made up with the control's type as prefix. It travels as a
  // steer_request without a message, which is why the script waits for two of those.
  ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlConfigUpdate, "", Obj(R"({"model_family":"fast"})"), std::nullopt));
  ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlAuthzResult, "int-1",
      Obj(R"({"call_id":"call-9","approved":true,"scope":" session ","interaction_id":"int-1"})"),
      later));
  // An answer known only by the client's own ask id could never be matched by the service.
  auto unmatched = ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlAskResponse, "ask-1765960000000000000",
      Obj(R"({"call_id":"ask-1765960000000000000","answers":"yes"})"), later);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(), "agentsvc: ask answer has no service call id");
  ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlAskResponse, "ask-1765960000000000000",
      Obj(R"({"call_id":"ask-1765960000000000000","tool_call_id":"call-7","answers":"yes"})"),
      later));
  auto secret = ServiceTestAccess::EnqueueOfflineControl(
      *svc_, bg, kControlSteer, "", Obj(R"({"message":"Bearer abc"})"), std::nullopt);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(base::Is(secret.error(), kErrControlSensitive));
  // The queued step reaches the interface under the row's own state.
  const auto queued = StepsNamed("pending");
  // Six controls were offered and two refused. The refused ones leave no step, so four remain.
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0]["type"], "steer");
  // The value reported for a control that was queued with std::nullopt as its expiry.
  EXPECT_EQ(queued[0]["expires_at_unix"], -62135596800000);
  // The service's call id from tool_call_id takes the place of the client's own ask id.
  EXPECT_EQ(queued[3]["interaction_id"], "call-7");

  v1::ReconnectGrant grant;
  grant.set_reconnect_token("rt-1");
  ASSERT_TRUE(state_->ApplyGrant(grant));
  // The first snapshot still lists int-1 and call-7 as pending, the second leaves both out.
  // Between them the service reads the four controls in the order they were queued and confirms
  // the steer by its op id.
  auto opened = Reattach({Json::array(
      {Wait("reattach_request"),
       Grant("rt-2"),
       Snapshot(0, {{"pending_interactions",
                     Json::array({{{"interaction_id", "int-1"}, {"call_id", "call-9"}}})},
                    {"pending_tool_calls",
                     Json::array({{{"call_id", "call-7"}, {"tool", "ask_user_question"}}})}}),
       Wait("steer_request"),
       Wait("steer_request"),
       Wait("authz_result"),
       Wait("tool_result"),
       {{"send", {{"queue_status", {{"request_id", "op-steer"}, {"status", "applied"}}}}}},
       Snapshot(0, {{"status", "active"}}),
       End()})});
  ASSERT_TRUE(opened) << opened.error().message();
  // What the run loop does after a reattach, then its receive loop.
  ASSERT_TRUE(ServiceTestAccess::ApplySessionSnapshot(*svc_, *opened->reattach_snapshot, nullptr));
  // Applying a snapshot that still lists the interactions as pending confirms nothing, and at this
  // point no control has been sent either.
  EXPECT_TRUE(StepsNamed("offline_control_applied").empty());
  T::SetStream(*svc_, opened->stream);
  EXPECT_FALSE(ServiceTestAccess::ShouldQueueOfflineControl(*svc_));
  ASSERT_TRUE(ServiceTestAccess::FlushOfflineControls(*svc_, bg, *opened->stream));
  ASSERT_TRUE(
      ServiceTestAccess::FlushOfflineControls(*svc_, bg, *opened->stream));  // nothing sent twice
  Drain(*opened->stream);

  const Json s = NewStreams().back();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"reattach_request", "steer_request",
                                                "steer_request", "authz_result", "tool_result"}));
  const Json& steer = s["frames"][1]["body"];
  EXPECT_EQ(steer["message"], "check /var");
  EXPECT_EQ(steer["position"], "next");
  EXPECT_EQ(steer["client_op_id"], "op-steer");
  const Json& config = s["frames"][2]["body"];
  EXPECT_EQ(config["model_family"], "fast");
  EXPECT_FALSE(config.contains("message"));
  EXPECT_TRUE(config["client_op_id"].get<std::string>().starts_with("config_update-"));
  const Json& authz = s["frames"][3]["body"];
  EXPECT_EQ(authz["call_id"], "call-9");
  EXPECT_EQ(authz["scope"], "session");
  EXPECT_EQ(authz["interaction_id"], "int-1");
  EXPECT_TRUE(authz["client_op_id"].get<std::string>().starts_with("authz_result-"));
  const Json& answer = s["frames"][4]["body"];
  // The answer to a question goes out as the result of the tool call that asked it: the id is the
  // service's call-7 and "answers" becomes "output".
  EXPECT_EQ(answer["call_id"], "call-7");
  EXPECT_EQ(answer["output"], "yes");
  EXPECT_EQ(answer["ok"], true);

  EXPECT_EQ(StepsNamed("offline_control_sent").size(), 4u);
  const auto applied = StepsNamed("offline_control_applied");
  // The steer is confirmed by the queue_status, the other two by the second snapshot. Nothing
  // confirms the config update, so its row below still awaits confirmation.
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0]["client_op_id"], "op-steer");
  EXPECT_EQ(applied[0]["source"], "queue_status");
  EXPECT_EQ(applied[1]["type"], "authz_result");
  EXPECT_EQ(applied[2]["type"], "ask_response");
  std::vector<std::string> states;
  for (const auto& r : Rows()) states.push_back(r.type + ":" + r.state);
  EXPECT_EQ(states,
            (std::vector<std::string>{"steer:applied", "config_update:sent_awaiting_confirmation",
                                      "authz_result:applied", "ask_response:applied"}));
}

TEST_F(ReattachPeerTest, AQueuedControlSurvivesARestartAndIsDeliveredOnce) {
  ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
      *svc_, base::Context::Background(), kControlCancel, "", Obj(R"({"reason":"user_cancelled"})"),
      std::nullopt));
  svc_.reset();  // the client goes away without a word; the row is already on disk
  svc_ = NewService();
  v1::ReconnectGrant grant;
  grant.set_reconnect_token("rt-1");
  ASSERT_TRUE(state_->ApplyGrant(grant));
  // The script confirms the cancel by a snapshot whose status is "cancelled"; the "active"
  // snapshot before it comes while the cancel is still unsent.
  auto opened =
      Reattach({Json::array({Wait("reattach_request"), Grant("rt-2"), Snapshot(0), Wait("cancel"),
                             Snapshot(0, {{"status", "cancelled"}}), End()})});
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(ServiceTestAccess::ApplySessionSnapshot(*svc_, *opened->reattach_snapshot, nullptr));
  ASSERT_TRUE(
      ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), *opened->stream));
  Drain(*opened->stream);
  const Json s = NewStreams().back();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"reattach_request", "cancel"}));
  EXPECT_EQ(s["frames"][1]["body"]["reason"], "user_cancelled");
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].state, kControlApplied);

  // Another restart finds nothing left to send.
  svc_ = NewService();
  RecordingStream after;
  ASSERT_TRUE(ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), after));
  EXPECT_TRUE(after.sent.empty());
}

TEST_F(ReattachPeerTest, AControlThatCannotBeSentWaitsForItsRetry) {
  // The first case fails while the payload is decoded, since the message is a number, and nothing
  // reaches the stream. The second decodes well but the stream refuses the frame. Both must leave
  // the row in the retry state with the error stored.
  const struct {
    const char* db;
    const char* payload;
    bool stream_fails;
    const char* error;
  } cases[] = {
      {"shape.db", R"({"message":5})", false, "agentsvc: decode offline control steer: message"},
      {"gone.db", R"({"message":"hello"})", true, "stream closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    // Each case has its own database, so the single row expected below is the one this case
    // queued.
    svc_ = NewService(c.db);
    ASSERT_TRUE(ServiceTestAccess::EnqueueOfflineControl(
        *svc_, base::Context::Background(), kControlSteer, "", Obj(c.payload), std::nullopt));
    RecordingStream stream;
    stream.fail = c.stream_fails;
    auto flushed =
        ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), stream);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), c.error);
    auto rows = Rows(c.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, kControlRetry);
    EXPECT_EQ(rows[0].last_error, c.error);
    // Not due again within the second: the next flush has nothing to send.
    stream.fail = false;
    EXPECT_TRUE(
        ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), stream));
    EXPECT_TRUE(stream.sent.empty());
    EXPECT_TRUE(StepsNamed("offline_control_sent").empty());
  }
}

TEST_F(ReattachPeerTest, AControlWhoseConfirmationLeaseLapsedIsSentAgain) {
  auto now = std::chrono::system_clock::now();
  std::shared_ptr<storage::Conn> conn;
  {
    // The local db ends with this block; conn shares its ownership and keeps the database open for
    // the queue.
    auto db = storage::Open(dir_.Join("lease.db"));
    ASSERT_TRUE(db) << db.error().message();
    conn = std::shared_ptr<storage::Conn>(*db, &(*db)->conn());
  }
  // The queue reads the time through a reference to now, so moving now forward lets a lease run
  // out without waiting.
  auto queue = OfflineControlQueue::New(conn, 0, [&now] { return now; });
  ASSERT_TRUE(queue) << queue.error().message();
  std::shared_ptr<OfflineControlQueue> shared = std::move(*queue);
  // Set before the control is queued, so that the row and its lease go through the queue that
  // follows the test's time.
  T::SetOfflineQueue(*svc_, shared);
  ASSERT_TRUE(
      ServiceTestAccess::EnqueueOfflineControl(*svc_, base::Context::Background(), kControlSteer,
                                               "", Obj(R"({"message":"again?"})"), std::nullopt));
  auto opened = Open(Json::array({Wait("steer_request"), Wait("steer_request"), End()}));
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(
      ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), *opened->stream));
  // 29 seconds after the first send the lease still holds, so this flush sends nothing. One more
  // second makes 30, and the flush after that sends the control again: two frames from three
  // flushes.
  now += std::chrono::seconds(29);
  ASSERT_TRUE(
      ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), *opened->stream));
  now += std::chrono::seconds(1);
  ASSERT_TRUE(
      ServiceTestAccess::FlushOfflineControls(*svc_, base::Context::Background(), *opened->stream));
  Drain(*opened->stream);

  const Json s = NewStreams().back();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"steer_request", "steer_request"}));
  // The second send carries the same op id, so both frames stand for one control; the queue
  // likewise keeps one row, with its attempt count at 2.
  EXPECT_EQ(s["frames"][0]["body"]["client_op_id"], s["frames"][1]["body"]["client_op_id"]);
  auto rows = shared->List({}, "local", "run-1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].attempt, 2);
  EXPECT_EQ((*rows)[0].state, kControlSentAwaiting);
}

}  // namespace
}  // namespace fenwyr::agentsvc
