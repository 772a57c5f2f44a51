#pragma once

// The patterns of content redaction (RE2 syntax, matched over bytes).

#include <string>
#include <vector>

namespace fenwyr::redact {

// Every secret-bearing key name (IsSensitiveKeyName) holds one of these words, case ignored.
inline constexpr const char* kKeyWords =
    "key|secret|token|pass|pwd|credential|dsn|database|connection|auth|sharedaccess|_pat|cookie";

// The key/value passes. Their key groups admit only names that hold a key word, so a pass finds
// the pairs that may matter and skips the others without a call per pair; a name that the words
// let through is still judged by ShouldRedactValue.
// Assignment lines: groups 1 (indent, keyword, quote), 2 key, 3 separator, 4 value.
std::string AssignPattern();
// Quoted keys: 1 quote, 2 key, 3 closing quote and colon, 4 value (quoted or bare).
std::string QuotedKeyPattern();
// Inline pairs: 1 key, 2 separator, 3 value.
std::string InlinePairPattern();
// Map entries with an arrow ('password' => 'x', :token => "x"): 1 quote, 2 key, 3 closing
// quote and arrow, 4 value.
std::string ArrowPattern();
// Constants defined by a call (PHP define('DB_PASSWORD', 'x')): 1 the call and the opening
// quote, 2 key, 3 closing quote and comma, 4 value.
std::string DefinePattern();
// Assignments to a subscript ($cfg['db_password'] = 'x', os.environ["API_KEY"] = "x"): 1 the
// opening bracket and quote, 2 key, 3 closing quote, bracket and "=", 4 value.
std::string SubscriptPattern();
// A label of words at the start of a line ("API Key: x", "Secret Access Key = x"): 1 indent and
// bullet, 2 label, 3 separator, 4 value. Masked only for a strong name.
std::string LabelPattern();
// The three line forms (KEY=value, KEY: value, export KEY=value): 1 key, 2 value.
std::string LineEqPattern();
std::string LineColonPattern();
std::string LineExportPattern();

// A private-key block from its BEGIN marker to the nearest END marker (any key type: RSA, EC,
// DSA, OPENSSH, ENCRYPTED, PGP ... BLOCK), and either marker alone.
inline constexpr const char* kPemBlockPattern =
    R"((?is)-----BEGIN\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----.*?-----END\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)";
inline constexpr const char* kPemEndPattern =
    R"((?i)-----END\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)";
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
  // looks for these.
  std::string trigger;
  // With a key group: every secret-bearing key masks whatever value it is given (an option named
  // for a token), unless the name is shaped like a setting (--max-token) or the value a literal.
  bool any_value = false;
  // What the secret's group must look like besides the pattern.
  enum class Check {
    kNone,
    // Random text (letters and digits, long), not a word: for a secret named only by prose or
    // by its place.
    kRandom,
    // The password of "user:password" (or "user%password"): not the user again, not a number
    // (a uid:gid pair).
    kPairPassword,
    // A password as people write one: eight characters or more of three kinds (upper case,
    // lower case, digits, symbols), not a path, an address or a number.
    kPassword,
  } check = Check::kNone;
};

// The four published token forms first (GitHub, secret API keys, Slack, AWS access key ids),
// then the others.
const std::vector<CredentialFormat>& CredentialFormats();

// One pattern that finds every line some rule may change, and the part of it that finds the lines
// a credential format may change.
std::string ScreenPattern();
std::string FormatScreenPattern();

}  // namespace fenwyr::redact
