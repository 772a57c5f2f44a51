// The client as a release build for the self-update scenario, never shipped: the same libraries
// as `fenwyr`, its version in bytes the test rewrites to make the next release from this very file,
// and the update-signing key read at start from the file FENWYR_TEST_UPDATE_KEY names (a key the
// test makes with openssl), so that no key is built into anything. FENWYR_TEST_UPDATE_IDLE_SECONDS
// shortens the idle time before it restarts into an update by itself, so that a test can wait it
// out. The version FENWYR_TEST_UPDATE_BROKEN_VERSION names exits with 3 unless asked --version;
// the one FENWYR_TEST_UPDATE_HANG_VERSION names hangs instead. FENWYR_TEST_UPDATE_TRIAL_SECONDS
// shortens the time a relaunched update has to come up.
#include <unistd.h>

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

std::chrono::seconds SecondsFrom(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(std::strtol(text, nullptr, 10));
}

// Whether this build is the version `name` names and runs for more than --version.
bool Named(const char* name, std::string_view version, int argc, char** argv) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == version &&
         !(argc == 2 && std::string_view(argv[1]) == "--version");
}

}  // namespace

int main(int argc, char** argv) {
  // Read through a volatile pointer, so the text stays in the file as one piece.
  const char* volatile mark = kVersionMark;
  // A release that answers --version and fails every other start, before any of its code runs.
  const std::string_view version = mark + kVersionAt;
  if (Named("FENWYR_TEST_UPDATE_BROKEN_VERSION", version, argc, argv)) return 3;
  if (Named("FENWYR_TEST_UPDATE_HANG_VERSION", version, argc, argv)) {
    for (;;) ::pause();
  }
  const std::string key = KeyFromFile();
  return fenwyr::app::Main(
      argc, argv,
      {.version = mark + kVersionAt,
       .base_url = "",
       .update_public_key = key,
       .update_idle_minimum = SecondsFrom("FENWYR_TEST_UPDATE_IDLE_SECONDS"),
       .update_trial_deadline = SecondsFrom("FENWYR_TEST_UPDATE_TRIAL_SECONDS")});
}
