/*
 * Pins canonical bytes as hex and checks what may not alter them: the envelope, unknown fields of
 * the frame, the insertion order of a map, a decode and re-encode. The failing side covers frames
 * without a body and bad UTF-8 in strings at different depths, recognised by sentinel through
 * base::Is. Frames are authenticated over these bytes, so a build that changes one of the literals
 * no longer agrees with a build that keeps it.
 */
#include "internal/protocanon/canonical.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/ids.h"

namespace fenwyr::protocanon {
namespace {

std::string Hex(const std::string& bytes) { return base::HexEncode(bytes); }

// A literal that cannot be decoded becomes "?", byte 3F, whose wire type 7 does not exist. The
// parse that follows then fails, where an empty string would have parsed as an empty frame.
std::string Unhex(const std::string& hex) { return base::HexDecode(hex).value_or("?"); }

TEST(CanonicalBody, HeartbeatWithTimeZeroIsTagAndZeroLength) {
  v1::ClientFrame frame;
  // Asking for the mutable member is enough to select it in the oneof, though none of its fields
  // is set.
  frame.mutable_heartbeat();
  auto bytes = CanonicalBody(frame);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // 32 is 6 << 3 | 2, member 6 as length-delimited, and 00 is its length.
  EXPECT_EQ(Hex(*bytes), "3200");
}

TEST(CanonicalBody, LeavesTheEnvelopeAndFrameLevelUnknownsOut) {
  v1::ClientFrame frame;
  frame.mutable_heartbeat()->set_ts_unix_ms(1);
  auto bare = CanonicalBody(frame);
  ASSERT_TRUE(bare);
  // Member 6 with two bytes: 08 is field 1 as a varint, 01 its value.
  EXPECT_EQ(Hex(*bare), "32020801");

  frame.mutable_envelope()->set_session_id("s");
  frame.mutable_envelope()->set_seq(7);
  frame.mutable_envelope()->set_mac(std::string(32, 'm'));
  // An unknown field 99 of the frame itself.
  ASSERT_TRUE(frame.MergeFromString(Unhex("98060f")));
  // The merged bytes were the tag 98 06, which is 792 or 99 << 3, and the value 15.
  auto sealed = CanonicalBody(frame);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, *bare);
}

TEST(CanonicalBody, FrameWithoutBodyHasNoCanonicalBytes) {
  v1::ClientFrame client;
  client.mutable_envelope()->set_seq(1);
  auto c = CanonicalBody(client);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), kEmptyClientBody));
  EXPECT_EQ(c.error().message(), "empty client frame body");

  // Member 9 is not declared: it decodes as an unknown field and leaves the body empty.
  v1::ServerFrame server;
  // 4a is 9 << 3 | 2, followed by a length of 2 and two bytes, so the input is well formed and
  // parsing succeeds.
  ASSERT_TRUE(server.ParseFromString(Unhex("4a020801")));
  auto s = CanonicalBody(server);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kEmptyServerBody));
}

TEST(CanonicalBody, MapEntriesComeInKeyOrderWhateverTheInsertionOrder) {
  v1::ServerFrame a;
  auto* meta_a = a.mutable_error_detail()->mutable_metadata();
  (*meta_a)["b"] = "2";
  (*meta_a)["a"] = "1";
  (*meta_a)["ab"] = "";
  v1::ServerFrame b;
  auto* meta_b = b.mutable_error_detail()->mutable_metadata();
  (*meta_b)["ab"] = "";
  (*meta_b)["a"] = "1";
  (*meta_b)["b"] = "2";

  auto ea = CanonicalBody(a);
  auto eb = CanonicalBody(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(*ea, *eb);
  // Member 8; entries "a", "ab" (empty value still written), "b".
  EXPECT_EQ(Hex(*ea),
            "4218"
            "3a060a016112013"
            "1"
            "3a060a0261621200"
            "3a060a016212013"
            "2");
}

TEST(CanonicalBody, UnknownFieldBetweenKnownOnesMovesAfterThem) {
  // error_detail with retry_after_seconds=5, unknown 5=7, retryable=true, message="m".
  v1::ServerFrame frame;
  ASSERT_TRUE(
      frame.ParseFromString(Unhex("4209"
                                  "2005"
                                  "2807"
                                  "3001"
                                  "1a016d")));
  auto bytes = CanonicalBody(frame);
  ASSERT_TRUE(bytes);
  // The tags 1a, 20 and 30 are the known fields 3, 4 and 6, now in number order, and 28 is the
  // unknown field 5 behind them. The length stays 9: the fields move and none is dropped.
  EXPECT_EQ(Hex(*bytes),
            "4209"
            "1a016d"
            "2005"
            "3001"
            "2807");
}

TEST(CanonicalBody, ZeroValuesAreLeftOut) {
  v1::ClientFrame frame;
  auto* result = frame.mutable_tool_result();
  result->set_call_id("");
  result->set_ok(false);
  result->set_output_size_bytes(0);
  result->mutable_output_ref();  // a present sub-message is written even when empty
  auto bytes = CanonicalBody(frame);
  ASSERT_TRUE(bytes);
  // 1a 02 is member 3 with two bytes, and 32 00 is its field 6, the empty output_ref. The three
  // fields set to their defaults add nothing.
  EXPECT_EQ(Hex(*bytes), "1a023200");
}

TEST(CanonicalBody, InvalidUTF8InAnyStringFieldFails) {
  // C3 opens a two-byte sequence, but 28 is "(" and no continuation byte.
  const std::string bad = "ok\xC3\x28";
  struct Case {
    const char* name;
    std::function<void(v1::ClientFrame&)> fill;
  };
  // The cases take different branches of the walk: single and repeated strings, nested messages,
  // and map entries, whose keys and values are fields of an entry message. The last has the byte
  // pattern of a three-byte character but would be the surrogate U+D800, which UTF-8 does not
  // allow.
  const Case cases[] = {
      {"top-level string", [&](auto& f) { f.mutable_tool_result()->set_output(bad); }},
      {"nested message",
       [&](auto& f) {
         f.mutable_start()
             ->mutable_resume_session()
             ->add_transcript()
             ->add_content_blocks()
             ->set_text(bad);
       }},
      {"repeated string", [&](auto& f) { f.mutable_skill_load()->add_skill_ids(bad); }},
      {"map key", [&](auto& f) { (*f.mutable_authz_policy()->mutable_overrides())[bad] = "x"; }},
      {"map value", [&](auto& f) { (*f.mutable_authz_policy()->mutable_overrides())["x"] = bad; }},
      {"map in nested message",
       [&](auto& f) {
         (*f.mutable_start()
               ->add_input_attachments()
               ->mutable_data_ref()
               ->mutable_descriptor()
               ->mutable_meta())["k"] = bad;
       }},
      {"surrogate", [&](auto& f) { f.mutable_cancel()->set_reason("\xED\xA0\x80"); }},
  };
  for (const auto& c : cases) {
    v1::ClientFrame frame;
    c.fill(frame);
    auto bytes = CanonicalBody(frame);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_TRUE(base::Is(bytes.error(), kInvalidUTF8)) << c.name;
  }

  // Bytes fields carry raw data.
  v1::ClientFrame frame;
  // The very bytes refused above pass here, since the field's type is bytes.
  frame.mutable_data_chunk()->set_payload(bad);
  EXPECT_TRUE(CanonicalBody(frame));
}

// A text delta's texts are checked on a path of their own; it must fail as the general walk does,
// naming the first bad field.
TEST(CanonicalBody, AnInvalidTextDeltaFailsNamingItsFirstBadField) {
  const std::string bad = "ok\xC3\x28";
  struct Case {
    std::string content, kind, block_id;
    const char* field;  // empty when the delta is valid
  } const cases[] = {
      {bad, "", "", "content"},
      {"ok", bad, bad, "kind"},
      {"", "", bad, "block_id"},
      {bad, bad, bad, "content"},
      {"\xED\xA0\x80", "", "", "content"},
      {"\xE2\x80\xA8", "k", "", ""},
      {"", "", "", ""},
  };
  // E2 80 A8 in the valid cases is U+2028, the same length as the surrogate before it but a real
  // character. Where several texts are bad, the expected name is the first in field order.
  for (const auto& c : cases) {
    v1::ServerFrame frame;
    frame.mutable_text()->set_content(c.content);
    frame.mutable_text()->set_kind(c.kind);
    frame.mutable_text()->set_block_id(c.block_id);
    // A number that is not zero gives even the delta with three empty texts something to encode.
    frame.mutable_text()->set_round_no(3);
    auto bytes = CanonicalBody(frame);
    if (std::string(c.field).empty()) {
      // The same bytes as the general encoding behind the text member's tag.
      ASSERT_TRUE(bytes) << c.content;
      auto plain = Marshal(frame.text());
      ASSERT_TRUE(plain);
      // 12 is 2 << 3 | 2, the text member. A single byte holds the length only below 128, which
      // these short deltas stay under.
      const std::string head = {'\x12', static_cast<char>(plain->size())};
      EXPECT_EQ(*bytes, head + *plain);
      continue;
    }
    ASSERT_FALSE(bytes) << c.field;
    EXPECT_TRUE(base::Is(bytes.error(), kInvalidUTF8));
    // The whole message is compared, so the shorter check has to name the field exactly as the
    // general walk would.
    EXPECT_EQ(
        bytes.error().message(),
        std::string("protocanon: string field fenwyr.v1.TextDelta.") + c.field + ": invalid UTF-8");
  }
}

TEST(CanonicalBody, DecodeAndReencodeGivesTheSameBytes) {
  v1::ClientFrame frame;
  auto* start = frame.mutable_start();
  // Text beyond ASCII, a negative number, a repeated message and a map all have to survive the
  // round trip.
  start->set_user_prompt("诊断一下");
  start->set_max_turns(-1);
  start->add_available_tools()->set_name("read_file");
  (*start->add_input_attachments()->mutable_meta())["source"] = "user_input";
  start->mutable_client_capabilities()->set_max_protocol_version(3);
  auto first = CanonicalBody(frame);
  ASSERT_TRUE(first);

  v1::ClientFrame received;
  // Tag, length and content are just how the member stands on the wire, so the canonical bytes
  // parse directly as a frame that holds only its body.
  ASSERT_TRUE(received.ParseFromString(*first));
  auto second = CanonicalBody(received);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace fenwyr::protocanon
