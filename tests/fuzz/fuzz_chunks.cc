// The chunk codec: a downloaded block decoded under the limit its manifest gives (the first byte
// picks it), and the block written from the same bytes. What decodes stays within the limit;
// what is written decodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/update/updatechunks/chunks.h"

namespace chunks = fenwyr::updatechunks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t limit = int64_t{1} << (data[0] % 23);  // 1 B to 4 MiB
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = chunks::DecodeBlock(bytes, limit);
  if (decoded && (decoded->empty() || static_cast<int64_t>(decoded->size()) > limit)) {
    std::abort();
  }
  if (bytes.empty()) return 0;
  auto encoded = chunks::EncodeBlock(bytes);
  if (!encoded) std::abort();
  auto back = chunks::DecodeBlock(*encoded, static_cast<int64_t>(bytes.size()));
  if (!back || *back != bytes) std::abort();
  return 0;
}
