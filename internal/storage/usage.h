#pragma once

// Rows and bytes of the database's tables.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::storage {

struct TableUsage {
  std::string table_name;
  int64_t row_count = 0;
  int64_t size_bytes = 0;
  bool estimated = false;
};
void to_json(base::Json& j, const TableUsage& u);

// Rows and bytes of each table (names from the model registry only); bytes from the page
// statistics when SQLite has them, else the file size shared out by rows.
base::Result<std::vector<TableUsage>> CollectTableUsage(Conn& conn, const base::Context& ctx,
                                                        const std::vector<std::string>& tables,
                                                        const std::string& db_path);

}  // namespace fenwyr::storage
