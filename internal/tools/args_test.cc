#include "internal/tools/args.h"

#include <gtest/gtest.h>

#include "internal/tools/tool_result.h"

namespace fenwyr::tools {
namespace {

TEST(ArgsTest, DecodesLikeTheToolsExpect) {
  struct Case {
    std::string args;
    std::string want_error;  // empty: decodes
    std::string path;
    int64_t max = 0;
    bool flag = false;
  };
  const std::vector<Case> cases = {
      {"{}", "", "", 0, false},
      {"null", "", "", 0, false},
      {R"({"Path":"a","MAX_BYTES":10,"-i":true,"other":[1]})", "", "a", 10, true},
      {R"({"path":"exact","PATH":"folded"})", "", "folded"},  // the later key wins, as in Go
      {R"({"path":null})", "", ""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "invalid JSON"},
      {"[1]", "json: cannot unmarshal array into the arguments object"},
      {R"({"path":5})", "json: cannot unmarshal number 5 into field \"path\" of type string"},
      {R"({"max_bytes":1.5})",
       "json: cannot unmarshal number 1.5 into field \"max_bytes\" of type integer"},
      {R"({"max_bytes":"10"})",
       "json: cannot unmarshal string into field \"max_bytes\" of type integer"},
      {R"({"-i":"yes"})", "json: cannot unmarshal string into field \"-i\" of type boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string path;
    int64_t max = 0;
    bool flag = false;
    auto st = DecodeArgs(c.args, {{"path", &path}, {"max_bytes", &max}, {"-i", &flag}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(max, c.max);
      EXPECT_EQ(flag, c.flag);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST(ArgsTest, ResultJSONWritesOnlyWhatIsSet) {
  EXPECT_EQ(ToJSON(Success("a<b")), R"({"ok":true,"output":"a\u003cb"})");
  EXPECT_EQ(ToJSON(Success("")), R"({"ok":true})");
  EXPECT_EQ(ToJSON(Failure(kInvalidArgument, "x")),
            R"({"ok":false,"output":"x","error_code":"INVALID_ARGUMENT"})");
  EXPECT_EQ(
      ToJSON({.ok = true, .output = "[x]", .error_code = "SENSITIVE_FILE", .truncated = true}),
      R"({"ok":true,"output":"[x]","error_code":"SENSITIVE_FILE","truncated":true})");
}

}  // namespace
}  // namespace fenwyr::tools
