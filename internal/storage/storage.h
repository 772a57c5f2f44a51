#pragma once

// The client's local database: where it lives, its configuration file, opening with migration
// and recovery, and the holder through which every service reaches the database in use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/storage/models.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::storage {

// ---- location and configuration ----

// The data directory ($AppData/Fenwyr, else the user's configuration directory + "/Fenwyr").
base::Result<std::string> UserDataDir();
// Data directory + "/fenwyr.db".
base::Result<std::string> DefaultDBPath();

struct Config {
  std::string data_path;  // "dataPath"; empty means the default database path
};

// The contents of "storage.json" in the data directory.
class ConfigManager {
 public:
  // A missing or damaged file means the default path.
  static std::unique_ptr<ConfigManager> LoadFrom(std::string path);

  Config Get() const;
  // The configured database path, else the default one.
  base::Result<std::string> EffectiveDBPath() const;
  // Set or clear the configured path and rewrite the file.
  base::Status SetDataPath(const std::string& path);
  base::Status ResetDataPath();

  const std::string& path() const { return path_; }

 private:
  explicit ConfigManager(std::string path) : path_(std::move(path)) {}
  base::Status LoadLocked() REQUIRES(mu_);
  base::Status PersistLocked() REQUIRES(mu_);

  const std::string path_;
  mutable base::Mutex mu_;  // also serialises the writing of the file
  Config cfg_ GUARDED_BY(mu_);
};

// Loads "storage.json" from the data directory; fails only when that cannot be resolved.
base::Result<std::unique_ptr<ConfigManager>> LoadConfig();

// ---- one process per data directory ----

// An exclusive lock on "fenwyr.lock" in the data directory, held while this object lives.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend base::Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Fails with a clear message, changing nothing, when another process holds the lock. The data
// directory is made first if missing; one open to other users is tightened to owner-only, one
// owned by another user is refused.
base::Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir);

// ---- the database ----

struct RecoveryNotice {
  std::string backup_path;  // where the damaged file went; empty when nothing was moved
  std::string message;      // text for the user
};

// An open database: its connection, its file and what recovery did when it was opened.
class DB {
 public:
  DB(std::shared_ptr<Conn> conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  Conn& conn() const { return *conn_; }
  const std::string& path() const { return path_; }
  const std::optional<RecoveryNotice>& recovery() const { return recovery_; }
  void set_recovery(RecoveryNotice n) { recovery_ = std::move(n); }

  base::Status Close();

 private:
  std::shared_ptr<Conn> conn_;
  std::string path_;
  std::optional<RecoveryNotice> recovery_;
};

struct OpenOptions {
  // Repair or replace a damaged file. Off when a failure must leave the file as it is.
  bool recover = true;
};

// Opens or creates the database at `path`: pragmas, migration, the settings row, integrity
// check. A damaged file is repaired or moved aside and replaced; a locked or unreadable one is not.
base::Result<std::shared_ptr<DB>> Open(const std::string& path, OpenOptions options = {});

base::Status IntegrityCheck(Conn& conn);
base::Status WALCheckpoint(Conn& conn);
// Bytes of the database file and its "-wal" and "-shm" files; missing files count 0.
base::Result<int64_t> FileSize(const std::string& path);

// The current database under a reader/writer lock; users take it per call and never keep it.
class Holder {
 public:
  explicit Holder(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  std::shared_ptr<DB> Current() const;
  // Installs `db` and returns the previous one, which the caller still owns.
  std::shared_ptr<DB> Swap(std::shared_ptr<DB> db);

 private:
  mutable base::SharedMutex mu_;
  std::shared_ptr<DB> db_ GUARDED_BY(mu_);
};

// ---- table statistics ----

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
