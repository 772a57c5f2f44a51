#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::app {

// The local development endpoint used when no base URL is configured.
inline constexpr std::string_view kDevServerURL = "http://127.0.0.1:8876";

// Set by the update coordinator just before the restart into a new version.
inline constexpr std::string_view kRelaunchMarker = "FENWYR_UPDATE_RELAUNCHED";

// The shell's configuration.
struct ClientConfig {
  std::string server_url;

  // A copy with the base URL normalised (an empty one means kDevServerURL), or the error.
  base::Result<ClientConfig> Normalized() const;
};

// The base URL to start with: `built_in` (fixed at build time), unless FENWYR_BASE_URL is set in
// the environment for development (set but empty selects the development endpoint).
std::string BuiltInServerURL(std::string_view built_in);

// True when the relaunch marker reads "1" (blanks around it allowed); it is then removed from the
// environment. Any other value is left in place.
bool ConsumeRelaunchMarker();

}  // namespace fenwyr::app
