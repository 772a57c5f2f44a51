/*
 * Resolves where the database lives: a path configured in a small JSON file, or a default inside
 * the data directory. Loading builds a manager that holds the parsed settings in memory, so later
 * reads don't touch the disk. Each setter changes that copy and rewrites the file under the same
 * mutex.
 */
#include "internal/storage/config.h"

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::storage {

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

Result<std::unique_ptr<ConfigManager>> LoadConfig() {
  auto dir = UserDataDir();
  if (!dir) return Fail(dir.error());
  return ConfigManager::LoadFrom(*dir + "/storage.json");
}

std::unique_ptr<ConfigManager> ConfigManager::LoadFrom(std::string path) {
  std::unique_ptr<ConfigManager> m(new ConfigManager(std::move(path)));
  // Nobody else can see the object yet; the lock meets LoadLocked's REQUIRES(mu_).
  base::MutexLock lock(m->mu_);
  // A damaged file means the default path; it stays as it is until the next write.
  if (!m->LoadLocked()) m->cfg_ = Config{};
  return m;
}

Status ConfigManager::LoadLocked() {
  auto text = filex::ReadFile(path_);
  if (!text) {
    // A missing file counts as success and leaves cfg_ at its defaults.
    if (text.error().Is(filex::kNotExist)) return Ok();
    return Fail(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("storage: config is not an object");
  // Parsed into a local first, so a failed check leaves cfg_ untouched.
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
  // An empty path is left out, so a reset writes an object without the key.
  if (!cfg_.data_path.empty()) doc["dataPath"] = cfg_.data_path;
  // With the replace handler, invalid UTF-8 in the path becomes U+FFFD; the default handler would
  // throw.
  const std::string text = doc.dump(2, ' ', false, base::Json::error_handler_t::replace);
  return filex::WriteAtomic(path_, text, 0600);
}

Config ConfigManager::Get() const {
  base::MutexLock lock(mu_);
  return cfg_;
}

Result<std::string> ConfigManager::EffectiveDBPath() const {
  // Get copies under the lock and releases it, so the default path is resolved without holding
  // mu_.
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

}  // namespace fenwyr::storage
