/*
 * Checks a server URL by hand and rebuilds it in a uniform shape. The text is cut from left to
 * right into scheme, authority, path and query, as views into the caller's string, and the result
 * is joined into a new string at the end. Syntax is checked before the choice of scheme, so a
 * well-formed ftp URL gets the message about http while a malformed one is just invalid.
 */
#include "internal/services/authsvc/server_url.h"

#include <cctype>

#include "internal/base/strings.h"

namespace fenwyr::authsvc {
namespace {

// Digits and "+", "-", "." are allowed after the first character, so "1https" is refused.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters no host may hold (delimiters, blanks and quoting characters).
bool BadHostChar(char c) {
  static constexpr std::string_view kBad = " \"<>\\^`{|}/?#@";
  return kBad.find(c) != std::string_view::npos;
}

// True for empty text, which lets a host without a port through.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The host part of an authority without its user information: a name or an IPv4 address with an
// optional ":port", or "[IPv6]" with an optional ":port". False when it is malformed.
bool SplitHost(std::string_view hostport, std::string_view* host) {
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    // The brackets shield the colons of the address: "[::1]:8876" gives host "[::1]", brackets
    // kept, and port "8876".
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    *host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // With no colon, npos makes the next line take the whole text as the host.
    size_t colon = hostport.rfind(':');
    *host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    for (char c : *host) {
      if (BadHostChar(c) || c == '[' || c == ']') return false;
    }
  }
  return AllDigits(port);
}

}  // namespace

base::Result<std::string> NormalizeServerURL(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  if (s.empty()) return base::Fail("authsvc: server url is required");
  const auto invalid = [] { return base::Fail("authsvc: invalid server url"); };
  // Trimming has removed blanks at the ends, so this catches control characters inside, such as a
  // newline in the host.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid();
  }
  // Cut before any other split, so that ":", "/" or "?" inside a fragment cannot be taken for a
  // delimiter.
  s = s.substr(0, s.find('#'));

  // "localhost:8080" passes this step with "localhost" as its scheme and fails below, because
  // "8080" does not start with "//".
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return invalid();
  }
  std::string scheme = base::ToLowerASCII(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid();  // no authority, so no host
  rest.remove_prefix(2);

  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // User information ends at the last "@". It is skipped for the host check but stays in the
  // result, which is built from the whole authority.
  size_t at = authority.rfind('@');
  std::string_view host;
  if (!SplitHost(at == std::string_view::npos ? authority : authority.substr(at + 1), &host) ||
      host.empty()) {
    return invalid();
  }
  if (scheme != "http" && scheme != "https") {
    return base::Fail("authsvc: server url must start with http:// or https://");
  }

  // Slashes are stripped from the path apart from the query: "/base/?q=1" becomes "/base" plus
  // "?q=1".
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out = scheme + "://" + std::string(authority) + std::string(path);
  // The guard is needed because substr throws when the position is npos.
  if (q != std::string_view::npos) out += rest.substr(q);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace fenwyr::authsvc
