/*
 * Turns the kernel release reported by uname into an OS token that has three numbers whatever the
 * input.
 */
#include <sys/utsname.h>

#include <cctype>

#include "shared/useragent/useragent.h"

namespace fenwyr::useragent {

std::string LinuxOSToken(std::string_view release) {
  // Up to three dot-separated leading numbers; the distribution suffix is not part of the version.
  unsigned long parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
    unsigned long value = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      value = value * 10 + static_cast<unsigned long>(release[i] - '0');
      // Clamping after each digit keeps the following value * 10 + digit within a 64-bit unsigned
      // long, however long the run of digits.
      if (value > 0xFFFFFFFFul) value = 0xFFFFFFFFul;
      ++i;
    }
    parts[n] = value;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return "Linux " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]);
}

std::string OSToken() {
  struct utsname u;
  // A failed uname gives "Linux 0.0.0", so callers have no error to handle.
  if (::uname(&u) != 0) return LinuxOSToken("");
  return LinuxOSToken(u.release);
}

}  // namespace fenwyr::useragent
