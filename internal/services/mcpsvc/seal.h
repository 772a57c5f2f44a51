#pragma once

// The current user's protection of secret values at rest. On Linux it is the sealing of the
// sign-in credentials (their key, owner-only in the user's home).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::mcpsvc {

class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  // Bytes that only this user can open again.
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
  // nullopt when `sealed` does not open (damaged, or sealed with a key since replaced); an error
  // when nothing can be opened now (the key cannot be read).
  virtual base::Result<std::optional<std::string>> Open(std::string_view sealed) = 0;
};

std::shared_ptr<SecretSealer> PlatformSealer();

}  // namespace fenwyr::mcpsvc
