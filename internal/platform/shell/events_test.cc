/*
 * Tests the event registry by its results and its whole error messages: fitting, unfitting and
 * missing values, names without a type, and a second registration. Each test builds its own
 * registry, so nothing carries over between them.
 */
#include "internal/platform/shell/events.h"

#include <gtest/gtest.h>

namespace fenwyr::shell {
namespace {

using base::Json;

TEST(EventRegistryTest, ChecksRegisteredTypes) {
  EventRegistry reg;
  ASSERT_TRUE(reg.Register("time", EventDataType::Text()));
  // A check may look inside the value: an object without "state" would be refused just as a string
  // is.
  ASSERT_TRUE(reg.Register("status", {"events.UpdateStatus", [](const Json& v) {
                                        return v.is_object() && v.contains("state");
                                      }}));
  struct Case {
    const char* name;
    std::optional<Json> data;
    const char* error;  // empty: delivered
  };
  const Case cases[] = {
      {"time", Json("12:00:00"), ""},
      {"time", Json(12),
       "data of type number for event 'time' does not match registered data "
       "type string"},
      {"time", std::nullopt,
       "data of type null for event 'time' does not match registered data type string"},
      {"status", Json{{"state", "idle"}}, ""},
      {"status", Json("idle"),
       "data of type string for event 'status' does not match registered data type "
       "events.UpdateStatus"},
      {"unregistered", Json(1), ""},
      {"unregistered", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto st = reg.Check(c.name, c.data);
    // An empty expected message marks a value that must pass. Otherwise the full text has to
    // match, which pins the kind reported for the value (12 as number, a missing one as null)
    // along with both names.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(EventRegistryTest, RefusesSecondRegistration) {
  EventRegistry reg;
  ASSERT_TRUE(reg.Register("time", EventDataType::Text()));
  auto st = reg.Register("time", EventDataType::Text());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event 'time' is already registered with data type string");
}

}  // namespace
}  // namespace fenwyr::shell
