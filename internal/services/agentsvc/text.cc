#include "internal/services/agentsvc/text.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character at the start of `s` and its length in bytes; an invalid sequence (overlong,
// surrogate, beyond U+10FFFF, cut short) reads as U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kReplacement, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneLen(char32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct ClassRow {
  std::array<std::string_view, 7> parts;
  std::string_view code;
  errcodes::ErrorClass error_class;
};

// Searched in order; the first row with a matching part decides.
constexpr ClassRow kStreamErrorRows[] = {
    {{"505", "http version not supported", "http/1", "http_1_1_required", "no first frame",
      "unavailable", "connection refused"},
     "SERVER:UNAVAILABLE",
     errcodes::ErrorClass::kRetryable},
    {{"deadline", "timeout"}, "PROVIDER:REQUEST_TIMEOUT", errcodes::ErrorClass::kRetryable},
    {{"unauthenticated", "token"}, "AUTH:UNAUTHENTICATED", errcodes::ErrorClass::kNonRetryable},
    {{"insufficient", "credit"},
     "BILLING:INSUFFICIENT_CREDIT",
     errcodes::ErrorClass::kNonRetryable},
};

constexpr std::string_view kErrorMetadataKeys[] = {
    "request_id", "protocol",    "phase",         "status_code", "attempt_id",
    "trace_id",   "span_id",     "operation",     "service",     "region",
    "error_type", "api_version", "finish_reason", "error_code",  "error_class"};
constexpr size_t kMaxErrorMetadata = 12;
constexpr int kMaxErrorMetadataValueBytes = 256;

}  // namespace

std::string TruncateUTF8Bytes(std::string_view s, int max_bytes) {
  if (max_bytes < 1) return "";
  const auto limit = static_cast<size_t>(max_bytes);
  if (s.size() <= limit) return std::string(s);
  std::string out;
  out.reserve(limit);
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (out.size() + RuneLen(r) > limit) break;
    AppendRune(out, r);
    s.remove_prefix(n);
  }
  return out;
}

bool ContainsFoldStr(std::string_view s, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && LowerASCII(s[i + j]) == LowerASCII(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

StreamErrorClass ClassifyStreamErrorV2(const base::Error& err) {
  if (err.empty()) return {"", std::string(errcodes::ErrorClassName(errcodes::ErrorClass::kFatal))};
  const std::string& text = err.message();
  for (const auto& row : kStreamErrorRows) {
    for (std::string_view part : row.parts) {
      if (!part.empty() && ContainsFoldStr(text, part)) {
        return {std::string(row.code), std::string(errcodes::ErrorClassName(row.error_class))};
      }
    }
  }
  return {std::string(errcodes::kAgentStreamBroken),
          std::string(errcodes::ErrorClassName(errcodes::ErrorClass::kFatal))};
}

std::map<std::string, std::string> SanitizeErrorMetadata(
    const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> out;
  for (std::string_view key : kErrorMetadataKeys) {
    if (out.size() >= kMaxErrorMetadata) break;
    auto it = metadata.find(std::string(key));
    if (it != metadata.end()) {
      out.emplace(key, TruncateUTF8Bytes(it->second, kMaxErrorMetadataValueBytes));
    }
  }
  return out;
}

std::string ExtractToolTargetPath(std::string_view args_json) {
  auto parsed = base::ParseJSON(args_json);
  if (!parsed || !parsed->is_object()) return "";
  for (const char* key : {"path", "file_path", "filepath", "dir", "directory", "target_path"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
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
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace fenwyr::agentsvc
