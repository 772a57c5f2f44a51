#pragma once

// The patterns of content redaction (RE2 syntax, matched over bytes).

#include <string>
#include <vector>

namespace fenwyr::redact {

// Key/value passes; the key's group decides (see ShouldRedactValue).
// Assignment lines: groups 1 (indent, keyword, quote), 2 key, 3 separator, 4 value.
inline constexpr const char* kAssignPattern =
    R"((?i)^(\s*(?:(?:export|const|let|var)\s+)?["']?)([A-Za-z_][A-Za-z0-9_.-]*)(["']?\s*[:=]\s*)(.+)$)";
// Quoted keys: 1 quote, 2 key, 3 closing quote and colon, 4 value (quoted or bare).
inline constexpr const char* kQuotedKeyPattern =
    R"re((?i)(["'])([A-Za-z_][A-Za-z0-9_.-]*)(["']\s*:\s*)(["'][^"'\r\n]*["']|[^,\r\n}]+))re";
// Inline pairs: 1 key, 2 separator, 3 value.
inline constexpr const char* kInlinePairPattern =
    R"((?i)\b([A-Za-z_][A-Za-z0-9_.-]*)(\s*[:=]\s*)([^\s,;}]+))";
// The three line forms: 1 key, 2 value.
inline constexpr const char* kLineEqPattern = R"((?i)^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+)$)";
inline constexpr const char* kLineColonPattern = R"((?i)^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:\s*(.+)$)";
inline constexpr const char* kLineExportPattern =
    R"((?i)^\s*export\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+)$)";

// A private-key block from its BEGIN marker to the nearest END marker (any key type: RSA, EC,
// DSA, OPENSSH, ENCRYPTED, PGP ... BLOCK), and the BEGIN marker alone.
inline constexpr const char* kPemBlockPattern =
    R"((?is)-----BEGIN\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----.*?-----END\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)";
inline constexpr const char* kPemBeginPattern =
    R"((?i)-----BEGIN\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)";

// A credential format as its issuer publishes it.
struct CredentialFormat {
  const char* issuer;
  std::string pattern;
  // The group that holds the secret; 0: the whole match.
  int group = 0;
  // When set, the group holding a key name: the value is masked only for a secret-bearing key.
  int key_group = 0;
  // Found in every line the pattern matches (a literal marker or a short pattern); the screen
  // looks for these. Empty: one of the key words of the screen always is.
  std::string trigger;
};

// The four published token forms first (GitHub, secret API keys, Slack, AWS access key ids),
// then the others.
const std::vector<CredentialFormat>& CredentialFormats();

// One pattern that finds every line some rule may change.
std::string ScreenPattern();

}  // namespace fenwyr::redact
