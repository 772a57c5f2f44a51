/*
 * Covers the two sides of compaction: storing the summaries that status events carry, and sending
 * compact requests and summary overrides over a session's stream. The first group calls
 * RecordContextSummary against a real database in a temporary directory, so a summary stored by
 * one call can decide what a later call returns. The second group sets a recording stream and
 * capability flags straight on a Service, then looks at the frames that arrived and at the error
 * messages. Those messages are compared whole, so rewording one in the implementation breaks these
 * tests.
 */
#include "internal/services/agentsvc/compaction.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ClientAgentProtocolCapabilities;

using T = ServiceTestAccess;

// The real history store behind the runtime's history interface.
struct StoreHistory {
  // Members are initialised in declaration order, so `svc` has to stay declared before `history`,
  // which is built over its address. Copying a StoreHistory would share a `history` that is still
  // built over the original's `svc`.
  explicit StoreHistory(storage::Holder* holder) : svc(holder), history(HistoryServiceOver(&svc)) {}
  historysvc::Service svc;
  std::shared_ptr<HistoryService> history;
};

class ContextSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("h.db"));
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // `history_` without a null check.
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    history_ = std::make_unique<StoreHistory>(holder_.get());
  }
  // The session id is handed over as a callback, as the recorder does it; passing an empty `sid`
  // plays an event that arrives before a session has an id.
  std::optional<ContextSummaryEvent> Record(const std::string& json, std::string sid = "s1") {
    return RecordContextSummary(
        history_->history.get(), [&] { return sid; }, json);
  }
  // Declared first and therefore destroyed last: the directory has to outlive the holder and the
  // history, which use the database file inside it.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<StoreHistory> history_;
};

// The wanted values also pin the defaults and the trimming: a missing action becomes "compact", "
// auto " becomes "auto", and a missing "summarized" becomes 0. The override phase gives the action
// "override" even though its event says "manual".
TEST_F(ContextSummaryTest, StoresCompactionsAndKeepsTheFirstSummaryOfANumber) {
  struct Case {
    const char* json;
    ContextSummaryEvent want;
  } cases[] = {
      {R"({"phase":"context_compacted","summary":" folded ","compact_seq":1,"summarized":12})",
       {"s1", 1, "compact", "folded", 12, false}},
      {R"({"phase":" context_compacted ","action":" auto ","summary":"two","compact_seq":2})",
       {"s1", 2, "auto", "two", 0, false}},
      {R"({"phase":"context_summary_overridden","action":"manual","summary":"mine","compact_seq":3})",
       {"s1", 3, "override", "mine", 0, true}},
      // Number 1 is stored already: the notice carries the earlier summary.
      {R"({"phase":"context_summary_overridden","summary":"edited","compact_seq":1})",
       {"s1", 1, "compact", "folded", 12, false}},
  };
  // The cases share one store and depend on their order: the last one expects "folded" with 12
  // summarized because the first one stored that under number 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Record(c.json);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Compared as text, so the key order counts as well as the camelCase names, which differ from
  // the snake_case "compact_seq" of the incoming event.
  EXPECT_EQ(base::WriteJSON(base::Json(cases[0].want)),
            R"({"sessionId":"s1","compactSeq":1,"action":"compact","summary":"folded",)"
            R"("summarized":12,"edited":false})");
}

TEST_F(ContextSummaryTest, EventsThatDoNotQualifyStoreNothing) {
  const char* ignored[] = {
      R"({"phase":"thinking","summary":"x","compact_seq":1})",
      R"({"phase":"context_compacted","summary":"x","compact_seq":0})",
      R"({"phase":"context_compacted","summary":"x"})",
      R"({"phase":"context_compacted","summary":"  ","compact_seq":1})",
      R"({"phase":"context_compacted","summary":"x","compact_seq":"1"})",
      R"(["context_compacted"])",
      "not json",
      "",
  };
  for (const char* json : ignored) EXPECT_FALSE(Record(json)) << json;
  // The event itself would qualify here; the empty session id alone disqualifies it.
  EXPECT_FALSE(Record(R"({"phase":"context_compacted","summary":"x","compact_seq":1})", ""));
  EXPECT_FALSE(RecordContextSummary(
      nullptr, [] { return "s1"; },
      R"({"phase":"context_compacted","summary":"x","compact_seq":1})"));
  // Reads back through a second service over the same database, so the check concerns what was
  // stored and not just what the calls returned.
  auto stored = historysvc::Service(holder_.get()).ListContextSummaries(base::Context(), "s1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(ContextSummaryTest, AFailedStoreStillTellsTheInterface) {
  // With a null holder the store has no database to write to, so the summary expected below can
  // come from the event alone.
  StoreHistory broken(nullptr);
  auto got = RecordContextSummary(
      broken.history.get(), [] { return "s1"; },
      R"({"phase":"context_compacted","summary":"x","compact_seq":4})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ContextSummaryEvent{"s1", 4, "compact", "x", 0, false}));
}

TEST_F(ContextSummaryTest, AStatusEventWithASummaryIsAnnounced) {
  FakeApp app;
  auto svc = Service::New("");
  svc->AttachApp(&app);
  auto recorder_ptr = NewTranscriptRecorder(history_->history, "s1", "", false);
  ASSERT_NE(recorder_ptr, nullptr);
  auto& recorder = *recorder_ptr;
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc,
      R"({"event":"diag:status","data":{"phase":"context_compacted","summary":"sum","compact_seq":5}})",
      &recorder, nullptr));
  // A status without a summary is passed on as well but must not announce one, which is why one
  // summary event and two status events are expected below.
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc, R"({"event":"diag:status","data":{"phase":"thinking"}})", &recorder, nullptr));
  auto events = app.Named("diag:context_summary");
  ASSERT_EQ(events.size(), 1u);
  auto data = base::ParseJSON(events[0].text);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["sessionId"], "s1");
  EXPECT_EQ((*data)["compactSeq"], 5);
  EXPECT_EQ((*data)["summary"], "sum");
  EXPECT_EQ((*data)["edited"], false);
  EXPECT_EQ(app.Named("diag:status").size(), 2u);
}

// Starts from the client's own capabilities, so that a test varies just the two compaction flags.
protocolconst::AgentProtocolCapabilities Caps(bool compact, bool override_) {
  auto caps = ClientAgentProtocolCapabilities();
  caps.explicit_compact = compact;
  caps.compact_summary_override = override_;
  return caps;
}

TEST(CompactionTest, OverrideChecksItsArgumentsBeforeLookingForAStream) {
  auto svc = Service::New("");
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*svc, stream);
  T::SetCapabilities(*svc, Caps(true, true));
  // Holds 20000 characters in 40000 bytes, so it passes only if the limit counts characters. One
  // more "e" makes 20001 and is refused, while the last case has 20002 characters before trimming
  // and is sent, because the blanks are not counted.
  std::string at_limit;
  for (size_t i = 0; i < kMaxCompactSummaryChars; ++i) at_limit += "\xc3\xa9";  // two bytes each
  struct Case {
    int64_t seq;
    std::string summary;
    const char* error;  // empty: sent
  } cases[] = {
      {1, " \t ", "agentsvc: compact summary is empty"},
      {1, at_limit + "e", "agentsvc: compact summary exceeds 20000 characters"},
      {0, "fine", "agentsvc: compact_seq must be positive"},
      {-3, "fine", "agentsvc: compact_seq must be positive"},
      {2, " " + at_limit + " ", ""},
  };
  for (const Case& c : cases) {
    auto st = svc->OverrideCompactSummary(c.seq, c.summary);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // One frame for five calls: the four refused ones must leave nothing on the stream.
  ASSERT_EQ(stream->sent.size(), 1u);
  EXPECT_EQ(stream->sent[0].compact_summary_override().compact_seq(), 2);
  EXPECT_EQ(stream->sent[0].compact_summary_override().summary(), at_limit);
}

TEST(CompactionTest, RefusalsWithoutStreamCapabilityOrWorkingSend) {
  auto svc = Service::New("");
  EXPECT_EQ(svc->RequestCompact().error().message(), "agentsvc: no active session to compact");
  EXPECT_EQ(svc->OverrideCompactSummary(1, "s").error().message(),
            "agentsvc: no active session to compact");

  // With a stream attached the missing capability becomes the reason for refusal, and each request
  // names its own flag.
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*svc, stream);
  T::SetCapabilities(*svc, Caps(false, false));
  EXPECT_EQ(svc->RequestCompact().error().message(),
            "agentsvc: server does not support explicit compact");
  EXPECT_EQ(svc->OverrideCompactSummary(1, "s").error().message(),
            "agentsvc: server does not support compact summary override");
  EXPECT_TRUE(stream->sent.empty());

  T::SetCapabilities(*svc, Caps(true, true));
  // Stream and capabilities are in order now, so the failure comes from the send itself; its
  // "stream closed" is kept behind a prefix that says which request failed.
  stream->fail = true;
  EXPECT_EQ(svc->RequestCompact().error().message(),
            "agentsvc: send compact request: stream closed");
  EXPECT_EQ(svc->OverrideCompactSummary(1, "s").error().message(),
            "agentsvc: send compact summary override: stream closed");
}

TEST(CompactionTest, TheRootHandsRequestsToTheActiveLiveSession) {
  auto root = Service::New("");
  auto worker = Service::New("");
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*worker, stream);
  T::SetCapabilities(*worker, Caps(true, true));
  auto manager = std::make_shared<FakeLiveManager>();
  manager->worker = worker;
  T::SetLiveManager(*root, manager);
  T::SetLiveManager(*worker, manager);  // a worker that is the active one does not loop

  ASSERT_TRUE(root->RequestCompact());
  ASSERT_TRUE(root->OverrideCompactSummary(4, " better "));
  ASSERT_EQ(stream->sent.size(), 2u);
  EXPECT_EQ(stream->sent[0].compact_request().reason(), "user_manual");
  EXPECT_EQ(stream->sent[1].compact_summary_override().summary(), "better");

  // The worker is still the manager's active session but has no stream, and its own fallback leads
  // back to itself. The request has to end in an error instead of going round.
  T::SetStream(*worker, nullptr);
  EXPECT_EQ(root->RequestCompact().error().message(), "agentsvc: no active session to compact");
}

TEST(CompactionTest, TheModelsToolNeedsAReason) {
  auto svc = Service::New("");
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*svc, stream);
  // The override flag is off to show that the tool depends on explicit compaction alone.
  T::SetCapabilities(*svc, Caps(true, false));
  const ToolResult no_reason{false, "reason is required: state why the context should be compacted",
                             "INVALID_ARGUMENT", false};
  // A blank, missing, unparsable or non-text reason all give the same answer, so the model gets
  // one instruction to act on.
  for (const char* args : {R"({"reason":"   "})", "{}", "not json", R"({"reason":7})"}) {
    EXPECT_EQ(ServiceTestAccess::RtRequestCompact(*svc, args), no_reason) << args;
  }
  EXPECT_TRUE(stream->sent.empty());

  auto ok = ServiceTestAccess::RtRequestCompact(*svc, R"({"reason":" too long "})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error_code, "");
  EXPECT_EQ(ok.output,
            "compact requested; the server will fold the history before the next request. "
            "Continue working \xe2\x80\x94 do not repeat this call in the same turn.");
  ASSERT_EQ(stream->sent.size(), 1u);
  // The trimmed reason goes out behind "ai_self:", which tells the model's requests from the
  // user's "user_manual".
  EXPECT_EQ(stream->sent[0].compact_request().reason(), "ai_self:too long");

  // A refused request comes back as a failed tool result carrying the same message a direct call
  // returns.
  T::SetCapabilities(*svc, Caps(false, false));
  EXPECT_EQ(ServiceTestAccess::RtRequestCompact(*svc, R"({"reason":"x"})"),
            (ToolResult{false, "agentsvc: server does not support explicit compact",
                        "TOOL:EXECUTION_FAILED", false}));
}

}  // namespace
}  // namespace fenwyr::agentsvc
