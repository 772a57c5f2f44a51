// Stands for a release in the updater's tests: an executable that answers --version as the
// client does, with the version FENWYR_TEST_PRINTED_VERSION names (nothing when it is unset).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* version = std::getenv("FENWYR_TEST_PRINTED_VERSION");
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0 && version != nullptr) {
    std::printf("%s\n", version);
  }
  return 0;
}
