// Helpers shared by the logx tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace fenwyr::logx::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logx-XXXXXX").string();
    // mkdtemp creates the directory and fills in the X's in place, hence the writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Nullopt means the file could not be opened; an empty file gives "", so an expectation can tell
// the two apart.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that cannot be opened reads as no lines; empty pieces, such as the one after the final
// newline, are dropped.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  for (auto& l : base::Split(ReadFile(path).value_or(""), '\n')) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// Returns a set, because directory_iterator promises no order.
inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Keeps the permission bits without the file type; a failed stat gives 0, which differs from the
// modes the tests expect.
inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace fenwyr::logx::testing
