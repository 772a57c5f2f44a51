#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fenwyr::base {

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
