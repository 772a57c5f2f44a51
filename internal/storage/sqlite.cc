/*
 * Runs SQL on one SQLite connection that a single thread at a time may hold. Conn::Open makes the
 * connection; Prepare or Begin takes the hold, which travels with the Stmt or Tx they return and
 * is given back when that object ends. Statements made through a Tx borrow its hold, so they must
 * end first. Bind, Step and the column readers work on a live statement, and Exec and QueryValue
 * wrap that sequence in one call. When a Stmt ends, its compiled statement normally goes to a
 * cache keyed by its SQL text.
 */
#include "internal/storage/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/storage/wal_vfs.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {

const base::Error kDamaged = base::Error::Sentinel("storage: database file is damaged");
const base::Error kBusy = base::Error::Sentinel("storage: database is locked");
const base::Error kClosed = base::Error::Sentinel("storage: database is closed");

using base::Error;
using base::Fail;
using base::MutexLock;
using base::Ok;
using base::Result;
using base::Status;

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

namespace {

// The low byte of an extended code is its primary code, so the variants need no cases of their
// own: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. Callers tell the kinds apart
// by the sentinel set as the cause.
Error ErrorFor(int rc, std::string text) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::WithCause(std::move(text), kDamaged);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::WithCause(std::move(text), kBusy);
    default:
      return Error::New(std::move(text));
  }
}

// Interrupts a running statement once its context is done.
int ProgressHandler(void* arg) { return static_cast<const base::Context*>(arg)->Done() ? 1 : 0; }

}  // namespace

// ---- Stmt ----

const Error kHeldByThisThread = Error::New(
    "storage: this thread already holds the connection (a statement or transaction is open)");

Stmt::Stmt(std::shared_ptr<Conn> conn, bool owns_hold, sqlite3_stmt* st, std::string sql,
           base::Context ctx)
    : conn_(std::move(conn)),
      owns_hold_(owns_hold),
      st_(st),
      sql_(std::move(sql)),
      ctx_(std::move(ctx)) {}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(std::move(o.conn_)),
      owns_hold_(o.owns_hold_),
      st_(o.st_),
      sql_(std::move(o.sql_)),
      ctx_(std::move(o.ctx_)) {
  // The source must give up both the statement and the hold, or its destructor would recycle and
  // release them a second time.
  o.st_ = nullptr;
  o.owns_hold_ = false;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Ends the current statement while conn_ still points to its own connection; the members are
    // overwritten only afterwards.
    Reset();
    st_ = o.st_;
    o.st_ = nullptr;
    owns_hold_ = o.owns_hold_;
    o.owns_hold_ = false;
    sql_ = std::move(o.sql_);
    ctx_ = std::move(o.ctx_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Stmt::~Stmt() { Reset(); }

// The hold is taken in Conn::Prepare and given back here, out of the analysis' sight.
void Stmt::Reset() NO_THREAD_SAFETY_ANALYSIS {
  if (st_ != nullptr) {
    // Only under the hold may the cache change; a statement kept past its transaction (a misuse)
    // is finalised as it is.
    if (conn_->HeldByThisThread()) {
      conn_->Recycle(std::move(sql_), st_);
    } else {
      sqlite3_finalize(st_);
    }
  }
  st_ = nullptr;
  // The release comes after the recycling, which needs the hold, and does not depend on st_: SQL
  // text with no command in it compiles to a null statement that still owns the hold.
  if (owns_hold_) conn_->Release();
  owns_hold_ = false;
}

Status Stmt::Bind(const Args& args) {
  conn_->mu_.AssertHeld();
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to parameter 1. Parameters beyond the end
    // of args read as NULL, and surplus arguments fail with a range error.
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<Null>(v)) {
      rc = sqlite3_bind_null(st_, idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st_, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st_, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, since args may be gone by the time the
      // statement is stepped.
      rc = sqlite3_bind_text64(st_, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(conn_->LastError(rc));
  }
  return Ok();
}

Result<bool> Stmt::Step() {
  if (ctx_.Done()) return Fail(ctx_.Err());
  conn_->mu_.AssertHeld();
  sqlite3* db = conn_->db_;
  // SQLite calls the handler about every 1000 virtual machine instructions, which lets a done
  // context stop a long step. It is removed right after the step because it points at ctx_ inside
  // this object, which may be moved or destroyed before the connection is used again.
  sqlite3_progress_handler(db, 1000, ProgressHandler, &ctx_);
  const int rc = sqlite3_step(st_);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt caused by the context is reported as the context's own error, not as a database
  // failure.
  if (rc == SQLITE_INTERRUPT && ctx_.Done()) return Fail(ctx_.Err());
  Error err = conn_->LastError(rc);
  switch (rc & 0xff) {
    // What the user would otherwise only notice as lost data later.
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      logx::For("storage").Error("database write failed", {logx::Err(err)});
      break;
    default:
      break;
  }
  return Fail(std::move(err));
}

Status Stmt::Run() {
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
}

int64_t Stmt::Changes() const {
  conn_->mu_.AssertHeld();
  return sqlite3_changes64(conn_->db_);
}

int64_t Stmt::LastInsertRowID() const {
  conn_->mu_.AssertHeld();
  return sqlite3_last_insert_rowid(conn_->db_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

double Stmt::Double(int col) const { return sqlite3_column_double(st_, col); }

// The text is fetched before its length because fetching may convert the value, and the byte count
// must be that of the converted form. NULL also comes back as an empty string; IsNull tells the
// two apart.
std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

Value Stmt::Get(int col) const {
  // The type is read before the value, as SQLite leaves it undefined after a conversion. Blobs
  // take the default branch and come back as strings.
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_NULL:
      return Null{};
    case SQLITE_INTEGER:
      return Int(col);
    case SQLITE_FLOAT:
      return Double(col);
    default:
      return Text(col);
  }
}

// ---- Querier ----

Result<int64_t> Querier::Exec(std::string_view sql, const Args& args, const base::Context& ctx) {
  auto st = Prepare(sql, ctx);
  if (!st) return Fail(st.error());
  if (auto s = st->Bind(args); !s) return Fail(s.error());
  if (auto s = st->Run(); !s) return Fail(s.error());
  // The count is read while the statement still holds the connection, so no other thread's write
  // can replace it.
  return st->Changes();
}

Result<std::optional<Value>> Querier::QueryValue(std::string_view sql, const Args& args,
                                                 const base::Context& ctx) {
  auto st = Prepare(sql, ctx);
  if (!st) return Fail(st.error());
  if (auto s = st->Bind(args); !s) return Fail(s.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  // No row gives nullopt, whereas a row whose first column is NULL gives an optional holding Null.
  if (!*row) return std::optional<Value>();
  return std::optional<Value>(st->Get(0));
}

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept : conn_(std::move(other.conn_)), ctx_(std::move(other.ctx_)) {}

Tx::~Tx() {
  // A null conn_ means the transaction was ended or moved from, so there is nothing left to roll
  // back.
  if (!conn_) return;
  // A throw here would end the process with the connection still held.
  try {
    (void)Exec("ROLLBACK");
  } catch (...) {
  }
  End();
}

Result<Stmt> Tx::Prepare(std::string_view sql, const base::Context& ctx) {
  if (!conn_) return Fail("storage: the transaction has ended");
  if (!conn_->HeldByThisThread()) return Fail("storage: transaction used from another thread");
  conn_->mu_.AssertHeld();
  return conn_->PrepareHeld(sql, ctx, false);
}

Status Tx::Commit() {
  if (!conn_) return Fail("storage: the transaction has ended");
  auto r = Exec("COMMIT", {}, ctx_);
  // COMMIT runs under the transaction's context, so a done context fails it before SQLite sees it.
  // Rollback passes no context and can therefore still run.
  if (!r) {
    Rollback();
    return Fail(r.error());
  }
  End();
  return Ok();
}

void Tx::Rollback() {
  if (!conn_) return;
  (void)Exec("ROLLBACK");
  End();
}

// The hold was taken in Conn::Begin, out of the analysis' sight.
void Tx::End() NO_THREAD_SAFETY_ANALYSIS {
  // Release comes first because dropping the last reference destroys the connection together with
  // its mutex.
  conn_->Release();
  conn_.reset();
}

// ---- Conn ----

Conn::~Conn() NO_THREAD_SAFETY_ANALYSIS {
  FinalizeCached();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::shared_ptr<Conn>> Conn::Open(const std::string& path) {
  // SQLite would create the file with 0644; make it first so the file and its journals are
  // owner-only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes the open succeed only for a new file. A failure is ignored here: the file may
  // simply exist, and other problems show up when SQLite opens it.
  if (fd >= 0) ::close(fd);
  // A file that was there already (an empty file the user chose, a copy) may be readable by every
  // user; SQLite gives its journals the main file's mode, so all three become owner-only.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // Group and other bits are cleared and the owner's kept: 0644 & 0700 is 0600. Files that are
    // absent or not regular are left alone.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(file.c_str(), st.st_mode & 0700);
    }
  }
  // A relative name starting with "file:" would be read as a URI.
  const std::string name = (!path.empty() && path[0] != '/') ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 CoalescingWALVFS());
  // SQLite usually returns a handle even when opening fails. It carries the message and must still
  // be closed, so both texts and codes are taken from it first.
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Fail(ErrorFor(ext, std::move(text)));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::shared_ptr<Conn>(new Conn(db));
}

bool Conn::ReadOnly() const {
  MutexLock lock(mu_);
  return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

Error Conn::LastError(int rc) const {
  if (db_ == nullptr) return kClosed;
  const int ext = sqlite3_extended_errcode(db_);
  std::string text = sqlite3_errmsg(db_);
  // Some failures are not recorded on the connection, which then still reports success; the text
  // and code then come from rc.
  if (text.empty() || text == "not an error") text = sqlite3_errstr(rc);
  return ErrorFor(ext != SQLITE_OK ? ext : rc, std::move(text));
}

// Needs no lock: a thread stores only its own id here, so another thread's change cannot make this
// true for the caller.
bool Conn::HeldByThisThread() const { return holder_.load() == std::this_thread::get_id(); }

bool Conn::Hold() {
  if (HeldByThisThread()) return false;
  mu_.lock();
  holder_.store(std::this_thread::get_id());
  return true;
}

void Conn::Release() {
  // The id is cleared before unlocking; done afterwards, it could wipe out the id of the next
  // holder.
  holder_.store(std::thread::id());
  mu_.unlock();
}

// Gives the hold back on failure when it was to pass to the statement.
Result<Stmt> Conn::PrepareHeld(std::string_view sql, const base::Context& ctx,
                               bool owns_hold) NO_THREAD_SAFETY_ANALYSIS {
  if (db_ == nullptr) {
    if (owns_hold) Release();
    return Fail(kClosed);
  }
  // The most recently used are at the back.
  for (size_t i = cache_.size(); i-- > 0;) {
    if (cache_[i].sql == sql) {
      // The entry leaves the cache while in use, so two live statements never share one compiled
      // statement. Preparing the same text again meanwhile compiles another.
      Cached c = std::move(cache_[i]);
      cache_.erase(cache_.begin() + static_cast<ptrdiff_t>(i));
      return Stmt(shared_from_this(), owns_hold, c.st, std::move(c.sql), ctx);
    }
  }
  sqlite3_stmt* st = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first command
  // in the text is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    // The error is read before the hold is given back, as another thread's call could overwrite
    // it.
    Error err = LastError(rc);
    sqlite3_finalize(st);
    if (owns_hold) Release();
    return Fail(std::move(err));
  }
  return Stmt(shared_from_this(), owns_hold, st, std::string(sql), ctx);
}

void Conn::Recycle(std::string sql, sqlite3_stmt* st) {
  // Reset ends the statement's read of the database; unbound parameters read as NULL again.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // A twin arises when two statements of the same text were alive together; the first to end is
  // kept and the second is finalised.
  const bool twin =
      std::any_of(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.sql == sql; });
  if (db_ == nullptr || twin) {
    sqlite3_finalize(st);
    return;
  }
  // With 32 entries cached, the front one, unused for longest, is dropped before the new one goes
  // to the back, so the size stays at 32.
  if (cache_.size() >= kCachedStatements) {
    sqlite3_finalize(cache_.front().st);
    cache_.erase(cache_.begin());
  }
  cache_.push_back({std::move(sql), st});
}

void Conn::FinalizeCached() {
  for (const Cached& c : cache_) sqlite3_finalize(c.st);
  cache_.clear();
}

// The hold taken here passes to the statement, out of the analysis' sight.
Result<Stmt> Conn::Prepare(std::string_view sql,
                           const base::Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (!Hold()) return Fail(kHeldByThisThread);
  return PrepareHeld(sql, ctx, true);
}

// The hold taken here passes to the transaction, out of the analysis' sight.
Result<Tx> Conn::Begin(const base::Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (!Hold()) return Fail(kHeldByThisThread);
  Tx tx(shared_from_this(), ctx);
  if (auto r = tx.Exec("BEGIN IMMEDIATE", {}, ctx); !r) {
    // Nothing was begun, so End only gives back the hold; it also clears conn_, which keeps the
    // destructor from sending a ROLLBACK.
    tx.End();
    return Fail(r.error());
  }
  return tx;
}

Status Conn::Transaction(const std::function<Status(Tx&)>& fn, const base::Context& ctx) {
  auto tx = Begin(ctx);
  if (!tx) return Fail(tx.error());
  // Work inside fn must go through the Tx, since preparing on the connection itself returns
  // kHeldByThisThread. If fn throws, the Tx destructor rolls back.
  if (Status result = fn(*tx); !result) {
    tx->Rollback();
    return result;
  }
  return tx->Commit();
}

Status Conn::Close() {
  if (!Hold()) return Fail(kHeldByThisThread);
  // sqlite3_close refuses while statements remain unfinalised, so the cache is emptied first. On a
  // refusal db_ is kept and the connection stays usable; closing twice succeeds.
  FinalizeCached();
  const int rc = db_ == nullptr ? SQLITE_OK : sqlite3_close(db_);
  Status result = Ok();
  if (rc != SQLITE_OK) {
    result = Fail(LastError(rc));
  } else {
    db_ = nullptr;
  }
  Release();
  return result;
}

void Conn::KeepLogOnClose() {
  // Locks mu_ directly, without the check in Hold, so the calling thread must have no statement or
  // transaction open. The setting has to be made before Close, after which this does nothing.
  MutexLock lock(mu_);
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool Conn::closed() const {
  MutexLock lock(mu_);
  return db_ == nullptr;
}

}  // namespace fenwyr::storage
