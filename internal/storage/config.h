#pragma once

// Where the client's data lives and the configuration file that can move its database.

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::storage {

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

}  // namespace fenwyr::storage
