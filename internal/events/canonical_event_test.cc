/*
 * Pins the JSON text and the validation rules of canonical events by calling the public functions
 * and comparing whole strings, so a moved key, a key wrongly kept or a reworded error fails a
 * test. The serialization tests fill a CanonicalEvent by hand. The envelope tests start from
 * GoodEnvelope, and the table-driven ones apply one edit per row to a fresh copy before the
 * conversion. The client tests feed event texts and session defaults to NewClientCanonicalEvent
 * and compare the marshalled record.
 */
#include "internal/events/canonical_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fenwyr::events {
namespace {

TEST(CanonicalEventTest, KeyOrderWithEveryKey) {
  CanonicalEvent e;
  e.event_id = "ev1";
  e.session_id = "s1";
  e.client_session_id = "c1";
  e.thread_id = "t1";
  e.branch_id = "b1";
  e.run_id = "r1";
  e.round_no = 3;
  // The largest uint64. A path through a signed integer or a double could not write these digits
  // back exactly.
  e.sequence = 18446744073709551615ull;
  e.source = std::string(kSourceServer);
  e.category = "tool";
  e.name = "diag:tool";
  e.payload = base::Json::parse(R"({"z":1,"a":"<x>"})");
  // Listed with trace_id first, yet phase is written first: std::map iterates in key order, which
  // keeps the output independent of insertion order.
  e.metadata = {{"trace_id", "tr"}, {"phase", "p"}};
  e.sensitive = true;
  e.correlation_id = "corr";
  EXPECT_EQ(
      MarshalCanonicalEvent(e),
      R"({"schema_version":1,"event_id":"ev1","session_id":"s1","client_session_id":"c1",)"
      R"("thread_id":"t1","branch_id":"b1","run_id":"r1","round_no":3,)"
      R"("sequence":18446744073709551615,"source":"server.orchestrator","category":"tool",)"
      R"("name":"diag:tool","payload":{"z":1,"a":"\u003cx\u003e"},)"
      R"("metadata":{"phase":"p","trace_id":"tr"},"sensitive":true,"correlation_id":"corr"})");
}

// Leaves thread, branch, run, sequence, metadata, sensitive and correlation id at their defaults;
// none of these keys may appear in the text, not even as an empty string, 0 or false.
TEST(CanonicalEventTest, OptionalKeysLeftOut) {
  CanonicalEvent e;
  e.event_id = "ev1";
  e.source = std::string(kSourceClient);
  e.category = "unknown";
  e.name = "diag:protocol";
  // Empty session ids and a zero round stay; null payload stays.
  EXPECT_EQ(MarshalCanonicalEvent(e),
            R"({"schema_version":1,"event_id":"ev1","session_id":"","client_session_id":"",)"
            R"("round_no":0,"source":"client.agentsvc","category":"unknown",)"
            R"("name":"diag:protocol","payload":null})");
}

// Covers the length limit from both sides (36 accepted, 37 refused) and the alphabet. Outer spaces
// and tabs are trimmed away, but a space inside, as in "a b", is refused, and so is a text that is
// blank after trimming. The two bytes \xc3\xa9 are one UTF-8 letter, outside the ASCII set.
TEST(CanonicalIDTest, Valid) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {std::string(36, 'a'), true},
      {std::string(37, 'a'), false},
      {"a.b:c-d_e", true},
      {"  0123abcdef0123abcdef0123abcdef \t", true},
      {"", false},
      {"   ", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"run+1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidCanonicalID(c.id), c.want) << c.id;
}

// A blank id counts as absent, not as invalid, and " r " passes because it is trimmed first. Rows
// with two bad ids fix the order of the checks: "a/b" with "b/c" reports thread_id, "bad id" with
// "bad/run" reports branch_id.
TEST(CanonicalIDTest, FirstInvalidField) {
  // One character over the limit of 36. It is a named variable because the table keeps only the
  // pointer from c_str(), which must stay valid until the loop ends.
  const std::string long_run(37, 'r');
  struct Case {
    const char* thread;
    const char* branch;
    const char* run;
    const char* want;
  } cases[] = {
      {"", "", "", ""},
      {"t", "b", "r", ""},
      {"  ", "", " r ", ""},
      {"a/b", "b/c", "", "thread_id"},
      {"", "bad id", "bad/run", "branch_id"},
      {"t", "b", long_run.c_str(), "run_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvalidCanonicalIdentityField(c.thread, c.branch, c.run), c.want)
        << c.thread << "|" << c.branch << "|" << c.run;
  }
}

// A valid envelope that the tests below edit. It must be accepted as it stands, or a row of
// Invariants could fail for a fault it did not introduce. Several texts carry outer spaces so that
// BuildsTheRecord can show the trimming, and the category agrees with the name only once "
// diag:tool " has been trimmed.
ServerEventEnvelope GoodEnvelope() {
  ServerEventEnvelope env;
  env.schema_version = 1;
  env.event_id = " ev-7 ";
  env.session_id = " srv-1 ";
  env.round_no = 2;
  env.sequence = 7;
  env.source = " server.orchestrator ";
  env.category = "tool";
  env.name = " diag:tool ";
  // The payload has an event_id of its own, which must stay inside the payload and not replace the
  // envelope's "ev-7".
  env.payload_json = R"({"tool":"read_file","event_id":"x"})";
  env.metadata = {{"request_id", "q1"}};
  env.correlation_id = " corr ";
  env.thread_id = " th ";
  env.branch_id = "br";
  env.run_id = "run.1";
  return env;
}

// Each row breaks the good envelope and expects the exact message. Rows with more than one fault
// fix the order of the checks: "r/1" together with a client source reports run_id, so identity is
// checked before the source. Source and category are compared case-sensitively, and a refused
// value is quoted with its quotes and newlines escaped.
TEST(ServerEnvelopeTest, Invariants) {
  using Edit = std::function<void(ServerEventEnvelope&)>;
  // The payload rows sit on edges. 262143 letters plus two quotes make 262145 bytes, one over the
  // limit. The nested brackets are balanced and take only 200000 bytes, so it is the depth that is
  // refused, as an error and not a crash. Two spaces are not an empty payload and fail to parse. A
  // sensitive payload is dropped from the record, but it must still be valid JSON.
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  } cases[] = {
      {"schema 0", [](auto& e) { e.schema_version = 0; },
       "unsupported canonical server event schema_version 0"},
      {"schema 2", [](auto& e) { e.schema_version = 2; },
       "unsupported canonical server event schema_version 2"},
      {"blank event id", [](auto& e) { e.event_id = "  "; },
       "canonical server event event_id, name, source and category are required"},
      {"no name", [](auto& e) { e.name = ""; },
       "canonical server event event_id, name, source and category are required"},
      {"no source", [](auto& e) { e.source = "\t"; },
       "canonical server event event_id, name, source and category are required"},
      {"no category", [](auto& e) { e.category = ""; },
       "canonical server event event_id, name, source and category are required"},
      {"bad thread", [](auto& e) { e.thread_id = "a/b"; },
       "canonical server event invalid thread_id"},
      {"bad branch", [](auto& e) { e.thread_id = "", e.branch_id = "x y", e.run_id = "r/1"; },
       "canonical server event invalid branch_id"},
      {"bad run", [](auto& e) { e.run_id = std::string(37, 'r'); },
       "canonical server event invalid run_id"},
      {"identity before source", [](auto& e) { e.run_id = "r/1", e.source = "client.agentsvc"; },
       "canonical server event invalid run_id"},
      {"client source", [](auto& e) { e.source = "client.agentsvc"; },
       R"(unexpected canonical server event source "client.agentsvc")"},
      {"source case", [](auto& e) { e.source = "Server.Orchestrator"; },
       R"(unexpected canonical server event source "Server.Orchestrator")"},
      {"source quoted", [](auto& e) { e.source = "a\"b\nc"; },
       R"(unexpected canonical server event source "a\"b\nc")"},
      {"category case", [](auto& e) { e.category = "Tool"; },
       R"(unsupported canonical server event category "Tool")"},
      {"unknown category", [](auto& e) { e.category = "tools"; },
       R"(unsupported canonical server event category "tools")"},
      {"category mismatch", [](auto& e) { e.category = "status"; },
       R"(canonical server event category "status" does not match "diag:tool" ("tool"))"},
      {"compact is ask", [](auto& e) { e.name = "diag:compact", e.category = "status"; },
       R"(canonical server event category "status" does not match "diag:compact" ("ask"))"},
      {"payload too large",
       [](auto& e) { e.payload_json = "\"" + std::string(262143, 'x') + "\""; },
       "canonical server event payload exceeds 262144 bytes"},
      {"payload not JSON", [](auto& e) { e.payload_json = "{nope"; },
       "canonical server event payload_json is invalid"},
      {"payload blank", [](auto& e) { e.payload_json = "  "; },
       "canonical server event payload_json is invalid"},
      {"payload too deep",
       [](auto& e) { e.payload_json = std::string(100000, '[') + std::string(100000, ']'); },
       "canonical server event payload_json is invalid"},
      {"sensitive payload still checked",
       [](auto& e) { e.sensitive = true, e.payload_json = "[1,"; },
       "canonical server event payload_json is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh envelope for each row, so that no edit leaks into the next one.
    ServerEventEnvelope env = GoodEnvelope();
    c.edit(env);
    auto r = CanonicalEventFromServerEnvelope(&env, "cli");
    // ASSERT ends the whole test here, since an accepted envelope has no error to read below;
    // SCOPED_TRACE names the row that did it.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A null pointer has its own message and must be refused before any field is read.
  auto nil = CanonicalEventFromServerEnvelope(nullptr, "cli");
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "canonical server event is nil");
}

// Converts the envelope unedited. Comparing the marshalled text checks all fields at once: the
// ids, source, name and correlation id lose their outer spaces, and so does the client session id
// passed as an argument.
TEST(ServerEnvelopeTest, BuildsTheRecord) {
  ServerEventEnvelope env = GoodEnvelope();
  auto r = CanonicalEventFromServerEnvelope(&env, " cli-1 ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(MarshalCanonicalEvent(*r),
            R"({"schema_version":1,"event_id":"ev-7","session_id":"srv-1",)"
            R"("client_session_id":"cli-1","thread_id":"th","branch_id":"br","run_id":"run.1",)"
            R"("round_no":2,"sequence":7,"source":"server.orchestrator","category":"tool",)"
            R"("name":"diag:tool","payload":{"tool":"read_file","event_id":"x"},)"
            R"("metadata":{"request_id":"q1"},"correlation_id":"corr"})");
}

// The accepted side of the limits in Invariants. 262142 letters plus two quotes are exactly 262144
// bytes and pass. "diag:protocol" has no known category, so "status" is not held against it, while
// the same category is refused for "diag:tool". Blank ids pass as absent.
TEST(ServerEnvelopeTest, AcceptedEdges) {
  using Edit = std::function<void(ServerEventEnvelope&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string payload;  // as written
  } cases[] = {
      {"name of unknown category takes any category",
       [](auto& e) { e.name = "diag:protocol", e.category = "status"; },
       R"({"tool":"read_file","event_id":"x"})"},
      {"empty payload is null", [](auto& e) { e.payload_json.clear(); }, "null"},
      {"payload of exactly the limit",
       [](auto& e) { e.payload_json = "\"" + std::string(262142, 'x') + "\""; },
       "\"" + std::string(262142, 'x') + "\""},
      {"sensitive payload is null", [](auto& e) { e.sensitive = true; }, "null"},
      {"absent identity", [](auto& e) { e.thread_id = e.branch_id = e.run_id = " "; },
       R"({"tool":"read_file","event_id":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerEventEnvelope env = GoodEnvelope();
    c.edit(env);
    // An empty client session id is no reason for refusal.
    auto r = CanonicalEventFromServerEnvelope(&env, "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Compared as written JSON, so a null payload reads "null" both when the envelope had none and
    // when it was sensitive.
    EXPECT_EQ(base::WriteJSON(r->payload), c.payload);
  }
}

// Shows which value wins for each field. A blank session_id gives way to server_session_id, here
// "s2"; a session_id of 5 is not text, so the default is used. roundNo 7.9 is cut to 7, and
// 99999999999 is capped at 2147483647, the int32 maximum. In the "diag:text" row the turn of 0
// gives round 0, not the default 4. A sequence of -3 is left out and 2.5 becomes 2. An array is
// valid JSON but has no keys, so it takes the defaults just as "not json" does.
TEST(ClientEventTest, Records) {
  ClientEventDefaults defaults;
  defaults.server_session_id = " live-srv ";
  defaults.client_session_id = "live-cli";
  defaults.round_no = 4;
  // Thread and branch stay empty, so their keys are missing from each expected text while run_id
  // is present.
  defaults.run_id = "run1";
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"diag:tool", "not json",
       R"({"schema_version":1,"event_id":"e1","session_id":"live-srv",)"
       R"("client_session_id":"live-cli","run_id":"run1","round_no":4,)"
       R"("source":"client.agentsvc","category":"tool","name":"diag:tool","payload":null})"},
      {"diag:protocol", R"({"sequence":0,"session_id":"  ","server_session_id":" s2 "})",
       R"({"schema_version":1,"event_id":"e1","session_id":"s2",)"
       R"("client_session_id":"live-cli","run_id":"run1","round_no":4,)"
       R"("source":"client.agentsvc","category":"unknown","name":"diag:protocol","payload":null})"},
      {"diag:text",
       R"({"session_id":" s1","client_session_id":"c1 ","round_no":-1,"roundNo":"2","turn":0,)"
       R"("sequence":9,"correlation_id":" k "})",
       R"({"schema_version":1,"event_id":"e1","session_id":"s1","client_session_id":"c1",)"
       R"("run_id":"run1","round_no":0,"sequence":9,"source":"client.agentsvc",)"
       R"("category":"message","name":"diag:text","payload":null,"correlation_id":"k"})"},
      {"diag:usage", R"({"roundNo":7.9,"sequence":-3,"session_id":5})",
       R"({"schema_version":1,"event_id":"e1","session_id":"live-srv",)"
       R"("client_session_id":"live-cli","run_id":"run1","round_no":7,)"
       R"("source":"client.agentsvc","category":"usage","name":"diag:usage","payload":null})"},
      {"diag:end", R"({"round_no":99999999999,"sequence":2.5})",
       R"({"schema_version":1,"event_id":"e1","session_id":"live-srv",)"
       R"("client_session_id":"live-cli","run_id":"run1","round_no":2147483647,"sequence":2,)"
       R"("source":"client.agentsvc","category":"status","name":"diag:end","payload":null})"},
      {"diag:goal", R"([1,2])",
       R"({"schema_version":1,"event_id":"e1","session_id":"live-srv",)"
       R"("client_session_id":"live-cli","run_id":"run1","round_no":4,)"
       R"("source":"client.agentsvc","category":"goal","name":"diag:goal","payload":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The payload is passed as null on purpose: the record carries what the caller hands over and
    // does not take it from the text, even where the text is a valid object.
    EXPECT_EQ(
        MarshalCanonicalEvent(NewClientCanonicalEvent("e1", c.name, c.text, nullptr, defaults)),
        c.want);
  }
  // The other half of that rule: a payload that is given comes through unchanged, even with
  // defaults that are all empty.
  auto with_payload = NewClientCanonicalEvent("e2", "diag:tool", R"({"tool":"x"})",
                                              base::Json{{"tool", "x"}}, ClientEventDefaults{});
  EXPECT_EQ(base::WriteJSON(with_payload.payload), R"({"tool":"x"})");
}

}  // namespace
}  // namespace fenwyr::events
