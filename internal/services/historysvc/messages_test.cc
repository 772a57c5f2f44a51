/*
 * Exercises the message side of the history service against a database. Messages are appended one
 * by one, in batches or by import, then read back as a session detail or a resume transcript, and
 * titles and context summaries are checked beside them. The assertions look both at the returned
 * value and, through Count, SessionRow or plain SQL, at the stored rows, because several rules
 * concern what must not be stored. Tests share one fixture whose session s1 exists before a test
 * body runs, so row counts over sessions include it.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/historysvc/history_testing.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc {
namespace {

using testing::HistoryTest;

// Every test of this fixture begins with session s1 and no messages, so the first append without a
// number gets number 1.
class MessagesTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // The base SetUp has to run first, since Upsert works on what it prepares. An append to a
    // session that does not exist fails, as the import of "elsewhere" below shows.
    Upsert("s1");
  }
};

// A role is trimmed before it is compared, but its case counts: " assistant\t" is accepted and
// "User" is refused.
TEST_F(MessagesTest, RolesAreExact) {
  struct Case {
    const char* role;
    const char* error;  // empty: accepted
  } cases[] = {{"user", ""},
               {" assistant\t", ""},
               {"tool", ""},
               {"system", ""},
               {"User", "history: unsupported role \"User\""},
               {"tool_result", "history: unsupported role \"tool_result\""}};
  for (const Case& c : cases) {
    // The content is the same "x" in all cases, so only the role can decide the outcome.
    AppendMessageInput in{.session_id = "s1", .role = c.role, .content = "x"};
    auto m = svc_->AppendMessage(ctx_, in);
    if (*c.error == '\0') {
      ASSERT_TRUE(m) << c.role << ": " << m.error().message();
      // The returned role is the trimmed one, so " assistant\t" comes back as "assistant".
      EXPECT_EQ(m->role, base::TrimSpace(c.role));
    } else {
      ASSERT_FALSE(m) << c.role;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  // The role is valid here, so the error can only come from the session id, which is blank after
  // trimming.
  AppendMessageInput blank{.session_id = " ", .role = "user"};
  EXPECT_EQ(svc_->AppendMessage(ctx_, blank).error().message(), "history: session id required");
}

// A client may send a message again after a lost reply. The test walks through the ways a repeat
// is recognized: by number, by explicit id, and by creation time with equal content.
TEST_F(MessagesTest, AppendIsIdempotent) {
  Message first = Append("s1", "hello");
  EXPECT_EQ(first.id, "s1-000001");
  EXPECT_EQ(first.seq, 1);

  // The same message sent again without an id and with its number is stored once.
  Message again = Append("s1", "hello", 1);
  EXPECT_EQ(again.id, first.id);
  // Its explicit id again, same payload: the stored message.
  EXPECT_EQ(Append("s1", "hello", 0, "s1-000001").seq, 1);
  // Same creation time and round, no id and no number: the stored message.
  Message timed = Append("s1", "tick", 0, "", 5000);
  // Both calls pass 5000 as the creation time. Without that match there would be neither an id nor
  // a number to tell a repeat from a second "tick".
  EXPECT_EQ(Append("s1", "tick", 0, "", 5000).id, timed.id);
  // Five appends leave two rows, "hello" and "tick".
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages")"), 2);

  // An explicit id may not name another message.
  Upsert("s2");
  // Each pair differs from the stored message in one point: the first has other content in the
  // same session, the second has the same content in another session. Either one is enough for a
  // conflict.
  for (auto [session, content] : {std::pair{"s1", "different"}, {"s2", "hello"}}) {
    AppendMessageInput in{
        .id = "s1-000001", .session_id = session, .role = "user", .content = content};
    auto m = svc_->AppendMessage(ctx_, in);
    ASSERT_FALSE(m) << session << "/" << content;
    EXPECT_EQ(m.error().message(),
              "history: message id \"s1-000001\" conflicts with existing transcript");
  }
}

// A batch is one unit: the first call stores both messages, the second stores neither of its two.
TEST_F(MessagesTest, AppendMessagesStoresAllOrNone) {
  auto both = svc_->AppendMessages(
      ctx_, {{.session_id = "s1", .role = "assistant", .content = "answer", .seq = 1},
             {.session_id = "s1", .role = "system", .content = "[read_file OK]", .seq = 2}});
  // Streaming the error message makes a failure readable, and ASSERT stops the test before the
  // result is dereferenced.
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, "s1-000001");
  EXPECT_EQ((*both)[1].id, "s1-000002");
  // A failing message undoes the ones before it in the batch.
  auto failed = svc_->AppendMessages(
      ctx_, {{.session_id = "s1", .role = "assistant", .content = "kept?", .seq = 3},
             {.session_id = "s1", .role = "bogus", .content = "x", .seq = 4}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "history: unsupported role \"bogus\"");
  // The two rows are those of the first batch.
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages")"), 2);
  // Number 3 was valid by itself and came before the failing message, so its absence shows that
  // the earlier insert was undone.
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages" WHERE "seq" = 3)"), 0);
}

// What a batch learns of its session (highest number, newest time) must match what each append
// would have read: one batch stores what the same appends store one by one.
TEST_F(MessagesTest, ABatchStoresWhatAppendsOneByOneStore) {
  Upsert("s2");
  // The creation times below are offsets from the session's present time, so each of them is newer
  // than it and may move updated_at.
  const int64_t t = SessionRow("s1")->updated_at;
  struct Step {
    int64_t seq;
    std::string id;
    int64_t created;
    std::string content;
  };
  // Worked through: "a" and "b" get 1 and 2, "gap" keeps 5, and "other at 5" moves to 6 because 5
  // holds other content. "low" fills the free 3 without lowering the highest number. The explicit
  // id ending in 000008 gets 7, one above the highest. "next" then gets 8, whose default id is
  // already taken, so it receives a fresh one.
  const std::vector<Step> steps = {
      {0, "", t + 10, "a"},          {0, "", t + 5, "b"},     {5, "", t + 20, "gap"},
      {5, "", t + 30, "other at 5"}, {3, "", t + 1, "low"},   {0, "@-000008", t + 2, "x"},
      {0, "", t + 40, "next"},       {0, "", t + 40, "next"},  // a repeat: stored once
  };
  auto input = [](const std::string& session, const Step& s) {
    std::string id = s.id;
    // The leading "@" stands for the session, so "@-000008" becomes "s1-000008" in one session and
    // "s2-000008" in the other.
    if (!id.empty()) id.replace(0, 1, session);
    return AppendMessageInput{.id = id,
                              .session_id = session,
                              .role = "user",
                              .content = s.content,
                              .seq = s.seq,
                              .created_at = s.created};
  };
  std::vector<AppendMessageInput> batch;
  for (const Step& s : steps) {
    // Session s1 is filled one append at a time while the same steps are only collected for s2,
    // which is then written in a single call.
    ASSERT_TRUE(svc_->AppendMessage(ctx_, input("s1", s)));
    batch.push_back(input("s2", s));
  }
  ASSERT_TRUE(svc_->AppendMessages(ctx_, batch));
  auto stored = [&](const std::string& session) {
    // The SQL turns the session id inside each message id back into "@". Without that, the rows of
    // s1 and s2 could never compare equal.
    auto st = conn().Prepare(
        R"(SELECT "seq", "content", replace("id", ?, '@') FROM "diagnosis_history_messages" )"
        R"(WHERE "session_id" = ? ORDER BY "seq")");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Bind({session, session}));
    std::vector<std::string> rows;
    while (*st->Step()) {
      std::string id = st->Text(2);
      // A fresh id (the default one was taken) is random: only its form is compared.
      if (id.size() == 2 + 32) id = "@-<fresh>";
      rows.push_back(std::to_string(st->Int(0)) + " " + st->Text(1) + " " + id);
    }
    return rows;
  };
  EXPECT_EQ(stored("s2"), stored("s1"));
  // Eight steps give seven rows, because the repeated "next" is stored once. This also keeps the
  // comparison above from passing on two empty lists.
  EXPECT_EQ(stored("s1").size(), steps.size() - 1);
  EXPECT_EQ(SessionRow("s2")->updated_at, SessionRow("s1")->updated_at);
  // The newest creation time wins, not the last one written in number order: "next" was created at
  // t + 40.
  EXPECT_EQ(SessionRow("s1")->updated_at, t + 40);
}

// A requested number is kept when it is free. When other content holds it, the message goes one
// above the highest number in the session.
TEST_F(MessagesTest, SequenceNumbers) {
  Append("s1", "a");
  Append("s1", "b");
  EXPECT_EQ(Append("s1", "gap", 5).seq, 5);
  // Number 5 holds "gap", so this message gets 5 + 1 = 6.
  EXPECT_EQ(Append("s1", "other at five", 5).seq, 6);
  // A free number below the highest one is still honoured, and the highest stays 6.
  EXPECT_EQ(Append("s1", "low", 3).seq, 3);
  // The default id of a number taken by an explicit id falls back to a fresh one.
  Append("s1", "explicit", 0, "s1-000008");
  // The explicit message above took number 7, so this one gets 8. Its default id would be
  // "s1-000008", which that message already uses.
  Message m = Append("s1", "next");
  EXPECT_EQ(m.seq, 8);
  EXPECT_TRUE(m.id.starts_with("s1-")) << m.id;
  // The prefix "s1-" has 3 characters and the random part 32, whereas a default id such as
  // "s1-000008" has only 9.
  EXPECT_EQ(m.id.size(), 3u + 32u) << m.id;
}

// Stored blocks have one fixed text form, so that equal blocks can be compared as text whatever
// spacing or key order they arrived in.
TEST_F(MessagesTest, BlocksAreStoredInCanonicalForm) {
  AppendMessageInput in{.session_id = "s1", .role = "assistant"};
  in.content_blocks = std::vector<TranscriptBlock>{{"text", "a < b & c", ""}, {"tool", "ls", "b1"}};
  auto m = svc_->AppendMessage(ctx_, in);
  ASSERT_TRUE(m) << m.error().message();
  auto stored =
      conn().QueryValue(R"(SELECT "content_blocks_json" FROM "diagnosis_history_messages")");
  // The characters < and & are stored as escapes, and the first block, which has no block id, has
  // no blockId key.
  EXPECT_EQ(
      std::get<std::string>(**stored),
      R"([{"kind":"text","text":"a \u003c b \u0026 c"},{"kind":"tool","text":"ls","blockId":"b1"}])");
  ASSERT_TRUE(m->content_blocks);
  // The escapes exist only in the stored text; the returned blocks are equal to the input.
  EXPECT_EQ(*m->content_blocks, *in.content_blocks);
  // An invalid byte is stored as the character that replaces it, as the stored form reads back.
  in.content_blocks = std::vector<TranscriptBlock>{{"text", "bad\xff", ""}};
  // Role and content equal those of the first message, but the blocks differ, so this is a new
  // message with number 2 and not a repeat.
  ASSERT_TRUE(svc_->AppendMessage(ctx_, in));
  auto replaced = conn().QueryValue(
      R"(SELECT "content_blocks_json" FROM "diagnosis_history_messages" WHERE "seq" = 2)");
  // The three bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, standing in
  // for the single byte FF.
  EXPECT_EQ(std::get<std::string>(**replaced),
            "[{\"kind\":\"text\",\"text\":\"bad\xEF\xBF\xBD\"}]");
  EXPECT_EQ(internal::CanonicalBlocksJSON(R"(  [ {"text":"x", "kind":"k"} ] )"),
            R"([{"kind":"k","text":"x"}])");
  // Text that is not JSON is kept and only trimmed, so nothing that was stored gets lost.
  EXPECT_EQ(internal::CanonicalBlocksJSON(" not json "), "not json");
  // A default row has no block list at all, which is different from a list with no entries.
  EXPECT_FALSE(internal::ToMessage(internal::MsgRow{}).content_blocks);
}

// Two rows can describe one session, here s1 and srv. The append asks for s1, but the message must
// land in the row that survives the merge.
TEST_F(MessagesTest, AppendToASessionStoredTwiceMergesItFirst) {
  PutSession("srv", "srv", "server_import", 1, 1);
  // Once s1 names srv as its server session, the two rows share an identity.
  ASSERT_TRUE(conn().Exec(
      R"(UPDATE "diagnosis_history_sessions" SET "server_session_id" = 'srv' WHERE "id" = 's1')"));
  Message m = Append("s1", "hi");
  EXPECT_EQ(m.session_id, "srv");
  // The row of s1 is gone after the merge, so later reads find one session.
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 1);
}

// updated_at only moves forward: a creation time of 1000 lies before it and changes nothing, while
// one 60000 ahead becomes the new value.
TEST_F(MessagesTest, AnOlderMessageLeavesUpdatedAtAlone) {
  const int64_t before = SessionRow("s1")->updated_at;
  Append("s1", "old", 0, "", 1000);
  EXPECT_EQ(SessionRow("s1")->updated_at, before);
  Append("s1", "future", 0, "", before + 60000);
  EXPECT_EQ(SessionRow("s1")->updated_at, before + 60000);
}

// One message has an id but no number, the other a number but no id, so importing the payload
// twice tests both ways of recognizing a repeat.
ImportPayload SamplePayload() {
  ImportPayload p;
  UpsertSessionInput s;
  s.id = "imp";
  s.server_session_id = "imp";
  s.title = "Imported";
  s.parent_session_id = "gone";  // not stored: cleared by the import
  p.sessions.push_back(s);
  p.messages.push_back(
      AppendMessageInput{.id = "imp-a", .session_id = "imp", .role = "user", .content = "q"});
  p.messages.push_back(
      AppendMessageInput{.session_id = "imp", .role = "assistant", .content = "a", .seq = 2});
  return p;
}

// Each round builds a fresh payload, so the second import relies only on what the first one
// stored.
TEST_F(MessagesTest, ImportTwiceStoresOnce) {
  for (int i = 0; i < 2; ++i) {
    auto st = svc_->ImportServerHistory(ctx_, SamplePayload());
    ASSERT_TRUE(st) << st.error().message();
  }
  auto d = svc_->GetSessionDetail(ctx_, "imp");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->session.source, "server_import");
  EXPECT_EQ(d->session.parent_session_id, "");
  EXPECT_EQ(d->messages.size(), 2u);
  // The two sessions are s1 from the fixture and "imp".
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_sessions")"), 2);
}

// The faulty message is put last, after a session and two messages that are valid, so there is
// something to roll back.
TEST_F(MessagesTest, ImportIsRolledBackByAFailingMessage) {
  ImportPayload p = SamplePayload();
  p.messages.push_back(AppendMessageInput{.session_id = "elsewhere", .role = "user"});
  auto st = svc_->ImportServerHistory(ctx_, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "history: append message session \"elsewhere\": record not found");
  // The added context in the message does not hide the cause: callers can still test for
  // kNotFound.
  EXPECT_TRUE(st.error().Is(storage::kNotFound));
  EXPECT_FALSE(SessionRow("imp"));
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "diagnosis_history_messages")"), 0);
}

// The limit is 512 characters, not bytes. The test character takes three bytes in UTF-8, so the
// accepted title is 1536 bytes long.
TEST_F(MessagesTest, TitleLimitsCountCharacters) {
  const std::string cjk_512 = [] {
    std::string s;
    for (int i = 0; i < 512; ++i) s += "题";
    return s;
  }();
  // The surrounding blanks are trimmed before the length is checked; counted with them, the title
  // would be 515 characters long.
  auto ok = svc_->UpdateSessionTitle(ctx_, "s1", "  " + cjk_512 + " ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->title, cjk_512);
  EXPECT_EQ(ok->source, "client");
  EXPECT_EQ(SessionRow("s1")->title, cjk_512);
  // One more character makes 513, the first length that is refused.
  EXPECT_EQ(svc_->UpdateSessionTitle(ctx_, "s1", cjk_512 + "x").error().message(),
            "history: title too long");
  EXPECT_EQ(svc_->UpdateSessionTitle(ctx_, "s1", " \t").error().message(),
            "history: title required");
  EXPECT_EQ(svc_->UpdateSessionTitle(ctx_, "nope", "t").error().message(), "record not found");
}

// A summary is identified by its session and compact_seq, and the first one saved under that pair
// stays.
TEST_F(MessagesTest, ContextSummaries) {
  // The star unwraps the result, so a session without summaries is a success that holds nothing,
  // not an error.
  EXPECT_FALSE(*svc_->LatestContextSummary(ctx_, "s1"));
  EXPECT_TRUE(svc_->ListContextSummaries(ctx_, "s1")->empty());

  auto first = svc_->SaveContextSummary(
      ctx_, {.session_id = " s1 ", .compact_seq = 2, .summary = " two ", .summarized = 7});
  ASSERT_TRUE(first) << first.error().message();
  // No action was passed, so the default "compact" applies; the session id and the summary are
  // trimmed.
  EXPECT_EQ(first->action, "compact");
  EXPECT_EQ(first->summary, "two");
  EXPECT_EQ(first->id.size(), 32u);
  auto override_ = svc_->SaveContextSummary(ctx_, {.session_id = "s1",
                                                   .compact_seq = 2,
                                                   .action = "override",
                                                   .summary = "edited",
                                                   .edited = true});
  ASSERT_TRUE(override_);
  // The second save for number 2 succeeds but returns the first record. Its text, action and
  // edited flag are not taken over.
  EXPECT_EQ(override_->id, first->id);
  EXPECT_EQ(override_->summary, "two");
  EXPECT_FALSE(override_->edited);
  ASSERT_TRUE(
      svc_->SaveContextSummary(ctx_, {.session_id = "s1", .compact_seq = 1, .summary = "one"}));

  // Number 1 was saved last, yet 2 is the latest: the order follows compact_seq, not the time of
  // saving. The list below runs upwards in the same order.
  EXPECT_EQ((*svc_->LatestContextSummary(ctx_, "s1"))->compact_seq, 2);
  auto list = svc_->ListContextSummaries(ctx_, "s1");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].summary, "one");

  // Each case breaks one rule. The text of 20001 characters is one above the limit.
  struct Bad {
    SaveContextSummaryInput in;
    const char* error;
  } bad[] = {
      {{.session_id = " ", .compact_seq = 1, .summary = "x"}, "history: session id is required"},
      {{.session_id = "s1", .compact_seq = 1, .summary = " "}, "history: summary is empty"},
      {{.session_id = "s1", .compact_seq = 1, .summary = std::string(20001, 'x')},
       "history: summary exceeds 20000 characters"},
      {{.session_id = "s1", .compact_seq = 0, .summary = "x"},
       "history: compact_seq must be positive"},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(svc_->SaveContextSummary(ctx_, b.in).error().message(), b.error);
}

// Two bounds apply to a resumed transcript, a number of messages and a total size. Both drop from
// the old end.
TEST_F(MessagesTest, ResumeKeepsTheNewestMessages) {
  Upsert("many");
  for (int i = 1; i <= 600; ++i) Append("many", "m" + std::to_string(i));
  auto r = svc_->BuildResumeTranscript(ctx_, "many");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->messages.size(), 500u);
  // Of 600 messages the last 500 stay, so the first one kept is 600 - 500 + 1 = 101, and the order
  // remains oldest first.
  EXPECT_EQ(r->messages.front().content(), "m101");
  EXPECT_EQ(r->messages.back().content(), "m600");
  EXPECT_EQ(r->messages.back().seq(), 600);

  // Three messages of 1 MiB: the budget of 2 MiB keeps the last two, so the resumed session
  // still has its latest turns.
  Upsert("big");
  for (char c : {'a', 'b', 'c'}) Append("big", std::string(size_t{1024} * 1024, c));
  r = svc_->BuildResumeTranscript(ctx_, "big");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages[0].content()[0], 'b');
  EXPECT_EQ(r->messages[1].content()[0], 'c');

  // A short transcript passes through whole, and its round number and block id must survive the
  // conversion.
  AppendMessageInput blocks{.session_id = "s1", .role = "assistant", .content = "x", .round_no = 3};
  blocks.content_blocks = std::vector<TranscriptBlock>{{"tool", "ran", "b7"}};
  ASSERT_TRUE(svc_->AppendMessage(ctx_, blocks));
  r = svc_->BuildResumeTranscript(ctx_, "s1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].round_no(), 3);
  ASSERT_EQ(r->messages[0].content_blocks_size(), 1);
  EXPECT_EQ(r->messages[0].content_blocks(0).block_id(), "b7");

  EXPECT_EQ(svc_->BuildResumeTranscript(ctx_, "unknown").error().message(), "record not found");
}

TEST_F(MessagesTest, AHugeAnswerIsStoredCutWithANoteOfItsSize) {
  // Three-byte characters, so that the cut falls inside one.
  std::string huge;
  while (huge.size() < size_t{3} << 20) huge += "题";
  // The loop ends at exactly 3 MiB, so the note names 3145728 bytes. That is the size before the
  // cut, not what remains.
  const std::string note = "[… cut: the whole text has " + std::to_string(huge.size()) + " bytes]";
  AppendMessageInput in{.id = "big", .session_id = "s1", .role = "assistant", .content = huge};
  in.content_blocks = std::vector<TranscriptBlock>{{"content", huge, ""}};
  // Five blocks with the two bytes "{}" each account for the "5 more blocks with 10 bytes"
  // expected below.
  for (int i = 0; i < 5; ++i) in.content_blocks->push_back({"status", "{}", ""});
  // The same check runs on the value returned by the append, on the row read back, and on the
  // replacement, so all three must obey the same bounds.
  auto check = [&](const Message& m) {
    EXPECT_LE(m.content.size(), kMaxMessageTextBytes);
    // A cut in the middle of a three-byte character would leave invalid UTF-8.
    EXPECT_TRUE(base::IsValidUTF8(m.content));
    EXPECT_TRUE(m.content.ends_with(note));
    ASSERT_TRUE(m.content_blocks);
    ASSERT_EQ(m.content_blocks->size(), 1u);
    // The surviving block may exceed the text bound by kCutNoteBytes, because it also carries the
    // note about the dropped blocks.
    EXPECT_LE((*m.content_blocks)[0].text.size(), kMaxMessageTextBytes + kCutNoteBytes);
    EXPECT_NE((*m.content_blocks)[0].text.find(note), std::string::npos);
    EXPECT_TRUE((*m.content_blocks)[0].text.ends_with("[… 5 more blocks with 10 bytes were cut]"));
  };
  auto stored = svc_->AppendMessage(ctx_, in);
  ASSERT_TRUE(stored) << stored.error().message();
  check(*stored);
  auto detail = svc_->GetSessionDetail(ctx_, "s1");
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->messages.size(), 1u);
  check(detail->messages[0]);

  // A message that grows while it streams is replaced under the same bounds.
  in.content = "short";
  in.content_blocks = std::vector<TranscriptBlock>{{"content", "short", ""}};
  // The id "big" selects the row to replace, so the session still has one message afterwards.
  ASSERT_TRUE(svc_->ReplaceMessage(ctx_, in));
  EXPECT_EQ(svc_->GetSessionDetail(ctx_, "s1")->messages[0].content, "short");
  in.content = huge;
  in.content_blocks = std::vector<TranscriptBlock>{{"content", huge, ""}};
  for (int i = 0; i < 5; ++i) in.content_blocks->push_back({"status", "{}", ""});
  auto replaced = svc_->ReplaceMessage(ctx_, in);
  ASSERT_TRUE(replaced);
  check(*replaced);
  // Replacing never creates a message: an unknown id is an error.
  in.id = "nope";
  EXPECT_EQ(svc_->ReplaceMessage(ctx_, in).error().message(),
            "history: message \"nope\" not found");
}

TEST_F(MessagesTest, TheDetailOfAHugeSessionIsBounded) {
  // Rows as an older client stored them, without any bound.
  Upsert("old");
  // One row of 5 MiB and 39 rows of 1 MiB are far more than a detail may carry.
  PutMessage("old-1", "old", std::string(size_t{5} << 20, 'a'), 1, 1);
  for (int i = 2; i <= 40; ++i) {
    PutMessage("old-" + std::to_string(i), "old", std::string(size_t{1} << 20, 'b'), i, i);
  }
  auto d = svc_->GetSessionDetail(ctx_, "old");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->truncated);
  size_t bytes = 0;
  for (const auto& m : d->messages) bytes += m.content.size();
  EXPECT_LE(bytes, kMaxDetailBytes);
  // The budget is also used up to within one row of 1 MiB, so no message is dropped that would
  // still have fitted.
  EXPECT_GE(bytes, kMaxDetailBytes - (size_t{1} << 20));
  // The newest message is the last to go, as in the resumed transcript.
  EXPECT_EQ(d->messages.back().id, "old-40");
  EXPECT_EQ(base::Json(*d)["truncated"], true);

  // Alone, the oversize row is sent cut.
  Upsert("one");
  PutMessage("one-1", "one", std::string(size_t{5} << 20, 'a'), 1, 1);
  d = svc_->GetSessionDetail(ctx_, "one");
  ASSERT_TRUE(d);
  // The flag tells of messages left out. Shortening the text of a message that is sent does not
  // set it, and the JSON then has no such key.
  EXPECT_FALSE(d->truncated);
  EXPECT_FALSE(base::Json(*d).contains("truncated"));
  ASSERT_EQ(d->messages.size(), 1u);
  EXPECT_LE(d->messages[0].content.size(), kMaxMessageTextBytes);
  EXPECT_TRUE(d->messages[0].content.ends_with("[… cut: the whole text has 5242880 bytes]"));
}

}  // namespace
}  // namespace fenwyr::historysvc
