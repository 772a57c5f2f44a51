/*
 * Checks that adding a duration to a time point stops at the clock's ends instead of wrapping, and
 * that durations print in Go's form. The two tests are independent: one compares sums near the
 * limits of the steady and system clocks, the other runs a table of values.
 */
#include "internal/base/timeutil.h"

#include <gtest/gtest.h>

namespace fenwyr::base {
namespace {

TEST(AddSaturatingTest, HoldsAtTheClocksEnds) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto max = steady_clock::time_point::max();
  const auto min = steady_clock::time_point::min();
  EXPECT_EQ(AddSaturating(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(AddSaturating(now, -seconds(5)), now - seconds(5));
  EXPECT_EQ(AddSaturating(now, nanoseconds::max()), max);
  EXPECT_EQ(AddSaturating(now, seconds(9'223'372'037)), max);  // beyond nanoseconds itself
  EXPECT_EQ(AddSaturating(now, hours::max()), max);
  // Starting at the bound itself, the early return must answer before any integer addition, which
  // would overflow.
  EXPECT_EQ(AddSaturating(max, nanoseconds(1)), max);
  EXPECT_EQ(AddSaturating(min + seconds(1), -seconds(5)), min);
  const auto wall = system_clock::now();
  EXPECT_EQ(AddSaturating(wall, seconds::max()), system_clock::time_point::max());
  EXPECT_GT(DeadlineAfter(nanoseconds::max()), now);
}

TEST(FormatDurationTest, GoForms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {milliseconds(100), "100ms"},
      {microseconds(2500), "2.5ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(120), "2m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {-seconds(5), "-5s"},
      {-milliseconds(1), "-1ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // A failure also prints the nanosecond count, which identifies the table row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace fenwyr::base
