#pragma once

// Table descriptions of the store and the migrator that brings a database file up to them.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::storage {

enum class ColType { kText, kInteger, kBool };

// How a time column is filled: created on insert, updated on insert and on every update.
enum class TimeRole { kNone, kCreated, kUpdated };

enum ColFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,
  kNotNull = 1u << 2,
  kIndex = 1u << 3,
  kUniqueIndex = 1u << 4,
  kNullable = 1u << 5,  // optional in its record: an absent value is stored as NULL
};

struct Column {
  std::string_view name;
  ColType type;
  unsigned flags = 0;
  std::string_view default_sql;  // SQL literal ("'system'", "30", "true"); empty: no default
  TimeRole time = TimeRole::kNone;
  std::string_view check;  // check constraint expression, e.g. "id = 1"

  bool Has(ColFlag f) const { return (flags & f) != 0; }
};

struct CompositeIndex {
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
};

struct TableSchema {
  std::string_view table;
  std::vector<Column> columns;
  std::vector<CompositeIndex> indexes;

  const Column* Find(std::string_view column) const;
};

// Creates missing tables, columns, indexes and check constraints; never drops a row.
base::Status Migrate(Conn& conn, const TableSchema& schema);

// The CREATE TABLE statement of a schema under `table_name`, with further column definitions
// (columns of an older table that the schema does not know) placed before the constraints.
std::string CreateTableSQL(const TableSchema& schema, std::string_view table_name,
                           const std::vector<std::string>& extra_columns = {});

}  // namespace fenwyr::storage
