#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::authsvc {

// Nobody is signed in: no stored credentials to take a token from. Compare with base::Is.
inline const base::Error& ErrNotLoggedIn() {
  static const base::Error err = base::Error::Sentinel("authsvc: not logged in");
  return err;
}

// A source of access tokens for calls to the service (the token broker is one).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual base::Result<std::string> GetValidAccessToken(const base::Context& ctx) = 0;
};

}  // namespace fenwyr::authsvc
