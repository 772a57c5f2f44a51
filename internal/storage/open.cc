#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "internal/base/mutex.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/recovery.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

namespace fs = std::filesystem;

// Openings never overlap: start-up, and the storage service's move and reopen.
base::Mutex g_open_mu;

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL;",    "PRAGMA synchronous = NORMAL;",
    "PRAGMA busy_timeout = 5000;",   "PRAGMA cache_size = -64000;",
    "PRAGMA mmap_size = 268435456;", "PRAGMA temp_store = MEMORY;",
    "PRAGMA foreign_keys = ON;",     "PRAGMA wal_autocheckpoint = 1000;",
};

constexpr const char* kRepairedMessage = "检测到数据库日志文件异常，已自动修复。您的数据未受影响。";

logx::Logger Log() { return logx::For("storage.recovery"); }

Status ApplyPragmas(Conn& conn) {
  for (const char* p : kPragmas) {
    if (auto r = conn.Exec(p); !r) return Fail(r.error());
  }
  return Ok();
}

Status EnsureSingletonSettings(Conn& conn) {
  auto n = conn.QueryValue(R"(SELECT COUNT(*) FROM "app_settings")");
  if (!n) return Fail(n.error());
  if (n->has_value() && std::get<int64_t>(**n) > 0) return Ok();
  AppSettings row;
  row.id = 1;
  row.theme_choice = "system";
  row.locale_choice = "auto";
  return Insert(conn, row);
}

// ---- clean close ----
// DB::Close runs the full integrity check before it closes the file and, when the file passed,
// leaves a note beside it naming the file as it was then: device, inode, size and modification
// time. An opening that finds the file exactly so, with no log beside it, opens a file that was
// checked whole and not written since, and does not check it again; any other opening (after a
// crash, of a file that failed the check, or of one changed, copied or restored since) runs the
// full check. The note is removed before the file is opened, so it serves one opening at most.
// SQLite's quick check would not do instead: it reads every page too and costs nearly as much.

constexpr char kCleanMarkVersion[] = "fenwyr clean close 1";

std::optional<std::string> CleanStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::string(kCleanMarkVersion) + " " + std::to_string(st.st_dev) + " " +
         std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
}

bool HasLog(const std::string& path) {
  struct stat st {};
  return ::lstat((path + "-wal").c_str(), &st) == 0;
}

// Whether the last closing was clean and the file is as it left it; removes the note.
bool TakeCleanMark(const std::string& path) {
  const std::string mark = path + kCleanCloseSuffix;
  char buf[256];
  ssize_t n = -1;
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    n = ::read(fd, buf, sizeof buf);
    ::close(fd);
  }
  ::unlink(mark.c_str());
  if (n <= 0 || HasLog(path)) return false;
  const auto stamp = CleanStamp(path);
  return stamp && std::string_view(buf, static_cast<size_t>(n)) == *stamp;
}

// A file checked at its clean close and not written since.
Status AlreadyChecked(Conn&) { return Ok(); }

// The opening steps. `prefixed`: errors carry the name of the step that failed (the first
// opening); a fresh opening inside the recovery returns them as they are.
Result<std::shared_ptr<DB>> OpenSequence(const std::string& path, bool prefixed) {
  auto step = [prefixed](const char* name, const Error& e) {
    return prefixed ? Error::Wrap(name, e) : e;
  };
  const bool clean = TakeCleanMark(path);
  auto conn = Conn::Open(path);
  if (!conn) return Fail(step("open sqlite", conn.error()));
  // Every save would fail later, one by one; say so now instead.
  if ((*conn)->ReadOnly()) {
    (*conn)->KeepLogOnClose();
    (void)(*conn)->Close();
    return Fail(step("open sqlite", Error::New("the database file is read-only: " + path)));
  }
  struct Check {
    const char* name;
    Status (*run)(Conn&);
  } const checks[] = {
      {"apply pragmas", ApplyPragmas},
      {"auto migrate", AutoMigrate},
      {"ensure singleton settings", EnsureSingletonSettings},
      {"integrity check", clean ? AlreadyChecked : IntegrityCheck},
  };
  for (const auto& c : checks) {
    if (auto s = c.run(**conn); !s) {
      (*conn)->KeepLogOnClose();
      (void)(*conn)->Close();
      return Fail(step(c.name, s.error()));
    }
  }
  return std::make_shared<DB>(std::move(*conn), path);
}

Result<std::shared_ptr<DB>> OpenFresh(const std::string& path) {
  if (auto s = filex::EnsureDir(fs::path(path).parent_path().string()); !s) return Fail(s.error());
  return OpenSequence(path, false);
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves `from` to `base`, or to `base` + "-N" when that name is taken; an earlier file is never
// replaced. Returns the name used.
Result<std::string> MoveToFreeName(const std::string& from, const std::string& base,
                                   std::chrono::system_clock::time_point now) {
  auto moved = filex::RenameNoReplace(from, base);
  if (moved) return base;
  if (!moved.error().Is(filex::kExists)) return Fail(moved.error());
  const int64_t start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 10000;
  for (int64_t i = 0; i < 10000; ++i) {
    const std::string name = base + "-" + std::to_string((start + i) % 10000);
    moved = filex::RenameNoReplace(from, name);
    if (moved) return name;
    if (!moved.error().Is(filex::kExists)) return Fail(moved.error());
  }
  return Fail("no free backup name for " + base);
}

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm"};

// Moves the journal files out of the way (kept under another name) and checks whether the main
// file alone is sound.
Result<bool> TryWALRepair(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return Fail("主库文件不存在或为空");
  const auto now = std::chrono::system_clock::now();
  bool moved_any = false;
  for (const char* suffix : kJournalSuffixes) {
    const std::string file = path + suffix;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    auto to = MoveToFreeName(file, file + ".damaged-" + Timestamp(now), now);
    if (!to) {
      Log().Warn("移动日志文件失败", {{"file", file}, {"error", to.error().message()}});
      return Fail(to.error());
    }
    Log().Info("已移开日志文件", {{"file", file}, {"moved_to", *to}});
    moved_any = true;
  }
  if (!moved_any) return false;
  auto conn = Conn::Open(path);
  if (!conn) return Fail(conn.error());
  Status check = IntegrityCheck(**conn);
  (void)(*conn)->Close();
  if (!check) return Fail(check.error());
  return true;
}

}  // namespace

Result<std::string> BackupCorruptFile(const std::string& path,
                                      std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::string();
  return MoveToFreeName(path, path + ".corrupted-" + Timestamp(now), now);
}

Result<std::shared_ptr<DB>> RecoverCorruptDB(const std::string& path, const Error& open_err) {
  Log().Warn("数据库打开失败，开始尝试恢复", {{"path", path}, {"error", open_err.message()}});

  if (auto repaired = TryWALRepair(path); repaired && *repaired) {
    Log().Info("WAL 修复成功，数据库已正常打开", {{"path", path}});
    auto db = OpenFresh(path);
    if (db) {
      (*db)->set_recovery({"", kRepairedMessage});
      return db;
    }
    Log().Warn("WAL 修复后重新打开仍失败", {{"error", db.error().message()}});
    // Only a file that is still damaged is replaced.
    if (!db.error().Is(kDamaged)) return Fail(db.error());
  }

  auto backup = BackupCorruptFile(path, std::chrono::system_clock::now());
  if (!backup) {
    Log().Error("备份损坏数据库失败", {{"error", backup.error().message()}});
    return Fail(
        Error::WithCause("storage recovery: 无法备份损坏的数据库文件: " + backup.error().message() +
                             " (原始错误: " + open_err.message() + ")",
                         backup.error()));
  }
  if (!backup->empty()) {
    Log().Info("已备份损坏数据库", {{"backup", *backup}});
    for (const char* suffix : kJournalSuffixes) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path + suffix, ec))) {
        (void)filex::RenameNoReplace(path + suffix, *backup + suffix);
      }
    }
  }

  auto db = OpenFresh(path);
  if (!db) {
    Log().Error("创建新数据库也失败", {{"error", db.error().message()}});
    return Fail(
        Error::WithCause("storage recovery: 备份后创建新数据库也失败: " + db.error().message() +
                             " (原始错误: " + open_err.message() + ")",
                         db.error()));
  }
  Log().Info("已创建新数据库替代损坏文件", {{"path", path}});
  // The file vanished before it could be moved: nothing was lost, so there is nothing to tell.
  if (backup->empty()) return db;
  (*db)->set_recovery(
      {*backup, "检测到数据文件损坏，无法读取您之前的历史记录。已将损坏文件备份到:\n" + *backup +
                    "\n\n应用已使用新的数据库启动。如需协助恢复数据，请联系客服并提供"
                    "上述备份文件。"});
  return db;
}

Result<std::shared_ptr<DB>> Open(const std::string& path, OpenOptions options) {
  base::MutexLock lock(g_open_mu);
  if (path.empty()) return Fail("storage: empty database path");
  if (auto s = filex::EnsureDir(fs::path(path).parent_path().string()); !s)
    return Fail(Error::Wrap("storage: ensure dir", s.error()));

  auto db = OpenSequence(path, true);
  if (db) return db;
  const Error open_err = db.error();

  struct stat st {};
  // A missing file never goes through the recovery, and neither does a sound file that is only
  // locked by another process or unreadable to us: moving it aside would lose nothing but
  // would hide the user's data behind an empty database.
  if (::stat(path.c_str(), &st) != 0 || !options.recover || !open_err.Is(kDamaged)) {
    return Fail(Error::Wrap("storage: open db", open_err));
  }
  auto recovered = RecoverCorruptDB(path, open_err);
  if (!recovered) {
    return Fail(Error::WithCause("storage: open db: " + open_err.message() +
                                     " (recovery also failed: " + recovered.error().message() + ")",
                                 open_err));
  }
  return recovered;
}

namespace {

// `path` as an SQLite file URI, with the query `query`.
std::string FileURI(const std::string& path, std::string_view query) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

}  // namespace

std::string PeekLocaleChoice(const std::string& path) {
  // Read-only, but through the journal the running client writes: its latest choice counts.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(FileURI(path, "mode=ro").c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return "";
  sqlite3_busy_timeout(db.get(), 250);
  sqlite3_stmt* raw_st = nullptr;
  if (sqlite3_prepare_v2(db.get(), R"(SELECT "locale_choice" FROM "app_settings" WHERE "id" = 1)",
                         -1, &raw_st, nullptr) != SQLITE_OK) {
    return "";
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw_st, sqlite3_finalize);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return "";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  return text != nullptr ? std::string(text) : "";
}

Result<bool> IsClientDatabase(const std::string& path) {
  // "immutable" reads the main file alone: no lock, no journal made or replayed, nothing written.
  const std::string uri = FileURI(path, "immutable=1");
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    return Fail("open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_stmt* raw_st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table'", -1,
                         &raw_st, nullptr) != SQLITE_OK) {
    return false;  // not a database SQLite can read
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw_st, sqlite3_finalize);
  std::set<std::string, std::less<>> tables;
  for (int step = sqlite3_step(st.get()); step == SQLITE_ROW; step = sqlite3_step(st.get())) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    if (name != nullptr) tables.insert(name);
  }
  for (const auto& d : Registry()) {
    if (!tables.contains(d.table)) return false;
  }
  return true;
}

Status IntegrityCheck(Conn& conn) {
  auto st = conn.Prepare("PRAGMA integrity_check;");
  if (!st) return Fail(st.error());
  std::string result;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    result = st->Text(0);
  }
  if (result == "ok") return Ok();
  return Fail(Error::WithCause("integrity_check returned: " + result, kDamaged));
}

void LeaveCleanMark(const std::string& path) {
  if (HasLog(path)) return;
  const auto stamp = CleanStamp(path);
  if (!stamp) return;
  const std::string mark = path + kCleanCloseSuffix;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool whole =
      ::write(fd, stamp->data(), stamp->size()) == static_cast<ssize_t>(stamp->size());
  ::close(fd);
  if (!whole) ::unlink(mark.c_str());
}

Status WALCheckpoint(Conn& conn) {
  if (auto r = conn.Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r) return Fail(r.error());
  return Ok();
}

}  // namespace fenwyr::storage
