/*
 * Pins the wire format and descriptor registration of the fenwyr.v1 schema, so that a renumbered
 * field, a changed presence rule or a file left out of SchemaFiles fails here. The registry test
 * walks the file list against the generated pool, and the message tests compare serialized bytes
 * with hex written by hand or parse such bytes and read the fields back. Hex and Bytes convert
 * between the two forms. The tests share no state and can run in any order.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "fenwyr/v1/account.pb.h"
#include "fenwyr/v1/admin.pb.h"
#include "fenwyr/v1/auth.pb.h"
#include "fenwyr/v1/common.pb.h"
#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/enum_names.h"
#include "fenwyr/v1/knowledge.pb.h"
#include "fenwyr/v1/registry.h"
#include "fenwyr/v1/routines.pb.h"
#include "fenwyr/v1/scheduled.pb.h"
#include "internal/base/ids.h"

namespace fenwyr::v1 {
namespace {

std::string Hex(const google::protobuf::Message& m) {
  return base::HexEncode(m.SerializeAsString());
}
std::string Bytes(const char* hex) { return base::HexDecode(hex).value(); }

// The position of a file in the list is what is tested: an import from this package has to stand
// at a smaller index than the file that needs it.
TEST(Registry, EverySchemaFileIsInTheGeneratedPoolImportsFirst) {
  RegisterDescriptors();
  const auto& files = SchemaFiles();
  ASSERT_FALSE(files.empty());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < files.size(); ++i) {
    // Compares pointers, not contents: the pool must hand back the very descriptor that the list
    // holds.
    EXPECT_EQ(pool->FindFileByName(files[i]->name()), files[i]);
    EXPECT_EQ(files[i]->package(), "fenwyr.v1");
    for (int d = 0; d < files[i]->dependency_count(); ++d) {
      const auto* dep = files[i]->dependency(d);
      // Imports from other packages, such as the well-known empty message, are not in the list and
      // have no position to check.
      if (dep->package() != "fenwyr.v1") continue;
      bool earlier = false;
      for (size_t j = 0; j < i; ++j) earlier = earlier || files[j] == dep;
      EXPECT_TRUE(earlier) << files[i]->name() << " before " << dep->name();
    }
  }
  EXPECT_NE(pool->FindMessageTypeByName("fenwyr.v1.ServerFrame"), nullptr);
  // A new schema file changes this count, and needs its entry in SchemaFiles too.
  EXPECT_EQ(files.size(), 8u);
  for (const char* service : {"AccountService", "AdminService", "AuthService", "DiagnosisService",
                              "KnowledgeService", "RoutineService", "ScheduledTaskService"}) {
    EXPECT_NE(pool->FindServiceByName(std::string("fenwyr.v1.") + service), nullptr) << service;
  }
  // The administration file takes its empty request from the well-known file.
  const auto* list_groups = pool->FindMethodByName("fenwyr.v1.AdminService.ListUserGroups");
  // Stops the test here when the lookup fails, because the next line dereferences the result.
  ASSERT_NE(list_groups, nullptr);
  EXPECT_EQ(list_groups->input_type(), google::protobuf::Empty::descriptor());
}

TEST(EnumNames, NamedValuesGiveTheirNameOthersTheirDigits) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Numbers without a name, 9, -3 and 7, are made by casts; the negative one shows that the sign
  // is kept. An unset role reads as number 0, which does have a name.
  const Case cases[] = {
      {EnumName(SessionEnd::REASON_MAX_TURNS), "REASON_MAX_TURNS"},
      {EnumName(SessionEnd::REASON_UNSPECIFIED), "REASON_UNSPECIFIED"},
      {EnumName(static_cast<SessionEnd::Reason>(9)), "9"},
      {EnumName(CONTEXT_LEVEL_WARNING), "CONTEXT_LEVEL_WARNING"},
      {EnumName(static_cast<ContextLevel>(-3)), "-3"},
      {EnumName(ROLE_USER), "ROLE_USER"},
      {EnumName(static_cast<Role>(7)), "7"},
      {EnumName(RegisterResponse().role()), "ROLE_UNSPECIFIED"},
      {EnumName(RUN_STATUS_PENDING), "RUN_STATUS_PENDING"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Messages, GoldenBytes) {
  ListAnnouncementsRequest announcements;
  announcements.set_active_only(true);

  // Set to false on purpose: the field tracks presence, so it is written even at its default
  // value. Field 19 as a varint has the tag 19 * 8 + 0 = 152, bytes 98 01, then the value 00.
  Provider tls_false;
  tls_false.set_tls_reject_unauthorized(false);

  // Repeated numbers are packed: tag 15 * 8 + 2 = 122 (7a), length 4, then 200 as c8 01 and 201 as
  // c9 01.
  Provider codes;
  codes.add_success_status_codes(200);
  codes.add_success_status_codes(201);

  LogoutRequest logout;
  logout.set_refresh_token("r");
  // Without presence a false value leaves no bytes, so only the token is expected: tag 0a, length
  // 01, then 72 for "r".
  logout.set_all_devices(false);

  CreditAdjustmentOperation unspecified;
  unspecified.set_type(CREDIT_ADJUSTMENT_OPERATION_TYPE_UNSPECIFIED);

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"active announcements", Hex(announcements), "0801"},
      {"optional present and false", Hex(tls_false), "980100"},
      {"optional absent", Hex(Provider()), ""},
      {"packed status codes", Hex(codes), "7a04c801c901"},
      {"logout", Hex(logout), "0a0172"},
      {"unspecified enumeration", Hex(unspecified), ""},
      {"well-known empty", Hex(google::protobuf::Empty()), ""},
      {"fieldless admin", Hex(DeleteProviderResponse()), ""},
      {"fieldless auth", Hex(LogoutResponse()), ""},
      {"fieldless account", Hex(GetAccountRequest()), ""},
      {"fieldless knowledge", Hex(ListCollectionsRequest()), ""},
      {"fieldless routines", Hex(SetRoutineEnabledResponse()), ""},
      {"fieldless scheduled", Hex(ListScheduledTasksRequest()), ""},
  };
  // The name is printed on a mismatch, since several cases share the same empty expectation.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, OptionalFieldKeepsPresence) {
  Provider absent;
  // Empty input is a valid message with no field set; the getter then gives false as well, so only
  // the has_ call tells this case from the next one.
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_tls_reject_unauthorized());
  EXPECT_FALSE(absent.tls_reject_unauthorized());

  Provider present;
  ASSERT_TRUE(present.ParseFromString(Bytes("980100")));
  EXPECT_TRUE(present.has_tls_reject_unauthorized());
  EXPECT_FALSE(present.tls_reject_unauthorized());
  EXPECT_EQ(Hex(present), "980100");
}

TEST(Messages, UnpackedStatusCodesAreAccepted) {
  Provider p;
  // The same field 15 with one tag per element: 15 * 8 + 0 = 120 (78) before each value. Parsers
  // take both forms, but writing it again gives the packed one.
  ASSERT_TRUE(p.ParseFromString(Bytes("78c80178c901")));
  ASSERT_EQ(p.success_status_codes_size(), 2);
  EXPECT_EQ(p.success_status_codes(1), 201);
  EXPECT_EQ(Hex(p), "7a04c801c901");
}

TEST(Messages, SimilarMessagesKeepTheirOwnNumbers) {
  // trust_level and device_id swap places between the token responses.
  const std::string wire = Bytes(
      "3a0161"
      "420162");  // 7:"a", 8:"b"
  // Both types parse the same bytes without error because fields 7 and 8 are strings in each; only
  // the values read back show which number belongs to which name.
  ExchangeCodeResponse exchanged;
  RefreshResponse refreshed;
  ASSERT_TRUE(exchanged.ParseFromString(wire));
  ASSERT_TRUE(refreshed.ParseFromString(wire));
  EXPECT_EQ(exchanged.trust_level(), "a");
  EXPECT_EQ(exchanged.device_id(), "b");
  EXPECT_EQ(refreshed.device_id(), "a");
  EXPECT_EQ(refreshed.trust_level(), "b");

  // A template of the administration file reads as the account file's option; fields 10 to 12
  // ride along undecoded.
  DiagnosisTemplateConfig config;
  config.set_id("t");
  config.set_sort_order(3);
  config.set_enabled(true);
  config.set_updated_at_unix_ms(9);
  DiagnosisTemplateOption option;
  ASSERT_TRUE(option.ParseFromString(config.SerializeAsString()));
  EXPECT_EQ(option.id(), "t");
  EXPECT_EQ(option.sort_order(), 3);
  // Four fields were set: id and sort_order are decoded, and the other two stay as unknown fields.
  EXPECT_EQ(option.GetReflection()->GetUnknownFields(option).field_count(), 2);

  // ModelMode's key is field 2; ModelModeOption's is field 1.
  ModelMode mode;
  mode.set_key("k");
  ModelModeOption mode_option;
  ASSERT_TRUE(mode_option.ParseFromString(mode.SerializeAsString()));
  EXPECT_EQ(mode_option.key(), "");
  // Field 2 is a string in both messages, so the key lands in name_zh and parsing reports nothing.
  EXPECT_EQ(mode_option.name_zh(), "k");
}

TEST(Messages, UnknownEnumNumberSurvivesDecodeAndEncode) {
  SessionEnd end;
  // Tag 08 is field 1 as a varint, and 09 is a number that the enumeration does not name.
  ASSERT_TRUE(end.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(end.reason()), 9);
  EXPECT_EQ(EnumName(end.reason()), "9");
  EXPECT_EQ(end.SerializeAsString(), std::string("\x08\x09", 2));
}

TEST(Messages, AbsentSubMessageReadsAsZeroValues) {
  ServerFrame frame;
  ASSERT_TRUE(frame.ParseFromString(std::string("\x1a\x03\x0a\x01\x63", 5)));  // tool_call{call_id}
  ASSERT_TRUE(frame.has_tool_call());
  // The frame holds field 3 (1a) of length 3, and inside it field 1 (0a) of length 1 with "c".
  // Getters of absent sub-messages return the shared default instance, so chains of them need no
  // has_ check.
  const ToolCall& call = frame.tool_call();
  EXPECT_FALSE(call.has_auto_review());
  EXPECT_EQ(call.auto_review().verdict(), "");
  EXPECT_EQ(call.args_ref().descriptor_().size_bytes(), 0);
  EXPECT_TRUE(call.args_ref().descriptor_().meta().empty());
  // Reading through an absent body member gives an empty record, not an error.
  EXPECT_EQ(frame.end().reason(), SessionEnd::REASON_UNSPECIFIED);
}

}  // namespace
}  // namespace fenwyr::v1
