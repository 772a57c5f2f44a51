/*
 * Derives how this computer presents itself at sign-in: a readable label and a stable hash, both
 * built from the host name.
 */
#include "internal/auth/device.h"

#include <limits.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "internal/base/ids.h"
#include "internal/base/strings.h"

namespace fenwyr::auth {

std::string HostName() {
  // Zero-filled, with the last byte kept from gethostname, so even a truncated name ends in a null
  // byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string DeviceLabel(std::string_view host) {
  std::string name(host);
  if (base::TrimSpace(host).empty()) name = "Fenwyr Client";
  return name + " (" + kPlatform + ")";
}

std::string DeviceFingerprint(std::string_view host) {
  std::string text = std::string("fenwyr-client|") + kPlatform + "|" + kArch + "|";
  text.append(host);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(digest, sizeof digest);
}

}  // namespace fenwyr::auth
