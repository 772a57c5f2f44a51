#pragma once

// Steps of the recovery, visible to the package's tests.

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/storage/db.h"

namespace fenwyr::storage {

// Moves a damaged database file to "<path>.corrupted-<local time>" (with "-N" appended when that
// name is taken); an empty result when there is no file.
base::Result<std::string> BackupCorruptFile(const std::string& path,
                                            std::chrono::system_clock::time_point now);

// Repairs the journal of a damaged database, or moves the file aside and makes a new one.
base::Result<std::shared_ptr<DB>> RecoverCorruptDB(const std::string& path,
                                                   const base::Error& open_err);

}  // namespace fenwyr::storage
