/*
 * Decodes a tool's JSON arguments into typed fields and rejects keys that could be read in two
 * ways. DecodeArgs parses the text, scans the raw text again for repeated keys, compares the keys'
 * spelling with the fields, and then stores each value through Assign. CheckDistinctKeys and
 * CheckFieldSpelling offer two of these checks alone; they let malformed text pass, whereas
 * DecodeArgs reports it. Fields are stored one by one, so an error can leave earlier ones already
 * changed.
 */
#include "internal/tools/args.h"

#include <cctype>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace fenwyr::tools {
namespace {

std::string KindName(const base::Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

base::Error TypeError(const base::Json& v, std::string_view key, std::string_view type) {
  std::string what = KindName(v);
  // Numbers are quoted with their value: 1.5 for an integer field "depth" reads `cannot unmarshal
  // number 1.5 into field "depth" of type integer`.
  if (v.is_number()) what += " " + v.dump();
  return base::Error::New("json: cannot unmarshal " + what + " into field \"" + std::string(key) +
                          "\" of type " + std::string(type));
}

// The visitor for ArgField::target, with one overload for each pointer type in the variant; a type
// added there does not compile until it has one here. When the value has the wrong type, the
// target is left untouched.
struct Assign {
  const base::Json& v;
  std::string_view key;
  base::Status operator()(std::string* out) const {
    if (!v.is_string()) return base::Fail(TypeError(v, key, "string"));
    *out = v.get<std::string>();
    return base::Ok();
  }
  base::Status operator()(int64_t* out) const {
    // nlohmann's is_number_integer is true for unsigned numbers too, so they are excluded here and
    // get a range check below. The parser stores 5 as unsigned and -5 as signed;
    // 9223372036854775808 is one too large and fails, and 3.0 fails because it is a float.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return base::Ok();
    }
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return base::Ok();
    }
    return base::Fail(TypeError(v, key, "integer"));
  }
  base::Status operator()(bool* out) const {
    if (!v.is_boolean()) return base::Fail(TypeError(v, key, "boolean"));
    *out = v.get<bool>();
    return base::Ok();
  }
  base::Status operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return base::Fail(TypeError(v, key, "list of strings"));
    // Collected aside, so a bad element halfway through leaves the target list as it was.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      // A null element becomes an empty string and keeps its place: ["a", null] gives two items.
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) return base::Fail(TypeError(e, key, "string"));
      items.push_back(e.get<std::string>());
    }
    *out = std::move(items);
    return base::Ok();
  }
};

}  // namespace

namespace {

// Reads the document's keys as they stand (a parsed document keeps one of two equal keys) and
// stops at the first that repeats another of its object, in any letter case.
class RepeatedKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Returning true lets the parser go on; values do not matter here, only keys and nesting.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  explicit RepeatedKeyFinder(KeyDepth depth) : depth_(depth) {}

  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (open_.empty()) return true;
    // A size of 1 means the outermost object. With kTopLevel, {"a":1,"A":2} fails and
    // {"x":{"a":1,"A":2}} passes, but {"x":{"a":1,"a":2}} still fails because unfolded keys are
    // compared too.
    const bool fold = depth_ == KeyDepth::kEveryDepth || open_.size() == 1;
    // Maps the compared form to the spelling seen first, so the error can name both spellings.
    auto [it, fresh] = open_.back().emplace(fold ? base::ToLowerASCII(k) : k, k);
    if (fresh) return true;
    first_ = it->second;
    again_ = k;
    repeated_ = true;
    // Returning false stops the parser, and sax_parse then returns false just as it does for
    // malformed text; `repeated_` tells the two apart.
    return false;
  }
  bool end_object() override {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays have no keys, but their empty entry keeps the size of `open_` equal to the nesting
    // depth and gives end_array something to pop.
    open_.emplace_back();
    return true;
  }
  bool end_array() override { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::pair<std::string, std::string>> Found() const {
    if (!repeated_) return std::nullopt;
    return std::pair{first_, again_};
  }

 private:
  const KeyDepth depth_;
  // One map for each object or array still open, innermost last.
  std::vector<std::map<std::string, std::string>> open_;
  std::string first_, again_;
  bool repeated_ = false;
};

}  // namespace

base::Status CheckDistinctKeys(std::string_view args, KeyDepth depth) {
  RepeatedKeyFinder finder(depth);
  if (nlohmann::json::sax_parse(args, &finder)) return base::Ok();
  auto found = finder.Found();
  // The scan stopped on malformed text, not on a repeated key, and that passes here.
  if (!found) return base::Ok();
  return base::Fail("json: the key " + base::Quote(found->second) + " repeats the key " +
                    base::Quote(found->first) +
                    " (argument keys must differ in more than letter case)");
}

namespace {

// One character of a key folded as a case-insensitive decoder folds it: ASCII letters, and the
// Kelvin sign and the long s, which fold to "k" and "s".
void FoldInto(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    // These characters take three and two bytes in UTF-8; the loop's own increment accounts for
    // one of them, so the rest are skipped here.
    if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 's';
      i += 1;
    } else {
      // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    }
  }
}

// The error for the first key of `obj` that is one of the `count` names of `field` (an
// accessor) only when letter case is ignored.
template <typename FieldAt>
base::Status SpellingOf(const base::Json& obj, size_t count, FieldAt field) {
  if (!obj.is_object()) return base::Ok();
  std::string key_folded;
  std::string field_folded;
  for (const auto& [key, value] : obj.items()) {
    bool exact = false;
    // An exact match with any field settles the key before folding is tried, so fields that differ
    // only in case would not reject each other's keys.
    for (size_t i = 0; i < count && !exact; ++i) exact = field(i) == key;
    if (exact) continue;
    FoldInto(key, key_folded);
    for (size_t i = 0; i < count; ++i) {
      FoldInto(field(i), field_folded);
      // A key that folds to none of the fields is merely unknown and passes.
      if (field_folded != key_folded) continue;
      return base::Fail("json: the key " + base::Quote(key) + " is not the field " +
                        base::Quote(field(i)) +
                        " (argument keys must match their field's letter case)");
    }
  }
  return base::Ok();
}

}  // namespace

base::Status CheckFieldSpelling(std::string_view args, const std::vector<std::string>& fields) {
  if (fields.empty()) return base::Ok();
  auto parsed = base::ParseJSON(args);
  if (!parsed) return base::Ok();
  return SpellingOf(*parsed, fields.size(),
                    [&](size_t i) -> std::string_view { return fields[i]; });
}

base::Status DecodeArgs(std::string_view args, std::initializer_list<ArgField> fields) {
  if (base::TrimSpace(args).empty()) return base::Fail("unexpected end of JSON input");
  auto parsed = base::ParseJSON(args);
  if (!parsed) return base::Fail(parsed.error());
  // Needs the raw text, because the parsed document has already dropped one of two equal keys.
  if (auto st = CheckDistinctKeys(args); !st) return st;
  // A bare null counts as no arguments, and the fields keep their values.
  if (parsed->is_null()) return base::Ok();
  if (!parsed->is_object()) {
    return base::Fail("json: cannot unmarshal " + KindName(*parsed) + " into the arguments object");
  }
  const ArgField* list = fields.begin();
  if (auto st = SpellingOf(*parsed, fields.size(),
                           [&](size_t i) -> std::string_view { return list[i].key; });
      !st) {
    return st;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // Skipped before the type check, so {"depth": null} leaves the default in place instead of
    // failing.
    if (it.value().is_null()) continue;
    // Exact keys only: what the window, the row and the checks name is what the tool reads.
    const ArgField* match = nullptr;
    for (const ArgField& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) continue;
    if (auto st = std::visit(Assign{it.value(), match->key}, match->target); !st) return st;
  }
  return base::Ok();
}

// `*failure` is written only when decoding fails.
bool DecodeArgsOr(std::string_view args, std::initializer_list<ArgField> fields,
                  ToolResult* failure) {
  auto st = DecodeArgs(args, fields);
  if (st) return true;
  *failure = Failure(kInvalidArgument, st.error().message());
  return false;
}

}  // namespace fenwyr::tools
