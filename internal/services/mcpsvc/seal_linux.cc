/*
 * Implements the sealer by passing both calls straight to credstore; the object holds no state of
 * its own, so each PlatformSealer call can hand out a new one.
 */
#include "internal/credstore/credstore.h"
#include "internal/services/mcpsvc/seal.h"

namespace fenwyr::mcpsvc {
namespace {

class CredstoreSealer : public SecretSealer {
 public:
  base::Result<std::string> Seal(std::string_view plain) override {
    return credstore::SealSecret(plain);
  }
  base::Result<std::optional<std::string>> Open(std::string_view sealed) override {
    return credstore::OpenSecret(sealed);
  }
};

}  // namespace

std::shared_ptr<SecretSealer> PlatformSealer() { return std::make_shared<CredstoreSealer>(); }

}  // namespace fenwyr::mcpsvc
