#pragma once

// Key/value access to the preferences table for the interface.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"

namespace fenwyr::preferences {

struct Entry {
  std::string key;
  std::string value;
};

void to_json(base::Json& j, const Entry& e);
void from_json(const base::Json& j, Entry& e);

// The preferences table, bound to the interface.
class Service {
 public:
  // `holder` is the process's and outlives the service.
  explicit Service(storage::Holder& holder) : holder_(holder) {}

  // The value of `key` exactly as given; the empty text when there is none.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key);
  base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value);
  base::Result<std::vector<Entry>> List(const base::Context& ctx);
  base::Status Delete(const base::Context& ctx, const std::string& key);
  // Deletes every row, the keys of other subsystems included.
  base::Status Reset(const base::Context& ctx);

 private:
  storage::Holder& holder_;
};

}  // namespace fenwyr::preferences
