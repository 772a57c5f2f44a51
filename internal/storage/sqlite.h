#pragma once

// A thin RAII layer over the SQLite C API. Every statement is prepared and takes its values through
// bound parameters. One Conn is one SQLite connection; a Stmt holds the connection for its lifetime
// (as a pool of one connection would), so statements and transactions from different threads run
// one after another and never interleave.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fenwyr::storage {

// The file is damaged: not a database, malformed, or failing the integrity check. Only errors that
// carry this sentinel send an opening into the recovery.
extern const base::Error kDamaged;
// The file is locked by another connection (another process); it may be perfectly sound.
extern const base::Error kBusy;
// A statement on a connection that was closed.
extern const base::Error kClosed;

struct Null {
  bool operator==(const Null&) const = default;
};
// A bound parameter or a column value.
using Value = std::variant<Null, int64_t, double, std::string>;
using Args = std::vector<Value>;

inline Value Bool(bool b) { return Value(int64_t{b ? 1 : 0}); }

class Conn;

// A prepared statement. Move-only; finalised on destruction.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  base::Status Bind(const Args& args);
  // Advances one row: true while a row is available, false when done.
  base::Result<bool> Step();
  // Steps until done.
  base::Status Run();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  Value Get(int col) const;

 private:
  friend class Conn;
  Stmt(std::shared_ptr<Conn> conn, std::unique_lock<std::recursive_mutex> lock, sqlite3_stmt* st,
       base::Context ctx);
  std::shared_ptr<Conn> conn_;
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3_stmt* st_ = nullptr;
  base::Context ctx_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (creating when missing) the database file at `path`. A new file is created owner-only.
  static base::Result<std::shared_ptr<Conn>> Open(const std::string& path);

  // `sql` is always a constant of the program; values go through `args`.
  base::Result<Stmt> Prepare(std::string_view sql, const base::Context& ctx = {});
  // Runs one statement to completion; returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {},
                             const base::Context& ctx = {});
  // The first column of the first row; nullopt when there is no row.
  base::Result<std::optional<Value>> QueryValue(std::string_view sql, const Args& args = {},
                                                const base::Context& ctx = {});
  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT holding the connection; rolls back when `fn`
  // fails. Statements inside `fn` must be made on this thread.
  base::Status Transaction(const std::function<base::Status()>& fn, const base::Context& ctx = {});

  // Closes the connection once no statement holds it; later calls fail with kClosed.
  base::Status Close();
  // Closing normally copies the write-ahead log into the database file; after a failed opening
  // the log may be the damaged part, so it is left as it is.
  void KeepLogOnClose();
  bool closed() const;

  // For tests and the few places that need SQLite itself (only while no Stmt is alive).
  sqlite3* raw() { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  base::Error LastError(int rc) const;

  mutable std::recursive_mutex mu_;  // guards db_ and everything done with it
  sqlite3* db_;
};

// Quotes an identifier of our own schema ("name" with inner quotes doubled).
std::string QuoteIdent(std::string_view name);

}  // namespace fenwyr::storage
