/*
 * Keeps a table from event name to expected value type and holds values against it. Register fills
 * the table and Check reads it, both under one mutex, and a refusal names the kind of JSON value
 * that came instead.
 */
#include "internal/platform/shell/events.h"

namespace fenwyr::shell {

EventDataType EventDataType::Text() {
  return {"string", [](const base::Json& v) { return v.is_string(); }};
}

std::string JsonKindName(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    // The integer, unsigned and floating kinds share one name, so 12 and 1.5 both read as
    // "number".
    default:
      return "number";
  }
}

base::Status EventRegistry::Register(std::string name, EventDataType type) {
  base::MutexLock lock(mu_);
  if (auto it = types_.find(name); it != types_.end()) {
    return base::Fail("event '" + name + "' is already registered with data type " +
                      it->second.name);
  }
  types_.emplace(std::move(name), std::move(type));
  return base::Ok();
}

base::Status EventRegistry::Check(std::string_view name,
                                  const std::optional<base::Json>& data) const {
  base::MutexLock lock(mu_);
  auto it = types_.find(name);
  if (it == types_.end()) return base::Ok();
  const base::Json value = data.value_or(base::Json(nullptr));
  // An empty `accepts` is tested first, because calling an empty std::function throws; a type
  // without a check therefore refuses whatever it is given.
  if (it->second.accepts && it->second.accepts(value)) return base::Ok();
  return base::Fail("data of type " + JsonKindName(value) + " for event '" + std::string(name) +
                    "' does not match registered data type " + it->second.name);
}

}  // namespace fenwyr::shell
