/*
 * Picks the server URL the client starts with and detects a restart after an update, using
 * environment variables for both.
 */
#include "internal/app/config.h"

#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/services/authsvc/server_url.h"

namespace fenwyr::app {

base::Result<ClientConfig> ClientConfig::Normalized() const {
  std::string url = server_url;
  // Blanks alone count as empty, so FENWYR_BASE_URL="" passes through BuiltInServerURL as "" and
  // becomes kDevServerURL here.
  if (base::TrimSpace(url).empty()) url = kDevServerURL;
  auto normalized = authsvc::NormalizeServerURL(url);
  if (!normalized) return base::Fail(base::Error::Wrap("server url", normalized.error()));
  ClientConfig out = *this;
  out.server_url = std::move(*normalized);
  return out;
}

std::string BuiltInServerURL(std::string_view built_in) {
  if (const char* env = std::getenv("FENWYR_BASE_URL")) return env;
  return std::string(built_in);
}

bool ConsumeRelaunchMarker() {
  const std::string name(kRelaunchMarker);
  const char* value = std::getenv(name.c_str());
  // " 1 " passes; "10" or an unset variable returns false.
  if (value == nullptr || base::TrimSpace(value) != "1") return false;
  // Run calls this first, before the application starts any thread.
  ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  return true;
}

}  // namespace fenwyr::app
