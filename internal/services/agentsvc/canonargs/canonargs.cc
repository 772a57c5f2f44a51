#include "internal/services/agentsvc/canonargs/canonargs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"

namespace fenwyr::agentsvc::canonargs {
namespace {

// Arguments are small documents; deeper nesting is refused before the recursion could exhaust a
// thread's stack.
constexpr int kMaxDepth = 1000;

// A decoded JSON value that keeps every number as the literal that stood in the input.
struct Value {
  // The kind decides which field below holds the content: boolean for kBool, text for kNumber and
  // kString, items for kArray, members for kObject. The other fields keep their defaults.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's literal or a string's decoded UTF-8
  std::vector<Value> items;
  std::map<std::string, Value> members;  // ascending byte order of the keys
};

// Shows one byte for an error message: a newline comes out as '\x0a'. Bytes from 0x7f up are
// written in hex too, so a message never carries a torn piece of a UTF-8 sequence.
std::string Quote(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static const char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xf] + "'";
  }
  return std::string("'") + c + "'";
}

// Writes a code point in one to four bytes; U+20AC takes the third branch and gives E2 82 AC.
// Surrogates are not checked here and would be encoded like other values, so the caller must
// combine or replace them first.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// A recursive descent parser with one cursor, pos_. Each parse method expects pos_ on the first
// character of its value and, on success, leaves it just past the last one; after an error the
// position means nothing. The input is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<Value> ParseValue(int depth) {
    SkipSpace();
    if (AtEnd()) return Eof();
    // The outermost value has depth 0 and each array or object adds one, so a value at depth 1001
    // is the first refused. The functions that later walk the Value tree recurse as deep as it
    // goes and rely on this same bound.
    if (depth > kMaxDepth) return base::Fail("exceeded max depth");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        auto str = ParseString();
        if (!str) return base::Fail(str.error());
        Value v;
        v.kind = Value::Kind::kString;
        v.text = std::move(*str);
        return v;
      }
      case 't':
        return ParseLiteral("true", Value::Kind::kBool, true);
      case 'f':
        return ParseLiteral("false", Value::Kind::kBool, false);
      case 'n':
        return ParseLiteral("null", Value::Kind::kNull, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Invalid(c, "looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (!AtEnd() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Reads without a bounds check, so callers test AtEnd() first.
  char Peek() const { return s_[pos_]; }

 private:
  static tl::unexpected<base::Error> Eof() { return base::Fail("unexpected end of JSON input"); }
  static tl::unexpected<base::Error> Invalid(char c, std::string_view context) {
    return base::Fail("invalid character " + Quote(c) + " " + std::string(context));
  }

  // Compares letter by letter so that the error can tell a cut-off word from a wrong one: "tru"
  // ends too early, while "trux" reports 'x' where 'e' was expected. What follows the word is left
  // to the caller, which refuses the x in "truex".
  base::Result<Value> ParseLiteral(std::string_view word, Value::Kind kind, bool b) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return Eof();
      if (s_[pos_ + i] != word[i]) {
        return Invalid(s_[pos_ + i],
                       "in literal " + std::string(word) + " (expecting " + Quote(word[i]) + ")");
      }
    }
    pos_ += word.size();
    Value v;
    v.kind = kind;
    v.boolean = b;
    return v;
  }

  // Checks the JSON number grammar and keeps the literal as written, without computing a value.
  // That way 2.50 stays 2.50, and an integer too long for a double loses no digits in the
  // canonical text.
  base::Result<Value> ParseNumber() {
    const size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Eof();
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // by whoever asked for the value.
    if (Peek() == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return Invalid(Peek(), "in numeric literal");
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!digit()) return Invalid(Peek(), "after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (!digit()) return Invalid(Peek(), "in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Four hexadecimal digits at pos_; nullopt when they are not.
  std::optional<uint32_t> Hex4() {
    // Leaves pos_ where it was, with or without a result; the caller steps over the digits itself.
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // Decodes the string at pos_ (an opening quote); invalid UTF-8 and lone surrogates become
  // U+FFFD.
  base::Result<std::string> ParseString() {
    ++pos_;
    std::string out;
    size_t run = pos_;  // start of raw bytes not yet copied
    // Raw bytes are copied in runs between escapes, and each run is repaired as a whole. Repairing
    // byte by byte would break valid multi-byte characters.
    auto flush = [&] { out += base::ToValidUTF8(s_.substr(run, pos_ - run)); };
    for (;;) {
      if (AtEnd()) return Eof();
      const char c = Peek();
      if (c == '"') {
        flush();
        ++pos_;
        return out;
      }
      // JSON allows control characters in a string only as escapes, so a raw newline or tab is an
      // error.
      if (static_cast<unsigned char>(c) < 0x20) return Invalid(c, "in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // The bytes before the backslash must be copied before the escape's own output is appended,
      // or the text would come out in the wrong order.
      flush();
      ++pos_;
      if (AtEnd()) return Eof();
      const char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hi = Hex4();
          if (!hi) {
            // Too few characters left for four digits means the input was cut off; otherwise one
            // of the four is not a hexadecimal digit.
            if (pos_ + 4 > s_.size()) return Eof();
            return Invalid(s_[pos_], "in \\u hexadecimal character escape");
          }
          pos_ += 4;
          uint32_t cp = *hi;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only with the low one right after it.
            std::optional<uint32_t> lo;
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              lo = Hex4();
              pos_ -= 2;
            }
            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              cp = kReplacement;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacement;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Invalid(e, "in string escape code");
      }
      // The next raw run begins after the escape; without this the escape's own characters would
      // be copied as text as well.
      run = pos_;
    }
  }

  base::Result<Value> ParseArray(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::kArray;
    SkipSpace();
    if (AtEnd()) return Eof();
    // The empty array is settled before the loop, so inside it a value must follow each comma and
    // "[1,]" fails at the bracket.
    if (Peek() == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      auto item = ParseValue(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return v;
      }
      return Invalid(Peek(), "after array element");
    }
  }

  base::Result<Value> ParseObject(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::kObject;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Eof();
      // Also refuses a trailing comma: in {"a":1,} the closing brace stands where a key has to
      // begin.
      if (Peek() != '"') return Invalid(Peek(), "looking for beginning of object key string");
      auto key = ParseString();
      if (!key) return base::Fail(key.error());
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() != ':') return Invalid(Peek(), "after object key");
      ++pos_;
      auto member = ParseValue(depth + 1);
      if (!member) return member;
      // With a repeated key the last value wins, so {"a":1,"a":2} decodes as {"a":2}.
      v.members.insert_or_assign(std::move(*key), std::move(*member));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return v;
      }
      return Invalid(Peek(), "after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Exactly one JSON value in `text`, which is not blank.
base::Result<Value> DecodeOne(std::string_view text) {
  Parser p(text);
  auto v = p.ParseValue(0);
  if (!v) return v;
  p.SkipSpace();
  if (!p.AtEnd()) {
    const char c = p.Peek();
    // A second value after the first, as in "{} {}", gets a message of its own; other leftovers
    // are reported by their first character. Both are errors.
    const bool starts_value = c == '{' || c == '[' || c == '"' || c == '-' ||
                              (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
    if (starts_value) return base::Fail("tool args contain trailing JSON tokens");
    return base::Fail("invalid character " + Quote(c) + " after top-level value");
  }
  return v;
}

// Ignores case and surrounding blanks, so " Path " counts as "path". The name must match as a
// whole; "path_prefix" does not.
bool IsPathKey(std::string_view key) {
  const std::string k = base::ToLowerASCII(base::TrimSpace(key));
  static constexpr std::string_view kKeys[] = {"path",        "paths",       "dir",
                                               "directory",   "file_path",   "filepath",
                                               "source_path", "target_path", "dest_path"};
  return std::find(std::begin(kKeys), std::end(kKeys), k) != std::end(kKeys);
}

// Resolves the path as text only, without looking at the file system, so symbolic links play no
// part. Backslashes become slashes, and empty and "." parts fall away: a\b\.\c\..\d becomes a/b/d.
std::string NormalizePath(std::string_view raw) {
  std::string p(base::TrimSpace(raw));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  // The parts are views into p, which must stay unchanged until they are joined.
  std::vector<std::string_view> kept;
  std::string_view rest = p;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      // A ".." with nothing left to cancel is kept, since it leads out of the starting directory.
      // In ../a/../../b the second one removes a and the third is kept, which gives ../../b.
      if (kept.empty() || kept.back() == "..") {
        kept.push_back(part);
      } else {
        kept.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Parts that cancel out completely, as in "a/..", leave the current directory.
  if (kept.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

// Normalises the strings that stand under a path key; a member stands under its own key, an
// array's elements under the array's.
void NormalizePaths(Value& v, std::string_view key) {
  switch (v.kind) {
    case Value::Kind::kString:
      if (IsPathKey(key)) v.text = NormalizePath(v.text);
      break;
    case Value::Kind::kArray:
      for (auto& item : v.items) NormalizePaths(item, key);
      break;
    case Value::Kind::kObject:
      for (auto& [k, member] : v.members) NormalizePaths(member, k);
      break;
    default:
      break;
  }
}

// Writes without spaces and takes members in the map's byte order, so {"b": 1, "a": 2.50} becomes
// {"a":2.50,"b":1}. Numbers are compared by nobody here: 1 and 1.0 stay two different texts.
void WriteCanonical(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      out += v.text;
      break;
    case Value::Kind::kString:
      base::AppendJSONString(out, v.text);
      break;
    case Value::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        WriteCanonical(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, member] : v.members) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, k);
        out += ':';
        WriteCanonical(out, member);
      }
      out += '}';
      break;
    }
  }
}

// The value as the redaction sees it: every number a double. Fails on a number out of range.
base::Result<nlohmann::json> ToDoubles(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return nlohmann::json(nullptr);
    case Value::Kind::kBool:
      return nlohmann::json(v.boolean);
    case Value::Kind::kNumber: {
      double d = 0;
      const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      // All of the literal must be consumed and the result finite. 1e400 is valid JSON but too
      // large for a double, so it fails the whole conversion, and SanitizeToolArgsJSON falls back
      // to masking the plain text.
      if (ec != std::errc() || end != v.text.data() + v.text.size() || !std::isfinite(d)) {
        return base::Fail("cannot decode number " + v.text);
      }
      return nlohmann::json(d);
    }
    case Value::Kind::kString:
      return nlohmann::json(v.text);
    case Value::Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) {
        auto j = ToDoubles(item);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, member] : v.members) {
        auto j = ToDoubles(member);
        if (!j) return j;
        out[k] = std::move(*j);
      }
      return out;
    }
  }
  // Each kind returns above; this only gives the function a value on every path.
  return nlohmann::json(nullptr);
}

// Expects a name already trimmed by the caller and ignores only its case.
bool IsSensitiveArgKey(std::string_view key) {
  const std::string k = base::ToLowerASCII(key);
  static constexpr std::string_view kKeys[] = {
      "content", "contents", "patch",    "old_string", "new_string",  "replacement", "value",
      "secret",  "token",    "password", "env",        "environment", "stdin",       "input"};
  return std::find(std::begin(kKeys), std::end(kKeys), k) != std::end(kKeys);
}

// Writes the fewest digits that read back as the same double. Plain notation covers zero and sizes
// from 1e-6 up to below 1e21, so 3.0 is written 3; beyond that the exponent form is used, as in
// 1e+21.
void AppendShortestDouble(std::string& out, double d) {
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  // "1e-07" is written "1e-7".
  const size_t n = text.size();
  // to_chars pads an exponent to two digits. In "1e-07" n is 5, so the tests look at positions 1,
  // 2 and 3, and the 0 at position 3 is removed. A two-digit exponent such as e-12 has no 0 there
  // and stays.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

void WriteRedacted(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, it.key());
        out += ':';
        WriteRedacted(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        WriteRedacted(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendShortestDouble(out, v.get<double>());
      break;
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    default:  // null, booleans, integers
      out += v.dump();
  }
}

}  // namespace

// Blank input gives "{}", the same text as an empty object, so a call without arguments has one
// canonical form. Malformed input returns the parser's error and no text.
base::Result<std::string> CanonicalToolArgsV2(std::string_view args_json) {
  const std::string_view text = base::TrimSpace(args_json);
  if (text.empty()) return std::string("{}");
  auto v = DecodeOne(text);
  if (!v) return base::Fail(v.error());
  NormalizePaths(*v, "");
  std::string out;
  WriteCanonical(out, *v);
  return out;
}

namespace {

// The program a command's object names beside its words ({"name": "mysql", "args": [...]}): its
// words are judged after it, as on the command line they make together.
const std::string* ProgramOf(const nlohmann::json& object) {
  // The order is the priority: the first of these names that holds a string of at most 256 bytes
  // wins, and a longer string is passed over for the next name. The pointer leads into the object
  // and is valid only as long as the object is.
  for (const char* k : {"name", "command", "cmd", "program"}) {
    const auto it = object.find(k);
    if (it != object.end() && it->is_string() && it->get_ref<const std::string&>().size() <= 256) {
      return &it->get_ref<const std::string&>();
    }
  }
  return nullptr;
}

// Walks the value and returns a masked copy; the input stays as it was. program is the command
// named by the directly enclosing object, or null, and it is not handed down further: a nested
// object looks for its own, and values nested in an array get none.
nlohmann::json SanitizeArgValue(std::string_view key, const nlohmann::json& value,
                                const std::string* program) {
  // A key is read without the blanks around it ({" password": "x"} names a password).
  const std::string_view name = base::TrimSpace(key);
  // Tested before the type, so an object or array under such a key, for example "env", is replaced
  // whole and its inner names do not show either.
  if (IsSensitiveArgKey(name)) return "[REDACTED_ARG]";
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    const std::string* words_of = ProgramOf(value);
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key passes the same rules as a value ({"ghp_...": "x"}).
      const std::string masked = SanitizeContent(it.key());
      std::string shown = masked;
      // Two different keys can be masked to the same text, and the second would overwrite the
      // first. It gets a number instead: "X", then "X#2", then "X#3". A key that masking left
      // unchanged is never numbered.
      for (int n = 2; shown != it.key() && out.contains(shown); ++n) {
        shown = masked + "#" + std::to_string(n);
      }
      // The original key is passed on, since the masked one may no longer show that the value is
      // sensitive.
      out[shown] = SanitizeArgValue(it.key(), it.value(), words_of);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // A program's words come one by one: each is judged after the words before it, as on a
    // command line ("sshpass", "-p", "<pw>"; "mysql", "-pX"; "--password", "<pw>").
    constexpr size_t kWordsBefore = 16;
    // Holds pointers to the program and to the words in the input array, both of which outlive the
    // loop.
    std::vector<const std::string*> before;
    if (program != nullptr) before.push_back(program);
    for (const auto& item : value) {
      if (!item.is_string()) {
        // Something other than a string breaks the command line, so the words after it are judged
        // afresh, without the program.
        before.clear();
        out.push_back(SanitizeArgValue(key, item, nullptr));
        continue;
      }
      const std::string& word = item.get_ref<const std::string&>();
      // Only a word that looks harmless by itself needs its neighbours. One that SanitizeContent
      // already changes takes the ordinary way below and keeps the unmasked part of its text.
      if (!before.empty() && SanitizeContent(word) == word) {
        std::string line;
        for (const std::string* w : before) line.append(*w).append(" ");
        const std::string masked = SanitizeContent(line + word);
        // The line is masked as a whole, and what counts is whether it still ends with this word.
        // If only an earlier word was masked, the ending is intact and this word is not replaced
        // here.
        if (!masked.ends_with(" " + word) && masked != word) {
          out.push_back("[REDACTED_ARG]");
          // The real word is remembered rather than its mask, so later words are judged after the
          // command as it was given. Past kWordsBefore entries the oldest is dropped.
          before.push_back(&word);
          if (before.size() > kWordsBefore) before.erase(before.begin());
          continue;
        }
      }
      out.push_back(SanitizeArgValue(key, item, nullptr));
      before.push_back(&word);
      if (before.size() > kWordsBefore) before.erase(before.begin());
    }
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // A value under a name of its own ("api_key", "db_password") is judged with that name.
    if (!name.empty() && redact::IsSecretValue(name, text)) return "[REDACTED_ARG]";
    // Words given as one text after the program they are for ("-uroot -pX shop" for mysql).
    if (program != nullptr && program != &text) {
      const std::string head = *program + " ";
      const std::string masked = SanitizeContent(head + text);
      // The program is cut off again only if masking left it intact. Otherwise its length no
      // longer marks where the words begin, and the text is masked by itself below.
      if (masked.starts_with(head)) return masked.substr(head.size());
    }
    return SanitizeContent(text);
  }
  return value;
}

}  // namespace

nlohmann::json SanitizeToolArgValue(std::string_view key, const nlohmann::json& value) {
  return SanitizeArgValue(key, value, nullptr);
}

// Blank input is returned unchanged, not as "{}". Decoded input comes back rewritten, without its
// spacing and with numbers in their shortest form, so the result is for showing and not for
// comparing with the canonical text.
std::string SanitizeToolArgsJSON(std::string_view args_json) {
  const std::string_view text = base::TrimSpace(args_json);
  if (text.empty()) return std::string(args_json);
  auto v = DecodeOne(text);
  if (v) {
    if (auto decoded = ToDoubles(*v)) return WriteRedactedJSON(SanitizeToolArgValue("", *decoded));
  }
  return SanitizeContent(args_json);
}

std::string WriteRedactedJSON(const nlohmann::json& value) {
  std::string out;
  WriteRedacted(out, value);
  return out;
}

std::string SanitizeContent(std::string_view text) { return redact::SanitizeContent(text); }

// Takes the first key in this order that holds a non-empty string, so {"dir":"a","path":""} gives
// "a". Only the top level is searched, key names must match exactly, and the path is returned as
// written, without NormalizePath. Input that is not a JSON object gives an empty string.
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

}  // namespace fenwyr::agentsvc::canonargs
