#pragma once

// Tool arguments: a JSON object decoded into a tool's fixed fields. Keys match their field
// exactly, unknown keys are ignored, absent keys and nulls leave the field as it was, and a value
// of the wrong type is an error, as are two keys of one object that differ at most in letter case
// and a key that is a field only when letter case is ignored ("CONTENT" for "content").

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::tools {

struct ArgField {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*> target;
};

// Where CheckDistinctKeys counts two spellings of a key as one: in every object, or in the
// arguments object alone (the data inside is an external tool's own, which this client never
// reads; there only a key repeated in one spelling, whose value readers disagree on, fails).
enum class KeyDepth { kEveryDepth, kTopLevel };

// Fails when an object of the JSON text `args` holds one key twice, in one spelling or (as
// `depth` says) in two that differ only in ASCII letter case. Text that is not JSON passes.
base::Status CheckDistinctKeys(std::string_view args, KeyDepth depth = KeyDepth::kEveryDepth);

// Fails when a key of the arguments object `args` equals one of `fields` only when letter case
// is ignored: the tool would leave that field at its default. The error names the key and the
// field. Text that is not a JSON object passes.
base::Status CheckFieldSpelling(std::string_view args, const std::vector<std::string>& fields);

// Fills the fields from `args`. Errors are the decoder's messages ("unexpected end of JSON
// input", `json: cannot unmarshal string into field "depth" of type integer`, ...).
base::Status DecodeArgs(std::string_view args, std::initializer_list<ArgField> fields);

// DecodeArgs, with a failure turned into the "INVALID_ARGUMENT" result tools answer with.
// Returns true when the arguments decoded; otherwise `*failure` is set.
bool DecodeArgsOr(std::string_view args, std::initializer_list<ArgField> fields,
                  ToolResult* failure);

}  // namespace fenwyr::tools
