#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/ordered_map.h"

namespace fenwyr::base {

// Insertion-ordered JSON: records whose key order is fixed are built with this type. Lookups and
// inserts cost the same however many keys an object has.
using Json = nlohmann::basic_json<IndexedOrderedMap>;

// Compact JSON text with the escaping every record of ours uses: '<', '>', '&', U+2028 and
// U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029; control characters escaped; invalid UTF-8
// written as U+FFFD; integral floating-point numbers without a fraction ("3", not "3.0").
std::string WriteJSON(const Json& value);
std::string WriteJSON(const nlohmann::json& value);

// Appends `s` as a quoted JSON string with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Parses JSON text without throwing; keeps key order. Nesting deeper than 10000 levels and text
// holding a NUL byte are refused.
Result<Json> ParseJSON(std::string_view text);

}  // namespace fenwyr::base
