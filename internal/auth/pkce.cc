#include "internal/auth/pkce.h"

#include <openssl/sha.h>

#include "internal/base/base64.h"
#include "internal/base/ids.h"

namespace fenwyr::auth {

namespace {

base::Result<std::string> RandomToken() {
  std::string bytes(32, '\0');
  if (!base::SecureRandom(bytes.data(), bytes.size())) {
    return base::Fail("secure random source failed");
  }
  return Base64URLEncode(bytes);
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out = base::Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string ChallengeS256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Result<PKCEParams> GeneratePKCE() {
  PKCEParams p;
  auto verifier = RandomToken();
  if (!verifier) return base::Fail(base::Error::Wrap("auth: generate verifier", verifier.error()));
  auto state = RandomToken();
  if (!state) return base::Fail(base::Error::Wrap("auth: generate state", state.error()));
  p.verifier = std::move(*verifier);
  p.state = std::move(*state);
  p.challenge = ChallengeS256(p.verifier);
  return p;
}

}  // namespace fenwyr::auth
