#include "internal/base/timeutil.h"

#include <cstdio>
#include <ctime>

namespace fenwyr::base {

namespace {

std::string Format(std::chrono::system_clock::time_point t, int frac_digits, bool utc) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t ns = ns_total % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm_value {};
  if (utc) {
    gmtime_r(&tt, &tm_value);
  } else {
    localtime_r(&tt, &tm_value);
  }
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm_value);
  std::string out(date);

  char frac[16];
  snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
  std::string f(frac);
  if (frac_digits < 0) {
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) out += "." + f;
  } else if (frac_digits > 0) {
    out += "." + f.substr(0, static_cast<size_t>(frac_digits > 9 ? 9 : frac_digits));
  }

  if (utc) {
    out += "Z";
  } else {
    long off = tm_value.tm_gmtoff;
    if (off == 0) {
      out += "Z";
    } else {
      char zone[32];
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
      out += zone;
    }
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, int frac_digits) {
  return Format(t, frac_digits, false);
}

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, int frac_digits) {
  return Format(t, frac_digits, true);
}

}  // namespace fenwyr::base
