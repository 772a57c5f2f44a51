/*
 * Brings one table of an open database up to its description by comparing it with what SQLite
 * already holds. Migrate creates a table that does not exist; an existing one first gains its
 * missing columns, then is rebuilt if a check constraint is absent, and last gets its indexes. The
 * order matters: the rebuild copies the columns just added, and dropping the old table drops its
 * indexes with it. Outside the rebuild the steps share no transaction, so a failure keeps the
 * earlier ones and a later run continues from there.
 */
#include "internal/storage/schema.h"

#include <set>

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

const Column* TableSchema::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

namespace {

std::string_view TypeName(ColType t) {
  switch (t) {
    case ColType::kText:
      return "text";
    case ColType::kInteger:
      return "integer";
    default:
      return "numeric";
  }
}

std::string ZeroLiteral(ColType t) { return t == ColType::kText ? "''" : "0"; }

std::string ConstraintName(const TableSchema& s, const Column& c) {
  return "chk_" + std::string(s.table) + "_" + std::string(c.name);
}

std::string IndexName(const TableSchema& s, const Column& c) {
  return "idx_" + std::string(s.table) + "_" + std::string(c.name);
}

// The two modes can differ for one column: a NOT NULL integer "n" without a default gives "n"
// integer NOT NULL in a new table, but "n" integer NOT NULL DEFAULT 0 when added to an existing
// one. The key clause is left out when adding, as SQLite's ADD COLUMN refuses it.
std::string ColumnDef(const Column& c, bool in_create) {
  std::string d = QuoteIdent(c.name) + " " + std::string(TypeName(c.type));
  if (in_create && c.Has(kAutoIncrement)) d += " PRIMARY KEY AUTOINCREMENT";
  if (c.Has(kNotNull)) d += " NOT NULL";
  if (!c.default_sql.empty()) {
    d += " DEFAULT " + std::string(c.default_sql);
  } else if (!in_create && c.Has(kNotNull)) {
    // SQLite cannot add a NOT NULL column without a default to a table that has rows.
    d += " DEFAULT " + ZeroLiteral(c.type);
  }
  return d;
}

// Existing columns of a table, in order, with their declared types.
base::Result<std::vector<std::pair<std::string, std::string>>> TableColumns(Conn& conn,
                                                                            std::string_view t) {
  // This statement holds the connection until the function returns, so the rows are copied out and
  // callers can then run statements of their own.
  auto st = conn.Prepare("SELECT name, type FROM pragma_table_info(?)");
  if (!st) return Fail(st.error());
  if (auto s = st->Bind({std::string(t)}); !s) return Fail(s.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.emplace_back(st->Text(0), st->Text(1));
  }
  return out;
}

Status CreateIndexes(Conn& conn, const TableSchema& s) {
  for (const auto& c : s.columns) {
    if (!c.Has(kIndex) && !c.Has(kUniqueIndex)) continue;
    std::string sql =
        c.Has(kUniqueIndex) ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
    sql +=
        QuoteIdent(IndexName(s, c)) + " ON " + QuoteIdent(s.table) + "(" + QuoteIdent(c.name) + ")";
    if (auto r = conn.Exec(sql); !r) return Fail(r.error());
  }
  for (const auto& ix : s.indexes) {
    std::string sql =
        ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
    sql += QuoteIdent(ix.name) + " ON " + QuoteIdent(s.table) + "(";
    for (size_t i = 0; i < ix.columns.size(); ++i) {
      if (i > 0) sql += ",";
      sql += QuoteIdent(ix.columns[i]);
    }
    sql += ")";
    if (auto r = conn.Exec(sql); !r) return Fail(r.error());
  }
  return Ok();
}

// A check constraint can only be added by rebuilding the table: copy every row into a table of the
// full schema (keeping columns we do not know), then put it in the old one's place.
Status Rebuild(Conn& conn, const TableSchema& s) {
  auto cols = TableColumns(conn, s.table);
  if (!cols) return Fail(cols.error());
  const std::string tmp = std::string(s.table) + "__rebuild";
  std::vector<std::string> extra;
  std::string copy_list;
  for (const auto& [name, type] : *cols) {
    if (!copy_list.empty()) copy_list += ",";
    copy_list += QuoteIdent(name);
    if (s.Find(name) == nullptr) extra.push_back(QuoteIdent(name) + " " + type);
  }
  const std::string create = CreateTableSQL(s, tmp, extra);
  // One transaction makes the swap all or nothing: if a step fails, the old table is still there
  // and the temporary name is free for the next attempt. The steps run singly because a prepared
  // statement covers one SQL command.
  return conn.Transaction([&](Tx& tx) -> Status {
    const std::string steps[] = {
        create,
        "INSERT INTO " + QuoteIdent(tmp) + " (" + copy_list + ") SELECT " + copy_list + " FROM " +
            QuoteIdent(s.table),
        "DROP TABLE " + QuoteIdent(s.table),
        "ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(s.table),
    };
    for (const auto& sql : steps) {
      if (auto r = tx.Exec(sql); !r) return Fail(r.error());
    }
    return Ok();
  });
}

}  // namespace

std::string CreateTableSQL(const TableSchema& s, std::string_view table_name,
                           const std::vector<std::string>& extra_columns) {
  std::string sql = "CREATE TABLE " + QuoteIdent(table_name) + " (";
  std::vector<std::string_view> keys;
  bool first = true;
  for (const auto& c : s.columns) {
    if (!first) sql += ",";
    first = false;
    sql += ColumnDef(c, true);
    // An auto-increment column has already declared itself the key, and SQLite rejects a second
    // PRIMARY KEY. Other key columns are gathered for one clause at the end, which also allows a
    // key of several columns.
    if (c.Has(kPrimaryKey) && !c.Has(kAutoIncrement)) keys.push_back(c.name);
  }
  for (const auto& def : extra_columns) sql += "," + def;
  // Constraints are named after s.table even when the temporary table is being created, so Migrate
  // finds the same name after the rename. Table "t" with the check "id = 1" on column "id" gets
  // CONSTRAINT "chk_t_id" CHECK (id = 1).
  for (const auto& c : s.columns) {
    if (!c.check.empty()) {
      sql += ",CONSTRAINT " + QuoteIdent(ConstraintName(s, c)) + " CHECK (" + std::string(c.check) +
             ")";
    }
  }
  if (!keys.empty()) {
    sql += ",PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) sql += ",";
      sql += QuoteIdent(keys[i]);
    }
    sql += ")";
  }
  sql += ")";
  return sql;
}

Status Migrate(Conn& conn, const TableSchema& s) {
  auto existing = conn.QueryValue("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                  {std::string(s.table)});
  if (!existing) return Fail(existing.error());
  if (!existing->has_value()) {
    if (auto r = conn.Exec(CreateTableSQL(s, s.table)); !r) return Fail(r.error());
    return CreateIndexes(conn, s);
  }

  auto cols = TableColumns(conn, s.table);
  if (!cols) return Fail(cols.error());
  std::set<std::string, std::less<>> have;
  for (const auto& c : *cols) have.insert(c.first);
  for (const auto& c : s.columns) {
    if (have.count(c.name) != 0) continue;
    const std::string sql =
        "ALTER TABLE " + QuoteIdent(s.table) + " ADD COLUMN " + ColumnDef(c, false);
    if (auto r = conn.Exec(sql); !r) return Fail(r.error());
  }

  // This text predates the columns added above, which does not matter here because ColumnDef
  // writes no check constraints.
  const auto* table_sql = std::get_if<std::string>(&**existing);
  for (const auto& c : s.columns) {
    if (c.check.empty()) continue;
    if (table_sql == nullptr || table_sql->find(ConstraintName(s, c)) == std::string::npos) {
      // One rebuild writes every check of the schema, so the first missing name settles it.
      if (auto r = Rebuild(conn, s); !r) return r;
      break;
    }
  }
  return CreateIndexes(conn, s);
}

}  // namespace fenwyr::storage
