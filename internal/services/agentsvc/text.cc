/*
 * Narrows error metadata to an allowlist, describes a prompt to the log by size and digest, and
 * takes a prefix of UTF-8 text counted in characters. The functions keep no state between calls.
 */
#include "internal/services/agentsvc/text.h"

#include <openssl/sha.h>

#include "internal/base/ids.h"
#include "internal/base/json.h"

namespace fenwyr::agentsvc {
namespace {

constexpr std::string_view kErrorMetadataKeys[] = {
    "request_id", "protocol",    "phase",         "status_code", "attempt_id",
    "trace_id",   "span_id",     "operation",     "service",     "region",
    "error_type", "api_version", "finish_reason", "error_code",  "error_class"};
constexpr size_t kMaxErrorMetadata = 12;
constexpr int kMaxErrorMetadataValueBytes = 256;

}  // namespace

std::map<std::string, std::string> SanitizeErrorMetadata(
    const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> out;
  // The walk follows the allowlist, not the input, so when more than twelve keys match, the names
  // late in the list drop out whatever else the map holds.
  for (std::string_view key : kErrorMetadataKeys) {
    if (out.size() >= kMaxErrorMetadata) break;
    auto it = metadata.find(std::string(key));
    if (it != metadata.end()) {
      out.emplace(key, TruncateUTF8Bytes(it->second, kMaxErrorMetadataValueBytes));
    }
  }
  return out;
}

std::vector<logx::Attr> PromptAttrs(std::string_view key, std::string_view prompt) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(prompt.data()), prompt.size(), digest);
  // Six bytes tell log lines of one prompt apart without saying anything about it.
  return {logx::Attr(std::string(key) + "_bytes", static_cast<uint64_t>(prompt.size())),
          logx::Attr(std::string(key) + "_sha256", base::HexEncode(digest, 6))};
}

std::string_view FirstCodePoints(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "éa" with n = 1,
    // byte 0 raises seen to 1, byte 1 is skipped, and 'a' at index 2 ends the prefix at two bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace fenwyr::agentsvc
