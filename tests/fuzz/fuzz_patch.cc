// patch::Apply, as apply_patch calls it on a file's content and the model's patch (the input: the
// content, a NUL byte, the patch). A patch without a hunk changes nothing, and the same call
// gives the same answer again, a refusal the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/tools/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view content = cut == std::string_view::npos ? "" : input.substr(0, cut);
  const std::string_view patch = cut == std::string_view::npos ? input : input.substr(cut + 1);
  auto first = fenwyr::patch::Apply(content, patch);
  auto second = fenwyr::patch::Apply(content, patch);
  if (first.has_value() != second.has_value()) std::abort();
  if (first ? *first != *second : first.error().message() != second.error().message()) {
    std::abort();
  }
  const bool has_hunk = patch.starts_with("@@") || patch.find("\n@@") != std::string_view::npos;
  if (!has_hunk && (!first || *first != content)) std::abort();
  return 0;
}
