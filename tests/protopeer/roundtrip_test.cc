// Our encoding against the npm run time's: it decodes what we wrote and writes it again; the
// bytes must come back unchanged, or the peer's MAC check over a re-encoded body would fail.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/registry.h"
#include "internal/base/ids.h"
#include "internal/protocanon/canonical.h"
#include "tests/protopeer/fill.h"
#include "tests/protopeer/peer_codec.h"

namespace fenwyr::protopeer {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

std::string Hex(const std::string& b) { return base::HexEncode(b); }

// The fallback "?" is byte 0x3f, a tag with wire type 7, which protobuf does not define. A
// mistyped literal therefore fails to parse instead of passing for an empty message.
std::string Unhex(const std::string& hex) { return base::HexDecode(hex).value_or("?"); }

// One case with the name shown when it fails. An empty want_set means "not checked", so it cannot
// express that no field should be present.
struct Labeled {
  std::string label;
  CodecCase c;
  std::vector<std::string> want_set;  // checked when not empty
};

void ExpectPeerKeepsBytes(const std::vector<Labeled>& cases) {
  std::vector<CodecCase> plain;
  plain.reserve(cases.size());
  for (const auto& l : cases) plain.push_back(l.c);
  auto answers = RoundTrip(plain);
  ASSERT_TRUE(answers) << answers.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is in range because RoundTrip fails unless there are as many answers as cases.
    const auto& a = (*answers)[i];
    EXPECT_EQ(a.error, "") << cases[i].label;
    EXPECT_EQ(Hex(a.bytes), Hex(cases[i].c.bytes)) << cases[i].label;
    if (!cases[i].want_set.empty()) {
      EXPECT_EQ(a.set, cases[i].want_set) << cases[i].label;
    }
  }
}

// Adds two cases for each member of the frame's body oneof, one empty and one filled. It returns
// void because ASSERT_ macros need that, and a failed one leaves only this helper; the caller runs
// on with fewer cases.
template <typename Frame>
void AddBodyKinds(std::vector<Labeled>& out) {
  const auto* body = Frame::descriptor()->FindOneofByName("body");
  ASSERT_NE(body, nullptr);
  for (int i = 0; i < body->field_count(); ++i) {
    const auto* member = body->field(i);
    for (bool filled : {false, true}) {
      Frame frame;
      // MutableMessage selects the member even if nothing is set in it, so an empty body is still
      // written as a tag and length 0.
      Message* m = frame.GetReflection()->MutableMessage(&frame, member);
      if (filled) FillAll(m);
      // The case expects the body member as the only field present, so an envelope that slipped
      // into the bytes would show in the peer's list.
      FillAll(frame.mutable_envelope());  // left out of the canonical bytes
      auto bytes = protocanon::CanonicalBody(frame);
      ASSERT_TRUE(bytes) << member->full_name() << ": " << bytes.error().message();
      out.push_back({member->full_name() + (filled ? " filled" : " empty"),
                     {Frame::descriptor()->full_name(), *bytes},
                     {member->name()}});
    }
  }
}

TEST(PeerRoundTrip, EveryFrameBodyKindKeepsItsCanonicalBytes) {
  std::vector<Labeled> cases;
  AddBodyKinds<v1::ClientFrame>(cases);
  AddBodyKinds<v1::ServerFrame>(cases);
  // 42 body kinds over the two frames, empty and filled, make 84 cases. A kind added to either
  // schema oneof needs these numbers changed.
  EXPECT_EQ(cases.size(), 2u * (19 + 23));
  ExpectPeerKeepsBytes(cases);
}

TEST(PeerRoundTrip, GoldenAndReorderedBodies) {
  std::vector<Labeled> cases;
  // 0x32 is field 6, length-delimited, and 00 its length: a zero time is not written, yet the
  // heartbeat itself is present.
  cases.push_back({"heartbeat at time 0", {"fenwyr.v1.ClientFrame", Unhex("3200")}, {"heartbeat"}});

  // An unknown field 5 between known fields of error_detail: both sides move it last.
  v1::ServerFrame received;
  ASSERT_TRUE(
      received.ParseFromString(Unhex("4209"
                                     "2005"
                                     "2807"
                                     "3001"
                                     "1a016d")));
  auto canonical = protocanon::CanonicalBody(received);
  ASSERT_TRUE(canonical);
  // Field 8 holds 9 bytes. They arrived as fields 4, 5, 6, 3 and leave as 3 (1a016d), 4 (2005), 6
  // (3001), then the unknown 5 (2807).
  EXPECT_EQ(Hex(*canonical), "42091a016d200530012807");
  cases.push_back({"unknown field moved last", {"fenwyr.v1.ServerFrame", *canonical}, {}});

  // The same map entries inserted in two orders.
  for (const auto& order :
       std::vector<std::vector<std::string>>{{"z", "a", "m"}, {"m", "z", "a"}}) {
    v1::ClientFrame frame;
    auto* overrides = frame.mutable_authz_policy()->mutable_overrides();
    for (const auto& k : order) (*overrides)[k] = "never";
    auto bytes = protocanon::CanonicalBody(frame);
    ASSERT_TRUE(bytes);
    // Both orders must give the same bytes, sorted by key: a, m, z. Each entry takes 12 bytes, a
    // tag, a length of 10, 3 for the key and 7 for "never", so field 11 has length 36, or 0x24.
    EXPECT_EQ(Hex(*bytes),
              "5a24"
              "120a0a01611205"
              "6e65766572"
              "120a0a016d1205"
              "6e65766572"
              "120a0a017a1205"
              "6e65766572");
    cases.push_back({"map order", {"fenwyr.v1.ClientFrame", *bytes}, {"authz_policy"}});
  }

  // An enumeration number without a name stays that number.
  cases.push_back({"unnamed end reason", {"fenwyr.v1.ServerFrame", Unhex("3a020809")}, {"end"}});
  ExpectPeerKeepsBytes(cases);
}

TEST(PeerRoundTrip, GoldenMessagesAndExplicitPresence) {
  // In 980100 the tag 9801 is field 19 and 00 its value: an optional field is written even when
  // false, and dropping it would lose its presence. In 7a04c801c901 field 15 packs 200 and 201
  // into 4 bytes under one tag.
  ExpectPeerKeepsBytes({
      {"active announcements",
       {"fenwyr.v1.ListAnnouncementsRequest", Unhex("0801")},
       {"active_only"}},
      {"optional present and false",
       {"fenwyr.v1.Provider", Unhex("980100")},
       {"tls_reject_unauthorized"}},
      {"packed status codes",
       {"fenwyr.v1.Provider", Unhex("7a04c801c901")},
       {"success_status_codes"}},
      {"logout", {"fenwyr.v1.LogoutRequest", Unhex("0a0172")}, {"refresh_token"}},
  });
  // Absent stays absent on the peer too.
  auto answers = RoundTrip({{"fenwyr.v1.Provider", ""}});
  ASSERT_TRUE(answers);
  // Checked here directly, since ExpectPeerKeepsBytes would skip an empty want_set.
  EXPECT_TRUE((*answers)[0].set.empty());
  EXPECT_EQ((*answers)[0].bytes, "");
}

TEST(PeerRoundTrip, EveryMessageOfTheSchemaKeepsItsBytes) {
  v1::RegisterDescriptors();
  google::protobuf::DynamicMessageFactory factory;
  std::vector<Labeled> cases;
  std::vector<const Descriptor*> pending;
  for (const auto* file : v1::SchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  // A work list in place of recursion: each type taken off adds its nested types, so those at any
  // depth are reached. Cases come out in no useful order, which is why each is labelled with its
  // full name.
  while (!pending.empty()) {
    const Descriptor* d = pending.back();
    pending.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    if (d->map_key() != nullptr) continue;  // map entries travel inside their maps
    // The prototype belongs to the factory, which must outlive messages made from it. Each message
    // lasts one turn of the loop; only its bytes are kept.
    std::unique_ptr<Message> msg(factory.GetPrototype(d)->New());
    FillAll(msg.get());
    auto bytes = protocanon::Marshal(*msg);
    ASSERT_TRUE(bytes) << d->full_name();
    cases.push_back({d->full_name(), {d->full_name(), *bytes}, {}});
  }
  ExpectPeerKeepsBytes(cases);
}

}  // namespace
}  // namespace fenwyr::protopeer
