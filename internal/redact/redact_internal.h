#pragma once

// Steps of redaction that the tests reach directly.

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fenwyr::redact::internal {

// Whether the value assigned to `key` is masked: never for a key that is not secret-bearing, an
// empty value, a literal such as true or null or a type name; always, whatever it looks like, for
// a strong name (password, secret, api key, private key, access token, Authorization, ...). A
// name that is secret-bearing only through "token", "_key" or "key_" (max_tokens, cache_key)
// masks a value that looks like a secret: a literal after a fallback (env.T || "abc"), or a value
// that is neither a reference to one kept elsewhere ($VAR, ${VAR}, {{ ... }}) nor a number, a code
// expression or a path.
bool ShouldRedactValue(std::string_view key, std::string_view value);
// The same for a key that begins its line (a setting, not a word of a sentence): a value that
// reads as words is prose only when it begins as a message does ("must be 12 characters").
bool ShouldRedactLineValue(std::string_view key, std::string_view value);
// The same with every secret-bearing key counted as strong.
bool ShouldRedactAnyValue(std::string_view key, std::string_view value);

// Whether `s` holds upper-case and lower-case letters and digits: what random text does and names
// of things rarely do.
bool MixesCaseAndDigits(std::string_view s);

// Whether `v` is a shell variable ($NAME of letters and "_", ${name}) whose name is a name, not
// random text.
bool IsShellReference(std::string_view v);

// The options every rule's pattern is compiled with: bytes (Latin-1), not UTF-8, so a stray
// invalid byte lets no line escape the rules; no logging.
re2::RE2::Options MatchOptions();

// A name whose value is masked whatever it looks like.
bool IsStrongKeyName(std::string_view name);

// Whole-text passes over secrets that span lines; each writes `out` and returns true when it
// changed something. Key material without its markers (the end of a private key whose
// beginning was cut off, or three or more equal lines of encoded bytes) is masked line by line;
// the data and stringData blocks of a Kubernetes Secret (YAML or JSON) keep their keys.
bool RedactKeyMaterialRuns(std::string_view text, std::string& out);
bool RedactKubernetesSecretData(std::string_view text, std::string& out);
// The password of each .netrc entry ("machine h", then "login", "account" or "port" pairs, then
// "password p"), on one line or over several; an entry is looked for at most kNetrcEntryMax bytes
// from its "machine".
inline constexpr size_t kNetrcEntryMax = 1024;
bool RedactNetrcPasswords(std::string_view text, std::string& out);

// Where the private lines of a PuTTY key whose "Private-Lines:" marker is at `at` end (at a line
// feed, or the end of `text`): after as many lines as the marker names and any lines of key
// material that follow them (a body wrapped otherwise than its count says). npos when the marker
// names no line, or its own line does not end (then `*open` is set). `*open` tells that `text`
// ended inside the body, which may run on.
size_t PuttyPrivateEnd(std::string_view text, size_t at, bool* open);

// Slash-path glob matching of the sensitive file-name patterns.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace fenwyr::redact::internal
