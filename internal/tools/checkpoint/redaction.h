#pragma once

// What a checkpoint diff shows of file content: nothing of a sensitive file, and secrets masked.

#include <string>
#include <string_view>

namespace fenwyr::checkpoint {

bool IsSensitivePathForDiff(std::string_view path);
std::string SanitizeForDiff(std::string_view text);

}  // namespace fenwyr::checkpoint
