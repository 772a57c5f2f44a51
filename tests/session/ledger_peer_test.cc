// Tool calls from the fake service through the execution ledger: a call runs at most once, a call
// id reused with other arguments never runs, an outcome the client cannot vouch for stays
// unknown, and the calls a reattach snapshot lists as pending are answered with what the ledger
// kept. The fake logs every result the client sent.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/services/agentsvc/transport/testing.h"
#include "internal/storage/db.h"
#include "internal/storage/storage_testing.h"
#include "tests/session/session_suite.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ReattachState;
using transport::ReattachStreamFactory;

using base::Json;
using T = ServiceTestAccess;

// Counts the runs of each call id; `run` decides the result.
class CountingChain : public ToolExecutor {
 public:
  // The run is counted before the result is made, so a call that is cancelled or fails half way
  // still counts. The lock covers the count alone, and `run` is called without it, so `run` may
  // take its time or call back into the service. No finaliser is returned; the one the tests use
  // comes from the service.
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(const base::Context& ctx,
                                                          const base::Context&,
                                                          const v1::ToolCall& call,
                                                          const std::string&) override {
    {
      std::lock_guard lock(mu);
      ++runs[call.call_id()];
    }
    if (run) return {run(ctx, call), nullptr};
    return {ToolResult{.ok = true, .output = "ran " + call.call_id() + " " + call.args_json()},
            nullptr};
  }
  base::Result<AuthDecision> RequestServerAuthzContext(const base::Context&,
                                                       const v1::AuthzRequired&) override {
    return base::Fail("authz: not in this test");
  }
  // Looking up an id that was not run adds it with a count of zero, so the answer is 0 and not an
  // error.
  int Runs(const std::string& id) {
    std::lock_guard lock(mu);
    return runs[id];
  }

  // When empty, the chain answers "ran", the call id and the arguments. A test that sets it must
  // clear or replace it before the locals it captured go away.
  std::function<ToolResult(const base::Context&, const v1::ToolCall&)> run;
  std::mutex mu;
  std::map<std::string, int> runs;  // guarded by mu
};

// Drives the service's own functions by hand in place of its session loop: Open starts a scripted
// stream, Serve handles what arrives on it, Results reads what the fake was sent, and Status reads
// the ledger row. The test thus decides when a stream is read and can look at the ledger between
// two streams.
class LedgerPeerTest : public testpeer::SessionSuite {
 protected:
  // No handshake gives this service its identity, so the session id "srv-1" and the run id "run-1"
  // are set here, before the runtime is built. The run id matters most: a call that comes without
  // one is not recorded in the ledger. The last check stops a test early if there is no ledger,
  // since its calls would then run unprotected and the failures would mislead.
  void SetUp() override {
    Connect();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    svc_ = Service::New("", std::make_shared<storage::Holder>(db_));
    svc_->AttachApp(&app_);
    chain_ = std::make_shared<CountingChain>();
    InjectToolExecutor(svc_.get(), chain_);
    reattach_ = std::make_shared<ReattachState>(nullptr, &clock_);
    T::SetReattach(*svc_, reattach_);
    ServiceTestAccess::ResetReattachState(*svc_, "srv-1", "run-1");
    reattach_->SetNegotiated(true);
    T::SetSessionID(*svc_, "srv-1");
    ServiceTestAccess::AdoptCanonicalIdentity(*svc_, "", "", "run-1");
    ServiceTestAccess::InitPhase2Runtime(*svc_, base::Context::Background());
    ASSERT_NE(ServiceTestAccess::CurrentToolExecutionLedger(*svc_), nullptr);
  }
  // The streams are closed first, while the service still has its app and the fake is still up;
  // only then is the app detached and the base fixture taken down.
  void TearDown() override {
    for (auto& c : cleanups_) c();
    svc_->AttachApp(nullptr);
    SessionSuite::TearDown();
  }

  // The script is queued before the stream opens, so that the fake has it to play. The start frame
  // goes out here because the scripts begin by waiting for it. The cleanup is kept until TearDown,
  // so the stream outlives this call; a failed open gives null, which callers check before use.
  std::shared_ptr<DiagnosisStream> Open(const Json& script) {
    EXPECT_TRUE(peer_->QueueSessionScript(script));
    auto opened = ServiceTestAccess::OpenDiagnosisStreamWithAccessJWT(
        *svc_, base::Context::Background(), *client_, token_, "");
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    cleanups_.push_back(opened->cleanup);
    v1::ClientFrame start;
    start.mutable_start()->set_user_prompt("why?");
    EXPECT_TRUE(ServiceTestAccess::SendFrame(*svc_, *opened->stream, start));
    return opened->stream;
  }

  // Handles the stream's frames as the receive loop would (tool calls, data, grants) until the
  // stream ends; returns its error.
  base::Error Serve(DiagnosisStream& stream) {
    // An end frame gives an empty error, and a failed receive gives its own error, which the
    // reattach test hands on to the reconnect. Frames of other kinds are passed over.
    for (;;) {
      auto frame = stream.Receive();
      if (!frame) return frame.error();
      if (frame->has_end()) return {};
      if (frame->has_tool_call()) {
        std::string last;
        EXPECT_TRUE(ServiceTestAccess::HandleToolCall(*svc_, base::Context(), base::Context(),
                                                      stream, "/srv/app", nullptr,
                                                      frame->tool_call(), &last));
      }
      if (frame->has_data_chunk()) {
        EXPECT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc_, stream, &frame->data_chunk()));
      }
      if (frame->has_reconnect_grant())
        ServiceTestAccess::ApplyReconnectGrant(*svc_, frame->reconnect_grant());
    }
  }

  // The results the fake received on its last stream, in order.
  static std::vector<Json> Results() {
    // Read from the fake's log, so a result counts only if it reached the service. Only the last
    // stream is read, so a test that opens a second one sees that one's results alone.
    std::vector<Json> out;
    const Json stream = LastStream();
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "tool_result") out.push_back(f["body"]);
    }
    return out;
  }

  std::string Status(const std::string& call_id) {
    auto v = db_->conn().QueryValue("SELECT status FROM tool_execution_ledger WHERE call_id = ?",
                                    {call_id});
    return v && *v ? std::get<std::string>(**v) : "<none>";
  }

  // The arguments go as text and are not parsed here, so a test can send different spellings of
  // the same JSON, or none at all.
  static Json Call(const std::string& id, const std::string& args,
                   const std::string& tool = "write_file") {
    return {{"send", {{"tool_call", {{"call_id", id}, {"tool", tool}, {"args_json", args}}}}}};
  }
  static Json Wait(const std::string& kind) { return {{"wait", kind}}; }
  static Json End() { return {{"send", {{"end", {{"message", "done"}}}}}}; }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  transport::testing::FakeClock clock_{/*auto_advance=*/true};
  FakeApp app_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<CountingChain> chain_;
  std::shared_ptr<ReattachState> reattach_;
  std::vector<std::function<void()>> cleanups_;
};

// Sends k1 five times. The second differs from the first only in key order, spaces and "./a" for
// "a", so it is the same call; the third changes the path and the fourth the tool, so both
// conflict; the fifth is the first again. The script waits for a result after each call, so each
// is settled before the next arrives.
TEST_F(LedgerPeerTest, ACallIDAgainWithOtherArgumentsIsAConflictAndNeverRuns) {
  auto stream =
      Open(Json::array({Wait("start"), Call("k1", R"({"path":"a","n":1})"), Wait("tool_result"),
                        Call("k1", R"({ "n" : 1, "path" : "./a" })"), Wait("tool_result"),
                        Call("k1", R"({"path":"b","n":1})"), Wait("tool_result"),
                        Call("k1", R"({"path":"a","n":1})", "delete_file"), Wait("tool_result"),
                        Call("k1", R"({"path":"a","n":1})"), Wait("tool_result"), End()}));
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(Serve(*stream).empty());

  const std::vector<Json> results = Results();
  // One result for each sight of the call: a refused or repeated call is still answered, or the
  // script would not move on.
  ASSERT_EQ(results.size(), 5u);
  const std::string ran = R"(ran k1 {"path":"a","n":1})";
  EXPECT_EQ(results[0].value("output", ""), ran);
  // The same arguments spelled otherwise are the same call: answered from the ledger.
  EXPECT_EQ(results[1].value("output", ""), ran);
  EXPECT_TRUE(results[1].value("ok", false));
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(results[i].value("ok", false));  // proto JSON leaves false out
    EXPECT_EQ(results[i].value("error_code", ""), "TOOL:IDEMPOTENCY");
    EXPECT_EQ(results[i].value("output", ""),
              "tool execution ledger: call_id has different tool or canonical args hash");
  }
  // The first arguments still get what their one run gave; nothing runs again.
  EXPECT_EQ(results[4].value("output", ""), ran);
  // Five sights, one run: the first. The row ends as a conflict, yet the fifth answer above still
  // carried the stored output, so marking the conflict must not wipe the result.
  EXPECT_EQ(chain_->Runs("k1"), 1);
  EXPECT_EQ(Status("k1"), ledger::kConflict);
  // Of the five answers only one leaves a diag:tool event, and that one is marked as replayed.
  auto replayed = app_.Named("diag:tool");
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_NE(replayed[0].text.find(R"("call_id":"k1")"), std::string::npos);
  EXPECT_NE(replayed[0].text.find(R"("replayed":true)"), std::string::npos);
}

// Each case makes a first attempt whose result does not reach the service, checks the ledger row,
// then sends the same call on a new stream. The tool has done its work in both, so a second run
// would repeat a write; the count at the end must stay at 1.
TEST_F(LedgerPeerTest, TheNextSightOfACallReportsItsOutcomeWithoutRunningIt) {
  struct Case {
    std::string name;
    // How the first attempt ends: the finaliser is told of a failed send, or the session's
    // context ends while the tool completes.
    bool send_fails;
    std::string status;  // of the ledger row afterwards
    bool ok;             // what the next sight answers
    std::string output;
    std::string error_code;
  };
  // The cases differ in what the client can vouch for. After a failed send the service may or may
  // not have the result, so the row is unknown and the next sight is refused. After a cancel
  // nothing was sent and the tool's own result is known, so it is kept and given.
  const Case cases[] = {
      {"a failed send leaves the outcome unknown", true, ledger::kUnknownOutcome, false,
       "tool call already has a non-replayable ledger state", "TOOL:IDEMPOTENCY_PENDING"},
      {"a tool that completed as the context ended keeps its real result", false,
       ledger::kExecutedOK, true, "wrote u-2", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u-" + std::to_string(++n);
    v1::ToolCall call;
    call.set_call_id(id);
    call.set_tool("write_file");
    call.set_args_json(R"({"path":"x.txt"})");
    // The lambda holds references to this pass's case, so it is cleared before the pass ends.
    chain_->run = [&](const base::Context&, const v1::ToolCall& call) {
      // The session ends while the write goes on; the write still happens.
      if (!c.send_fails) ServiceTestAccess::CancelActiveToolExecution(*svc_, false, false);
      return ToolResult{.ok = true, .output = "wrote " + call.call_id()};
    };
    // The tool is run directly here, without a stream, because the test needs the finaliser in
    // hand to report a failed send to it.
    if (c.send_fails) {
      auto [result, finalize] = ServiceTestAccess::ExecuteToolForSend(
          *svc_, base::Context(), base::Context(), call, "/srv/app", *chain_);
      EXPECT_TRUE(result.ok);
      ASSERT_TRUE(finalize);
      finalize(base::Error::New("send: stream reset"));
    } else {
      // The script has no wait for a tool result between the call and the end. None is sent on a
      // cancelled call, so a wait there would hold the script and Serve with it.
      auto stream = Open(Json::array({Wait("start"), Call(id, call.args_json()), End()}));
      ASSERT_NE(stream, nullptr);
      EXPECT_TRUE(Serve(*stream).empty());
      EXPECT_TRUE(Results().empty());  // nothing goes out on a cancelled call
    }
    EXPECT_EQ(Status(id), c.status);

    // With `run` empty, a second run of u-2 would answer "ran u-2" and its arguments. Getting
    // "wrote u-2" instead shows that the output came from the ledger.
    chain_->run = nullptr;
    auto stream =
        Open(Json::array({Wait("start"), Call(id, call.args_json()), Wait("tool_result"), End()}));
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(Serve(*stream).empty());
    const std::vector<Json> results = Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("ok", false), c.ok);
    EXPECT_EQ(results[0].value("output", ""), c.output);
    EXPECT_EQ(results[0].value("error_code", ""), c.error_code);
    EXPECT_EQ(chain_->Runs(id), 1);
  }
}

TEST_F(LedgerPeerTest, ACallWithoutALedgerKeyRunsEveryTimeItComes) {
  // Arguments that are not JSON, and a call before the run id is known, have no key: nothing
  // protects them, and nothing is recorded for them.
  auto early = Service::New("", std::make_shared<storage::Holder>(db_));
  // Unlike the service from SetUp, this one gets a session id but no run id, so its calls cannot
  // be given a key even though their arguments are valid JSON.
  T::SetSessionID(*early, "srv-2");
  ServiceTestAccess::InitPhase2Runtime(*early, base::Context::Background());
  const struct {
    std::string name;
    Service* svc;
    std::string args;
  } cases[] = {{"arguments that are not JSON", svc_.get(), "{\"path\":"},
               {"no run id yet", early.get(), "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ToolCall call;
    // Both cases share one chain and one database, so the case's name goes into the id to keep
    // their counts and rows apart.
    call.set_call_id("nk-" + c.name);
    call.set_tool("write_file");
    call.set_args_json(c.args);
    // Each attempt is closed with an empty error, as after a good send. With a key, the first
    // would have been stored and the second answered from the ledger, leaving a count of 1 and not
    // 2.
    for (int i = 0; i < 2; ++i) {
      auto [result, finalize] = ServiceTestAccess::ExecuteToolForSend(
          *c.svc, base::Context(), base::Context(), call, "/srv/app", *chain_);
      EXPECT_TRUE(result.ok);
      if (finalize) finalize({});
    }
    EXPECT_EQ(chain_->Runs(call.call_id()), 2);
    EXPECT_EQ(Status(call.call_id()), "<none>");
  }
}

// The first stream runs c0 and c1, delivers the data d1 and d2, and breaks off after granting a
// token. The snapshot of the second lists four calls as pending: two already run, c2 which has its
// arguments but was not sent before, and c3 whose data does not exist.
TEST_F(LedgerPeerTest, PendingCallsAfterAReattachAreAnsweredWithTheStoredResults) {
  // 600 characters is more than the 512 the ledger keeps, so c0's stored output has to come back
  // cut.
  const std::string big(600, 'x');
  chain_->run = [&](const base::Context&, const v1::ToolCall& call) {
    return ToolResult{.ok = true, .output = call.call_id() == "c0" ? big : "ran " + call.call_id()};
  };
  const std::string args1 = R"({"path":"notes.txt","line":"one"})";
  const std::string args2 = R"({"path":"notes.txt","line":"two"})";
  auto data = [](const std::string& id, const std::string& text) {
    return Json{{"send_data", {{"data_id", id}, {"text", text}}}};
  };
  auto first = Open(Json::array(
      {Wait("start"),
       Call("c0", ""),
       Wait("tool_result"),
       data("d1", args1),
       data("d2", args2),
       Call("c1", args1),
       Wait("tool_result"),
       {{"send", {{"reconnect_grant", {{"session_id", "srv-1"}, {"reconnect_token", "rt-1"}}}}}},
       {{"end", {{"code", "unavailable"}, {"message", "maintenance"}}}}}));
  ASSERT_NE(first, nullptr);
  const base::Error broken = Serve(*first);
  // The stream must end in an error that allows a reattach; the grant that came just before it
  // supplies the token. Without this the reconnect below would have nothing to go on.
  ASSERT_TRUE(ServiceTestAccess::ReattachReadyForError(*svc_, broken)) << broken.message();
  EXPECT_EQ(Status("c0"), ledger::kExecutedOK);
  EXPECT_EQ(Status("c1"), ledger::kExecutedOK);

  // A call without a data id gets no reference to its arguments, as c0 has none. The size is
  // written as a string because proto JSON writes 64-bit integers that way.
  auto pending = [](const std::string& id, const std::string& data_id, size_t size) {
    Json p = {{"call_id", id}, {"tool", "write_file"}, {"mutating", true}};
    if (!data_id.empty()) {
      p["args_ref"] = {{"data_id", data_id}};
      p["args_size_bytes"] = std::to_string(size);
    }
    return p;
  };
  // The script waits for four results, one for each pending call, before it ends the stream. A
  // call left unanswered would therefore keep Serve from returning.
  ASSERT_TRUE(peer_->QueueSessionScript(Json::array(
      {Wait("reattach_request"),
       {{"send", {{"reconnect_grant", {{"session_id", "srv-1"}, {"reconnect_token", "rt-2"}}}}}},
       {{"send",
         {{"session_snapshot",
           {{"session_id", "srv-1"},
            {"status", "active"},
            {"pending_tool_calls",
             Json::array({pending("c0", "", 0), pending("c1", "d1", args1.size()),
                          pending("c2", "d2", args2.size()), pending("c3", "gone", 5)})}}}}}},
       Wait("tool_result"),
       Wait("tool_result"),
       Wait("tool_result"),
       Wait("tool_result"),
       End()})));
  // Passes on the reconnect token, where the first open gave an empty one. The cleanup is kept for
  // TearDown here too, since this stream does not come from Open.
  ReattachStreamFactory factory = [this](const base::Context& ctx, std::string_view token) {
    auto opened =
        ServiceTestAccess::OpenDiagnosisStreamWithAccessJWT(*svc_, ctx, *client_, token_, token);
    if (opened) cleanups_.push_back(opened->cleanup);
    return opened;
  };
  auto opened = ServiceTestAccess::ReconnectAfterStreamError(*svc_, base::Context::Background(),
                                                             factory, broken);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->reattach_snapshot);
  // Drops the events of the first stream, so that those counted at the end come from the replay
  // alone.
  app_.events.clear();
  // This starts the answers and Serve finishes them: calls whose arguments are held as data are
  // settled only once those are resolved.
  ASSERT_TRUE(ServiceTestAccess::ReplayPendingToolCallsFromSnapshot(
      *svc_, base::Context::Background(), base::Context::Background(), *opened->stream,
      *opened->reattach_snapshot, "/srv/app", nullptr));
  EXPECT_TRUE(Serve(*opened->stream).empty());

  const std::vector<Json> results = Results();
  ASSERT_EQ(results.size(), 4u);
  // c0 had no arguments: found at once, as the ledger kept it (512 characters, cut).
  EXPECT_EQ(results[0]["call_id"], "c0");
  EXPECT_EQ(results[0].value("output", ""), big.substr(0, 512));
  EXPECT_TRUE(results[0].value("truncated", false));
  // c1 is found once its arguments are resolved; c2 never ran and runs now.
  EXPECT_EQ(results[1].value("output", ""), "ran c1");
  EXPECT_EQ(results[2].value("output", ""), "ran c2");
  EXPECT_EQ(results[3].value("error_code", ""), "DATA:INVALID_ARGS_REF");
  // The ones for c0 and c1 are their runs on the first stream, and the one for c2 is its run after
  // the reattach. The arguments for c1 came inline the first time and by reference the second, yet
  // they are taken as the same call.
  for (const char* id : {"c0", "c1", "c2"}) EXPECT_EQ(chain_->Runs(id), 1) << id;
  EXPECT_EQ(chain_->Runs("c3"), 0);
  // Only the call replayed through the entry is announced as replayed.
  auto events = app_.Named("diag:tool");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find(R"("call_id":"c1")"), std::string::npos);
  EXPECT_NE(events[0].text.find(R"("replayed":true)"), std::string::npos);
}

}  // namespace
}  // namespace fenwyr::agentsvc
