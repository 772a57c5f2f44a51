/*
 * Checks the event tables and the functions that read them. Register is driven with lambdas that
 * stand for the window shell, one recording what it gets and one failing midway. The other tests
 * walk the tables to check that names are unique, that the groups stay apart and that agent events
 * have a category.
 */
#include "internal/events/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::events {
namespace {

TEST(RegistryTest, RegistersTheNamesInOrder) {
  // Repeats the table by hand, so adding, removing or moving an event must be done in both places.
  const std::vector<std::string> want = {"time",
                                         "diag:event",
                                         "diag:text",
                                         "diag:tool",
                                         "diag:usage",
                                         "diag:end",
                                         "diag:authz",
                                         "diag:goal",
                                         "diag:plan",
                                         "diag:queue",
                                         "diag:summary_model",
                                         "diag:terminal",
                                         "diag:tasks",
                                         "diag:review",
                                         "diag:ask",
                                         "diag:ask-respond",
                                         "diag:switch",
                                         "diag:context",
                                         "diag:error",
                                         "diag:subagent",
                                         "diag:fork",
                                         "diag:compact",
                                         "diag:snapshot",
                                         "diag:reasoning_translation",
                                         "diag:runtime_config",
                                         "diag:transport",
                                         "diag:skill_spec",
                                         "diag:data_ack",
                                         "diag:data_chunk",
                                         "diag:request",
                                         "diag:status",
                                         "diag:title",
                                         "diag:connection",
                                         "client:update:status"};
  std::vector<std::string> names;
  std::vector<EventArgType> types;
  auto st = Register([&](std::string_view name, EventArgType type) -> base::Status {
    names.emplace_back(name);
    types.push_back(type);
    return base::Ok();
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(names, want);
  // Must hold before back() is called below, which needs a non-empty vector.
  ASSERT_EQ(types.size(), 34u);
  // Stops one short of the end: the last entry is the only one that takes an UpdateStatus.
  for (size_t i = 0; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], EventArgType::kString) << i;
  EXPECT_EQ(types.back(), EventArgType::kUpdateStatus);
}

// Fails on "diag:text", the third entry after "time" and "diag:event", so exactly three calls
// prove that nothing is registered after the error. The message must keep the shell's text behind
// the "events: register: " prefix.
TEST(RegistryTest, StopsAtTheFirstError) {
  int calls = 0;
  auto st = Register([&](std::string_view name, EventArgType) -> base::Status {
    ++calls;
    if (name == "diag:text") {
      return base::Fail("event 'diag:text' is already registered with data type string");
    }
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(st.error().message(),
            "events: register: event 'diag:text' is already registered with data type string");
}

TEST(RegistryTest, RegisteredAndUnregisteredNamesDoNotMeet) {
  std::set<std::string_view> registered;
  // insert() reports false for a name already in the set, which catches duplicates while the set
  // is filled.
  for (const auto& e : RegisteredEvents()) EXPECT_TRUE(registered.insert(e.name).second) << e.name;
  for (std::string_view name : UnregisteredEventNames()) {
    EXPECT_FALSE(registered.contains(name)) << name;
  }
  for (std::string_view prefix : UnregisteredEventPrefixes()) {
    // A prefix stands for many names, so it is compared with the start of each registered name and
    // not looked up in the set.
    for (std::string_view name : registered) EXPECT_FALSE(name.starts_with(prefix)) << name;
  }
}

TEST(RegistryTest, AgentEventsHaveACategory) {
  // Every registered agent event but the canonical one itself is mirrored with a known category.
  for (const auto& e : RegisteredEvents()) {
    // The canonical name begins with "diag:" too and has to be skipped by name; "time" and the
    // update status event drop out by the prefix.
    if (!e.name.starts_with("diag:") || e.name == kCanonicalEventName) continue;
    EXPECT_NE(protocolconst::CanonicalEventCategoryForName(e.name), "unknown") << e.name;
  }
}

// For a string event only JSON text matches; numbers, objects and null do not. For an update
// status an empty object is enough, since missing keys keep their defaults, but "{}" as text is
// refused, and so is "yes" where a boolean belongs.
TEST(RegistryTest, ArgumentMatches) {
  struct Case {
    EventArgType type;
    base::Json value;
    bool want;
  } cases[] = {
      {EventArgType::kString, "2026-12-17 02:20:23", true},
      {EventArgType::kString, 1734400000, false},
      {EventArgType::kString, base::Json::object(), false},
      {EventArgType::kString, nullptr, false},
      {EventArgType::kUpdateStatus, base::Json::object(), true},
      {EventArgType::kUpdateStatus, {{"state", "idle"}, {"ready", true}}, true},
      {EventArgType::kUpdateStatus, {{"ready", "yes"}}, false},
      {EventArgType::kUpdateStatus, "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentMatches(c.type, c.value), c.want) << base::WriteJSON(c.value);
  }
  EXPECT_EQ(EventArgTypeName(EventArgType::kString), "string");
  EXPECT_EQ(EventArgTypeName(EventArgType::kUpdateStatus), "events.UpdateStatus");
}

}  // namespace
}  // namespace fenwyr::events
