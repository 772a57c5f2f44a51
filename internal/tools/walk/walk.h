#pragma once

// A directory tree walked in parallel without ever following a symbolic link: every directory is
// opened relative to its parent's descriptor with O_NOFOLLOW, so the walk cannot leave the tree it
// started in, whatever is renamed or linked meanwhile; directories on another device (mount
// points) are not entered. Callers that need the walk's lexical order sort what they keep with
// WalkOrderLess.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::walk {

// One non-directory entry met by the walk. `dir_fd` is open for the length of the callback.
struct FileEntry {
  int dir_fd = -1;
  std::string_view name;  // the entry's name in its directory
  std::string_view rel;   // path below the walk's root with "/" separators
  bool is_symlink = false;
  int worker = 0;     // index of the calling thread, below Options::threads
  dev_t dir_dev = 0;  // the device of the entry's directory (the walk's device)
};

struct Options {
  // The directory every walked path is relative to (a project root), and the path below it where
  // the walk starts ("" or "." for the root itself). The start may name a file.
  std::string root;
  std::string start;
  // Threads that read directories and run `on_file`; 1 walks on the calling thread.
  int threads = 1;
  // Whether to enter a directory (the start included): skip sets and traversal policies.
  std::function<bool(std::string_view rel, std::string_view name)> enter_dir;
  // Called once per non-directory entry (links included, unfollowed), from any thread.
  std::function<void(const FileEntry&)> on_file;
};

// Walks the tree. Entries that cannot be read are passed over. Fails only when the start cannot
// be opened: "walk: open <start>: <cause>".
base::Status Walk(const Options& opts);

// The walk's lexical order: component by component, each compared byte-wise ("a/b" < "a.c").
bool WalkOrderLess(std::string_view a, std::string_view b);

// Opens `name` in `dir_fd` read-only without following a link and without blocking on a FIFO;
// only a regular file is returned (else -1 with errno set: ELOOP for a link, EINVAL otherwise).
int OpenRegularFileAt(int dir_fd, std::string_view name, struct stat* st);

}  // namespace fenwyr::walk
