/*
 * Drives a live session record on its own, with no worker and no running registry. Each test
 * builds its own records, feeds them named events as JSON text, and reads the outcome through the
 * handle, the snapshot, the ids and the pending interactions. Events fold into the state left by
 * those before them, so their order within a test matters. One test also compares two ways of
 * recording the same text delta, which must give the same bytes and the same state.
 */
#include "internal/services/agentsvc/live/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"

namespace fenwyr::agentsvc::live {
namespace {

// The manager pointer is empty, so the record stands alone. An empty title leaves it open to later
// diag:title events, while a non-empty one keeps them out, as TitlesAndViews checks.
std::shared_ptr<Session> NewRecord(std::string title = "") {
  SessionInit init;
  init.client_session_id = "c1";
  init.title = std::move(title);
  init.project_root = "/p";
  init.prompt = "why";
  init.now = 1;
  return std::make_shared<Session>(std::weak_ptr<Manager>(), init);
}

// Meant for text the test expects to be valid JSON, since the result is unwrapped without a check.
base::Json Parse(const std::string& text) { return base::ParseJSON(text).value(); }

TEST(LiveSessionTest, EventsAreEnrichedWithSortedKeysAndIdsAdoptedOnlyFromStatusEvents) {
  auto r = NewRecord();
  // A session_id in a text event stays in that event but is not adopted, so ServerID remains
  // empty. The keys arrive as z, session_id, a, which lets the output show the sorting.
  std::string text = r->RecordEvent("diag:text", R"({"z":1,"session_id":"s-text","a":"<"})");
  EXPECT_EQ(r->ServerID(), "");
  auto obj = Parse(text);
  EXPECT_EQ(obj["client_session_id"], "c1");
  EXPECT_EQ(obj["session_id"], "s-text");
  EXPECT_FALSE(obj.contains("server_session_id"));
  EXPECT_EQ(obj["event_id"].get<std::string>().size(), 32u);
  // Order is checked on the raw text, since looking up keys in the parsed object would not tell
  // where they stood.
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
  EXPECT_NE(text.find("\\u003c"), std::string::npos);

  // The id is trimmed from " s1 " to "s1" before it is adopted, and the event that brings it
  // already carries it as server_session_id.
  text = r->RecordEvent("diag:status",
                        R"({"phase":"session_started","session_id":" s1 ","thread_id":"t1"})");
  obj = Parse(text);
  EXPECT_EQ(obj["server_session_id"], "s1");
  EXPECT_EQ(r->ServerID(), "s1");
  EXPECT_EQ(r->CanonicalIdentity().thread_id, "t1");
  // Later events carry the adopted ids; ids an event already has stay.
  obj = Parse(r->RecordEvent("diag:tool", R"({"thread_id":"mine","event_id":"e7"})"));
  EXPECT_EQ(obj["server_session_id"], "s1");
  EXPECT_EQ(obj["thread_id"], "mine");
  EXPECT_EQ(obj["event_id"], "e7");
  // Data that is no JSON object enters the ring unchanged and changes nothing.
  EXPECT_EQ(r->RecordEvent("diag:text", "[1]"), "[1]");
  // This status comes from the diag:tool event above; the array recorded after it did not move it.
  EXPECT_EQ(r->Handle().status, "tool_wait");
}

// A text delta's event is written straight from its fields; it must be what recording the object
// of those fields gives, for awkward texts and for every set of ids the session may hold.
TEST(LiveSessionTest, ATextDeltaIsRecordedAsTheObjectOfItsFieldsWouldBe) {
  struct Delta {
    std::string content, kind, block_id;
    int32_t round_no;
    uint64_t seq;
  };
  // The rows cover empty text, the limits of both integer types, control characters, malformed
  // UTF-8 and a long plain run with characters to escape at its end. The fourth row passes its
  // length, 17, because a std::string made from the bare literal would stop at the NUL and keep 3
  // bytes.
  const Delta deltas[] = {
      {"plain", "content", "", 0, 1},
      {"", "", "", -1, 0},
      {"\"quoted\" \\ back\\slash\\", "reasoning", "b\"1", 2147483647, UINT64_MAX},
      {std::string("nul\0 ctl \x01\x1f\x7f\b\f\n\r\t", 17), "content", "\t", INT32_MIN, 7},
      {"bad \xff\xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 cut \xe2\x82", "k\xfe", "b\xc3", 3, 3},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9 <>& \xc3\xa9 \xf0\x9f\x98\x80", "content", "\xc3\xa9", 1, 2},
      {std::string(300000, 'x') + "\xe2\x80\xa8\"", "content", "b", 5, 9},
  };
  // The id sets are a client id alone, then ids from a status event with no client id, then a
  // padded client id with a bad byte plus a run id and a separately adopted server id.
  struct Ids {
    std::string client, status, server;
  } const sessions[] = {
      {"c1", "", ""},
      {"",
       R"({"phase":"session_started","session_id":"s1","thread_id":"t<1>",)"
       R"("branch_id":"b\u2028","run_id":"r\"1"})",
       ""},
      {" c\xff\" ", R"({"run_id":"r2"})", " s2 "},
  };
  // The expected object is built from repaired text, so equality also shows that the direct path
  // repairs malformed bytes in the same way.
  auto valid = [](const std::string& s) { return nlohmann::json(base::ToValidUTF8(s)); };
  for (const auto& ids : sessions) {
    for (const auto& d : deltas) {
      SCOPED_TRACE(ids.client + " " + d.content.substr(0, 40));
      // Recording changes a session, so each path gets its own record, brought to the same state
      // first.
      std::shared_ptr<Session> records[2];
      for (auto& r : records) {
        SessionInit init;
        init.client_session_id = ids.client;
        r = std::make_shared<Session>(std::weak_ptr<Manager>(), init);
        if (!ids.status.empty()) r->RecordEvent("diag:status", ids.status);
        r->AdoptServerSessionID(ids.server);
      }
      // The event id is given by the caller on both paths, so no generated id can make the two
      // texts differ.
      const RecordedText fast =
          records[0]->RecordTextDelta({d.block_id, d.content, d.kind, d.round_no, d.seq}, "e-1");
      // nlohmann::json keeps object keys sorted, which RecordEventObject asks of its input.
      nlohmann::json obj = {
          {"block_id", valid(d.block_id)}, {"content", valid(d.content)}, {"event_id", "e-1"},
          {"kind", valid(d.kind)},         {"round_no", d.round_no},      {"seq", d.seq}};
      EXPECT_EQ(fast.text, records[1]->RecordEventObject("diag:text", obj));
      // RecordEventObject has put the session's ids into obj by now. Once event_id is removed,
      // what is left must equal the payload, which carries those ids but no event id.
      obj.erase("event_id");
      EXPECT_EQ(fast.payload, base::WriteJSON(obj));
      EXPECT_EQ(fast.server_session_id, records[1]->ServerID());
      EXPECT_EQ(fast.client_session_id, records[1]->ClientID());
      const auto a = records[0]->Snapshot();
      const auto b = records[1]->Snapshot();
      ASSERT_EQ(a.events.size(), b.events.size());
      EXPECT_EQ(a.events.back().name, b.events.back().name);
      EXPECT_EQ(a.events.back().data, b.events.back().data);
      EXPECT_EQ(a.handle.status, b.handle.status);
    }
  }
}

TEST(LiveSessionTest, TheRingKeepsTheLast800EventsInOrder) {
  auto r = NewRecord();
  // A bare number is no JSON object, so it is stored as it is and can be compared with the
  // counter. After 801 events the ring has dropped "1" and starts at "2".
  for (int i = 1; i <= 801; ++i) r->RecordEvent("diag:x", std::to_string(i));
  auto snap = r->Snapshot();
  // Stops the test on a wrong size, since front and back of an empty vector are undefined.
  ASSERT_EQ(snap.events.size(), 800u);
  EXPECT_EQ(snap.events.front().data, "2");
  EXPECT_EQ(snap.events.back().data, "801");
}

TEST(LiveSessionTest, TheFoldMovesTheStatus) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> events;
    const char* status;
    bool running;
  };
  // Text after a tool event leaves tool_wait in place. An error phase such as llm_empty_response
  // keeps the session running, while a status of ERROR ends it. An end event stops the session
  // even when its status is unknown, which leaves the status empty.
  const Case cases[] = {
      {{{"diag:status", R"({"phase":"client_background_started"})"}, {"diag:text", "{}"}},
       "streaming",
       true},
      {{{"diag:tool", "{}"}, {"diag:text", "{}"}}, "tool_wait", true},
      {{{"diag:request", "{}"}}, "requesting", true},
      {{{"diag:status", R"({"phase":"billing_settled"})"}}, "settling", true},
      {{{"diag:status", R"({"phase":"llm_empty_response"})"}}, "error", true},
      {{{"diag:status", R"({"phase":"something_new"})"}}, "starting", true},
      {{{"diag:status", R"({"phase":"session_ended","reason":"REASON_CANCELLED"})"}},
       "canceled",
       false},
      {{{"diag:status", R"({"status":"ERROR"})"}}, "error", false},
      {{{"diag:end", R"({"reason":"REASON_INSUFFICIENT_CREDIT"})"}}, "insufficient_credit", false},
      {{{"diag:end", "{}"}}, "interrupted", false},
      {{{"diag:end", R"({"status":"nonsense"})"}}, "", false},
  };
  for (const auto& c : cases) {
    auto r = NewRecord();
    for (const auto& [name, data] : c.events) r->RecordEvent(name, data);
    auto h = r->Handle();
    EXPECT_EQ(h.status, c.status) << c.events.front().second;
    EXPECT_EQ(h.running, c.running) << c.events.front().second;
  }
}

TEST(LiveSessionTest, FinishGivesTheFinalStatus) {
  struct Case {
    const char* end_event;  // folded before finish, may be null
    // Holds the name of an event, sent with an empty object ahead of the end event; null sends
    // none.
    const char* status_before;
    bool canceled;
    bool failed;
    const char* status;
  };
  // A status from the end event outranks a later cancellation: "completed" stays although Finish
  // is given a canceled error. Without an end event, the error passed to Finish decides.
  const Case cases[] = {
      {R"({"status":"canceled"})", nullptr, false, false, "canceled"},
      // A clean end never leaves a session that stopped looking busy.
      {nullptr, "diag:text", false, false, "completed"},
      {nullptr, "diag:tool", false, false, "completed"},
      {nullptr, "diag:text", true, false, "canceled"},
      {R"({"status":"completed"})", nullptr, true, false, "completed"},
      {nullptr, "diag:text", false, true, "error"},
  };
  for (const auto& c : cases) {
    auto r = NewRecord();
    r->RecordEvent("diag:status", R"({"phase":"llm_first_event"})");
    if (c.status_before) r->RecordEvent(c.status_before, "{}");
    if (c.end_event) r->RecordEvent("diag:end", c.end_event);
    // Left empty, this stands for a clean end; wrapping kCanceled is what tells a cancellation
    // from a failure.
    base::Error err;
    if (c.canceled) err = base::Error::Wrap("agentsvc", base::kCanceled);
    if (c.failed) err = base::Error::New("boom");
    r->Finish(err);
    auto h = r->Handle();
    EXPECT_EQ(h.status, c.status);
    EXPECT_FALSE(h.running);
    EXPECT_GT(h.ended_at, 0);
    if (c.failed) {
      EXPECT_EQ(h.error, "boom");
    }
  }
}

TEST(LiveSessionTest, TheEndSaysWhyTheSessionFailed) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> events;
    const char* error;
  };
  // An empty message in the end event does not wipe "rate limited" from the earlier diag:error,
  // and the message of a completed session is not taken as an error.
  const Case cases[] = {
      {{{"diag:end", R"({"reason":"error","status":"error","message":"model exploded"})"}},
       "model exploded"},
      {{{"diag:error", R"({"message":"rate limited"})"},
        {"diag:end", R"({"status":"error","message":""})"}},
       "rate limited"},
      {{{"diag:end", R"({"status":"insufficient_credit","message":"out of credit"})"}},
       "out of credit"},
      {{{"diag:end", R"({"status":"completed","message":"done"})"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = NewRecord();
    for (const auto& [name, data] : c.events) r->RecordEvent(name, data);
    // Finishing without an error must keep the reason already gathered from the events.
    r->Finish({});
    EXPECT_EQ(r->Handle().error, c.error) << c.events.back().second;
    // What ListLiveSessions and AttachLiveSession give the interface.
    EXPECT_EQ(r->Snapshot().handle.error, c.error);
  }
}

TEST(LiveSessionTest, RequestsRefusedForWantOfAnApproverAreCounted) {
  auto r = NewRecord();
  r->RecordEvent("diag:authz", R"({"call_id":"a"})");
  r->RecordEvent("diag:authz_cancel", R"({"call_id":"a","reason":"unattended"})");
  r->RecordEvent("diag:authz_cancel", R"({"call_id":"b","reason":"answered"})");
  r->RecordEvent("diag:ask_cancel", R"({"call_id":"c","reason":"unattended"})");
  r->RecordEvent("diag:authz_cancel", R"({"call_id":"d","reason":"unattended"})");
  // Of the four cancels, "a" and "d" count. "b" was answered and "c" is a question, not an
  // authorization; "d" counts although no request for it was recorded.
  EXPECT_EQ(r->Handle().refused_unattended, 2);
}

TEST(LiveSessionTest, PendingInteractionsAreFiledAnsweredAndReplaced) {
  auto r = NewRecord();
  r->RecordEvent("diag:authz",
                 R"({"interaction_id":"i1","call_id":"c9","expires_at":12.9,"tool":"x"})");
  r->RecordEvent("diag:ask", R"({"call_id":"ask-1"})");
  // The entry has both an interaction id and a call id. It is looked up by the call id here, and
  // cancelled by the interaction id alone further down.
  auto p = r->PendingByID("c9", "authz");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->interaction_id, "i1");
  // The fractional expiry 12.9 is cut to 12, not rounded.
  EXPECT_EQ(p->expires_at, 12);
  EXPECT_FALSE(r->HasPending("c9", "ask"));
  EXPECT_TRUE(r->HasPending(" ask-1 ", "ask"));
  r->RecordEvent("diag:authz_cancel", R"({"interaction_id":"i1"})");
  EXPECT_FALSE(r->HasPending("c9", "authz"));
  // An empty call id matches nothing, so the open question survives.
  r->ResolvePending("");
  EXPECT_TRUE(r->HasPending("ask-1", "ask"));
  r->ResolvePending("ask-1");
  EXPECT_TRUE(r->Snapshot().pending.empty());

  v1::SessionSnapshot snap;
  snap.set_latest_sequence(9);
  r->RecordEvent("diag:ask", R"({"call_id":"ask-2"})");
  snap.add_pending_interactions()->set_kind("authz");  // no id: the old map stays
  r->ApplyServerSnapshot(snap);
  EXPECT_TRUE(r->HasPending("ask-2", "ask"));
  // The sequence number is taken even though the snapshot's pending list was unusable.
  EXPECT_EQ(r->Snapshot().reattach->last_sequence, 9u);
  // A truly empty list, unlike one whose entries lack ids, does replace the pending map and so
  // clears it.
  snap.clear_pending_interactions();
  r->ApplyServerSnapshot(snap);
  EXPECT_TRUE(r->Snapshot().pending.empty());
}

TEST(LiveSessionTest, TitlesAndViews) {
  auto locked = NewRecord("mine");
  locked->RecordEvent("diag:title", R"({"title":"generated"})");
  EXPECT_EQ(locked->Handle().title, "mine");
  auto r = NewRecord();
  // A title of 513 characters is dropped whole, not shortened, so the title stays empty.
  r->RecordEvent("diag:title", (R"({"title":")" + std::string(513, 'x') + R"("})").c_str());
  EXPECT_EQ(r->Handle().title, "");
  r->RecordEvent("diag:title", R"({"title":" named "})");
  r->RecordEvent("diag:connection", R"({"state":"reattaching","attempt":2})");
  auto j = SnapshotJSON(r->Snapshot());
  EXPECT_EQ(j["title"], "named");
  EXPECT_EQ(j["reattach"]["enabled"], true);
  EXPECT_EQ(j["reattach"]["attempt"], 2);
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("queue"));
  EXPECT_TRUE(j["pending"].is_array());
  // The refused title is still recorded as an event: two titles and one connection event make
  // three.
  EXPECT_EQ(j["events"].size(), 3u);
}

}  // namespace
}  // namespace fenwyr::agentsvc::live
