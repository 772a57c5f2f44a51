/*
 * Counts the rows of each listed table and gives each count a size in bytes. The counting comes
 * first because the fallback needs the total. One query on SQLite's dbstat table then supplies the
 * sizes; if it cannot be prepared, bound or stepped, the database file's size is shared out by row
 * count and each entry is marked as estimated.
 */
#include "internal/storage/usage.h"

#include <map>

#include "internal/storage/db.h"

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Result;

void to_json(base::Json& j, const TableUsage& u) {
  j = base::Json{{"tableName", u.table_name},
                 {"rowCount", u.row_count},
                 {"sizeBytes", u.size_bytes},
                 {"estimated", u.estimated}};
}

namespace {

// Bytes of each table's own pages (its indexes count under their own names); nullopt when the
// page statistics are not available.
std::optional<std::map<std::string, int64_t>> TryDbstat(Conn& conn, const base::Context& ctx,
                                                        const std::vector<std::string>& tables) {
  std::map<std::string, int64_t> out;
  // With no names there is nothing to ask, and the empty map still counts as an answer.
  if (tables.empty()) return out;
  std::string marks;
  Args args;
  for (const auto& t : tables) {
    if (!marks.empty()) marks += ",";
    marks += "?";
    args.push_back(t);
    out[t] = 0;
  }
  auto st = conn.Prepare(
      "SELECT name AS name, COALESCE(SUM(pgsize), 0) AS bytes\n\t\t   FROM dbstat\n\t\t  WHERE "
      "name IN (" +
          marks + ")\n\t\t  GROUP BY name",
      ctx);
  // dbstat exists only in SQLite builds that enable it, so a failed prepare is an ordinary outcome
  // and selects the estimate.
  if (!st || !st->Bind(args)) return std::nullopt;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::nullopt;
    if (!*row) break;
    out[st->Text(0)] = st->Int(1);
  }
  return out;
}

}  // namespace

Result<std::vector<TableUsage>> CollectTableUsage(Conn& conn, const base::Context& ctx,
                                                  const std::vector<std::string>& tables,
                                                  const std::string& db_path) {
  std::vector<TableUsage> out;
  int64_t total_rows = 0;
  for (const auto& t : tables) {
    // Table names come from the model registry only, never from the caller's input.
    auto n = conn.QueryValue("SELECT COUNT(*) FROM " + QuoteIdent(t), {}, ctx);
    if (!n) return Fail(Error::Wrap("count " + t, n.error()));
    TableUsage u;
    u.table_name = t;
    u.row_count = n->has_value() ? std::get<int64_t>(**n) : 0;
    total_rows += u.row_count;
    out.push_back(u);
  }
  if (auto pages = TryDbstat(conn, ctx, tables)) {
    for (auto& u : out) u.size_bytes = (*pages)[u.table_name];
    return out;
  }
  const int64_t file_size = FileSize(db_path).value_or(0);
  for (auto& u : out) {
    // A file of 8192 bytes and 30 of 40 rows give 6144. With no rows at all the test avoids a
    // division by zero.
    u.size_bytes = total_rows == 0 ? 0 : file_size * u.row_count / total_rows;
    u.estimated = true;
  }
  return out;
}

}  // namespace fenwyr::storage
