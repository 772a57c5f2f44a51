#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::updatefeed {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

Status Wrapped(std::string_view prefix, const Status& inner) {
  if (inner) return Ok();
  return Fail(Error::Wrap(prefix, inner.error()));
}

Status SchemaIs(std::string_view got, std::string_view want) {
  if (got == want) return Ok();
  return Fail("schema: must be " + base::Quote(want));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A SemVer number: "0" or a digit 1-9 followed by digits.
bool IsVersionNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated non-empty identifiers of ASCII letters, digits and hyphens.
bool IsIdentifierList(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    if (!IsDigit(s[i]) && !IsAlpha(s[i]) && s[i] != '-') return false;
  }
  return true;
}

// Lower-casing changes the text: an upper-case letter, or a byte that is no UTF-8 (which a
// lower-casing pass replaces).
bool ChangesUnderLowerCase(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || u_tolower(c) != c) return true;
  }
  return false;
}

// Strict Base64 of the standard alphabet without padding: nullopt when the text has a padding
// sign, a foreign character, a length no encoding has, or unused trailing bits set.
std::optional<std::string> DecodeRawBase64(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  switch (text.size() % 4) {
    case 0:
      break;
    case 2:
      padded += "==";
      break;
    case 3:
      padded += "=";
      break;
    default:
      return std::nullopt;
  }
  return base::Base64Decode(padded);
}

// One round of path-segment percent-decoding ("+" stays "+"). The error names the bad escape.
base::Result<std::string> UnescapePathOnce(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail("invalid URL escape " + base::Quote(s.substr(i)));
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The URL reference parse of a path-only reference: refuses what a URL parser refuses for it,
// and reports whether the text is an absolute URL (it has a scheme).
Status ParseReference(std::string_view s, bool& has_scheme) {
  has_scheme = false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("invalid control character in URL");
  }
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      has_scheme = true;
    }
    break;
  }
  if (has_scheme) return Ok();
  const std::string_view first = s.substr(0, s.find('/'));
  if (first.find(':') != std::string_view::npos) {
    return Fail("first path segment in URL cannot contain colon");
  }
  if (auto decoded = UnescapePathOnce(s); !decoded) return Fail(decoded.error());
  return Ok();
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The decimal value of `s[pos, pos+n)`, or -1 when a character there is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool IsCanonicalRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return false;
  }
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    const size_t start = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    const size_t digits = pos - start;
    // Nanoseconds at most, and no trailing zero: a zero fraction is written without one.
    if (digits == 0 || digits > 9 || s[pos - 1] == '0') return false;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const int zh = Digits(zone, 1, 2), zm = Digits(zone, 4, 2);
  if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return false;
  // A zero offset is written "Z".
  return zh != 0 || zm != 0;
}

Status ValidateSemVer(std::string_view v) {
  const size_t plus = v.find('+');
  const std::string_view build = plus == std::string_view::npos ? "" : v.substr(plus + 1);
  const std::string_view head = v.substr(0, plus);
  const size_t dash = head.find('-');
  const std::string_view pre = dash == std::string_view::npos ? "" : head.substr(dash + 1);
  const std::string_view core = head.substr(0, dash);
  bool ok = true;
  size_t parts = 0;
  size_t start = 0;
  for (size_t i = 0; i <= core.size() && ok; ++i) {
    if (i == core.size() || core[i] == '.') {
      ok = IsVersionNumber(core.substr(start, i - start));
      ++parts;
      start = i + 1;
    }
  }
  ok = ok && parts == 3;
  if (ok && dash != std::string_view::npos) ok = IsIdentifierList(pre);
  if (ok && plus != std::string_view::npos) ok = IsIdentifierList(build);
  if (!ok) return Fail("must be canonical SemVer 2.0.0");
  if (dash == std::string_view::npos) return Ok();
  start = 0;
  for (size_t i = 0; i <= pre.size(); ++i) {
    if (i != pre.size() && pre[i] != '.') continue;
    const std::string_view id = pre.substr(start, i - start);
    start = i + 1;
    bool numeric = true;
    for (char c : id) numeric = numeric && IsDigit(c);
    if (numeric && id.size() > 1 && id[0] == '0') {
      return Fail("numeric prerelease identifier " + base::Quote(id) + " has a leading zero");
    }
  }
  return Ok();
}

Status ValidateChannel(std::string_view channel) {
  if (channel == "stable" || channel == "beta" || channel == "nightly") return Ok();
  return Fail("channel: unsupported value " + base::Quote(channel));
}

Status ValidatePlatform(std::string_view platform) {
  if (platform == "windows" || platform == "darwin" || platform == "linux") return Ok();
  return Fail("platform: unsupported value " + base::Quote(platform));
}

Status ValidateArch(std::string_view arch) {
  if (arch == "amd64" || arch == "arm64") return Ok();
  return Fail("arch: unsupported value " + base::Quote(arch));
}

Status ValidateDigest(std::string_view digest) {
  if (digest.size() != 64 || ChangesUnderLowerCase(digest)) {
    return Fail("must contain 64 lowercase hexadecimal characters");
  }
  for (size_t i = 0; i < digest.size(); ++i) {
    if (HexValue(digest[i]) < 0) {
      return Fail("invalid hexadecimal digest: invalid byte " + base::Quote(digest.substr(i, 1)) +
                  " at offset " + std::to_string(i));
    }
  }
  return Ok();
}

Status ValidateSignature(std::string_view signature) {
  if (signature.empty()) return Fail("signature: must not be empty");
  std::optional<std::string> bytes = DecodeRawBase64(signature);
  // Only a text that is no unpadded Base64 at all gets the padded reading.
  if (!bytes) bytes = base::Base64Decode(signature);
  if (!bytes || bytes->size() != 64) return Fail("signature: must encode 64 Ed25519 bytes");
  return Ok();
}

Status ValidateRelativePath(std::string_view path) {
  if (path.empty()) return Fail("must not be empty");
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return Fail("must not contain NUL or backslash");
  }
  if (path[0] == '/' || path.find_first_of("?#") != std::string_view::npos) {
    return Fail("must be a relative path without query or fragment");
  }
  bool has_scheme = false;
  if (auto st = ParseReference(path, has_scheme); !st) {
    return Fail(Error::Wrap("invalid relative path", st.error()));
  }
  // Without "?", "#" and a leading "/", nothing but a scheme can make the reference carry a host,
  // user information or an opaque part.
  if (has_scheme) return Fail("must not be an absolute URL");
  std::string decoded(path);
  for (int round = 0; round < 4; ++round) {
    auto next = UnescapePathOnce(decoded);
    if (!next) return Fail(Error::Wrap("invalid path escape", next.error()));
    if (*next == decoded) break;
    decoded = std::move(*next);
  }
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos ||
      (!decoded.empty() && decoded[0] == '/')) {
    return Fail("encoded path escapes are unsafe");
  }
  for (const std::string& segment : base::Split(decoded, '/')) {
    if (segment.empty() || segment == "." || segment == "..") {
      return Fail("must contain only non-empty, non-traversal segments");
    }
  }
  return Ok();
}

Status ValidateFileName(std::string_view name) {
  if (auto st = ValidateRelativePath(name); !st) return st;
  if (name.find('/') != std::string_view::npos) return Fail("must be a base file name");
  return Ok();
}

Status ManifestRef::Validate() const {
  if (auto st = Wrapped("digest", ValidateDigest(digest)); !st) return st;
  if (auto st = Wrapped("path", ValidateRelativePath(path)); !st) return st;
  if (size <= 0) return Fail("size: must be positive");
  return Wrapped("signaturePath", ValidateRelativePath(signature_path));
}

Status Installer::Validate() const {
  if (auto st = Wrapped("fileName", ValidateFileName(file_name)); !st) return st;
  if (auto st = Wrapped("path", ValidateRelativePath(path)); !st) return st;
  if (size <= 0) return Fail("size: must be positive");
  if (auto st = Wrapped("sha256", ValidateDigest(sha256)); !st) return st;
  if (auto st = ValidateSignature(signature); !st) return st;
  return Wrapped("signaturePath", ValidateRelativePath(signature_path));
}

Status ReleaseRef::Validate() const {
  if (auto st = SchemaIs(schema, kReleaseSchema); !st) return st;
  if (auto st = Wrapped("version", ValidateSemVer(version)); !st) return st;
  if (auto st = ValidatePlatform(platform); !st) return st;
  if (auto st = ValidateArch(arch); !st) return st;
  if (auto st = Wrapped("manifest", manifest.Validate()); !st) return st;
  return Wrapped("installer", installer.Validate());
}

Status ChannelIndex::Validate() const {
  if (auto st = SchemaIs(schema, kChannelSchema); !st) return st;
  if (auto st = ValidateChannel(channel); !st) return st;
  if (generation == 0) return Fail("generation: must be positive");
  if (!IsCanonicalRFC3339(updated_at)) return Fail("updatedAt: must be canonical RFC3339");
  if (auto st = Wrapped("currentVersion", ValidateSemVer(current_version)); !st) return st;
  if (auto st = Wrapped("currentRelease", current_release.Validate()); !st) return st;
  if (current_version != current_release.version) {
    return Fail("currentVersion: must match currentRelease.version");
  }
  return Ok();
}

Status Artifact::Validate() const {
  if (auto st = Wrapped("fileName", ValidateFileName(file_name)); !st) return st;
  if (size <= 0) return Fail("size: must be positive");
  if (auto st = Wrapped("sha256", ValidateDigest(sha256)); !st) return st;
  return ValidateSignature(signature);
}

Status Chunking::Validate() const {
  if (scheme != kChunkingScheme) return Fail("scheme: must be " + base::Quote(kChunkingScheme));
  if (min_size <= 0 || avg_size < min_size || max_size < avg_size) {
    return Fail("sizes: require 0 < minSize <= avgSize <= maxSize");
  }
  if (normalization < 0) return Fail("normalization: must not be negative");
  return Ok();
}

Status Chunk::Validate() const {
  if (index < 0 || offset < 0) return Fail("index and offset must not be negative");
  if (raw_size <= 0 || encoded_size <= 0) return Fail("rawSize and encodedSize must be positive");
  if (auto st = Wrapped("sha256", ValidateDigest(sha256)); !st) return st;
  if (auto st = Wrapped("encodedSha256", ValidateDigest(encoded_sha256)); !st) return st;
  return Wrapped("path", ValidateRelativePath(path));
}

Status Manifest::Validate() const {
  if (auto st = SchemaIs(schema, kManifestSchema); !st) return st;
  if (auto st = Wrapped("version", ValidateSemVer(version)); !st) return st;
  if (auto st = ValidatePlatform(platform); !st) return st;
  if (auto st = ValidateArch(arch); !st) return st;
  if (auto st = Wrapped("artifact", artifact.Validate()); !st) return st;
  if (auto st = Wrapped("chunking", chunking.Validate()); !st) return st;
  if (chunks.empty()) return Fail("chunks: must not be empty");
  // Unsigned: a total past the largest offset fails the next chunk's offset (or the artifact's
  // size) before another size is added, so two chunk sizes are the most it ever sums.
  uint64_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::string at = "chunks[" + std::to_string(i) + "]";
    if (auto st = Wrapped(at, c.Validate()); !st) return st;
    if (c.index != static_cast<int64_t>(i)) {
      return Fail(at + ": index must be " + std::to_string(i));
    }
    if (static_cast<uint64_t>(c.offset) != total) {
      return Fail(at + ": offset must be " + std::to_string(total));
    }
    total += static_cast<uint64_t>(c.raw_size);
  }
  if (total != static_cast<uint64_t>(artifact.size)) {
    return Fail("chunks: raw sizes do not match artifact size");
  }
  return Ok();
}

}  // namespace fenwyr::updatefeed
