#pragma once

// Test helpers shared by the storage package and the services over it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fenwyr::storage::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwyr-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file at `path` with `text`.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Points the data directory at `dir` for the life of this object.
class ScopedAppData {
 public:
  explicit ScopedAppData(const std::string& dir) { ::setenv("AppData", dir.c_str(), 1); }
  ~ScopedAppData() { ::unsetenv("AppData"); }
};

}  // namespace fenwyr::storage::testing
