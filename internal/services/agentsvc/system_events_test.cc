/*
 * Checks the path from system text to emitted event, using fakes that keep what they are given.
 * The fixture attaches a fake app to a new service, so each test can compare emitted events with
 * the changes left in the session, the recorder and the history. One table test calls the envelope
 * normalization directly, without a service. The others go through EmitSystemEvent, where the
 * order of adoption and emission matters as well as the values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ReattachState;
using transport::ReattachView;

using T = ServiceTestAccess;

// Keeps adopted ids, titles and statuses in call order; the other calls do nothing or return an
// empty value.
class FakeRecorder : public TranscriptRecorder {
 public:
  base::Status AdoptServerSessionID(const std::string& id) override {
    adopted.push_back(id);
    return base::Ok();
  }
  void UpdateGeneratedTitle(const std::string& title) override { titles.push_back(title); }
  void RecordStatus(const base::Json& status) override { statuses.push_back(status); }
  void Start(const std::string&, const std::string&, const std::string&, const std::string&,
             int) override {}
  void RecordText(const std::string&, const std::string&, const std::string&, int64_t) override {}
  void FlushAssistant() override {}
  void RecordToolResult(const v1::ToolCall*, bool, const std::string&, const std::string&,
                        bool) override {}
  void UpdateConfig(const std::string&, const std::string&) override {}
  void BeginFork(const std::string&, const std::string&, const std::string&) override {}
  void Finish(const std::string&, const std::string&) override {}
  std::string SessionID() override { return ""; }
  // Returning no summary means a status passed through this fake adds no "diag:context_summary"
  // event.
  std::optional<ContextSummaryEvent> RecordContextSummary(std::string_view) override {
    return std::nullopt;
  }
  std::vector<std::string> adopted;
  std::vector<std::string> titles;
  std::vector<base::Json> statuses;
};

// Records title updates as (session id, title) pairs. The remaining methods give fixed answers, so
// a test sees just the writes it caused.
class FakeHistory : public HistoryService {
 public:
  base::Status UpsertSession(const base::Context&, const historysvc::UpsertSessionInput&) override {
    return base::Ok();
  }
  base::Status AppendMessage(const base::Context&, const historysvc::AppendMessageInput&) override {
    return base::Ok();
  }
  bool CanReplaceMessages() const override { return false; }
  base::Status ReplaceMessage(const base::Context&,
                              const historysvc::AppendMessageInput&) override {
    return base::Fail("history: replacing a message is not available");
  }
  base::Status AdoptServerSessionID(const base::Context&, const std::string&,
                                    const std::string&) override {
    return base::Ok();
  }
  base::Result<ResumeTranscript> BuildResumeTranscript(const base::Context&,
                                                       const std::string&) override {
    return base::Fail("history: resume transcript is not available");
  }
  base::Status UpdateSessionTitle(const base::Context&, const std::string& id,
                                  const std::string& title) override {
    updates.emplace_back(id, title);
    return base::Ok();
  }
  base::Result<ContextSummaryEvent> SaveContextSummary(const base::Context&,
                                                       const ContextSummaryEvent& in) override {
    return in;
  }
  std::vector<std::pair<std::string, std::string>> updates;
};

class SystemEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = Service::New("");
    svc_->AttachApp(&app_);
  }
  // The data of the one event emitted under `name`.
  base::Json Data(std::string_view name) {
    auto events = app_.Named(name);
    EXPECT_EQ(events.size(), 1u) << name;
    // A gtest ASSERT needs a function returning void, so this helper uses EXPECT and must guard
    // the index itself. A wrong count or unreadable text fails the test without reading past the
    // list.
    if (events.empty()) return nullptr;
    auto obj = base::ParseJSON(events[0].text);
    EXPECT_TRUE(obj) << events[0].text;
    return obj ? *obj : base::Json();
  }
  FakeApp app_;
  std::shared_ptr<Service> svc_;
};

// Each text breaks a different condition: no event name, a name that is a number, a blank name, no
// JSON at all, and JSON that is an array. All must return false and emit nothing.
TEST_F(SystemEventsTest, TextsWithoutAnEventNameAreOrdinaryText) {
  for (const char* content : {R"({"data":{}})", R"({"event":3})", R"({"event":"  "})",
                              "plain words", R"(["diag:status"])"}) {
    EXPECT_FALSE(ServiceTestAccess::EmitSystemEvent(*svc_, content, nullptr, nullptr)) << content;
  }
  EXPECT_TRUE(app_.events.empty());
}

// Expected data is compared as exact text, so the cases fix the key order too: "event_id" comes
// before "journaled", though the envelope lists them the other way round. A new case must list its
// keys sorted.
TEST(NormalizeEnvelopeTest, DataAndEnvelopeFields) {
  struct Case {
    std::string content;
    std::string data;
  };
  const Case cases[] = {
      // Data that is not an object travels as "payload", beside the envelope's texts.
      {R"({"event":"diag:request","data":[1,2],"session_id":" s1 ","run_id":"  "})",
       R"({"payload":[1,2],"session_id":"s1"})"},
      {R"({"event":"diag:request","data":null})", R"({"payload":null})"},
      {R"({"event":" diag:x "})", R"({})"},
      // The data's own session id wins.
      {R"({"event":"diag:x","data":{"session_id":"inner"},"session_id":"outer"})",
       R"({"session_id":"inner"})"},
      {R"({"event":"diag:x","data":{},"sequence":0,"journaled":false,"event_id":"e"})",
       R"({"event_id":"e","journaled":false})"},
      {R"({"event":"diag:x","data":{},"sequence":-2,"journaled":"yes"})", R"({})"},
      {R"({"event":"diag:x","data":{},"sequence":12,"correlation_id":" c "})",
       R"({"correlation_id":"c","sequence":12})"},
  };
  for (const auto& c : cases) {
    auto env = NormalizeLegacySystemEnvelope(c.content);
    // The assertion stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(env) << c.content;
    EXPECT_EQ(env->data, c.data) << c.content;
  }
  // The name is trimmed like the ids: " diag:x " becomes "diag:x".
  EXPECT_EQ(NormalizeLegacySystemEnvelope(R"({"event":" diag:x "})")->name, "diag:x");
}

// Sends one status with a padded session id through a service that has a live session, a reattach
// state, snapshots, a recorder and a report, then checks that each of them took "srv-9".
TEST_F(SystemEventsTest, StatusAdoptsTheServersSessionBeforeItIsEmitted) {
  auto live = std::make_shared<FakeLiveSession>();
  live->client_id = "cli-1";
  auto reattach = std::make_shared<ReattachState>();
  storage::testing::TempDir project;
  auto snapshots = checkpoint::NewSnapshotManager(project.path());
  ASSERT_TRUE(snapshots);
  // A record beside an archive of this client's: only such records take the server's id.
  ASSERT_TRUE((*snapshots)->Create(project.path(), {}, "pre-edit-1"));
  // The record carries the same client id as the live session, "cli-1", which ties it to the
  // adoption checked below.
  ASSERT_TRUE((*snapshots)->WriteMeta({.snapshot_id = "pre-edit-1", .client_session_id = "cli-1"}));
  T::SetLiveSession(*svc_, live);
  T::SetReattach(*svc_, reattach);
  T::SetSnapshotManager(*svc_, *snapshots);
  T::SetSessionID(*svc_, "cli-1");
  FakeRecorder recorder;
  // The report starts with the client's id, a start time of 0 and no fork flag, so both the id and
  // the time must be filled in by the call.
  ToolReportMeta report{"cli-1", 0, false};
  std::string session_at_emit;
  // The hook reads the session id at the moment of emission. Reading it after the call would pass
  // even if the event had gone out before the adoption.
  app_.on_emit = [&](std::string_view name) {
    if (name == "diag:status") session_at_emit = T::SessionID(*svc_);
  };

  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_,
      R"({"event":"diag:status","data":{"phase":"session_started","session_id":" srv-9 ",)"
      R"("thread_id":"t","run_id":"r"}})",
      &recorder, &report));
  EXPECT_EQ(session_at_emit, "srv-9");
  EXPECT_EQ(live->server_id, "srv-9");
  const ReattachView view = reattach->Snapshot();
  // The client's id stays beside the server's, so the reattach state knows the session under both.
  EXPECT_EQ((std::vector<std::string>{view.session_id, view.client_session_id, view.run_id}),
            (std::vector<std::string>{"srv-9", "cli-1", "r"}));
  EXPECT_EQ((*snapshots)->ReadMeta("pre-edit-1")->server_session_id, "srv-9");
  // The status has no branch id, so that part of the identity is empty.
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc_), (CanonicalIdentity{"t", "", "r"}));
  EXPECT_EQ(report.session_id, "srv-9");
  EXPECT_GT(report.started_at, 0);
  EXPECT_EQ(recorder.adopted, (std::vector<std::string>{"srv-9"}));
  ASSERT_EQ(recorder.statuses.size(), 1u);
  EXPECT_EQ(recorder.statuses[0]["phase"], "session_started");
  // Adoption trims its own copy of the id; the emitted data keeps the spaces it arrived with.
  EXPECT_EQ(Data("diag:status")["session_id"], " srv-9 ");
}

// The fork flag makes the report's id win over the one in the data. The trimmed "fork-2" reaches
// the event and the service's session, and "parent-1" appears in neither.
TEST_F(SystemEventsTest, AForkedSessionReportsItsOwnSessionID) {
  ToolReportMeta report{" fork-2 ", 5, true};
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_, R"({"event":"diag:status","data":{"phase":"x","session_id":"parent-1"}})", nullptr,
      &report));
  EXPECT_EQ(Data("diag:status")["session_id"], "fork-2");
  EXPECT_EQ(T::SessionID(*svc_), "fork-2");
  // A start time already set, here 5, is left alone.
  EXPECT_EQ(report.started_at, 5);
}

// Without a recorder, the first title names no session and goes to the current one, "cur-1"; the
// second goes to its own "s2", trimmed. The blank third is not stored.
TEST_F(SystemEventsTest, GeneratedTitles) {
  auto history = std::make_shared<FakeHistory>();
  T::SetHistory(*svc_, history);
  T::SetSessionID(*svc_, "cur-1");
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_, R"({"event":"diag:title","data":{"title":"Disk full"}})", nullptr, nullptr));
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_, R"({"event":"diag:title","data":{"title":"Other","session_id":" s2 "}})", nullptr,
      nullptr));
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_, R"({"event":"diag:title","data":{"title":"  "}})", nullptr, nullptr));
  EXPECT_EQ(history->updates, (std::vector<std::pair<std::string, std::string>>{
                                  {"cur-1", "Disk full"}, {"s2", "Other"}}));
  // Storing and emitting are separate: all three titles are emitted, though just two were stored.
  EXPECT_EQ(app_.Named("diag:title").size(), 3u);

  // With a recorder the title is the recorder's to judge.
  FakeRecorder recorder;
  ASSERT_TRUE(ServiceTestAccess::EmitSystemEvent(
      *svc_, R"({"event":"diag:title","data":{"title":"T"}})", &recorder, nullptr));
  EXPECT_EQ(recorder.titles, (std::vector<std::string>{"T"}));
  // The count stays at two because the recorder took this title in place of the history.
  EXPECT_EQ(history->updates.size(), 2u);
}

}  // namespace
}  // namespace fenwyr::agentsvc
