#pragma once

// A thin RAII layer over the SQLite C API. Every statement is prepared and takes its values through
// bound parameters. One Conn is one SQLite connection; a Stmt or a Tx holds the connection for its
// lifetime (as a pool of one connection would), so statements and transactions from different
// threads run one after another and never interleave. A connection keeps the statements it has
// prepared, reset and unbound, for the next Prepare of the same text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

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

// A prepared statement. Move-only; on destruction it goes back to its connection's statement
// cache (or is finalised). One made by Conn::Prepare holds the
// connection until it is destroyed; one made by a Tx runs under the transaction's hold and must
// be destroyed before the transaction ends.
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

  // Rows changed by the last statement run on the connection; the row id of its last insert.
  int64_t Changes() const;
  int64_t LastInsertRowID() const;

 private:
  friend class Conn;
  Stmt(std::shared_ptr<Conn> conn, bool owns_hold, sqlite3_stmt* st, std::string sql,
       base::Context ctx);
  void Reset();
  std::shared_ptr<Conn> conn_;
  bool owns_hold_ = false;  // releases the connection on destruction
  sqlite3_stmt* st_ = nullptr;
  std::string sql_;  // the text it was prepared from: its key in the connection's cache
  base::Context ctx_;
};

// What runs statements: the connection itself, one statement at a time, or an open transaction.
// The record helpers (Insert, Select, ...) take a Querier so they work in both.
class Querier {
 public:
  virtual ~Querier() = default;
  // `sql` is always a constant of the program; values go through `args`.
  virtual base::Result<Stmt> Prepare(std::string_view sql, const base::Context& ctx = {}) = 0;
  // Runs one statement to completion; returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {},
                             const base::Context& ctx = {});
  // The first column of the first row; nullopt when there is no row.
  base::Result<std::optional<Value>> QueryValue(std::string_view sql, const Args& args = {},
                                                const base::Context& ctx = {});
};

// An open BEGIN IMMEDIATE transaction. It holds the connection from Begin until Commit, Rollback
// or destruction (which rolls back), so no other thread's statement runs in between; its
// statements are made through it, on the thread that began it. Move-only.
class Tx : public Querier {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Fails once the transaction has ended, or on another thread than the one that began it.
  base::Result<Stmt> Prepare(std::string_view sql, const base::Context& ctx = {}) override;
  using Querier::Exec;
  using Querier::QueryValue;

  // Ends the transaction; a failed COMMIT is rolled back. Either way the connection is released.
  base::Status Commit();
  void Rollback();

 private:
  friend class Conn;
  Tx(std::shared_ptr<Conn> conn, base::Context ctx)
      : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  void End();
  std::shared_ptr<Conn> conn_;  // null once ended
  base::Context ctx_;
};

// One SQLite connection. Statements from different threads run one after another and never
// interleave: a statement or transaction holds the connection while it lives. A thread that
// already holds it (an open statement or transaction) gets an error from Prepare or Begin
// instead of waiting on itself.
class Conn : public Querier, public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (creating when missing) the database file at `path`. A new file is created owner-only.
  static base::Result<std::shared_ptr<Conn>> Open(const std::string& path);

  base::Result<Stmt> Prepare(std::string_view sql, const base::Context& ctx = {}) override;
  using Querier::Exec;
  using Querier::QueryValue;

  // Starts BEGIN IMMEDIATE and holds the connection for the returned transaction.
  base::Result<Tx> Begin(const base::Context& ctx = {});
  // Runs `fn` inside a transaction and commits when it succeeds; rolls back when it fails.
  base::Status Transaction(const std::function<base::Status(Tx&)>& fn,
                           const base::Context& ctx = {});

  // How many statements a connection keeps prepared; the least recently used beyond go.
  static constexpr size_t kCachedStatements = 32;

  // Closes the connection once no statement holds it; later calls fail with kClosed.
  base::Status Close();
  // Closing normally copies the write-ahead log into the database file; after a failed opening
  // the log may be the damaged part, so it is left as it is.
  void KeepLogOnClose();
  // True when SQLite could open the main database for reading only (a write-protected file).
  bool ReadOnly() const;
  bool closed() const;

  // For tests and the few places that need SQLite itself (only while no Stmt is alive).
  sqlite3* raw() NO_THREAD_SAFETY_ANALYSIS { return db_; }

 private:
  friend class Stmt;
  friend class Tx;
  explicit Conn(sqlite3* db) : db_(db) {}
  base::Error LastError(int rc) const REQUIRES(mu_);
  // Waits for the connection and takes it for this thread; false (taking nothing) when this
  // thread holds it already.
  bool Hold() TRY_ACQUIRE(true, mu_);
  void Release() RELEASE(mu_);
  bool HeldByThisThread() const;
  base::Result<Stmt> PrepareHeld(std::string_view sql, const base::Context& ctx, bool owns_hold)
      REQUIRES(mu_);
  // Takes back a statement whose Stmt ended, reset and unbound, for the next Prepare of `sql`.
  void Recycle(std::string sql, sqlite3_stmt* st) REQUIRES(mu_);
  void FinalizeCached() REQUIRES(mu_);

  struct Cached {
    std::string sql;
    sqlite3_stmt* st;
  };

  mutable base::Mutex mu_;  // held by a statement or transaction for its lifetime
  std::atomic<std::thread::id> holder_{};
  sqlite3* db_ GUARDED_BY(mu_);
  // Prepared statements not in use, least recently used first; at most kCachedStatements.
  std::vector<Cached> cache_ GUARDED_BY(mu_);
};

// Quotes an identifier of our own schema ("name" with inner quotes doubled).
std::string QuoteIdent(std::string_view name);

}  // namespace fenwyr::storage
