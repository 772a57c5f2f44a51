/*
 * Drives events through a service with a fake application attached and compares the exact texts
 * that come out. Emission normally gives two entries, the event under its own name and then its
 * redacted mirror under "diag:event", so most checks read them by position or in pairs. The live
 * session, round number and run identity are set on the service before emitting, because the
 * mirror takes its defaults from them. Several tests send the same event by two routes and require
 * equal bytes. The text helpers that add, keep or cut an event id are also called directly,
 * without a service.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/live/session.h"

namespace fenwyr::agentsvc {
namespace {

using T = ServiceTestAccess;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = Service::New("");
    svc_->AttachApp(&app_);
  }
  // The one event emitted under `name` and its canonical mirror, both parsed.
  std::pair<base::Json, base::Json> EmitOne(std::string_view name, std::string_view text) {
    // The list is cleared first, so the two entries checked below belong to this call alone. It
    // needs an attached application and a service whose own canonical events do not rule;
    // otherwise the mirror is missing and an empty pair comes back.
    app_.events.clear();
    ServiceTestAccess::EmitEvent(*svc_, name, text);
    EXPECT_EQ(app_.events.size(), 2u);
    if (app_.events.size() != 2) return {};
    EXPECT_EQ(app_.events[0].name, name);
    EXPECT_EQ(app_.events[1].name, "diag:event");
    auto canonical = base::ParseJSON(app_.events[1].text);
    EXPECT_TRUE(canonical);
    auto emitted = base::ParseJSON(app_.events[0].text);
    // A text that is not JSON is handed back as a JSON string, so the caller still gets a value to
    // compare.
    return {emitted ? *emitted : base::Json(app_.events[0].text), *canonical};
  }
  // Declared before the service, which was given a plain pointer to it: members are destroyed in
  // reverse order, so the fixture lets go of the service while the application still exists.
  FakeApp app_;
  std::shared_ptr<Service> svc_;
};

TEST_F(EventsTest, TheMirrorIsTheCanonicalRecordOfTheEvent) {
  auto live = std::make_shared<FakeLiveSession>();
  live->server_id = "srv-1";
  live->client_id = "cli-1";
  T::SetLiveSession(*svc_, live);
  // The branch id is left empty on purpose: the expected mirror has no "branch_id" member at all,
  // rather than an empty one.
  ServiceTestAccess::AdoptCanonicalIdentity(*svc_, "t1", "", "r1");
  T::SetRoundNo(*svc_, 4);
  auto [emitted, canonical] =
      EmitOne("diag:text", R"({"content":"hi","kind":"text","seq":3,"event_id":"  e-1 "})");
  // The given id "  e-1 " is trimmed and written back, so event and mirror carry the same "e-1".
  EXPECT_EQ(app_.events[0].text, R"({"content":"hi","event_id":"e-1","kind":"text","seq":3})");
  // The event has no round of its own, so the mirror shows the service's 4. The payload is the
  // event object without its id, which already stands at the top level.
  EXPECT_EQ(app_.events[1].text,
            R"({"schema_version":1,"event_id":"e-1","session_id":"srv-1",)"
            R"("client_session_id":"cli-1","thread_id":"t1","run_id":"r1","round_no":4,)"
            R"("source":"client.agentsvc","category":"message","name":"diag:text",)"
            R"("payload":{"content":"hi","kind":"text","seq":3}})");
  ASSERT_EQ(live->recorded.size(), 1u);
  EXPECT_EQ(live->recorded[0].first, "diag:text");
}

TEST_F(EventsTest, IDsAndNumbersTakenFromTheText) {
  // An "event_id" of 7 is not a string, so a new id of 32 hex digits replaces it in the event and
  // is repeated in the mirror. No live session is set here, so the session ids can only come from
  // the text, where " s " becomes "s".
  auto [emitted, canonical] = EmitOne(
      "diag:usage", R"({"event_id":7,"session_id":" s ","client_session_id":"c","round_no":0,)"
                    R"("sequence":9,"correlation_id":" k "})");
  ASSERT_TRUE(emitted.is_object());
  const std::string id = emitted["event_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(canonical["event_id"], id);
  EXPECT_EQ(canonical["session_id"], "s");
  EXPECT_EQ(canonical["client_session_id"], "c");
  EXPECT_EQ(canonical["sequence"], 9);
  EXPECT_EQ(canonical["correlation_id"], "k");
  EXPECT_EQ(canonical["category"], "usage");

  // With the service at round 6, an explicit 0 is kept as a real round, -1 falls back to 6, and
  // "turn" stands in when "round_no" is absent.
  T::SetRoundNo(*svc_, 6);
  EXPECT_EQ(EmitOne("diag:text", R"({"round_no":0})").second["round_no"], 0);
  EXPECT_EQ(EmitOne("diag:text", R"({"round_no":-1})").second["round_no"], 6);
  EXPECT_EQ(EmitOne("diag:text", R"({"turn":2})").second["round_no"], 2);
}

TEST_F(EventsTest, TextsThatAreNotObjectsPassUnchanged) {
  ServiceTestAccess::EmitEvent(*svc_, "diag:request", "[1,2]");
  ServiceTestAccess::EmitEvent(*svc_, "diag:request", "not json");
  // Events sit at 0 and 2, their mirrors at 1 and 3. Neither original text gains an id, since
  // there is no object to put it in; the array is still published as the payload, while unparsable
  // text gives null.
  ASSERT_EQ(app_.events.size(), 4u);
  EXPECT_EQ(app_.events[0].text, "[1,2]");
  EXPECT_EQ(base::ParseJSON(app_.events[1].text)->at("payload"), base::Json::parse("[1,2]"));
  EXPECT_EQ(app_.events[2].text, "not json");
  EXPECT_TRUE(base::ParseJSON(app_.events[3].text)->at("payload").is_null());
}

TEST_F(EventsTest, TheMirrorLeavesSecretsAndFreeTextsOut) {
  const std::string summary(120, 's');
  struct Case {
    std::string name;
    std::string text;
    std::string payload;
  };
  // Each row names what must survive. An authorization summary of 120 characters leaves only its
  // size, findings leave only their count (0 when they are not an array), and status loses even
  // "round_no", as it is not among the kept outcome keys. The plan row shows that a name without a
  // redaction rule is published whole.
  const Case cases[] = {
      {"diag:tool",
       R"({"tool":"run_command","args_json":"{\"cmd\":\"export TOKEN=abc\"}","output":"abc",)"
       R"("output_preview":"abc","result":"abc","payload":"abc","ok":true})",
       R"({"ok":true,"tool":"run_command"})"},
      {"diag:authz",
       R"({"call_id":"c1","summary":")" + summary +
           R"(","arguments":{"password":"pw"},)"
           R"("args_json":"{}","payload":1})",
       R"({"call_id":"c1","summary_bytes":120})"},
      {"diag:review", R"({"findings":[{"text":"secret"},{"text":"x"}],"title":"t"})",
       R"({"finding_count":2})"},
      {"diag:review", R"({"findings":"none"})", R"({"finding_count":0})"},
      {"diag:data_chunk", R"({"data_id":"d","payload":"AAAA","data":"x","content":"y","raw":"z"})",
       R"({"data_id":"d"})"},
      {"diag:end",
       R"({"reason":"error","status":"error","message":"disk /home/u full","session_id":"s"})",
       R"({"reason":"error","status":"error"})"},
      {"diag:error", R"({"code":"X","domain":"D","message":"m","class":"Fatal","retryable":false})",
       R"({"class":"Fatal","code":"X","retryable":false})"},
      {"diag:status", R"({"phase":"tool_wait","message":"reading ~/.ssh","round_no":2})",
       R"({"phase":"tool_wait"})"},
      {"diag:plan", R"({"steps":["a"]})", R"({"steps":["a"]})"},
  };
  for (const auto& c : cases) {
    auto [emitted, canonical] = EmitOne(c.name, c.text);
    // Compared as written text, so key order counts too: the tool event gives "tool" before "ok",
    // but the payload must come out sorted.
    EXPECT_EQ(base::WriteJSON(canonical["payload"]), c.payload) << c.name;
  }
}

TEST_F(EventsTest, AnObjectIsEmittedAsItsTextWouldBe) {
  // Values whose text does not parse back to the same object: invalid UTF-8 (in a key too),
  // integral and huge numbers, keys out of order at every level.
  const base::Json fields = {{"z", "bad \xff byte \xe2\x80\xa8"},
                             {"a", 3.0},
                             {"k\xfe", -1},
                             {"n", {{"y", 18446744073709551615ull}, {"b", {"x\xc3", 0.5, 1e300}}}},
                             {"summary", "s\xff"},
                             {"round_no", 2.0},
                             {"event_id", "e1"}};
  struct Case {
    std::string name;
    bool live;
  };
  // The authorization name takes the redacting path. Its summary "s\xff" is two bytes as given but
  // four once the bad byte has become U+FFFD, and both routes must report the same size.
  const Case cases[] = {{"diag:text", false}, {"diag:authz", false}, {"diag:text", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.live ? " live" : ""));
    auto live = c.live ? std::make_shared<FakeLiveSession>() : nullptr;
    T::SetLiveSession(*svc_, live);
    app_.events.clear();
    // The first call converts the object directly, the second parses its written text. The fixed
    // id "e1" makes them comparable, since without it each call would draw its own random id.
    T::EmitJSONEvent(*svc_, c.name, fields);
    T::EmitEvent(*svc_, c.name, base::WriteJSON(fields));
    ASSERT_EQ(app_.events.size(), 4u);
    EXPECT_EQ(app_.events[0].text, app_.events[2].text);
    EXPECT_EQ(app_.events[1].text, app_.events[3].text);
    if (live != nullptr) {
      ASSERT_EQ(live->recorded.size(), 2u);
      EXPECT_EQ(live->recorded[0], live->recorded[1]);
    }
  }
}

// A live session over a worker record, as the service's own sessions are: it writes a text
// delta's event straight from the delta's fields.
class RecordSession : public FakeLiveSession {
 public:
  explicit RecordSession(std::shared_ptr<live::Session> record) : record_(std::move(record)) {}
  std::string ServerID() override { return record_->ServerID(); }
  std::string ClientID() override { return record_->ClientID(); }
  std::string RecordEvent(std::string_view name, std::string text) override {
    return record_->RecordEvent(name, text);
  }
  // The object is passed by reference because the record may add keys to it, and the emitter
  // builds the mirror from the object as it stands afterwards.
  std::string RecordEventObject(std::string_view name, nlohmann::json& obj) override {
    return record_->RecordEventObject(name, obj);
  }
  bool RecordTextDelta(const live::TextDelta& delta, std::string_view event_id,
                       live::RecordedText* out) override {
    *out = record_->RecordTextDelta(delta, event_id);
    // True tells the emitter that the record wrote the event, so it uses the returned text and
    // payload instead of building an object from the fields.
    return true;
  }

 private:
  std::shared_ptr<live::Session> record_;
};

// A text delta's event is written straight from its fields; it must be the event its fields give,
// mirror included, whether or not the live session writes it itself.
TEST_F(EventsTest, ATextDeltaIsEmittedAsItsFieldsWouldBe) {
  // The rows cover characters that need escaping, invalid UTF-8 in every text field, empty texts,
  // the largest 32-bit round and a long text. Round -1 stays in the event, while its mirror falls
  // back to the service's round 4.
  struct Case {
    std::string content, kind, block_id;
    int32_t round_no;
  } cases[] = {
      {"plain", "content", "b1", 0},
      {"<tag> & \"quote\" \\ \n\t\x01 \xe2\x80\xa8 \xe2\x80\xa9", "thinking", "", 7},
      {"bad \xff\xc0\x80 bytes \xed\xa0\x80", "ki\xffnd", "bl\xfe", -1},
      {"", "", "b2", 2147483647},
      {std::string(100000, 'y') + "\"", "content", "b3", 1},
  };
  // Event ids are random: compared as a placeholder.
  auto without_id = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"("event_id":"[0-9a-f]{32}")"), R"("event_id":"")");
  };
  auto fake = std::make_shared<FakeLiveSession>();
  fake->client_id = "cli-1";
  live::SessionInit init;
  // The padded client id and the "<" in the branch id check that the direct path trims and escapes
  // just as the object path does.
  init.client_session_id = " cli-2 ";
  auto record = std::make_shared<live::Session>(std::weak_ptr<live::Manager>(), init);
  record->AdoptServerSessionID("srv-2");
  record->AdoptCanonicalIdentity("t2", "b<2>", "");
  const std::shared_ptr<LiveSession> sessions[] = {fake, std::make_shared<RecordSession>(record)};
  T::SetRoundNo(*svc_, 4);
  // Kept outside both loops because the service's text sequence is not reset between sessions:
  // five rows over two sessions give 1 to 10. The comparison event supplies its own number and
  // does not advance that sequence.
  uint64_t seq = 0;
  for (const auto& live : sessions) {
    T::SetLiveSession(*svc_, live);
    RecordingStream stream;
    ReceiveLoopState state;
    const DriverParts parts = T::Driver(*svc_);
    FrameHandlers handlers(parts, base::Context(), base::Context(), stream, "", nullptr, state);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.content.substr(0, 40));
      v1::ServerFrame frame;
      frame.mutable_text()->set_content(c.content);
      frame.mutable_text()->set_kind(c.kind);
      frame.mutable_text()->set_block_id(c.block_id);
      frame.mutable_text()->set_round_no(c.round_no);
      app_.events.clear();
      ASSERT_TRUE(handlers.Dispatch(frame));
      ASSERT_EQ(app_.events.size(), 2u);
      // Copied before the list is cleared, since the same list then receives the comparison event.
      const auto delta = app_.events;
      app_.events.clear();
      T::EmitJSONEvent(*svc_, "diag:text",
                       base::Json{{"content", c.content},
                                  {"kind", c.kind.empty() ? "content" : c.kind},
                                  {"seq", ++seq},
                                  {"block_id", c.block_id},
                                  {"round_no", c.round_no}});
      ASSERT_EQ(app_.events.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(delta[i].name, app_.events[i].name);
        EXPECT_EQ(without_id(delta[i].text), without_id(app_.events[i].text));
      }
    }
  }
  // The record holds the deltas' events as emitted.
  const auto snap = record->Snapshot();
  // Only the second session writes to this record. Each row is recorded twice, once as a delta and
  // once as the comparison event, which makes ten, with the first row's pair at 0 and 1.
  ASSERT_EQ(snap.events.size(), 2 * std::size(cases));
  EXPECT_EQ(without_id(snap.events[0].data), without_id(snap.events[1].data));
  EXPECT_EQ(snap.handle.status, "streaming");
}

// The mirror's payload is cut from the event's text; it must be the object written without its id.
TEST(EventPayloadTest, TheTextWithoutItsIDIsTheObjectWrittenWithoutIt) {
  // The rows place the id alone, first, in the middle and last, because the comma to drop differs:
  // {"event_id":"e1"} becomes {}, a first member takes the comma after it, a later one the comma
  // before it. Others imitate the member inside an escaped text, in a nested object or by a longer
  // key.
  const char* objects[] = {
      R"({"event_id":"e1"})",
      R"({"event_id":"e1","z":1})",
      R"({"a":"x","event_id":"e1"})",
      R"({"a":"x","event_id":"e1","z":[1,{"event_id":"e1"}]})",
      R"({"a":"\"event_id\":\"e1\"","event_id":"e1","b":2})",
      R"({"a":{"event_id":"e1"},"event_id":"e1"})",
      R"({"a":[{"event_id":"e1"}],"event_id":"e1","z":null})",
      R"({"event_id":"<&\u2028\"","eventz":"<"})",
      R"({"event_id":"e1","event_idx":"e1"})",
      R"({"a":1})",
      R"({"event_id":7,"b":1})",
  };
  for (const char* o : objects) {
    SCOPED_TRACE(o);
    const auto obj = nlohmann::json::parse(o);
    auto without = obj;
    without.erase("event_id");
    const auto cut = TextWithoutEventID(base::WriteJSON(obj), obj);
    // Nothing is cut where the text alone cannot tell the member (a nested one may come first).
    if (cut) {
      EXPECT_EQ(*cut, base::WriteJSON(without));
    }
    // Looking at "a" is enough here: it is the only key in these rows that both sorts before
    // "event_id" and holds an object or array. Nesting under "z" comes after the id, so the first
    // match is still the right one.
    const bool cuttable = obj.contains("event_id") && obj["event_id"].is_string() &&
                          !(obj.contains("a") && obj["a"].is_structured());
    EXPECT_EQ(cut.has_value(), cuttable);
  }
}

TEST_F(EventsTest, AuthoritativeServerEventsStopTheMirror) {
  T::SetAuthoritative(*svc_, true);
  ServiceTestAccess::EmitEvent(*svc_, "diag:text", "{}");
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].name, "diag:text");
  ServiceTestAccess::ResetCanonicalEventState(*svc_);
  ServiceTestAccess::EmitEvent(*svc_, "diag:text", "{}");
  // The count spans both emissions, as the list is not cleared in between: the first gave no
  // mirror, so the one found comes from after the reset.
  EXPECT_EQ(app_.Named("diag:event").size(), 1u);
}

TEST_F(EventsTest, WithoutAnApplicationTheLiveSessionStillRecords) {
  auto live = std::make_shared<FakeLiveSession>();
  T::SetLiveSession(*svc_, live);
  svc_->AttachApp(nullptr);
  ServiceTestAccess::EmitEvent(*svc_, "diag:text", R"({"content":"x"})");
  EXPECT_TRUE(app_.events.empty());
  // Recording happens before the emitter looks for an application, so detaching the interface
  // loses nothing from the session, and the recorded text already has its id.
  ASSERT_EQ(live->recorded.size(), 1u);
  EXPECT_FALSE(LegacyEventIDFromData(live->recorded[0].second).empty());
}

TEST_F(EventsTest, ErrorEventsCarryTheirClass) {
  struct Case {
    std::string code;
    std::string cls;
    bool retryable;
  };
  // Only the code is passed, so the class is derived from it, and "retryable" follows from the
  // class name. An empty code must come out as Fatal.
  const Case cases[] = {{"SERVER:UNAVAILABLE", "Retryable", true},
                        {"TOOL:USER_DENIED", "NonRetryable", false},
                        {"HANDSHAKE_FAILED", "Fatal", false},
                        {"", "Fatal", false}};
  for (const auto& c : cases) {
    app_.events.clear();
    ServiceTestAccess::EmitError(*svc_, c.code, "D", "line\n\"quoted\"");
    auto emitted = app_.Named("diag:error");
    ASSERT_EQ(emitted.size(), 1u);
    auto obj = base::ParseJSON(emitted[0].text);
    ASSERT_TRUE(obj) << emitted[0].text;
    EXPECT_EQ((*obj)["code"], c.code);
    EXPECT_EQ((*obj)["message"], "line\n\"quoted\"");
    EXPECT_EQ((*obj)["class"], c.cls) << c.code;
    EXPECT_EQ((*obj)["retryable"], c.retryable) << c.code;
  }
}

// The error event is written like every other event: quotes, backslashes and control bytes
// escaped, the characters that break a page or a script as \u escapes, an invalid byte as U+FFFD.
TEST_F(EventsTest, ErrorEventTextsAreEscapedLikeEveryEvent) {
  ServiceTestAccess::EmitError(*svc_, "X", "D\x01",
                               "a\tb\nc\rd\"e\\f\x1f caf\xC3\xA9 <&> \x7f\xFF");
  auto emitted = app_.Named("diag:error");
  ASSERT_EQ(emitted.size(), 1u);
  // The id is removed together with its comma, which works because "event_id" sorts between
  // "domain" and "message".
  const std::string text =
      std::regex_replace(emitted[0].text, std::regex(R"("event_id":"[0-9a-f]{32}",)"), "");
  // The accented letter and the byte 7f pass through unescaped. The pieces with raw bytes are
  // ordinary literals, as a raw literal would keep "\x" as plain characters.
  EXPECT_EQ(text, R"({"class":"Fatal","code":"X","domain":"D\u0001",)"
                  R"("message":"a\tb\nc\rd\"e\\f\u001f caf)"
                  "\xC3\xA9"
                  R"( \u003c\u0026\u003e )"
                  "\x7f\xEF\xBF\xBD"
                  R"(","retryable":false})");
}

TEST(EventIDTest, EnsureKeepsAnIDAndAddsOneOtherwise) {
  // A text that already has an id comes back byte for byte, with its unsorted keys untouched. A
  // blank id counts as missing and is replaced.
  EXPECT_EQ(EnsureLegacyEventID(R"({"b":1,"event_id":"x","a":2})"),
            R"({"b":1,"event_id":"x","a":2})");
  std::string added = EnsureLegacyEventID(R"({"b":1,"event_id":"  "})");
  EXPECT_TRUE(std::regex_match(added, std::regex(R"(\{"b":1,"event_id":"[0-9a-f]{32}"\})")))
      << added;
  EXPECT_EQ(EnsureLegacyEventID("[]"), "[]");
  // Adding an id writes the whole object anew, so keys are sorted and "<" turns into an escape. An
  // empty id leaves the text as it was.
  EXPECT_EQ(WithLegacyEventID(R"({"z":"<a>","a":1})", "i"),
            R"({"a":1,"event_id":"i","z":"\u003ca\u003e"})");
  EXPECT_EQ(WithLegacyEventID(R"({"a":1})", ""), R"({"a":1})");
}

}  // namespace
}  // namespace fenwyr::agentsvc
