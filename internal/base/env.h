#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::base {

// The value of an environment variable, trimmed; nullopt when unset or blank.
std::optional<std::string> GetEnvTrimmed(std::string_view name);

// "1/true/yes/on" → true, "0/false/no/off" → false (any letter case, trimmed), else nullopt.
std::optional<bool> ParseBool(std::string_view value);

// Settings with a "FENWYR_"-prefixed variable and a plain one, as the debug-logging settings use:
// a boolean is on when either variable switches it on;
bool EnvSettingBool(std::string_view name, bool def = false);
// a text takes the prefixed value when set, else the plain one, else `def`;
std::string EnvSettingString(std::string_view name, std::string_view def = "");
// a number takes the prefixed value when it parses, else the plain one when it parses, else `def`.
int64_t EnvSettingInt(std::string_view name, int64_t def);
// The same for a narrower type: a value outside [min, max] counts as not parsing.
int64_t EnvSettingInt(std::string_view name, int64_t def, int64_t min, int64_t max);

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();
// The per-user configuration directory: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::string> UserConfigDir();
// The application-data directory: $AppData/Fenwyr when AppData is set, else the per-user
// configuration directory + "/Fenwyr".
Result<std::string> AppDataDir();

}  // namespace fenwyr::base
