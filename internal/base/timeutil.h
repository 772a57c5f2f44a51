#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fenwyr::base {

// `t + d`, held at the latest (or earliest) time the clock can represent instead of overflowing:
// a wait of "for ever" stays in the future. Every deadline made from a duration that comes from
// outside (a setting, a peer) goes through this.
template <typename Clock, typename Duration, typename Rep, typename Period>
std::chrono::time_point<Clock, Duration> AddSaturating(std::chrono::time_point<Clock, Duration> t,
                                                       std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, Duration>;
  using Wide = std::chrono::duration<long double, typename Duration::period>;
  // Compared in floating point: `d` may not fit the clock's unit at all.
  const long double sum =
      t.time_since_epoch().count() + std::chrono::duration_cast<Wide>(d).count();
  if (sum >= static_cast<long double>(Duration::max().count())) return TP::max();
  if (sum <= static_cast<long double>(Duration::min().count())) return TP::min();
  return t + std::chrono::duration_cast<Duration>(d);
}

// The steady clock's now plus `d`, saturating.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> d) {
  return AddSaturating(std::chrono::steady_clock::now(), d);
}

// Signed Unix milliseconds: the time unit of the wire, events and the store.
inline int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A duration as Go writes it: "2m0s", "1h0m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in local time. `frac_digits` < 0: fraction up to nanoseconds with trailing zeros
// dropped (and no point when zero); otherwise exactly that many fractional digits.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, int frac_digits = -1);
// RFC 3339 in UTC ("Z"), fraction as above.
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, int frac_digits = -1);

}  // namespace fenwyr::base
