#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::filex {

// Creates every missing directory of `dir` with mode 0700; existing ones keep their mode.
// Errors: "filex: ensure dir: <cause>".
base::Status EnsureDir(const std::string& dir);

// Writes `data` to `path` so that a reader sees either the old file or the whole new one: the
// data goes to a fresh temporary file in the same directory, is flushed to disk, gets `mode` and
// is renamed over `path`. Missing parent directories are created owner-only (0700). On any
// failure the temporary file is removed and `path` keeps its former content. The directory itself
// is not flushed after the rename.
base::Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and interruptions; 0 on success, else errno.
int WriteAll(int fd, std::string_view data);

// Carried by the errors below when the file is missing, or the name already taken.
extern const base::Error kNotExist;
extern const base::Error kExists;

// The whole file. Errors: "open|read <path>: <cause>", carrying kNotExist when it is missing.
base::Result<std::string> ReadFile(const std::string& path);

// Renames without ever replacing an existing target. Errors: "rename <from> <to>: <cause>",
// carrying kExists when the target is taken.
base::Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace fenwyr::filex
