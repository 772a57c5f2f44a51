// Content redaction of any text a tool shows (a file, a command's output). Whatever comes before
// it, a token of a shape the redaction knows on a line of its own never comes out unmasked.
// Whether a cut prefix masks as the whole text does is left to the redaction's own tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/redact/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kSecret = "C3J27XDCG2LmlZGEONYlgCtjfIZ4SOcMz9CP";
  // Text that holds those characters itself may show them.
  if (fenwyr::redact::SanitizeContent(text).find(kSecret) != std::string::npos) return 0;
  std::string planted(text);
  planted += "\ntoken ghp_";
  planted += kSecret;
  planted += "\n";
  if (fenwyr::redact::SanitizeContent(planted).find(kSecret) != std::string::npos) std::abort();
  return 0;
}
