#include "internal/tools/probes/frame.h"

#include <gtest/gtest.h>

#include <limits>

namespace fenwyr::probes {
namespace {

TEST(ProbeFrameTest, ArgumentsAreCheckedBeforeTheRecordIsBuilt) {
  struct Case {
    std::string args;
    std::optional<tools::ToolResult> want;  // nullopt: the probe runs
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"{}", std::nullopt},
      {" { } ", std::nullopt},
      {"null", std::nullopt},
      {"[]", tools::Failure("INVALID_ARGUMENT",
                            "json: cannot unmarshal array into the arguments object")},
      {"42", tools::Failure("INVALID_ARGUMENT",
                            "json: cannot unmarshal number into the arguments object")},
      {"{", tools::Failure("INVALID_ARGUMENT", "invalid JSON")},
      {R"({"verbose":false})",
       tools::Failure("INVALID_ARGUMENT", "cpu_snapshot does not accept arguments")},
      // A key whose value is null still counts as a key.
      {R"({"x":null})",
       tools::Failure("INVALID_ARGUMENT", "cpu_snapshot does not accept arguments")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int built = 0;
    const tools::ToolResult r = RunProbe("cpu_snapshot", c.args, [&] {
      ++built;
      base::Json j = base::Json::object();
      j["b"] = "<1h";
      j["a"] = 1;
      return j;
    });
    if (c.want) {
      EXPECT_EQ(r, *c.want) << r.output;
      EXPECT_EQ(built, 0);
    } else {
      // Keys in the record's order, "<" escaped.
      EXPECT_EQ(r, tools::Success(R"({"b":"\u003c1h","a":1})"));
      EXPECT_EQ(built, 1);
    }
  }
}

TEST(ProbeFrameTest, AFixedWordCanReplaceTheDecoderMessage) {
  const ProbeOptions fixed{.invalid_json_output = "invalid_arguments"};
  auto none = [] { return base::Json::object(); };
  EXPECT_EQ(RunProbe("power_snapshot", "{", none, fixed),
            tools::Failure("INVALID_ARGUMENT", "invalid_arguments"));
  EXPECT_EQ(RunProbe("power_snapshot", R"({"a":1})", none, fixed),
            tools::Failure("INVALID_ARGUMENT", "power_snapshot does not accept arguments"));
}

TEST(ProbeFrameTest, ARecordThatCannotBeWrittenIsAnUpstreamError) {
  auto bad = []() -> base::Json {
    base::Json j = base::Json::array();
    return j.at("key");  // throws: an array has no keys
  };
  EXPECT_EQ(RunProbe("cpu_snapshot", "{}", bad),
            tools::Failure("UPSTREAM_ERROR", "cpu_snapshot_encode_failed"));
}

// Every scale at both sides of each edge.
TEST(ProbeFrameTest, ScaleEdges) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    std::string_view got;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {GiBBucket(0), "0GiB"},
      {GiBBucket(1), "<16GiB"},
      {GiBBucket(15 * kGiB), "<16GiB"},
      {GiBBucket(15 * kGiB + 1), "16-64GiB"},
      // 15.5 GiB counts as 16 whole GiB.
      {GiBBucket(31 * kGiB / 2), "16-64GiB"},
      {GiBBucket(63 * kGiB), "16-64GiB"},
      {GiBBucket(63 * kGiB + 1), "64-128GiB"},
      {GiBBucket(127 * kGiB), "64-128GiB"},
      {GiBBucket(255 * kGiB), "128-256GiB"},
      {GiBBucket(256 * kGiB), "256-512GiB"},
      {GiBBucket(511 * kGiB), "256-512GiB"},
      {GiBBucket(1023 * kGiB), "512GiB-1TiB"},
      {GiBBucket(1024 * kGiB), "1-2TiB"},
      {GiBBucket(2047 * kGiB), "1-2TiB"},
      {GiBBucket(2047 * kGiB + 1), ">=2TiB"},
      {GiBBucket(std::numeric_limits<uint64_t>::max()), ">=2TiB"},
      {MiBBucket(0), "0MiB"},
      {MiBBucket(1), "<64MiB"},
      {MiBBucket(63 * kMiB), "<64MiB"},
      {MiBBucket(63 * kMiB + 1), "64-256MiB"},
      {MiBBucket(255 * kMiB), "64-256MiB"},
      {MiBBucket(1023 * kMiB), "256MiB-1GiB"},
      {MiBBucket(1023 * kMiB + 1), ">=1GiB"},
      {MiBBucket(std::numeric_limits<uint64_t>::max()), ">=1GiB"},
      {PercentBucket(-5), "0-10"},
      {PercentBucket(10), "0-10"},
      {PercentBucket(11), "11-30"},
      {PercentBucket(30), "11-30"},
      {PercentBucket(31), "31-70"},
      {PercentBucket(70), "31-70"},
      {PercentBucket(71), "71-90"},
      {PercentBucket(90), "71-90"},
      {PercentBucket(91), ">90"},
      {PercentBucket(1000), ">90"},
      {SmallCountBucket(-1), "0"},
      {SmallCountBucket(0), "0"},
      {SmallCountBucket(1), "1-4"},
      {SmallCountBucket(4), "1-4"},
      {SmallCountBucket(5), "5-8"},
      {SmallCountBucket(8), "5-8"},
      {SmallCountBucket(9), "9-16"},
      {SmallCountBucket(16), "9-16"},
      {SmallCountBucket(17), ">16"},
      {TaskCountBucket(-3), "1-16"},
      {TaskCountBucket(0), "1-16"},
      {TaskCountBucket(16), "1-16"},
      {TaskCountBucket(17), "17-64"},
      {TaskCountBucket(64), "17-64"},
      {TaskCountBucket(65), "65-256"},
      {TaskCountBucket(256), "65-256"},
      {TaskCountBucket(257), ">256"},
      {EventCountBucket(0), "0"},
      {EventCountBucket(1), "1-999"},
      {EventCountBucket(999), "1-999"},
      {EventCountBucket(1000), "1k-10k"},
      {EventCountBucket(9999), "1k-10k"},
      {EventCountBucket(10000), "10k-100k"},
      {EventCountBucket(99999), "10k-100k"},
      {EventCountBucket(100000), ">=100k"},
      {UptimeBucket(0), "<1h"},
      {UptimeBucket(3599), "<1h"},
      {UptimeBucket(3600), "1-6h"},
      {UptimeBucket(21599), "1-6h"},
      {UptimeBucket(21600), "6-24h"},
      {UptimeBucket(86399), "6-24h"},
      {UptimeBucket(86400), "1-7d"},
      {UptimeBucket(604799), "1-7d"},
      {UptimeBucket(604800), ">=7d"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(ProbeFrameTest, RoundingIsHalfAwayFromZeroAndBounded) {
  EXPECT_EQ(RoundHalfAway(10.4), 10);
  EXPECT_EQ(RoundHalfAway(10.5), 11);
  EXPECT_EQ(RoundHalfAway(-10.5), -11);
  EXPECT_EQ(RoundHalfAway(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(RoundHalfAway(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(RoundHalfAway(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace fenwyr::probes
