/*
 * Turns durations and wall-clock times into text. Both RFC 3339 functions go through Format, which
 * differs for them only in the calendar conversion and the zone suffix. FormatDuration fills a
 * buffer from its end towards its start, with FormatFrac and FormatInt each taking the current
 * start and returning the new one.
 */
#include "internal/base/timeutil.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace fenwyr::base {

namespace {

std::string Format(std::chrono::system_clock::time_point t, int frac_digits, bool utc) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t ns = ns_total % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. One nanosecond
  // before the epoch becomes second -1 with 999999999 ns.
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
    // The padded digits are cut, not rounded: 0.999 s with one digit gives ".9".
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
      // The sign is taken off first, so hours and minutes both come out positive: -12600 gives
      // "-03:30".
      if (off < 0) off = -off;
      snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
      out += zone;
    }
  }
  return out;
}

// Writes the fraction digits of v (prec of them, trailing zeros dropped) before `w`.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Printing starts at the lowest non-zero digit. The division runs for every digit, leaving the
    // whole part in v: 1500000000 with prec 9 writes ".5" and leaves 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "2m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, since the magnitude of INT64_MIN does not fit an int64_t.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character is written first.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, int frac_digits) {
  return Format(t, frac_digits, false);
}

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, int frac_digits) {
  return Format(t, frac_digits, true);
}

}  // namespace fenwyr::base
