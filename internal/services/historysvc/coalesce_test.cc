/*
 * Plants one session as several raw rows, then reads, appends or adopts through the service and
 * checks what is left in the tables. The merge is a side effect of looking a session up, so a read
 * through one key is enough to trigger it. The loops that plant rows empty both tables first,
 * since an earlier pass has already merged its own.
 */
#include <gtest/gtest.h>

#include "internal/services/historysvc/history_testing.h"

namespace fenwyr::historysvc {
namespace {

using testing::HistoryTest;

class CoalesceTest : public HistoryTest {};

TEST_F(CoalesceTest, LocalAndImportedRowsBecomeOneWithoutLosingMessages) {
  PutSession("L", "S", "client", 100, 500, "Local title");
  PutSession("S", "S", "server_import", 50, 900, "Server title");
  // PutSession takes no prompt, so it is set here; L's stays empty and has to be filled from S.
  ASSERT_TRUE(conn().Exec(
      R"(UPDATE "diagnosis_history_sessions" SET "prompt" = 'from server' WHERE "id" = 'S')"));
  PutSession("C", "", "client", 10, 10, "fork", "L");
  PutMessage("L-1", "L", "hello", 1, 1000);
  PutMessage("L-2", "L", "answer", 2, 1010, "assistant");
  PutMessage("S-1", "S", "hello", 1, 1000);  // same payload, but its own id: a message of its own
  PutMessage("S-3", "S", "later", 3, 1020);

  auto detail = svc_->GetSessionDetail(ctx_, "L");
  ASSERT_TRUE(detail) << detail.error().message();
  const Session& s = detail->session;
  // The id is the server's, while title and source come from the client row. The prompt comes from
  // S because L has none, created_at is the smaller of 100 and 50, and updated_at the larger of
  // 500 and 900.
  EXPECT_EQ(s.id, "S");
  EXPECT_EQ(s.server_session_id, "S");
  EXPECT_EQ(s.title, "Local title");
  EXPECT_EQ(s.prompt, "from server");
  EXPECT_EQ(s.source, "client");
  EXPECT_EQ(s.created_at, 50);
  EXPECT_EQ(s.updated_at, 900);

  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : detail->messages) {
    EXPECT_EQ(m.session_id, "S");
    got.emplace_back(m.id, m.seq);
  }
  // L-1 and S-1 tie on seq and time and go by id; renumbering then moves L-2 from 2 to 3 and S-3
  // from 3 to 4.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"L-1", 1}, {"S-1", 2}, {"L-2", 3}, {"S-3", 4}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages")"), 4);
  // The merged session and its fork C remain.
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 2);
  EXPECT_EQ(SessionRow("C")->parent_session_id, "S");

  // Resolved once, the session answers to both ids without further writes.
  auto again = svc_->GetSessionDetail(ctx_, "S");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages.size(), 4u);
  EXPECT_EQ(again->session.updated_at, 900);
}

// Both cases store the same text, number and time under L and S; only the second message's id
// differs. An empty id lets the two count as copies, while two distinct ids keep both.
TEST_F(CoalesceTest, CopiesOfAMessageAreDroppedOnlyWhenAnIDIsMissing) {
  struct Case {
    const char* name;
    const char* import_copy_id;
    size_t want;
  } cases[] = {{"copy without id", "", 1}, {"copy with its own id", "S-1", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_sessions")"));
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_messages")"));
    PutSession("L", "S", "client", 100, 500);
    PutSession("S", "S", "server_import", 50, 900);
    PutMessage("L-1", "L", "hello", 1, 1000);
    PutMessage(c.import_copy_id, "S", "hello", 1, 1000);
    auto d = svc_->GetSessionDetail(ctx_, "S");
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->messages.size(), c.want);
    for (size_t i = 0; i < c.want; ++i) {
      EXPECT_EQ(d->messages[i].seq, static_cast<int64_t>(i + 1));
      EXPECT_EQ(d->messages[i].content, "hello");
    }
  }
}

// Rows linked only through one another, several links apart: any of their keys finds the whole
// group, and its messages end up in one session.
TEST_F(CoalesceTest, RowsLinkedSeveralLinksApartAreOneSessionFromAnyKey) {
  // "C" has no row of its own: it occurs only as the server id of B and D, yet it must find all
  // four rows.
  for (const char* key : {"A", "B", "C", "D", "E"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_sessions")"));
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_messages")"));
    // A -> B by A's server id, B -> C by B's, D's server id is C, E's server id is D.
    PutSession("A", "B", "client", 10, 10);
    PutSession("B", "C", "client", 20, 20);
    PutSession("D", "C", "client", 30, 30);
    PutSession("E", "D", "client", 40, 40);
    // Distinct numbers, times and texts keep the dedup keys apart, so all four messages must
    // survive.
    int64_t seq = 0;
    for (const char* id : {"A", "B", "D", "E"}) {
      ++seq;
      PutMessage(std::string(id) + "-1", id, std::string("from ") + id, seq, 1000 + seq);
    }
    auto d = svc_->GetSessionDetail(ctx_, key);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->messages.size(), 4u);
    EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 1);
  }
}

// An append through any key of a session kept as several rows goes to the one row they become.
TEST_F(CoalesceTest, AnAppendThroughAnyKeyGoesToTheMergedRow) {
  // L and S merge into one row, which leaves it and X. An append to X or Y leaves all three,
  // because only the group asked for is merged, and X keeps its id since no row is stored under Y.
  struct Case {
    const char* key;
    const char* want_id;
    int64_t want_rows;  // session rows left
  } cases[] = {{"L", "S", 2}, {"S", "S", 2}, {"X", "X", 3}, {"Y", "X", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_sessions")"));
    ASSERT_TRUE(conn().Exec(R"(DELETE FROM "diagnosis_history_messages")"));
    PutSession("L", "S", "client", 100, 500);  // a local row and the imported one
    PutSession("S", "S", "server_import", 50, 900);
    PutSession("X", "Y", "client", 100, 500);  // a row whose server id no row has yet
    PutMessage("L-1", "L", "hello", 1, 1000);
    PutMessage("X-1", "X", "hello", 1, 1000);
    auto m = svc_->AppendMessage(
        ctx_, {.session_id = c.key, .role = "user", .content = "again", .created_at = 2000});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->session_id, c.want_id);
    EXPECT_EQ(m->seq, 2);
    EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), c.want_rows);
    EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages" WHERE "session_id" = ?)",
                    {std::string(c.want_id)}),
              2);
  }
}

// A lone local row changes its id although there is nothing to merge it with; the padded " loc "
// also checks that ids are trimmed.
TEST_F(CoalesceTest, AdoptingTheServerIDRekeysTheSession) {
  Upsert("loc", "Printer");
  Upsert("kid");
  ASSERT_TRUE(conn().Exec(
      R"(UPDATE "diagnosis_history_sessions" SET "parent_session_id" = 'loc' WHERE "id" = 'kid')"));
  Append("loc", "first");
  Append("loc", "second");
  SaveContextSummaryInput summary{.session_id = "loc", .compact_seq = 1, .summary = "so far"};
  ASSERT_TRUE(svc_->SaveContextSummary(ctx_, summary));

  ASSERT_TRUE(svc_->AdoptServerSessionID(ctx_, " loc ", "srv-9"));

  auto detail = svc_->GetSessionDetail(ctx_, "srv-9");
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->session.id, "srv-9");
  EXPECT_EQ(detail->session.server_session_id, "srv-9");
  EXPECT_EQ(detail->session.title, "Printer");
  ASSERT_EQ(detail->messages.size(), 2u);
  // Message ids are not rewritten, so the prefix is still the old session id.
  EXPECT_EQ(detail->messages[0].id, "loc-000001");
  EXPECT_EQ(detail->messages[1].seq, 2);
  EXPECT_EQ(SessionRow("kid")->parent_session_id, "srv-9");
  EXPECT_EQ(svc_->GetSessionDetail(ctx_, "loc").error().message(), "record not found");
  // The summary saved before the adoption still answers to the old id: the merge moves messages
  // and child links.
  EXPECT_EQ(svc_->ListContextSummaries(ctx_, "loc")->size(), 1u);
}

TEST_F(CoalesceTest, AdoptWithNothingToAdoptDoesNothing) {
  Upsert("loc");
  // In turn: no local id, a blank server id, and two ids that no row holds. The first two return
  // before the transaction starts, the last finds an empty group.
  for (auto [local, server] : {std::pair{"", "srv"}, {"loc", "  "}, {"ghost", "phantom"}}) {
    EXPECT_TRUE(svc_->AdoptServerSessionID(ctx_, local, server)) << local << "/" << server;
  }
  EXPECT_TRUE(SessionRow("loc"));
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 1);
}

}  // namespace
}  // namespace fenwyr::historysvc
