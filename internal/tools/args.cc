#include "internal/tools/args.h"

#include <limits>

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
  if (v.is_number()) what += " " + v.dump();
  return base::Error::New("json: cannot unmarshal " + what + " into field \"" + std::string(key) +
                          "\" of type " + std::string(type));
}

struct Assign {
  const base::Json& v;
  std::string_view key;
  base::Status operator()(std::string* out) const {
    if (!v.is_string()) return base::Fail(TypeError(v, key, "string"));
    *out = v.get<std::string>();
    return base::Ok();
  }
  base::Status operator()(int64_t* out) const {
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
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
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

base::Status DecodeArgs(std::string_view args, std::initializer_list<ArgField> fields) {
  if (base::TrimSpace(args).empty()) return base::Fail("unexpected end of JSON input");
  auto parsed = base::ParseJSON(args);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return base::Ok();
  if (!parsed->is_object()) {
    return base::Fail("json: cannot unmarshal " + KindName(*parsed) + " into the arguments object");
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_null()) continue;
    // An exact key wins over one that differs only in case.
    const ArgField* match = nullptr;
    for (const ArgField& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
      if (match == nullptr && base::EqualFoldASCII(f.key, it.key())) match = &f;
    }
    if (match == nullptr) continue;
    if (auto st = std::visit(Assign{it.value(), match->key}, match->target); !st) return st;
  }
  return base::Ok();
}

bool DecodeArgsOr(std::string_view args, std::initializer_list<ArgField> fields,
                  ToolResult* failure) {
  auto st = DecodeArgs(args, fields);
  if (st) return true;
  *failure = Failure(kInvalidArgument, st.error().message());
  return false;
}

}  // namespace fenwyr::tools
