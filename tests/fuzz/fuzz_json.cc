// base::ParseJSON, which reads tool arguments, MCP messages and Connect bodies. What it takes,
// written out again, reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = fenwyr::base::ParseJSON(text);
  if (!parsed) return 0;
  auto again = fenwyr::base::ParseJSON(fenwyr::base::WriteJSON(*parsed));
  if (!again || *again != *parsed) std::abort();
  // From then on the text stays as it is (the first writing may still change a number's type:
  // -0.0 is written "-0", which reads as the integer 0).
  const std::string written = fenwyr::base::WriteJSON(*again);
  auto third = fenwyr::base::ParseJSON(written);
  if (!third || fenwyr::base::WriteJSON(*third) != written) std::abort();
  return 0;
}
