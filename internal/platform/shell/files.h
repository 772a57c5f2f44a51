#pragma once

// What the page-drawn file and folder picker shows where no native dialog can (browser mode): a
// folder's entries with their kinds and sizes.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/shell/binder.h"

namespace fenwyr::shell {

struct DirEntry {
  std::string name;
  // "folder" (also a link to one, which is entered as a folder), "file", or "other" (devices,
  // sockets, links to anything but a folder: shown, never followed).
  std::string kind;
  int64_t size = 0;  // bytes, for files
};

struct DirListing {
  std::string path;    // absolute, without "." or ".." parts
  std::string parent;  // empty at the root
  std::vector<DirEntry> entries;  // folders first, then by name
  bool truncated = false;         // more entries than a listing carries
};

void to_json(base::Json& j, const DirEntry& e);
void to_json(base::Json& j, const DirListing& l);

inline constexpr size_t kMaxDirEntries = 5000;

// Lists the folder at `path` (the home folder when empty). Names starting with "." are left out
// unless `show_hidden`. A relative path, or one that is not a folder, is refused.
base::Result<DirListing> ListDirectory(const std::string& path, bool show_hidden);

// Binds ListDirectory as "fenwyr/internal/platform/shell.Files.ListDirectory".
base::Status BindFiles(Binder& binder);

}  // namespace fenwyr::shell
