#include "internal/storage/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

namespace fenwyr::storage {

const base::Error kDamaged = base::Error::Sentinel("storage: database file is damaged");
const base::Error kBusy = base::Error::Sentinel("storage: database is locked");
const base::Error kClosed = base::Error::Sentinel("storage: database is closed");

using base::Error;
using base::Fail;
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

Stmt::Stmt(std::shared_ptr<Conn> conn, std::unique_lock<std::recursive_mutex> lock,
           sqlite3_stmt* st, base::Context ctx)
    : conn_(std::move(conn)), lock_(std::move(lock)), st_(st), ctx_(std::move(ctx)) {}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(std::move(o.conn_)), lock_(std::move(o.lock_)), st_(o.st_), ctx_(std::move(o.ctx_)) {
  o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = o.st_;
    o.st_ = nullptr;
    ctx_ = std::move(o.ctx_);
    lock_ = std::move(o.lock_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Status Stmt::Bind(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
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
      rc = sqlite3_bind_text64(st_, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(conn_->LastError(rc));
  }
  return Ok();
}

Result<bool> Stmt::Step() {
  if (ctx_.Done()) return Fail(ctx_.Err());
  sqlite3* db = conn_->db_;
  sqlite3_progress_handler(db, 1000, ProgressHandler, &ctx_);
  const int rc = sqlite3_step(st_);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && ctx_.Done()) return Fail(ctx_.Err());
  return Fail(conn_->LastError(rc));
}

Status Stmt::Run() {
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

double Stmt::Double(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

Value Stmt::Get(int col) const {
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

// ---- Conn ----

Conn::~Conn() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::shared_ptr<Conn>> Conn::Open(const std::string& path) {
  // SQLite would create the file with 0644; make it first so the file and its journals are
  // owner-only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // A relative name starting with "file:" would be read as a URI.
  const std::string name = (!path.empty() && path[0] != '/') ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Fail(ErrorFor(ext, std::move(text)));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::shared_ptr<Conn>(new Conn(db));
}

Error Conn::LastError(int rc) const {
  if (db_ == nullptr) return kClosed;
  const int ext = sqlite3_extended_errcode(db_);
  std::string text = sqlite3_errmsg(db_);
  if (text.empty() || text == "not an error") text = sqlite3_errstr(rc);
  return ErrorFor(ext != SQLITE_OK ? ext : rc, std::move(text));
}

Result<Stmt> Conn::Prepare(std::string_view sql, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_finalize(st);
    return Fail(std::move(err));
  }
  return Stmt(shared_from_this(), std::move(lock), st, ctx);
}

Result<int64_t> Conn::Exec(std::string_view sql, const Args& args, const base::Context& ctx) {
  auto st = Prepare(sql, ctx);
  if (!st) return Fail(st.error());
  if (auto s = st->Bind(args); !s) return Fail(s.error());
  if (auto s = st->Run(); !s) return Fail(s.error());
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<std::optional<Value>> Conn::QueryValue(std::string_view sql, const Args& args,
                                              const base::Context& ctx) {
  auto st = Prepare(sql, ctx);
  if (!st) return Fail(st.error());
  if (auto s = st->Bind(args); !s) return Fail(s.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Value>();
  return std::optional<Value>(st->Get(0));
}

Status Conn::Transaction(const std::function<Status()>& fn, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (auto s = Exec("BEGIN IMMEDIATE", {}, ctx); !s) return Fail(s.error());
  Status result = fn();
  if (result) {
    if (auto s = Exec("COMMIT", {}, ctx); s)
      return Ok();
    else
      result = Fail(s.error());
  }
  (void)Exec("ROLLBACK");
  return result;
}

Status Conn::Close() {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return Ok();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  db_ = nullptr;
  return Ok();
}

void Conn::KeepLogOnClose() {
  std::unique_lock lock(mu_);
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool Conn::closed() const {
  std::unique_lock lock(mu_);
  return db_ == nullptr;
}

}  // namespace fenwyr::storage
