// URLs as the feed's trust rules read them. Parsing keeps the path's escapes as written, so a
// path whose escaping is not the default one (and could mean something else to a server) is
// recognised and refused, and resolution follows RFC 3986 with dot segments removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"

namespace fenwyr::selfupdate {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// ASCII only, whatever the locale says.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The byte that the escape "%hh" at s[i] stands for, or nullopt when none starts there.
std::optional<char> EscapedByte(std::string_view s, size_t i) {
  if (s[i] != '%' || i + 3 > s.size()) return std::nullopt;
  auto byte = base::HexDecode(s.substr(i + 1, 2));
  if (!byte) return std::nullopt;
  return (*byte)[0];
}

// Every escape is "%" and two hexadecimal digits.
Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!EscapedByte(s, i)) return Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
    i += 2;
  }
  return Ok();
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (auto byte = EscapedByte(s, i)) {
      out.push_back(*byte);
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Characters a path carries unescaped by default: the unreserved ones and those reserved
// characters that mean nothing special inside a path.
bool PathCharUnescaped(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// A host: a registered name or an IPv4 address, or an IPv6 address in brackets; then an optional
// ":" and decimal port.
Status CheckHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    for (char c : host.substr(1, close - 1)) {
      const bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!(hex || c == ':' || c == '.')) {
        return Fail("invalid character " + base::Quote(std::string(1, c)) + " in host name");
      }
    }
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') {
      return Fail("invalid port " + base::Quote(port) + " after host");
    }
  } else {
    const size_t colon = host.rfind(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon);
    for (char c : name) {
      const bool ok = IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
      if (!ok) return Fail("invalid character " + base::Quote(std::string(1, c)) + " in host name");
    }
  }
  for (char c : port.substr(port.empty() ? 0 : 1)) {
    if (!IsDigit(c)) return Fail("invalid port " + base::Quote(port) + " after host");
  }
  return Ok();
}

// RFC 3986 merge and dot-segment removal over escaped paths; a trailing "." or ".." leaves a
// trailing slash.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::vector<std::string> out;
  std::string last;
  size_t start = 0;
  if (full.front() == '/') start = 1;
  for (;;) {
    const size_t slash = full.find('/', start);
    last = full.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (last == ".") {
      // dropped
    } else if (last == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(last);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string r = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  if (last == "." || last == "..") {
    if (r.back() != '/') r += '/';
  }
  return r;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("invalid control character in URL");
    if (c == ' ') return Fail("invalid space in URL");
  }
  URL u;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (auto st = CheckEscapes(u.fragment); !st) return Fail(st.error());
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.force_query = u.query.empty();
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = rest;
    return u;
  }
  if (u.scheme.empty()) {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (auto st = CheckEscapes(u.user); !st) return Fail(st.error());
    }
    if (auto st = CheckHost(authority); !st) return Fail(st.error());
    u.host = authority;
  }
  if (auto st = CheckEscapes(rest); !st) return Fail(st.error());
  u.path = rest;
  return u;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      s += "//";
      if (has_user) s += user + "@";
      s += host;
    }
    if (!path.empty() && path.front() != '/' && !host.empty()) s += '/';
    s += path;
  }
  if (force_query || !query.empty()) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

std::string URL::DecodedPath() const { return Unescape(path); }

URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    u.path = ResolvePath(ref.path, "");
    return u;
  }
  if (!ref.opaque.empty()) return u;
  if (ref.path.empty() && !ref.force_query && ref.query.empty()) {
    u.query = base.query;
    u.force_query = base.force_query;
    if (!ref.has_fragment) {
      u.has_fragment = base.has_fragment;
      u.fragment = base.fragment;
    }
  }
  u.host = base.host;
  u.has_user = base.has_user;
  u.user = base.user;
  u.path = ResolvePath(base.path, ref.path);
  return u;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // collapsed
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string EscapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    if (PathCharUnescaped(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool IsEncodedPathForm(std::string_view escaped_path) {
  return EscapePath(Unescape(escaped_path)) != escaped_path;
}

bool SameRedirectOrigin(const URL& a, const URL& b) {
  return base::EqualFoldASCII(a.scheme, b.scheme) && base::EqualFoldASCII(a.host, b.host) &&
         !a.has_user && !b.has_user;
}

Status ValidateTrustedUpdateURL(const URL& base, const URL& u) {
  if (!SameRedirectOrigin(base, u) || base.host.empty()) {
    return Fail("cross-origin update URL rejected");
  }
  if (!u.opaque.empty() || IsEncodedPathForm(u.path) || u.has_fragment) {
    return Fail("encoded or opaque update URL rejected");
  }
  const std::string p = u.DecodedPath();
  const std::string clean = CleanPath(p);
  if (p.empty() || (p != clean && p != clean + "/")) return Fail("unclean update path rejected");
  std::string b = CleanPath(base.DecodedPath());
  if (b.ends_with('/')) b.pop_back();
  if (clean != b && !clean.starts_with(b + "/")) {
    return Fail("update URL outside trusted path rejected");
  }
  return Ok();
}

}  // namespace fenwyr::selfupdate
