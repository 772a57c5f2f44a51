#pragma once

// Confined file operations of the store: every project file is reached from the project root one
// component at a time through directory descriptors, never through a symbolic link and never
// onto another file system, so an archive entry cannot read or write outside the project.

#include <sys/stat.h>
#include <sys/types.h>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace fenwyr::checkpoint {

// Refusals of the confinement rule wrap this ("tools: unsafe path: <detail>").
extern const base::Error kUnsafePath;
// A path (or one of its folders) that does not exist.
extern const base::Error kNotExist;

bool IsUnsafePathError(const base::Error& err);
bool IsNotExist(const base::Error& err);

// Reads of project files hold it shared, restores and removals exclusively.
std::shared_mutex& FileOperationLock();

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Closes and reports the close's error.
  base::Status Close();

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// The folder of a project-relative name opened without links, and the name's last component.
struct OpenedParent {
  UniqueFd dir;
  std::string leaf;
};

// `rel` is a cleaned, slash-separated name relative to `root` (never "." or beginning with "..").

// Opens a regular file read-only. A folder fails with "tools: path is a directory".
base::Result<OpenedFile> OpenConfinedFile(const std::string& root, std::string_view rel);
// The details of the entry itself (a link is refused, not followed).
base::Result<struct stat> StatConfined(const std::string& root, std::string_view rel);
// Opens the folder that holds `rel`. With `create`, missing folders are made with `mode`.
base::Result<OpenedParent> OpenConfinedParent(const std::string& root, std::string_view rel,
                                              bool create, mode_t mode);
// Checks the folders of `rel` that exist: none may be a link or another file system. A missing
// folder ends the walk (the rest will be created).
base::Status CheckConfinedParents(const std::string& root, std::string_view rel);

// Opens the regular files of one tree; keeps the folder of the last one open for its siblings, so a
// run over many files of few folders walks each folder once.
class ConfinedReader {
 public:
  explicit ConfinedReader(std::string root) : root_(std::move(root)) {}
  base::Result<OpenedFile> Open(std::string_view rel);

 private:
  std::string root_;
  std::string dir_rel_;
  UniqueFd dir_;
};

}  // namespace fenwyr::checkpoint
