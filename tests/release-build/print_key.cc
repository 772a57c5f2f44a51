// Stands in for the client's Main: writes the update-signing key the process entry hands over to
// the file named by the first argument, byte for byte.
#include <cstdio>

#include "internal/app/main_app.h"

namespace fenwyr::app {

int Main(int argc, char** argv, const BuildSettings& build) {
  if (argc != 2) return 2;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  const size_t n = build.update_public_key.size();
  const bool ok = std::fwrite(build.update_public_key.data(), 1, n, out) == n;
  return std::fclose(out) == 0 && ok ? 0 : 1;
}

}  // namespace fenwyr::app
