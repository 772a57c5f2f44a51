#pragma once

#include <string>

#include "internal/services/authsvc/runtime.h"

namespace fenwyr {

// Hands out one fixed token, or one fixed error.
class FixedTokens : public authsvc::Runtime {
 public:
  base::Result<std::string> GetValidAccessToken(const base::Context&) override {
    if (!err.empty()) return base::Fail(err);
    return token;
  }
  std::string token;
  std::string err;
};

}  // namespace fenwyr
