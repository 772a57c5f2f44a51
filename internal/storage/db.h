#pragma once

// The client's local database: opening it with migration and recovery, and the holder through
// which every service reaches the database in use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::storage {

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

  // Runs the full integrity check, closes the connection and, when the file passed and was left
  // whole (no log beside it), leaves the note of a clean close.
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

// Whether the SQLite file at `path` holds every table of the model registry, read without
// touching the file or its journals. A file that is not a database answers false.
base::Result<bool> IsClientDatabase(const std::string& path);

// The interface language the user chose ("auto", "zh-CN", ...) as stored in the database at
// `path`, read without writing anything, so while another client has it open; empty when it
// cannot be read.
std::string PeekLocaleChoice(const std::string& path);

base::Status IntegrityCheck(Conn& conn);
// The note a clean close leaves beside a file that passed the integrity check (path +
// kCleanCloseSuffix): the next opening of the file, when nothing wrote to it since, skips the
// check.
inline constexpr char kCleanCloseSuffix[] = "-clean";
void LeaveCleanMark(const std::string& path);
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

}  // namespace fenwyr::storage
