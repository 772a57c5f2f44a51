#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::auth {

// The PKCE values of one sign-in (S256): verifier and state are 32 random bytes each, the
// challenge is SHA-256 of the verifier's text; all three are unpadded base64url (43 characters).
struct PKCEParams {
  std::string verifier;
  std::string challenge;
  std::string state;
};

base::Result<PKCEParams> GeneratePKCE();

// base64url of SHA-256 of `verifier`, without "=" padding.
std::string ChallengeS256(std::string_view verifier);

// Unpadded base64url of arbitrary bytes.
std::string Base64URLEncode(std::string_view data);

}  // namespace fenwyr::auth
