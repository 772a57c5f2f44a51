#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "fenwyr/v1/common.pb.h"
#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/enum_names.h"
#include "fenwyr/v1/registry.h"

namespace fenwyr::v1 {
namespace {

TEST(Registry, EverySchemaFileIsInTheGeneratedPoolImportsFirst) {
  RegisterDescriptors();
  const auto& files = SchemaFiles();
  ASSERT_FALSE(files.empty());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(pool->FindFileByName(files[i]->name()), files[i]);
    EXPECT_EQ(files[i]->package(), "fenwyr.v1");
    for (int d = 0; d < files[i]->dependency_count(); ++d) {
      const auto* dep = files[i]->dependency(d);
      if (dep->package() != "fenwyr.v1") continue;
      bool earlier = false;
      for (size_t j = 0; j < i; ++j) earlier = earlier || files[j] == dep;
      EXPECT_TRUE(earlier) << files[i]->name() << " before " << dep->name();
    }
  }
  EXPECT_NE(pool->FindMessageTypeByName("fenwyr.v1.ServerFrame"), nullptr);
  EXPECT_NE(pool->FindServiceByName("fenwyr.v1.DiagnosisService"), nullptr);
}

TEST(EnumNames, NamedValuesGiveTheirNameOthersTheirDigits) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {EnumName(SessionEnd::REASON_MAX_TURNS), "REASON_MAX_TURNS"},
      {EnumName(SessionEnd::REASON_UNSPECIFIED), "REASON_UNSPECIFIED"},
      {EnumName(static_cast<SessionEnd::Reason>(9)), "9"},
      {EnumName(CONTEXT_LEVEL_WARNING), "CONTEXT_LEVEL_WARNING"},
      {EnumName(static_cast<ContextLevel>(-3)), "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Messages, UnknownEnumNumberSurvivesDecodeAndEncode) {
  SessionEnd end;
  ASSERT_TRUE(end.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(end.reason()), 9);
  EXPECT_EQ(EnumName(end.reason()), "9");
  EXPECT_EQ(end.SerializeAsString(), std::string("\x08\x09", 2));
}

TEST(Messages, AbsentSubMessageReadsAsZeroValues) {
  ServerFrame frame;
  ASSERT_TRUE(frame.ParseFromString(std::string("\x1a\x03\x0a\x01\x63", 5)));  // tool_call{call_id}
  ASSERT_TRUE(frame.has_tool_call());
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
