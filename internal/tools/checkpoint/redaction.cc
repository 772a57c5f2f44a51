#include "internal/tools/checkpoint/redaction.h"

namespace fenwyr::checkpoint {

// Until the content filter is linked in, a diff shows no content at all: a secret must never
// reach the interface through a checkpoint diff.
bool IsSensitivePathForDiff(std::string_view) { return true; }
std::string SanitizeForDiff(std::string_view) { return {}; }

}  // namespace fenwyr::checkpoint
