// The client as a release build for the self-update scenario, never shipped: the same libraries
// as `fenwyr`, its version in bytes the test rewrites to make the next release from this very file,
// and the update-signing key read at start from the file FENWYR_TEST_UPDATE_KEY names (a key the
// test makes with openssl), so that no key is built into anything. FENWYR_TEST_UPDATE_IDLE_SECONDS
// shortens the idle time before it restarts into an update by itself, so that a test can wait it
// out. The version FENWYR_TEST_UPDATE_BROKEN_VERSION names exits with 3 unless asked --version.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/app/main_app.h"

namespace {

// The test finds this text in the executable and changes the version after the colon.
constexpr char kVersionMark[] = "fenwyr-update-test-version:0.9.0";
constexpr size_t kVersionAt = std::string_view("fenwyr-update-test-version:").size();

std::string KeyFromFile() {
  const char* path = std::getenv("FENWYR_TEST_UPDATE_KEY");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::chrono::seconds IdleMinimum() {
  const char* text = std::getenv("FENWYR_TEST_UPDATE_IDLE_SECONDS");
  if (text == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(std::strtol(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  // Read through a volatile pointer, so the text stays in the file as one piece.
  const char* volatile mark = kVersionMark;
  // A release that answers --version and fails every other start, before any of its code runs.
  const char* broken = std::getenv("FENWYR_TEST_UPDATE_BROKEN_VERSION");
  if (broken != nullptr && std::string_view(broken) == mark + kVersionAt &&
      !(argc == 2 && std::string_view(argv[1]) == "--version")) {
    return 3;
  }
  const std::string key = KeyFromFile();
  return fenwyr::app::Main(argc, argv,
                           {.version = mark + kVersionAt,
                            .base_url = "",
                            .update_public_key = key,
                            .update_idle_minimum = IdleMinimum()});
}
