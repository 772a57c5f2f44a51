/*
 * Finds the client's data directory, keeps its small JSON settings file, takes the one-process
 * lock on it, and hands out the open database. LoadConfig resolves the directory and builds the
 * settings object, whose reads and writes share one in-memory copy under its mutex.
 * AcquireInstanceLock runs SecureDataDir first, so the lock file is opened only in a directory
 * that passed those checks. Failures come back as Status or Result values.
 */
#include "internal/storage/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/env.h"
#include "internal/storage/fsutil.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Result<std::string> UserDataDir() {
  auto dir = base::AppDataDir();
  if (!dir) return Fail("storage: cannot resolve user data directory");
  return *dir;
}

Result<std::string> DefaultDBPath() {
  auto dir = UserDataDir();
  if (!dir) return dir;
  return *dir + "/fenwyr.db";
}

// ---- ConfigManager ----

Result<std::unique_ptr<ConfigManager>> LoadConfig() {
  auto dir = UserDataDir();
  if (!dir) return Fail(dir.error());
  return ConfigManager::LoadFrom(*dir + "/storage.json");
}

std::unique_ptr<ConfigManager> ConfigManager::LoadFrom(std::string path) {
  std::unique_ptr<ConfigManager> m(new ConfigManager(std::move(path)));
  // LoadLocked and cfg_ require mu_, even though no other thread can see the new object yet.
  base::MutexLock lock(m->mu_);
  // A damaged file means the default path; it stays as it is until the next write.
  if (!m->LoadLocked()) m->cfg_ = Config{};
  return m;
}

Status ConfigManager::LoadLocked() {
  auto text = ReadFile(path_);
  if (!text) {
    // No file is a success that leaves cfg_ at its defaults, so a first start is not an error.
    if (text.error().Is(kNotExist)) return Ok();
    return Fail(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("storage: config is not an object");
  // Filled aside and assigned only at the end, so a failed parse leaves cfg_ unchanged.
  Config cfg;
  if (auto it = doc->find("dataPath"); it != doc->end()) {
    if (!it->is_string()) return Fail("storage: config dataPath is not a string");
    cfg.data_path = it->get<std::string>();
  }
  cfg_ = cfg;
  return Ok();
}

Status ConfigManager::PersistLocked() {
  base::Json doc = base::Json::object();
  if (!cfg_.data_path.empty()) doc["dataPath"] = cfg_.data_path;
  // With the default handler, dump throws on a path that is not valid UTF-8; replace substitutes
  // the bad bytes instead.
  const std::string text = doc.dump(2, ' ', false, base::Json::error_handler_t::replace);
  return filex::WriteAtomic(path_, text, 0600);
}

Config ConfigManager::Get() const {
  base::MutexLock lock(mu_);
  return cfg_;
}

Result<std::string> ConfigManager::EffectiveDBPath() const {
  Config cfg = Get();
  if (!cfg.data_path.empty()) return cfg.data_path;
  return DefaultDBPath();
}

Status ConfigManager::SetDataPath(const std::string& path) {
  base::MutexLock lock(mu_);
  cfg_.data_path = path;
  return PersistLocked();
}

Status ConfigManager::ResetDataPath() {
  base::MutexLock lock(mu_);
  cfg_.data_path.clear();
  return PersistLocked();
}

// ---- InstanceLock ----

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status SecureDataDir(const std::string& data_dir) {
  if (auto s = filex::EnsureDir(data_dir); !s) return Fail(s.error());
  struct stat st;
  // lstat reports on a symbolic link itself, so a link in place of the directory fails the next
  // test.
  if (::lstat(data_dir.c_str(), &st) != 0) return Fail(base::ErrnoError(data_dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(data_dir + " is not a directory");
  // Another user's folder could hand us a planted database or read ours.
  if (st.st_uid != ::geteuid()) return Fail(data_dir + " is owned by another user");
  // 077 selects the group and other bits: 0755 & 077 is 055, so the mode is tightened, while 0700
  // gives 0 and is left alone.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(data_dir.c_str(), 0700) != 0) return Fail(base::ErrnoError(data_dir, errno));
    logx::For("storage").Warn("data directory was open to other users; now owner-only",
                              {{"dir", data_dir}});
  }
  return Ok();
}

Result<InstanceLock> AcquireInstanceLock(const std::string& data_dir) {
  if (auto s = SecureDataDir(data_dir); !s) return Fail(Error::Wrap("storage: lock", s.error()));
  const std::string path = data_dir + "/fenwyr.lock";
  // O_CLOEXEC keeps the descriptor out of programs this process starts, which could otherwise hold
  // the lock after it ends. O_NOFOLLOW refuses a symbolic link as the lock file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::ErrnoError("storage: lock: open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(
          "storage: another instance of Fenwyr is already running with the data "
          "directory " +
          data_dir);
    }
    return Fail(base::ErrnoError("storage: lock " + path, err));
  }
  // The descriptor now belongs to the returned object; closing it releases the lock.
  return InstanceLock(fd);
}

// ---- DB and Holder ----

Status DB::Close() {
  if (!conn_) return Ok();
  return conn_->Close();
}

// The caller's shared_ptr keeps this database object alive even if Swap replaces it meanwhile.
std::shared_ptr<DB> Holder::Current() const {
  base::ReaderMutexLock lock(mu_);
  return db_;
}

std::shared_ptr<DB> Holder::Swap(std::shared_ptr<DB> db) {
  base::WriterMutexLock lock(mu_);
  // After the exchange the parameter holds the previous database, which is returned rather than
  // destroyed under the lock.
  db_.swap(db);
  return db;
}

// ---- sizes ----

Result<int64_t> FileSize(const std::string& path) {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string p = path + suffix;
    if (::stat(p.c_str(), &st) != 0) {
      // SQLite's companion files come and go, so absence adds nothing; another stat error fails
      // the whole sum.
      if (errno == ENOENT) continue;
      return Fail(base::ErrnoError("storage: stat " + p, errno));
    }
    total += st.st_size;
  }
  return total;
}

}  // namespace fenwyr::storage
