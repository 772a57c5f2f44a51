/*
 * Checks how session rows are merged, stored, linked to parents, deleted and marked interrupted.
 * The merge tests call the function directly on rows built in memory. The SessionsTest cases go
 * through the service and then read the tables, so they cover both the returned session and the
 * stored one. The last test builds services without a database to pin down which calls fail and
 * which do nothing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "internal/services/historysvc/history_testing.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc {
namespace {

using internal::Row;
using testing::HistoryTest;

// Sets the start time to the update time, which the table test below relies on when it expects the
// earlier of the two.
Row MakeRow(const std::string& id, const std::string& source, int64_t updated,
            const std::string& title, const std::string& status) {
  Row r;
  r.id = id;
  r.source = source;
  r.updated_at = updated;
  r.created_at = updated;
  r.title = title;
  r.status = status;
  return r;
}

// Runs each case as a merge of row "b" into row "a", which is "active" at the start. An expected
// status of "active" therefore means that the incoming one was not taken.
TEST(MergeSessionMetadata, SourceRankAndTimeDecide) {
  struct Case {
    const char* name;
    const char* cur_source;
    int64_t cur_updated;
    const char* cur_title;
    const char* in_source;
    int64_t in_updated;
    const char* in_title;
    const char* in_status;
    const char* want_title;
    const char* want_status;
    const char* want_source;
  };
  // The expected values differ by field because the rules do. With "mobile" and "web" both at 100,
  // the incoming title and status win the tie, but the source stays "mobile" since the rank did
  // not rise. When "client" at 100 meets "server_import" at 900, the title and source change while
  // the older "completed" does not.
  const Case cases[] = {
      {"same rank, older incoming", "client", 200, "mine", "client", 100, "theirs", "completed",
       "mine", "active", "client"},
      {"same rank, newer incoming", "client", 100, "mine", "client", 200, "theirs", "completed",
       "theirs", "completed", "client"},
      {"same rank, same time", "mobile", 100, "mine", "web", 100, "theirs", "error", "theirs",
       "error", "mobile"},
      {"import never beats client texts", "client", 100, "mine", "server_import", 900, "theirs",
       "completed", "mine", "completed", "client"},
      {"client beats import even when older", "server_import", 900, "mine", "client", 100, "theirs",
       "completed", "theirs", "active", "client"},
      {"blank incoming text fills nothing", "server_import", 100, "mine", "client", 200, "  ",
       "completed", "mine", "completed", "client"},
      {"blank current text is filled", "client", 200, "", "server_import", 100, "theirs", "",
       "theirs", "active", "client"},
      {"unknown status word keeps the stored one", "client", 100, "mine", "client", 200, "t",
       "running", "t", "active", "client"},
      {"other word outranks import", "server_import", 100, "mine", "mobile", 50, "theirs",
       "cancelled", "theirs", "active", "mobile"},
      {"empty current source takes incoming", "", 100, "mine", "server_import", 50, "theirs", "",
       "theirs", "active", "server_import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row cur = MakeRow("a", c.cur_source, c.cur_updated, c.cur_title, "active");
    Row in = MakeRow("b", c.in_source, c.in_updated, c.in_title, c.in_status);
    Row got = internal::MergeSessionMetadata(cur, in);
    // The stored row keeps its id even where the incoming texts win.
    EXPECT_EQ(got.id, "a");
    EXPECT_EQ(got.title, c.want_title);
    EXPECT_EQ(got.status.value_or(""), c.want_status);
    EXPECT_EQ(got.source.value_or(""), c.want_source);
    EXPECT_EQ(got.updated_at, std::max(c.cur_updated, c.in_updated));
    EXPECT_EQ(got.created_at, std::min(c.cur_updated, c.in_updated));
  }
}

TEST(MergeSessionMetadata, TimesTakeTheEarliestStartAndLatestEnd) {
  Row cur = MakeRow("a", "client", 100, "", "");
  Row in = MakeRow("b", "client", 50, "", "");
  // A zero start on the stored side must not win as the smaller number; 70 is expected.
  cur.created_at = 0;
  in.created_at = 70;
  cur.ended_at = 300;
  in.ended_at = 200;
  cur.server_session_id = "S1";
  Row got = internal::MergeSessionMetadata(cur, in);
  EXPECT_EQ(got.created_at, 70);
  EXPECT_EQ(got.ended_at, 300);
  EXPECT_EQ(got.server_session_id, "S1");  // an empty incoming id keeps the stored one
  // Neither row has a status, so the merge falls back to its default.
  EXPECT_EQ(got.status.value_or(""), "active");

  // Now the zero is on the incoming side and must not replace the stored 90.
  in.created_at = 0;
  cur.created_at = 90;
  EXPECT_EQ(internal::MergeSessionMetadata(cur, in).created_at, 90);
}

class SessionsTest : public HistoryTest {};

// Covers two ways to get an id when none is given: a generated one, and the server id.
TEST_F(SessionsTest, UpsertChoosesTheRowID) {
  auto fresh = svc_->UpsertSession(ctx_, UpsertSessionInput{});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(std::regex_match(fresh->id, std::regex("[0-9a-f]{32}"))) << fresh->id;
  EXPECT_EQ(fresh->status, "active");
  EXPECT_EQ(fresh->source, "client");
  EXPECT_GT(fresh->created_at, 0);

  UpsertSessionInput by_server;
  // The padding checks that the id and the server id are both trimmed before they are stored.
  by_server.server_session_id = " srv-1 ";
  auto s = svc_->UpsertSession(ctx_, by_server);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "srv-1");
  EXPECT_EQ(s->server_session_id, "srv-1");
}

// Sends four updates to one row, each building on what the last one left, so their order matters.
TEST_F(SessionsTest, UpsertMergesIntoTheStoredRow) {
  UpsertSessionInput first;
  first.id = "s1";
  first.title = "Disk full";
  first.prompt = "why is my disk full";
  first.status = "completed";
  first.source = "client";
  first.updated_at = 2000;
  first.created_at = 1000;
  ASSERT_TRUE(svc_->UpsertSession(ctx_, first));

  // At 1500 against 2000 this update loses the title and the status. Its model family is still
  // taken, because the stored one is empty.
  UpsertSessionInput older = first;
  older.title = "Other";
  older.prompt = "";
  older.model_family = "fast";
  older.status = "error";
  older.updated_at = 1500;
  auto s = svc_->UpsertSession(ctx_, older);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Disk full");
  EXPECT_EQ(s->prompt, "why is my disk full");
  EXPECT_EQ(s->model_family, "fast");
  EXPECT_EQ(s->status, "completed");
  EXPECT_EQ(s->updated_at, 2000);

  // A time of 9000 is the latest so far, yet the lower source rank keeps the title from changing.
  UpsertSessionInput import = first;
  import.title = "Imported";
  import.source = "server_import";
  import.updated_at = 9000;
  s = svc_->UpsertSession(ctx_, import);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Disk full");
  EXPECT_EQ(s->source, "client");

  // With no source given this ranks as "client", and it is the newest update. The status stays
  // because "running" is not a known word, not because of time.
  UpsertSessionInput unknown;
  unknown.id = "s1";
  unknown.status = "running";
  unknown.updated_at = 99999;
  s = svc_->UpsertSession(ctx_, unknown);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "completed");
  // What was returned is what is stored.
  auto stored = SessionRow("s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(internal::ToSession(*stored).title, s->title);
  EXPECT_EQ(stored->updated_at, 99999);
}

TEST_F(SessionsTest, StoredStatusReadsAsActiveWhenUnknown) {
  UpsertSessionInput in;
  in.id = "s1";
  in.status = "running";
  auto s = svc_->UpsertSession(ctx_, in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "active");
  // Writes straight to the table, past the normalizing in the upsert, so that only the reading
  // side can turn the word into "active".
  ASSERT_TRUE(conn().Exec(R"(UPDATE "diagnosis_history_sessions" SET "status" = 'weird')"));
  EXPECT_EQ(internal::ToSession(*SessionRow("s1")).status, "active");
}

TEST_F(SessionsTest, ParentLinks) {
  // Own ids are never a parent.
  UpsertSessionInput self;
  // The parent equals the server id and not the row id, which tests the second half of the own-id
  // check.
  self.id = "a";
  self.server_session_id = "A";
  self.parent_session_id = "A";
  ASSERT_EQ(svc_->UpsertSession(ctx_, self)->parent_session_id, "");
  // A parent that is not stored is kept.
  UpsertSessionInput orphan;
  orphan.id = "b";
  orphan.parent_session_id = "nowhere";
  ASSERT_EQ(svc_->UpsertSession(ctx_, orphan)->parent_session_id, "nowhere");
  // A parent stored twice points at the canonical row of the two.
  PutSession("local-p", "srv-p", "client", 1, 1);
  PutSession("srv-p", "srv-p", "server_import", 1, 1);
  // Asking for "local-p" loads both rows. "srv-p" is chosen because its id is its own server id,
  // even though the other row has the higher-ranked source.
  UpsertSessionInput child;
  child.id = "c";
  child.parent_session_id = "local-p";
  auto c = svc_->UpsertSession(ctx_, child);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->parent_session_id, "srv-p");
  // The link is rewritten after the insert, so the stored row is checked as well as the returned
  // one.
  EXPECT_EQ(SessionRow("c")->parent_session_id, "srv-p");
}

TEST_F(SessionsTest, DeleteRemovesEveryRowOfTheSession) {
  PutSession("local", "srv", "client", 1, 1);
  PutSession("srv", "srv", "server_import", 1, 1);
  // The child names "local" while the delete below is given "srv", so its link is cleared only if
  // the whole group is used.
  PutSession("child", "", "client", 1, 1, "", "local");
  PutSession("other", "", "client", 1, 1);
  PutMessage("m1", "local", "a", 1, 1);
  PutMessage("m2", "srv", "b", 1, 1);
  PutMessage("m3", "other", "c", 1, 1);
  for (const char* id : {"local", "srv"}) {
    SaveContextSummaryInput in{.session_id = id, .compact_seq = 1, .summary = "so far"};
    ASSERT_TRUE(svc_->SaveContextSummary(ctx_, in));
  }

  // The padded id must be trimmed before the lookup.
  auto r = svc_->DeleteSession(ctx_, " srv ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // The child and the unrelated session remain; of the messages, only m3 does.
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 2);
  EXPECT_EQ(SessionRow("child")->parent_session_id, "");
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages")"), 1);
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_context_summaries")"), 0);

  // "local" went together with "srv", so deleting it now finds nothing.
  auto missing = svc_->DeleteSession(ctx_, "local");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
  EXPECT_TRUE(missing.error().Is(storage::kNotFound));
  EXPECT_EQ(svc_->DeleteSession(ctx_, "  ").error().message(), "history: session id required");
}

// Rows "a" and "b" are active and must change; "c" is completed and must keep its status. The
// first call covers an empty table.
TEST_F(SessionsTest, ReconcileMarksActiveRowsInterrupted) {
  auto none = svc_->ReconcileStaleSessions(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  PutSession("a", "", "client", 1, 1);
  PutSession("b", "", "client", 1, 1);
  UpsertSessionInput done;
  done.id = "c";
  done.status = "completed";
  ASSERT_TRUE(svc_->UpsertSession(ctx_, done));

  auto n = svc_->ReconcileStaleSessions(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto a = SessionRow("a");
  EXPECT_EQ(a->status, "interrupted");
  EXPECT_GT(a->ended_at, 1);
  // Both columns are set from one clock reading, so they must be equal and not merely close.
  EXPECT_EQ(a->updated_at, a->ended_at);
  EXPECT_EQ(SessionRow("c")->status, "completed");
}

// Covers a null holder and a holder with no database inside. Reconciling reports 0 changed rows in
// both cases, while the other calls return the storage error.
TEST(HistoryWithoutStorage, CallsFailOrDoNothing) {
  Service svc(nullptr);
  base::Context ctx;
  EXPECT_EQ(*svc.ReconcileStaleSessions(ctx), 0);
  storage::Holder empty(nullptr);
  Service no_db(&empty);
  EXPECT_EQ(*no_db.ReconcileStaleSessions(ctx), 0);
  EXPECT_EQ(svc.UpsertSession(ctx, {}).error().message(), "history: storage unavailable");
  EXPECT_EQ(no_db.ListSessions(ctx, 1, 10, "").error().message(), "history: storage unavailable");
  EXPECT_EQ(svc.AdoptServerSessionID(ctx, "a", "b").error().message(),
            "history: storage unavailable");
}

}  // namespace
}  // namespace fenwyr::historysvc
