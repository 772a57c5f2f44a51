/*
 * Reads settings and per-user directories from the process environment. The setting readers share
 * one path: a name is looked up with its prefix and without it, each value is trimmed, and a blank
 * one counts as unset. Text and numbers let the prefixed variable win, while booleans combine the
 * two. The directory functions build on each other, with AppDataDir falling back to UserConfigDir
 * and passing its error on. Nothing is cached, so a changed variable shows on the next call.
 */
#include "internal/base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "internal/base/strings.h"

namespace fenwyr::base {

// The name is copied into a string because getenv needs a terminating NUL, which a string_view
// does not promise.
std::optional<std::string> GetEnvTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  auto t = TrimSpace(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<bool> ParseBool(std::string_view value) {
  auto v = ToLowerASCII(TrimSpace(value));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

namespace {
std::string Prefixed(std::string_view name) { return "FENWYR_" + std::string(name); }

// The whole text must be one number: "12x" fails because parsing stops before the end, and a value
// beyond int64 fails through the error code. A plus is skipped only before a digit, so "+8" gives
// 8 while "+-3" is refused.
std::optional<int64_t> ParseInt(const std::optional<std::string>& v, int64_t min, int64_t max) {
  if (!v) return std::nullopt;
  const char* first = v->data();
  const char* last = v->data() + v->size();
  // from_chars takes no '+', the settings do.
  if (last - first > 1 && first[0] == '+' && first[1] >= '0' && first[1] <= '9') ++first;
  int64_t out = 0;
  auto res = std::from_chars(first, last, out);
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  if (out < min || out > max) return std::nullopt;
  return out;
}
}  // namespace

bool EnvSettingBool(std::string_view name, bool def) {
  auto a = GetEnvTrimmed(Prefixed(name));
  auto b = GetEnvTrimmed(name);
  auto pa = a ? ParseBool(*a) : std::nullopt;
  auto pb = b ? ParseBool(*b) : std::nullopt;
  // True wins from either side, so a prefixed "0" cannot switch off a plain "1".
  if (pa.value_or(false) || pb.value_or(false)) return true;
  // One readable false is enough to override a default of true; unreadable text such as "maybe"
  // has no say.
  if (pa || pb) return false;
  return def;
}

std::string EnvSettingString(std::string_view name, std::string_view def) {
  if (auto a = GetEnvTrimmed(Prefixed(name))) return *a;
  if (auto b = GetEnvTrimmed(name)) return *b;
  return std::string(def);
}

int64_t EnvSettingInt(std::string_view name, int64_t def) {
  return EnvSettingInt(name, def, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
}

// A prefixed value out of range falls through to the plain variable instead of being clamped. The
// default is returned as given, without a range check.
int64_t EnvSettingInt(std::string_view name, int64_t def, int64_t min, int64_t max) {
  if (auto a = ParseInt(GetEnvTrimmed(Prefixed(name)), min, max)) return *a;
  if (auto b = ParseInt(GetEnvTrimmed(name), min, max)) return *b;
  return def;
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // A zero return with a null result means the user has no entry, so both are checked. The
  // directory text lives in buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Result<std::string> UserConfigDir() {
  // A relative path is ignored and $HOME is tried next.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x);
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h) + "/.config";
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<std::string> AppDataDir() {
  if (const char* a = std::getenv("AppData"); a != nullptr && *a != '\0') {
    return std::string(a) + "/Fenwyr";
  }
  auto cfg = UserConfigDir();
  if (!cfg) return Fail(cfg.error());
  return *cfg + "/Fenwyr";
}

}  // namespace fenwyr::base
