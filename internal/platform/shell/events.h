#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace fenwyr::shell {

// The type of an event's single value: a name for messages and a check of the JSON value.
struct EventDataType {
  std::string name;
  std::function<bool(const base::Json&)> accepts;

  // A text value.
  static EventDataType Text();
};

// Names of JSON value kinds as the registry reports them ("string", "number", "null", ...).
std::string JsonKindName(const base::Json& value);

// Which event names carry which type of value. Filled once before the first window exists;
// events under other names pass unchecked.
class EventRegistry {
 public:
  // Registering a name twice is a programming error that start-up reports.
  base::Status Register(std::string name, EventDataType type);
  // Refuses a value of another type than the one registered for `name` (a missing value counts
  // as null).
  base::Status Check(std::string_view name, const std::optional<base::Json>& data) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, EventDataType, std::less<>> types_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::shell
