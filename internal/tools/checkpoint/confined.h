#pragma once

// The descriptor walk under the store's restores and the fingerprint scan: a project folder is
// reached from the root one component at a time through directory descriptors, never through a
// symbolic link and never onto another file system, and stays open while it is used, so a folder
// swapped for a link after the path guard checked it is not followed.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace fenwyr::checkpoint {

// Refusals wrap pathguard::kUnsafePath; a missing path carries filex::kNotExist.
bool IsNotExist(const base::Error& err);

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

// The folder of a project-relative name opened without links, and the name's last component.
struct OpenedParent {
  UniqueFd dir;
  std::string leaf;
};

// `rel` is a cleaned, slash-separated name relative to `root` (never "." or beginning with "..").

// Opens the folder that holds `rel`. With `create`, missing folders are made with `mode`.
base::Result<OpenedParent> OpenConfinedParent(const std::string& root, std::string_view rel,
                                              bool create, mode_t mode);
}  // namespace fenwyr::checkpoint
