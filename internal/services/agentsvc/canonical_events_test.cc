#include "internal/services/agentsvc/canonical_events.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"

namespace fenwyr::agentsvc {
namespace {

using Verdict = CanonicalEventDeduplicator::Verdict;

v1::EventEnvelopeV1 Env(std::string run, uint64_t seq, std::string id, std::string payload = "{}",
                        std::string session = "") {
  v1::EventEnvelopeV1 e;
  e.set_schema_version(1);
  e.set_run_id(run);
  e.set_sequence(seq);
  e.set_event_id(id);
  e.set_session_id(session);
  e.set_payload_json(payload);
  e.set_source("server.orchestrator");
  e.set_category("status");
  e.set_name("diag:status");
  return e;
}

TEST(CanonicalDedupTest, RepeatsConflictsAndOrder) {
  struct Step {
    v1::EventEnvelopeV1 env;
    Verdict verdict;
    const char* reason;
  };
  const Step steps[] = {
      {Env("r1", 1, "e1"), Verdict::kAccept, ""},
      {Env("r1", 1, "e1"), Verdict::kDuplicate, "duplicate"},
      {Env("r1", 1, "e1", R"({"x":1})"), Verdict::kReject, "canonical_event_key_conflict"},
      {Env("r1", 1, "e2"), Verdict::kReject, "canonical_event_sequence_conflict"},
      {Env("r1", 2, "e1"), Verdict::kReject, "canonical_event_id_conflict"},
      {Env("r1", 3, "e3"), Verdict::kAccept, ""},
      {Env("r1", 2, "e4"), Verdict::kReject, "canonical_event_sequence_not_monotonic"},
      // Without a run: only the legacy key, by session and event id.
      {Env("", 0, "l1", "{}", "s"), Verdict::kAccept, ""},
      {Env("", 0, "l1", "{}", "s"), Verdict::kDuplicate, "duplicate"},
      {Env("", 0, "", "{}", ""), Verdict::kAccept, ""},
      {Env("", 0, "", "{}", ""), Verdict::kAccept, ""},
      // A new run starts afresh.
      {Env("r2", 1, "e1"), Verdict::kAccept, ""},
      {Env("r1", 1, "e1"), Verdict::kAccept, ""},
  };
  CanonicalEventDeduplicator d;
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto out = d.Check(&steps[i].env);
    EXPECT_EQ(out.verdict, steps[i].verdict) << i;
    EXPECT_EQ(out.reason, steps[i].reason) << i;
  }
  EXPECT_EQ(d.Check(nullptr).reason, "nil_event");
}

TEST(CanonicalDedupTest, AKeyLeftBehindByTheWindowIsRefusedAsNotMonotonic) {
  CanonicalEventDeduplicator d;
  for (uint64_t i = 1; i <= kCanonicalDedupWindow + 1; ++i) {
    auto e = Env("r", i, "e" + std::to_string(i));
    ASSERT_EQ(d.Check(&e).verdict, Verdict::kAccept) << i;
  }
  auto first = Env("r", 1, "e1");
  EXPECT_EQ(d.Check(&first).reason, "canonical_event_sequence_not_monotonic");
}

TEST(CanonicalServerEventTest, AcceptedEventsAreRecordedDuplicatesDroppedConflictsReported) {
  auto svc = Service::New("");
  FakeApp app;
  svc->AttachApp(&app);
  auto live = std::make_shared<FakeLiveSession>();
  live->client_id = "cli";
  ServiceTestAccess::SetLiveSession(*svc, live);

  auto e = Env("r1", 1, "e1", R"({"event_id":"x","message":"secret","phase":"p"})");
  e.mutable_metadata()->insert({"request_id", "q"});
  e.mutable_metadata()->insert({"password", "hunter2"});
  auto accepted = ServiceTestAccess::EmitServerEventEnvelope(*svc, &e);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(*accepted);
  ASSERT_EQ(app.Named("diag:event").size(), 1u);
  auto json = base::ParseJSON(app.Named("diag:event")[0].text).value();
  EXPECT_EQ(json["client_session_id"], "cli");
  EXPECT_EQ(json["payload"], base::Json({{"phase", "p"}}));
  EXPECT_EQ(json["metadata"], base::Json({{"request_id", "q"}}));
  ASSERT_EQ(live->recorded.size(), 1u);
  EXPECT_EQ(live->recorded[0].first, "diag:event");
  EXPECT_TRUE(ServiceTestAccess::CanonicalServerAuthoritative(*svc));

  EXPECT_FALSE(*ServiceTestAccess::EmitServerEventEnvelope(*svc, &e));
  EXPECT_EQ(app.Named("diag:event").size(), 1u);
  EXPECT_TRUE(app.Named("diag:protocol").empty());

  auto conflict = Env("r1", 1, "e2");
  EXPECT_FALSE(*ServiceTestAccess::EmitServerEventEnvelope(*svc, &conflict));
  ASSERT_EQ(app.Named("diag:protocol").size(), 1u);
  auto dropped = base::ParseJSON(app.Named("diag:protocol")[0].text).value();
  EXPECT_EQ(dropped["error"], "canonical_event_sequence_conflict");
  EXPECT_EQ(dropped["event_id"], "e2");
  EXPECT_EQ(dropped["sequence"], 1);

  auto bad = Env("r1", 2, "e3");
  bad.set_name("diag:tool");
  auto refused = ServiceTestAccess::EmitServerEventEnvelope(*svc, &bad);
  ASSERT_FALSE(refused);
  svc->AttachApp(nullptr);
}

}  // namespace
}  // namespace fenwyr::agentsvc
