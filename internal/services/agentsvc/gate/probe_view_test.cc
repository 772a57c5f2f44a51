/*
 * Checks ProbeView against both of its shapes and against input it has to refuse. The overview
 * case feeds it a document made by the probes' own encoder, so a change of field names on either
 * side shows up here. The other cases use handwritten or generated JSON to reach nesting, nulls,
 * size limits and odd items.
 */
#include "internal/services/agentsvc/gate/probe_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tools/probes/aggregate.h"

namespace fenwyr::agentsvc::gate {
namespace {

using base::Json;

TEST(ProbeViewTest, TheOverviewAsItsAreasAndWhetherEachAnswered) {
  // The document as the overview writes it.
  const std::string doc = probes::EncodeSnapshotDocument({
      {.tool = "memory_snapshot", .ok = true, .output = Json{{"total_gib_bucket", "8-16"}}},
      {.tool = "gpu_snapshot", .ok = false, .error_code = "AGGREGATE_TIMEOUT"},
      {.tool = "cpu_snapshot", .ok = true, .output = Json{{"supported", true}}},
  });
  // Guards the premise of the test: the document has to be longer than the preview, or a separate
  // view would prove nothing.
  ASSERT_GT(doc.size(), 200u) << "the preview would show this much of it";
  const auto view = ProbeView("computer_status_snapshot", doc);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(
      *view,
      (Json{{"kind", "overview"},
            {"total", 3},
            {"answered", 2},
            {"coarse", true},
            {"areas",
             Json::array({
                 Json{{"area", "memory_snapshot"}, {"ok", true}, {"error_code", ""}},
                 Json{{"area", "gpu_snapshot"}, {"ok", false}, {"error_code", "AGGREGATE_TIMEOUT"}},
                 Json{{"area", "cpu_snapshot"}, {"ok", true}, {"error_code", ""}},
             })}}));
}

// Covers each kind of value once: a boolean becomes "yes", nested keys are joined with a dot, an
// array turns into its length, a number is printed, and the null "gone" leaves no entry.
TEST(ProbeViewTest, OneProbeAsItsReadings) {
  const auto view = ProbeView(
      "storage_snapshot",
      R"({"supported":true,"project":{"exists":true,"total_gib_bucket":"64-128"},"mounts":[1,2],"gone":null,"count":3})");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, (Json{{"kind", "probe"},
                         {"area", "storage_snapshot"},
                         {"readings", Json::array({
                                          Json::array({"supported", "yes"}),
                                          Json::array({"project.exists", "yes"}),
                                          Json::array({"project.total_gib_bucket", "64-128"}),
                                          Json::array({"mounts", "2 items"}),
                                          Json::array({"count", "3"}),
                                      })}}));
}

// 200 keys of 500 bytes each exceed both limits: 48 readings remain, and each value is cut to 120
// bytes plus "...". The assertions are looser than that, so the limits can be tuned without
// touching the test.
TEST(ProbeViewTest, BoundedAndOnlyForProbeRecords) {
  Json many = Json::object();
  for (int i = 0; i < 200; ++i) many["k" + std::to_string(i)] = std::string(500, 'v');
  const auto view = ProbeView("process_snapshot", many.dump());
  ASSERT_TRUE(view.has_value());
  EXPECT_LT((*view)["readings"].size(), 100u);
  EXPECT_LT((*view)["readings"][0][1].get<std::string>().size(), 200u);

  // Each case leaves ProbeView by a different exit: a tool name without the suffix, text that does
  // not parse, JSON that is not an object, and an overview whose "snapshots" is not an array.
  struct Case {
    const char* tool;
    const char* output;
  } cases[] = {
      {"read_file", R"({"a":1})"},
      {"memory_snapshot", "not json"},
      {"memory_snapshot", "[1,2]"},
      {"computer_status_snapshot", R"({"snapshots":"none"})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProbeView(c.tool, c.output).has_value()) << c.tool << " " << c.output;
  }
  // An item of an odd shape does not stop the rest.
  const auto odd =
      ProbeView("computer_status_snapshot", R"({"snapshots":[{"tool":1,"ok":"yes"},7]})");
  ASSERT_TRUE(odd.has_value());
  // "yes" is not a boolean true and 7 is not an object, so neither adds to the count.
  EXPECT_EQ((*odd)["answered"], 0);
  EXPECT_EQ((*odd)["coarse"], false);
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
