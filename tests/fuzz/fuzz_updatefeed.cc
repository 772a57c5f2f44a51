// The update feed's three documents as the updater decodes them (the first byte picks one). A
// document that decodes, written out again, decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/updatefeed/updatefeed.h"

namespace feed = fenwyr::updatefeed;

namespace {

template <typename Parse>
void RoundTrip(std::string_view json, Parse parse) {
  auto doc = parse(json);
  if (!doc) return;
  (void)doc->Validate();
  const std::string written = feed::ToJSON(*doc);
  auto again = parse(written);
  if (!again || feed::ToJSON(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      RoundTrip(json, feed::ParseChannelIndex);
      break;
    case 1:
      RoundTrip(json, feed::ParseReleaseRef);
      break;
    default:
      RoundTrip(json, feed::ParseManifest);
  }
  return 0;
}
