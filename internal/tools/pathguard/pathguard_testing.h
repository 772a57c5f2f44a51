#pragma once

// Test-only access to the path guard's walk, so that a race with another process can be staged
// at an exact step rather than hoped for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwyr::pathguard::testing {

// Called by the component walk after each component below the root has been inspected (or, when
// opening, opened) and before the next one is looked at, with the root-relative path walked so
// far. While a hook is installed every operation takes the component walk (no single-call open).
using WalkHook = std::function<void(std::string_view walked)>;

// Installs `hook` for its lifetime. Not for concurrent use.
class ScopedWalkHook {
 public:
  explicit ScopedWalkHook(WalkHook hook);
  ~ScopedWalkHook();
  ScopedWalkHook(const ScopedWalkHook&) = delete;
  ScopedWalkHook& operator=(const ScopedWalkHook&) = delete;
};

// Makes SensitiveHardLinkReason look for the files of `places` instead of the machine's own, for
// its lifetime. Not for concurrent use.
class ScopedSensitivePlaces {
 public:
  explicit ScopedSensitivePlaces(const std::vector<std::pair<std::string, std::string>>& places);
  ~ScopedSensitivePlaces();
  ScopedSensitivePlaces(const ScopedSensitivePlaces&) = delete;
  ScopedSensitivePlaces& operator=(const ScopedSensitivePlaces&) = delete;
};

// IsSensitiveAbsPath's answer as it would be with these data and credential folders.
std::optional<std::string> SensitiveReasonFor(std::string_view abs_path,
                                              const std::string& data_dir,
                                              const std::string& cred_dir);

}  // namespace fenwyr::pathguard::testing
