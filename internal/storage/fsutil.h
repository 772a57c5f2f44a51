#pragma once

// Small file-system helpers of the storage package.

#include <string>

#include "internal/base/error.h"

namespace fenwyr::storage {

extern const base::Error kNotExist;

// The directory part of a path ("." when it has none).
std::string DirName(const std::string& path);
bool Exists(const std::string& path);
// The whole file; an error carrying kNotExist when it is missing.
base::Result<std::string> ReadFile(const std::string& path);
// Renames without ever replacing an existing target; an error carrying kExists when it is taken.
extern const base::Error kExists;
base::Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace fenwyr::storage
