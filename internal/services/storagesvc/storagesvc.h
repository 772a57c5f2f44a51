#pragma once

// Where the database lives and how large it is, its tables, clearing a table, and moving the
// database to another file and back.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/storage/config.h"
#include "internal/storage/db.h"

namespace fenwyr::storagesvc {

struct Stats {
  std::string path;
  bool is_custom = false;
  std::string default_path;
  int64_t size_bytes = 0;
};

struct TableInfo {
  std::string name;
  std::string label_key;
  bool clearable = false;
  int64_t row_count = 0;
  int64_t size_bytes = 0;
  bool estimated = false;
};

struct TableStats {
  int64_t total_bytes = 0;
  std::vector<TableInfo> tables;
};

void to_json(base::Json& j, const Stats& s);
void from_json(const base::Json& j, Stats& s);
void to_json(base::Json& j, const TableInfo& t);
void from_json(const base::Json& j, TableInfo& t);
void to_json(base::Json& j, const TableStats& t);
void from_json(const base::Json& j, TableStats& t);

// The database's place, size and tables, bound to the interface.
class Service {
 public:
  // `holder` and `cfg` are the process's and outlive the service.
  Service(storage::Holder& holder, storage::ConfigManager& cfg) : holder_(holder), cfg_(cfg) {}

  base::Result<Stats> GetStats(const base::Context& ctx);
  base::Result<TableStats> GetTableStats(const base::Context& ctx);
  base::Status ClearTable(const base::Context& ctx, const std::string& table);
  // Moves the database to `path` (a full file path) and points "storage.json" at it.
  base::Status SetCustomPath(const base::Context& ctx, const std::string& path) EXCLUDES(mu_);
  // Moves the database back to its default place and clears the configured path.
  base::Status ResetPath(const base::Context& ctx) EXCLUDES(mu_);

 private:
  base::Status TryReopenLegacy(const std::string& old_path) REQUIRES(mu_);

  storage::Holder& holder_;
  storage::ConfigManager& cfg_;
  base::Mutex mu_;  // one move at a time
};

}  // namespace fenwyr::storagesvc
