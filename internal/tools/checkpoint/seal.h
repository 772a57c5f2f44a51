#pragma once

// Which checkpoints this client made. A project folder is outside input: a cloned repository can
// ship a .fenwyr/snapshots folder of its own, with archives that would put any file with any mode
// into the project. Every archive the store writes gets a seal beside it ("<id>.seal", owner-only):
// its size and SHA-256 under an HMAC-SHA-256 with a key of the client's own. Only sealed archives
// are listed, restored, diffed or pruned.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::checkpoint {

inline constexpr size_t kSealKeySize = 32;

// Installs the key that seals and checks archives (the application's, kept in its data folder).
// Until one is installed (and after an empty one) a random key of this process serves, so a
// checkpoint lives as long as the process, and one made elsewhere is never trusted.
void SetSealKey(std::string key);

// The key kept in `path`: read when the file holds one, else made and written owner-only. A file
// of another size, or one others may read, is not used.
base::Result<std::string> LoadOrCreateSealKey(const std::string& path);

// A seal names the project whose store holds the archive (its real path), so that a store copied
// into another project is not taken for that project's. Seals of earlier versions name none: such
// a checkpoint stays listed and can be compared, but nothing shows which project it belongs to, so
// it is never restored nor reused.
struct SealCheck {
  std::string project;
  bool legacy = false;  // a seal that names no project passes
};

// The project a store folder (<root>/.fenwyr/snapshots, or its base folder) belongs to.
std::string ProjectOfStore(const std::string& store_dir);
// A project root's real path (made absolute and cleaned when it cannot be resolved).
std::string ProjectIdentity(const std::string& root);

// Writes the seal of the archive `dir`/`id`.tar.gz as it is now, for `project`.
base::Status SealArchive(const std::string& dir, const std::string& id, const std::string& project);

enum class SealState { kNone, kLegacy, kBound };
// What the seal of the archive says, checked against its size only: the check of a listing, which
// reads no archive. kNone also when the archive no longer has the sealed size.
SealState LookAtSeal(const std::string& dir, const std::string& id, const std::string& project);
bool SealLooksValid(const std::string& dir, const std::string& id, const SealCheck& check);

// The full check before an archive is read: the seal, and the SHA-256 of the content behind `fd`
// (read from its start; the descriptor is left at the start again). "snapshot: checkpoint <id>
// was not made by this client" when it fails.
base::Status VerifySealed(const std::string& dir, const std::string& id, int fd,
                          const SealCheck& check);

// Removes the seal; a missing one is no error.
void RemoveSeal(const std::string& dir, const std::string& id);

// An HMAC-SHA-256 (hex) of one of the store's own records under the same key; `kind` keeps one
// kind of record from passing for another. Empty when the key is missing.
std::string RecordMac(std::string_view kind, std::string_view data);
bool RecordMacValid(std::string_view kind, std::string_view data, std::string_view mac);

}  // namespace fenwyr::checkpoint
