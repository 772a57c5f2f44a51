// `fenwyr_release_key_verify KEY DOCUMENT SIGNATURE`: exit status 0 when the client, given KEY as
// its update-signing key, accepts SIGNATURE (64 raw bytes) over DOCUMENT as it accepts a signed
// feed document; 1 when it refuses, 2 for a bad command line or an unreadable file.
#include <cstdio>
#include <string>

#include "internal/update/selfupdate/internal.h"
#include "internal/utils/filex/filex.h"

int main(int argc, char** argv) {
  using fenwyr::filex::ReadFile;
  if (argc != 4) return 2;
  auto key = ReadFile(argv[1]);
  auto document = ReadFile(argv[2]);
  auto signature = ReadFile(argv[3]);
  if (!key || !document || !signature) return 2;
  auto parsed = fenwyr::selfupdate::ParsePublicKey(*key);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    return 1;
  }
  const std::string digest = fenwyr::selfupdate::SHA256(*document);
  return fenwyr::selfupdate::VerifyEd25519(*parsed, digest, *signature) ? 0 : 1;
}
