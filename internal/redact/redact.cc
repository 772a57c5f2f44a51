#include "internal/redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/strings.h"
#include "internal/redact/redact_internal.h"

namespace fenwyr::redact {

namespace {

using re2::RE2;
using re2::StringPiece;

// ---- Key names -------------------------------------------------------------------------------

const std::unordered_set<std::string_view>& KeyNames() {
  static const std::unordered_set<std::string_view> names = {
      "api_key", "apikey", "secret", "secrets", "secret_key", "secretkey", "secret_token",
      "secrettoken", "password", "passwd", "token", "tokens", "api_token", "apitoken",
      "private_key", "privatekey", "access_key", "accesskey", "db_password", "dbpassword",
      "jwt_secret", "jwtsecret", "encryption_key", "encryptionkey", "oauth_token", "oauthtoken",
      "session_secret", "sessionsecret", "client_secret", "clientsecret", "refresh_token",
      "refreshtoken", "connection_string", "connectionstring", "dsn", "sentry_dsn", "auth_token",
      "authtoken", "database_url", "databaseuri", "database_uri",
      // Names that credential formats in use give their secrets besides the ones above.
      "pass", "passphrase", "pwd", "accountkey", "sharedaccesskey", "sharedaccesssignature",
      "masterkey", "authkey", "signingkey", "privkey", "auth", "_auth",
      // Tokens that grant access, and the headers that carry them.
      "access_token", "accesstoken", "session_token", "sessiontoken", "bearer_token", "bearertoken",
      "id_token", "idtoken", "private_token", "privatetoken", "bot_token", "bottoken",
      "deploy_token", "registry_token", "vault_token", "x_auth_token", "x_access_token",
      "x_api_token", "x_vault_token", "x_gitlab_token", "x_csrf_token", "cookie", "set_cookie"};
  return names;
}

// The Part's fragments, then compound names written without separators (storageAccountKey,
// stripeApiKey); the last three also match ordinary identifiers.
constexpr std::string_view kStrongFragments[] = {"secret",
                                                 "password",
                                                 "passwd",
                                                 "credential",
                                                 "api_key",
                                                 "private_key",
                                                 "access_key",
                                                 "auth_key",
                                                 "database_url",
                                                 "database_uri",
                                                 "connection_string",
                                                 "dsn",
                                                 "apikey",
                                                 "accesskey",
                                                 "accountkey",
                                                 "privatekey",
                                                 "authtoken",
                                                 "masterkey",
                                                 "encryptionkey",
                                                 "access_token",
                                                 "auth_token",
                                                 "refresh_token",
                                                 "bearer_token",
                                                 "session_token",
                                                 "api_token",
                                                 "oauth_token",
                                                 "passphrase",
                                                 "token",
                                                 "_key",
                                                 "key_",
                                                 "cookie"};
constexpr size_t kWeakFrom = 27;  // "token", "_key", "key_", "cookie"

// Suffixes of the names of credentials that the fragments miss (DB_PASS, MYSQL_PWD, ADO_PAT,
// a Java key store's -srcstorepass).
constexpr std::string_view kStrongSuffixes[] = {"_pass", "_pwd",      "_passphrase",
                                                "_pat",  "storepass", "keypass"};

std::string NormalizeKey(std::string_view name) {
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  std::string key = base::ToLowerASCII(name);
  // A label written in words ("API Key", "Secret Access Key") reads as its snake-case name.
  for (char& c : key) {
    if (c == '-' || c == '.' || c == ' ' || c == '\t') c = '_';
  }
  return key;
}

enum class KeyKind { kNone, kWeak, kStrong };

// kWeak: the name is secret-bearing only through "token", "_key" or "key_" (max_tokens,
// cache_key), so the value decides.
// Whether `name` holds one of the words every secret-bearing name holds (case ignored); most
// names of a line hold none, and this answers without building a normalised copy.
bool HasKeyWord(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "key",      "secret",     "token", "pass",         "pwd",  "credential", "dsn",
      "database", "connection", "auth",  "sharedaccess", "_pat", "cookie"};
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch; };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = lower(name[i]);
    if (c != 'k' && c != 's' && c != 't' && c != 'p' && c != 'c' && c != 'd' && c != 'a' &&
        c != '_') {
      continue;
    }
    for (auto w : kWords) {
      if (w[0] != c || name.size() - i < w.size()) continue;
      size_t j = 1;
      while (j < w.size() && lower(name[i + j]) == w[j]) ++j;
      if (j == w.size()) return true;
    }
  }
  return false;
}

// `key` receives the normalised name when the name holds a key word.
KeyKind ClassifyKey(std::string_view name, std::string* normalized = nullptr) {
  if (!HasKeyWord(name)) return KeyKind::kNone;
  std::string local;
  std::string& key = normalized != nullptr ? *normalized : local;
  key = NormalizeKey(name);
  // "pwd" is also the shell's working directory, "tokens" usually a count, and a bare "token" as
  // often a reference as a secret.
  if (key == "pwd" || key == "token" || key == "tokens" || key == "auth" || key == "_auth") {
    return KeyKind::kWeak;
  }
  if (KeyNames().contains(key)) return KeyKind::kStrong;
  for (auto suffix : kStrongSuffixes) {
    if (key.ends_with(suffix)) return KeyKind::kStrong;
  }
  for (size_t i = 0; i < std::size(kStrongFragments); ++i) {
    if (key.find(kStrongFragments[i]) != std::string::npos) {
      return i < kWeakFrom ? KeyKind::kStrong : KeyKind::kWeak;
    }
  }
  return KeyKind::kNone;
}

bool IsNumber(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  if (v.empty()) return false;
  bool dot = false;
  for (char c : v) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// A run of characters no one names a variable: long, with both cases and digits.
bool LooksRandom(std::string_view s) { return s.size() >= 12 && internal::MixesCaseAndDigits(s); }

// A call, or a chain of identifiers joined by "." or indexed with [...]: code, not a literal. A
// chain with a random-looking part is a token with dots in it.
bool IsCodeExpression(std::string_view v) {
  if (v.find('(') != std::string_view::npos) return true;
  size_t i = 0;
  bool joined = false;
  while (i < v.size()) {
    if (!IsIdentStart(v[i])) return false;
    const size_t start = i;
    while (i < v.size() && IsIdentChar(v[i])) ++i;
    if (LooksRandom(v.substr(start, i - start))) return false;
    while (i < v.size() && v[i] == '[') {
      const size_t close = v.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      joined = true;
    }
    if (i == v.size()) break;
    if (v[i] != '.') return false;
    ++i;
    joined = true;
    if (i == v.size()) return false;
  }
  return joined;
}

// Where code reads a secret from, rather than the secret.
bool IsReference(std::string_view v) {
  if (v.find('(') != std::string_view::npos) return true;
  static constexpr std::string_view kRoots[] = {"process.env", "os.environ", "os.getenv",
                                                "env.",        "settings.",  "config.",
                                                "secrets.",    "self.",      "this."};
  for (auto r : kRoots) {
    if (v.starts_with(r)) return true;
  }
  return false;
}

// A version or a version range ("^1.2.1", "~4.17", ">=2.0.0-beta.1", "v1.6.0").
bool IsVersion(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && std::string_view("^~<>=v").find(v[i]) != std::string_view::npos) ++i;
  size_t dots = 0;
  const size_t start = i;
  while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) {
    dots += v[i] == '.' ? 1 : 0;
    ++i;
  }
  if (i == start || dots == 0 || !std::isdigit(static_cast<unsigned char>(v[start]))) return false;
  // A pre-release or build suffix of a few words.
  return i == v.size() || ((v[i] == '-' || v[i] == '+') && v.size() - i <= 24);
}

// Skips a bracketed run that opens at `v[i]` ('(' or '['), quotes inside included; returns where
// it ends (after the closing bracket), or npos when it does not close. `literal_args` counts the
// quoted texts among its top-level arguments after the first, and `random` tells whether a quoted
// text looks like a secret.
size_t SkipBracketed(std::string_view v, size_t i, int* literal_args, bool* random) {
  int depth = 0;
  int arg = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 1) {
      ++arg;
    } else if (c == '"' || c == '\'' || c == '`') {
      size_t close = i + 1;
      while (close < v.size() && v[close] != c) close += v[close] == '\\' ? 2 : 1;
      if (close >= v.size()) return std::string_view::npos;
      const std::string_view text = v.substr(i + 1, close - i - 1);
      if (LooksRandom(text) || text.size() >= 40) *random = true;
      if (depth == 1 && arg > 0 && !text.empty()) ++*literal_args;
      i = close;
    }
    ++i;
  }
  return std::string_view::npos;
}

// Whether a whole unquoted value is code that reads or computes a secret rather than holding one:
// a call (getpass.getpass("Password: "), load_key(path)), a subscript (os.environ["X"],
// $_POST['password']), a member of where settings live (settings.SECRET_KEY), or a reference
// to one kept elsewhere (${DB_PASSWORD}, ${{ secrets.X }}, $(vault kv get ...)). A literal given
// as a fallback (os.getenv("X", "hunter2")) or one that looks random keeps the value a secret.
bool IsCodeValue(std::string_view key, std::string_view v) {
  v = base::TrimSpace(v);
  while (!v.empty() && (v.back() == ';' || v.back() == ',')) v.remove_suffix(1);
  v = base::TrimSpace(v);
  if (v.empty()) return false;
  // An encrypted value follows an Ansible vault tag.
  if (v.starts_with("!vault")) return true;
  if (v.starts_with("${{") || v.starts_with("{{") || v.starts_with("$(")) {
    return v.back() == (v[1] == '(' ? ')' : '}');
  }
  // ${NAME} whole; a default written into it (${NAME:-x}) is a literal.
  if (v.starts_with("${") && v.back() == '}') {
    const std::string_view name = v.substr(2, v.size() - 3);
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  }
  for (std::string_view kw : {"await ", "new ", "yield "}) {
    if (v.starts_with(kw)) v = base::TrimSpace(v.substr(kw.size()));
  }
  size_t i = 0;
  bool dollar = false;
  if (i < v.size() && v[i] == '$') {
    dollar = true;
    ++i;
  }
  bool called = false;
  bool joined = false;
  int literal_args = 0;
  bool random = false;
  while (i < v.size()) {
    const size_t start = i;
    if (!((v[i] >= 'a' && v[i] <= 'z') || (v[i] >= 'A' && v[i] <= 'Z') || v[i] == '_')) {
      return false;
    }
    while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '_')) ++i;
    if (LooksRandom(v.substr(start, i - start))) return false;
    // "$x(...)" is no call a program writes, "$ecret(42)" a password.
    if (dollar && start == 1 && i < v.size() && v[i] == '(') return false;
    while (i < v.size() && (v[i] == '(' || v[i] == '[')) {
      called = true;
      i = SkipBracketed(v, i, &literal_args, &random);
      if (i == std::string_view::npos) return false;
    }
    if (i == v.size()) break;
    if (v[i] == '.') {
      ++i;
    } else if (v.substr(i, 2) == "->" || v.substr(i, 2) == "::") {
      i += 2;
    } else {
      break;
    }
    joined = true;
  }
  // What follows the expression: nothing, the end of an enclosing call or a comment.
  std::string_view rest = base::TrimSpace(v.substr(i));
  if (!rest.empty() && rest.front() != ')' && rest.front() != ']' && rest.front() != '}' &&
      !rest.starts_with("#") && !rest.starts_with("//")) {
    return false;
  }
  if (random || literal_args > 0) return false;
  if (called) return true;
  if (dollar) return false;
  // A variable or a member named as the key (password = password, password = args.password,
  // apiKey = props.apiKey), or a member of where settings live.
  const std::string_view expr = v.substr(0, i);
  const std::string_view name = key.substr(key.rfind('.') + 1);
  for (size_t from = 0; from <= expr.size();) {
    size_t dot = expr.find('.', from);
    if (dot == std::string_view::npos) dot = expr.size();
    if (base::EqualFoldASCII(expr.substr(from, dot - from), name)) return true;
    from = dot + 1;
  }
  return joined && IsReference(expr);
}

}  // namespace

namespace internal {

bool IsShellReference(std::string_view v) {
  if (v.size() < 2 || v.front() != '$') return false;
  std::string_view name = v.substr(1);
  // In braces any name; bare, words of letters joined by "_", a word with digits only among
  // others and short ($S3_BUCKET, $DB_PASSWORD_2): "$k3y" and "$ABCD1234EFGH" are passwords.
  const bool braced = name.front() == '{';
  if (braced) {
    if (name.back() != '}') return false;
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  const bool chars = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!chars || LooksRandom(name)) return false;
  if (braced) return true;
  const bool joined = name.find('_') != std::string_view::npos;
  for (const auto& word : base::Split(name, '_')) {
    const bool digits = word.find_first_of("0123456789") != std::string_view::npos;
    if (digits && (!joined || word.size() > 4)) return false;
  }
  return true;
}

}  // namespace internal

namespace {

// A word that no sentence about a secret holds: letters mixed with digits or with the symbols
// passwords are made of (Tr0ub4dor, Xk9#mQ2$), or the number a passphrase ends with.
bool IsSecretLikeWord(std::string_view w, bool last) {
  while (!w.empty() && std::string_view(".,;:!?)\"'").find(w.back()) != std::string_view::npos) {
    w.remove_suffix(1);
  }
  while (!w.empty() && std::string_view("(\"'").find(w.front()) != std::string_view::npos) {
    w.remove_prefix(1);
  }
  if (w.empty()) return false;
  size_t letters = 0;
  size_t digits = 0;
  size_t symbols = 0;
  for (char c : w) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      ++letters;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (std::string_view("!@#$%^&*~+=").find(c) != std::string_view::npos) {
      ++symbols;
    }
  }
  if (last && digits == w.size()) return true;
  return w.size() >= 6 && letters > 0 && (digits > 0 || symbols > 0);
}

// Words that begin a sentence rather than a secret: "Top secret: do not share", "token: not
// logged in", "password: must be 12 characters". A sentence is prose only when none of its words
// looks like a secret. After a key that begins its line (a setting), a value that begins with an
// article, a pronoun or a preposition is a passphrase ("password: the quick brown fox 42"); only
// a message ("password: must be ...") is prose there.
bool IsProseValue(std::string_view v, bool line_key) {
  v = base::TrimSpace(v);
  const size_t blank = v.find_first_of(" \t");
  // The words below are short and of letters: most values are ruled out without a copy.
  const std::string_view word = v.substr(0, blank);
  if (word.empty() || word.size() > 12 || !std::isalpha(static_cast<unsigned char>(word[0]))) {
    return false;
  }
  const std::string first = base::ToLowerASCII(word);
  static const std::unordered_set<std::string_view> kWords = {
      "a",          "an",        "the",        "is",      "are",        "was",       "were",
      "be",         "been",      "do",         "does",    "did",        "don't",     "not",
      "no",         "must",      "should",     "will",    "would",      "can",       "cannot",
      "can't",      "could",     "may",        "might",   "shall",      "to",        "of",
      "in",         "on",        "at",         "for",     "with",       "from",      "by",
      "and",        "or",        "but",        "if",      "when",       "this",      "that",
      "these",      "those",     "it",         "its",     "please",     "see",       "use",
      "never",      "only",      "also",       "has",     "have",       "had",       "any",
      "all",        "each",      "every",      "your",    "you",        "we",        "our",
      "their",      "there",     "here",       "which",   "what",       "how",       "why",
      "who",        "need",      "needs",      "invalid", "missing",    "expired",   "unknown",
      "unexpected", "empty",     "required",   "denied",  "failed",     "forbidden", "unauthorized",
      "refused",    "malformed", "rejected",   "revoked", "permission", "unable",    "error",
      "timed",      "timeout",   "connection", "bad",     "wrong",      "incorrect", "too",
      "already",    "still",     "enter",      "type",    "provide",    "choose",    "paste",
      "copy",       "click",     "ask",        "contact", "keep",       "store",     "change",
      "reset",      "rotate",    "generate",   "create",  "set",        "get",       "go",
      "check",      "leave"};
  if (!kWords.contains(first)) return false;
  static const std::unordered_set<std::string_view> kFunctionWords = {
      "a",     "an",   "the", "to",   "of",  "in",  "on",   "at",    "for",   "with",
      "from",  "by",   "and", "or",   "but", "if",  "when", "this",  "that",  "these",
      "those", "it",   "its", "your", "you", "we",  "our",  "their", "there", "here",
      "which", "what", "how", "why",  "who", "any", "all",  "each",  "every"};
  // A description names what it is about ("the user's password", "an access token for the
  // API"); a passphrase's words name nothing of the kind.
  static const std::unordered_set<std::string_view> kAbout = {
      "password",    "passwords", "passphrase", "token",       "tokens",  "key",    "keys",
      "secret",      "secrets",   "credential", "credentials", "user",    "user's", "users",
      "account",     "login",     "api",        "service",     "server",  "value",  "vault",
      "environment", "variable",  "field",      "string",      "default", "used",   "required"};
  bool about = false;
  if (line_key && kFunctionWords.contains(first)) {
    for (size_t at = 0; at < v.size() && !about;) {
      const size_t end = std::min(v.find_first_of(" \t", at), v.size());
      std::string word = base::ToLowerASCII(v.substr(at, end - at));
      while (!word.empty() &&
             std::string_view(".,;:!?)").find(word.back()) != std::string_view::npos) {
        word.pop_back();
      }
      about = kAbout.contains(word);
      at = v.find_first_not_of(" \t", end);
      if (at == std::string_view::npos) break;
    }
    if (!about) return false;
  }
  // A number that ends a sentence is a passphrase's, unless a quantity word comes before it
  // ("must be at least 8").
  static const std::unordered_set<std::string_view> kQuantity = {
      "least",   "most", "than",  "of",      "to",       "max",   "min",    "maximum",
      "minimum", "in",   "after", "within",  "for",      "every", "over",   "under",
      "is",      "are",  "be",    "limit",   "length",   "code",  "status", "line",
      "version", "port", "step",  "attempt", "attempts", "retry", "page"};
  std::string_view previous;
  for (size_t at = 0; at < v.size();) {
    const size_t end = std::min(v.find_first_of(" \t", at), v.size());
    const std::string_view word = v.substr(at, end - at);
    const bool last = end == v.size() && !kQuantity.contains(base::ToLowerASCII(previous));
    if (IsSecretLikeWord(word, last)) return false;
    previous = word;
    at = v.find_first_not_of(" \t", end);
    if (at == std::string_view::npos) break;
  }
  // A sentence goes on after its first word; an error's reason may stand alone.
  static const std::unordered_set<std::string_view> kAlone = {
      "invalid",      "missing",  "expired",   "unknown",  "unexpected",
      "empty",        "required", "denied",    "failed",   "forbidden",
      "unauthorized", "refused",  "malformed", "rejected", "revoked"};
  return blank != std::string_view::npos || kAlone.contains(first);
}

// A URL that carries no credential of its own: no user information before its host and no part
// of its path or query that looks like a token.
bool IsPlainURL(std::string_view v) {
  v = base::TrimSpace(v);
  const size_t scheme = v.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || scheme > 30) return false;
  for (size_t k = 0; k < scheme; ++k) {
    const char c = v[k];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-')) {
      return false;
    }
  }
  const std::string_view rest = v.substr(scheme + 3);
  // A user name may stand before the host; a password or a key there (a DSN's) may not.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (user.find(':') != std::string_view::npos || user.size() >= 16) return false;
  }
  size_t run = 0;
  bool digit = false;
  bool alpha = false;
  for (char c : rest) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      ++run;
      digit = digit || std::isdigit(static_cast<unsigned char>(c));
      alpha = alpha || std::isalpha(static_cast<unsigned char>(c));
      if (run >= 16 && digit && alpha) return false;
    } else {
      if (c == ' ' || c == '\t' || c == '"' || c == '\'') break;
      run = 0;
      digit = alpha = false;
    }
  }
  return true;
}

// The key in snake case with camelCase words split (apiKeyHeader: api_key_header), lower case.
std::string SnakeKey(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z') out += '_';
    out += (c == '-' || c == '.') ? '_' : static_cast<char>(upper ? c - 'A' + 'a' : c);
  }
  return out;
}

// A file path rather than a credential: a slash, and a leading "/", "./", "../" or "~/" or a
// file-name extension at the end.
bool IsFilePath(std::string_view v) {
  if (v.find('/') == std::string_view::npos) return false;
  if (v.starts_with("/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("~/")) {
    return true;
  }
  const size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot < v.rfind('/') || v.size() - dot > 6) return false;
  for (size_t i = dot + 1; i < v.size(); ++i) {
    const char c = v[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return dot + 1 < v.size();
}

// Name shapes of settings that hold no secret although a fragment matches (token_count,
// max_tokens, key_id, public_key, sort_key).
bool IsNonSecretShape(const std::string& key) {
  static constexpr std::string_view kSuffixes[] = {
      "_id",    "_ids",     "_type",   "_types",    "_count",    "_name",     "_names",
      "_at",    "_time",    "_length", "_len",      "_size",     "_limit",    "_enabled",
      "_file",  "_path",    "_dir",    "_arn",      "_version",  "_prefix",   "_format",
      "_ttl",   "_index",   "_field",  "_hash",     "_digest",   "_checksum", "_fingerprint",
      "_sha",   "_expires", "_expiry", "_header",   "_label",    "_env",      "_placeholder",
      "_param", "_domain",  "_secure", "_httponly", "_samesite", "_age",      "_policy"};
  static constexpr std::string_view kPrefixes[] = {"max_", "min_", "num_", "n_", "total_"};
  static constexpr std::string_view kNames[] = {
      "public",    "primary_key",     "foreign_key", "sort_key",   "partition_key",
      "cache_key", "idempotency_key", "keyboard",    "object_key", "tokeniz"};
  for (auto s : kSuffixes) {
    if (key.ends_with(s)) return true;
  }
  for (auto p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  for (auto n : kNames) {
    if (key.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

namespace internal {

bool IsStrongKeyName(std::string_view name) { return ClassifyKey(name) == KeyKind::kStrong; }

bool MixesCaseAndDigits(std::string_view s) {
  bool upper = false;
  bool lower = false;
  bool digit = false;
  for (char c : s) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

namespace {

// "$" and a run of letters and digits with a digit in it ($K9X2P7QWZ4): a password that begins
// with "$", not a variable.
bool IsDollarAndDigits(std::string_view v) {
  if (v.size() < 2 || v.front() != '$') return false;
  const std::string_view name = v.substr(1);
  return std::all_of(
             name.begin(), name.end(),
             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }) &&
         std::any_of(name.begin(), name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
         !internal::IsShellReference(v);
}

// A placeholder: one character written again and again ("********", "xxxxxxxx").
bool IsPlaceholder(std::string_view v) {
  return !v.empty() && v.find_first_not_of(v.front()) == std::string_view::npos;
}

// Bytes of standard or URL-safe base64 that decode to "user:password", as a Basic credential and
// a Docker "auth" hold it.
bool IsEncodedUserPassword(std::string_view v) {
  if (v.size() < 8 || v.size() % 4 == 1) return false;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : v) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      d = 62;
    } else if (c == '/' || c == '_') {
      d = 63;
    } else if (c == '=') {
      break;
    } else {
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const char b = static_cast<char>((acc >> bits) & 0xff);
      if (b < 0x20 || b > 0x7e) return false;
      bytes += b;
    }
  }
  const size_t colon = bytes.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < bytes.size();
}

bool ShouldRedact(std::string_view key, std::string_view value, bool any_value, bool line_key) {
  std::string norm;
  const KeyKind kind = ClassifyKey(key, &norm);
  if (kind == KeyKind::kNone) return false;
  value = base::TrimSpace(value);
  // A comparison is judged by what the key is compared with (apiKey == null, pass === "x"),
  // and ":=" assigns.
  if (!value.empty() && value.front() == '=') {
    while (!value.empty() && value.front() == '=') value.remove_prefix(1);
    value = base::TrimSpace(value);
  }
  // An arrow makes a map entry ('password' => 'x'); the arrow rule reads those.
  if (value.empty() || value.front() == '>') return false;
  // The value's first token: a quoted text whole, else up to a blank or a separator.
  std::string_view token;
  const bool quoted = value.front() == '"' || value.front() == '\'';
  // A quote that closes a literal the key stood in ("?token=" + token, "?key=".concat(k)): no
  // value follows. A "." that begins a text closed further on is the value's (".I07wm...").
  if (quoted && (value.size() == 1 ||
                 std::string_view(" \t,;)+.").find(value[1]) != std::string_view::npos)) {
    const size_t close =
        value.size() > 2 && value[1] == '.' ? value.find(value.front(), 2) : std::string_view::npos;
    const std::string_view inside =
        close == std::string_view::npos ? std::string_view() : value.substr(2, close - 2);
    if (inside.empty() || inside.find_first_of(" \t()") != std::string_view::npos) return false;
  }
  if (quoted) {
    const size_t close = value.find(value.front(), 1);
    token = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    token = value.substr(0, value.find_first_of(" \t,;})"));
  }
  // Empty, or masked already by a caller's own "***" (this redaction's own placeholder is
  // written again, as the line forms rewrite what earlier rules masked).
  if (token.empty() || (token.starts_with("***") && !token.starts_with(kRedacted))) return false;
  // A variable of the shell that holds the secret ($DB_PASSWORD, "${TOKEN}"); a random name after
  // "$" is a password that begins with one.
  if ((!quoted || value.front() == '"') && internal::IsShellReference(token)) return false;
  // Names of settings about a secret rather than the secret (password_min_length, key_id).
  if (!KeyNames().contains(norm) && (IsNonSecretShape(norm) || IsNonSecretShape(SnakeKey(key)))) {
    return false;
  }
  // Literals and type names that no secret is (password: str, token: null).
  const std::string lower = base::ToLowerASCII(token);
  static const std::unordered_set<std::string_view> kLiterals = {
      "true", "false", "null",  "nil",    "none",    "undefined", "yes",      "no",
      "on",   "off",   "~",     "string", "number",  "boolean",   "bool",     "str",
      "int",  "float", "bytes", "any",    "unknown", "object",    "secretstr"};
  if (kLiterals.contains(lower) || lower.starts_with("optional[") || lower.starts_with("option<")) {
    // A typed default (password: str = "hunter2") is judged by what it is given.
    const std::string_view rest = base::TrimSpace(value.substr(token.size()));
    if (!quoted && rest.size() > 1 && rest.front() == '=' && rest[1] != '=') {
      return ShouldRedact(key, rest.substr(1), any_value, false);
    }
    return false;
  }
  // A placeholder is no secret; under a strong name any other value of punctuation alone is
  // ("!@#$%^&*()"), under a loose one it is syntax (token: ')').
  if (IsPlaceholder(token) && (quoted || token.size() == value.size())) return false;
  const bool punctuation = std::none_of(token.begin(), token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
  if (punctuation && kind != KeyKind::kStrong && !any_value) return false;
  // Code that reads a secret, words of a sentence, an address without a credential.
  if (!quoted && (IsCodeValue(key, value) || IsProseValue(value, line_key) || IsPlainURL(value))) {
    return false;
  }
  // A strong name masks any other value whatever it looks like: "$ecr3t", "Summer(2024)!",
  // "<k3y>".
  if (kind == KeyKind::kStrong || any_value) return true;

  // A name that only holds "token", "_key" or "key_" (max_tokens, cache_key): the value decides.
  // A literal after a fallback is a secret written into the code (env.T || "abc").
  // The fallback follows the value's first expression, not some later part of its line.
  const size_t first_end = quoted ? 0 : value.find_first_of(" \t,;})");
  for (std::string_view alt : {"||", "??", " or ", ":-"}) {
    const size_t at = value.find(alt);
    if (at != std::string_view::npos &&
        (first_end == std::string_view::npos || at <= first_end + 1) &&
        value.find_first_of("\"'", at) != std::string_view::npos) {
      return true;
    }
  }
  // A user and a password encoded together (a Docker "auth", a Basic credential).
  if (IsEncodedUserPassword(token)) return true;
  // References to a secret kept elsewhere; "$" and a name with digits is no variable's name.
  if ((token.front() == '$' && !IsDollarAndDigits(token)) || token.starts_with("{{") ||
      token.starts_with("%(") || (token.front() == '<' && token.back() == '>') ||
      IsReference(token)) {
    return false;
  }
  // Code that computes the value, and an Ansible vault tag whose ciphertext follows.
  static const std::unordered_set<std::string_view> kCode = {
      "await", "new", "yield", "typeof", "lambda", "async", "function", "require", "!vault"};
  if (kCode.contains(lower)) return false;
  // Code that passes a variable of the same name on (token=token, token=self.token).
  if (!quoted) {
    const std::string_view key_last =
        key.substr(key.rfind('.') == std::string_view::npos ? 0 : key.rfind('.') + 1);
    const std::string_view value_last =
        token.substr(token.rfind('.') == std::string_view::npos ? 0 : token.rfind('.') + 1);
    if (base::EqualFoldASCII(key_last, value_last)) return false;
  }
  if (IsNumber(token) || IsVersion(token) || IsCodeExpression(token)) return false;
  if (token.front() == '[' || token.front() == '{' || token.find('{') != std::string_view::npos) {
    return false;
  }
  if (norm == "pwd" && token.front() == '/') return false;
  if (IsFilePath(token)) return false;
  return true;
}

}  // namespace

bool ShouldRedactValue(std::string_view key, std::string_view value) {
  return ShouldRedact(key, value, false, false);
}

bool ShouldRedactLineValue(std::string_view key, std::string_view value) {
  return ShouldRedact(key, value, false, true);
}

bool ShouldRedactAnyValue(std::string_view key, std::string_view value) {
  return ShouldRedact(key, value, true, false);
}

}  // namespace internal

bool IsSensitiveKeyName(std::string_view name) { return ClassifyKey(name) != KeyKind::kNone; }

bool IsSecretValue(std::string_view key, std::string_view value) {
  return internal::ShouldRedactValue(key, value);
}

// ---- Paths -----------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 41> kSensitiveGlobs = {".env",
                                                              "*.env",
                                                              "*.env.*",
                                                              "*.key",
                                                              "*.pem",
                                                              "*.pfx",
                                                              "*.p12",
                                                              "*credentials*",
                                                              "*secret*",
                                                              "id_rsa*",
                                                              "id_ed25519*",
                                                              "id_ecdsa*",
                                                              "*token*",
                                                              "*.htpasswd",
                                                              "config.json",
                                                              "*.config.json",
                                                              "config.*.json",
                                                              "config.yml",
                                                              "config.yaml",
                                                              "config.toml",
                                                              "config.ini",
                                                              "settings.yml",
                                                              "settings.yaml",
                                                              "settings.toml",
                                                              "application.yml",
                                                              "application.yaml",
                                                              "login data",
                                                              "login data for account",
                                                              "logins.json",
                                                              "key4.db",
                                                              "key3.db",
                                                              "local state",
                                                              "cookies.sqlite",
                                                              "micromsg.db",
                                                              "nt_msg.db",
                                                              "msg3.0.db",
                                                              "msg*.db",
                                                              "known_hosts",
                                                              "authorized_keys",
                                                              "wallet.dat",
                                                              "*.wallet"};
static_assert(kSensitiveGlobs.back() == "*.wallet", "every one of the 41 patterns is set");

constexpr std::string_view kBackupSuffix = ".fenwyr.bak";

// Password files whose lines no key rule can read ("host:port:db:user:password", "machine h
// login u password p").
constexpr std::string_view kPasswordFiles[] = {".pgpass", ".netrc", "_netrc"};

// The patterns that name a file only by a word in it: a file of program text is named after what
// its code deals with (tokens.h, secret_store.go), and what it holds is masked line by line anyway.
constexpr std::string_view kWordGlobs[] = {"*credentials*", "*secret*", "*token*"};

// Source code, headers and documents by their extension: text that programs and people write, as
// opposed to the data and configuration formats in which secrets are kept.
constexpr std::string_view kProgramTextExtensions[] = {
    "c",    "h",    "cc",   "cpp",   "cxx",      "c++", "hh",    "hpp", "hxx",  "h++",
    "inl",  "ipp",  "m",    "mm",    "go",       "rs",  "py",    "pyi", "pyx",  "rb",
    "java", "kt",   "kts",  "scala", "swift",    "js",  "jsx",   "mjs", "cjs",  "ts",
    "tsx",  "mts",  "cts",  "vue",   "svelte",   "cs",  "fs",    "vb",  "php",  "pl",
    "pm",   "lua",  "dart", "ex",    "exs",      "erl", "hrl",   "hs",  "ml",   "mli",
    "clj",  "cljs", "elm",  "nim",   "zig",      "jl",  "proto", "css", "scss", "sass",
    "less", "html", "htm",  "md",    "markdown", "rst", "adoc",  "tex", "cmake"};

bool IsProgramText(std::string_view base) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = base.substr(dot + 1);
  return std::find(std::begin(kProgramTextExtensions), std::end(kProgramTextExtensions), ext) !=
         std::end(kProgramTextExtensions);
}

bool MatchesAnyGlob(std::string_view base, std::string_view whole, bool program_text) {
  for (auto g : kSensitiveGlobs) {
    if (program_text &&
        std::find(std::begin(kWordGlobs), std::end(kWordGlobs), g) != std::end(kWordGlobs)) {
      continue;
    }
    if (internal::GlobMatch(g, base) || internal::GlobMatch(g, whole)) return true;
  }
  for (auto name : kPasswordFiles) {
    if (base == name) return true;
  }
  return false;
}

}  // namespace

namespace internal {

// Slash-path glob: '*' and '?' never match '/', '[...]' classes with ranges and '^'/'!'
// negation, '\' escapes. A malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star_p = std::string_view::npos;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (pc == '?' && name[n] != '/') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        size_t q = p + 1;
        bool negate = q < pattern.size() && (pattern[q] == '^' || pattern[q] == '!');
        if (negate) ++q;
        bool matched = false;
        bool closed = false;
        bool first = true;
        while (q < pattern.size()) {
          if (pattern[q] == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          char lo = pattern[q];
          if (lo == '\\' && q + 1 < pattern.size()) lo = pattern[++q];
          char hi = lo;
          if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            hi = pattern[q + 2];
            if (hi == '\\' && q + 3 < pattern.size()) {
              hi = pattern[q + 3];
              ++q;
            }
            q += 2;
          }
          if (lo <= name[n] && name[n] <= hi) matched = true;
          ++q;
        }
        if (!closed) return false;
        if (matched != negate && name[n] != '/') {
          p = q + 1;
          ++n;
          continue;
        }
      } else if (pc == '\\' && p + 1 < pattern.size()) {
        if (pattern[p + 1] == name[n]) {
          p += 2;
          ++n;
          continue;
        }
      } else if (pc != '?' && pc == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    // Backtrack: let the last star take one more character (never a slash).
    if (star_p != std::string_view::npos && name[star_n] != '/') {
      p = star_p + 1;
      n = ++star_n;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace internal

std::string NormalizeSensitivePath(std::string_view path) {
  std::string out = base::ToLowerASCII(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsSensitivePathSegment(std::string_view segment) {
  return segment == ".ssh" || segment.find("credential") != std::string_view::npos ||
         segment.find("secret") != std::string_view::npos ||
         segment.find("token") != std::string_view::npos;
}

bool IsSensitivePath(std::string_view path) {
  const std::string norm = NormalizeSensitivePath(path);
  std::string_view trimmed = norm;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view base;
  if (norm.empty()) {
    base = ".";
  } else if (trimmed == "/") {
    base = "/";
  } else {
    size_t slash = trimmed.rfind('/');
    base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  }
  // The client's own copies: a temporary file may hold any file's new content, and a backup
  // holds what its file held, so it is judged by that file's name.
  if (base.starts_with(".fenwyr-write-") || base.starts_with(".fenwyr-restore-")) return true;
  const bool backup = base.size() > kBackupSuffix.size() && base.ends_with(kBackupSuffix);
  const std::string_view orig_base =
      backup ? base.substr(0, base.size() - kBackupSuffix.size()) : base;
  // Words in the names of folders and files count except for program text; ".ssh" always does.
  const bool program_text = IsProgramText(orig_base);
  for (const auto& segment : base::Split(norm, '/')) {
    if (segment == ".ssh" || (!program_text && IsSensitivePathSegment(segment))) return true;
  }
  if (MatchesAnyGlob(base, norm, program_text)) return true;
  if (backup) {
    return MatchesAnyGlob(orig_base, trimmed.substr(0, trimmed.size() - kBackupSuffix.size()),
                          program_text);
  }
  return false;
}

SanitizedResult SanitizeResult(bool ok, std::string_view output, std::string_view error_code,
                               bool truncated, std::string_view path) {
  std::string masked = SanitizeContent(output);
  if (IsSensitivePath(path)) {
    return {ok, std::string(kSensitiveFileRedacted), std::string(kSensitiveFileCode), true};
  }
  return {ok, std::move(masked), std::string(error_code), truncated};
}

std::string SanitizeTextForDisplay(std::string_view text) { return SanitizeContent(text); }

}  // namespace fenwyr::redact
