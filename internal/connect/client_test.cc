#include "internal/connect/client.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwyr::connect {
namespace {

std::string Times(int n, std::string_view part) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(part);
  return out;
}

// Only top-level records of the field count; what does not read as a message fails as a parse
// would, so that bad bytes cannot hide entries from the count.
TEST(EntryLimitTest, CountsTopLevelRecordsOfTheField) {
  const std::string empty_run("\x0a\x00", 2);
  struct Case {
    std::string name;
    std::string data;
    Code want;  // kOk: passes
  };
  const std::vector<Case> cases = {
      {"no records", "", Code::kOk},
      {"at the limit", Times(3, empty_run), Code::kOk},
      {"past the limit", Times(4, empty_run), Code::kResourceExhausted},
      {"other fields", Times(9, "\x10\x01") + empty_run, Code::kOk},
      {"nested records", "\x0a\x08" + Times(4, empty_run), Code::kOk},
      {"records in a group", "\x1b" + Times(4, empty_run) + "\x1c", Code::kOk},
      {"length past the end",
       "\x0a\x05"
       "ab",
       Code::kInvalidArgument},
      {"end of a group never begun", empty_run + "\x0c" + Times(4, empty_run),
       Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = detail::CheckEntries(c.data, {1, 3}, "T");
    EXPECT_EQ(st ? Code::kOk : CodeOf(st.error()), c.want);
  }
  base::Status past = detail::CheckEntries(Times(4, empty_run), {1, 3}, "pkg.T");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "resource_exhausted: response has more than the configured max of 3 entries in field 1 "
            "of pkg.T");
  EXPECT_TRUE(detail::CheckEntries(Times(4, empty_run), {}, "T"));
}

}  // namespace
}  // namespace fenwyr::connect
