#pragma once

// Which checkpoints this client made. A project folder is outside input: a cloned repository can
// ship a .fenwyr/snapshots folder of its own, with archives that would put any file with any mode
// into the project. Every archive the store writes gets a seal beside it ("<id>.seal", owner-only):
// its size and SHA-256 under an HMAC-SHA-256 with a key of the client's own. Only sealed archives
// are listed, restored, diffed or pruned.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// into another project is not taken for that project's. A project that moved keeps its store, whose
// seals then name the path it was at: such a checkpoint is listed as made for that path, compared,
// deleted and pruned, and restored only once the user confirms the project was moved from there.
// Seals of the first version name no project: compared, never restored, until the local history
// shows the checkpoint is this project's and it is sealed again for it (`Adopt`).
struct SealCheck {
  std::string project;
  bool legacy = false;     // a seal that names no project passes
  bool elsewhere = false;  // a seal for any other path passes (to compare or list)
  // Another path whose seals pass as this project's: the user confirmed the project moved from
  // there.
  std::string moved_from;
  // Paths tried for seals of the second version, which name theirs only inside their MAC.
  std::shared_ptr<const std::vector<std::string>> former;
};

// The project a store folder (<root>/.fenwyr/snapshots, or its base folder) belongs to.
std::string ProjectOfStore(const std::string& store_dir);
// A project root's real path (made absolute and cleaned when it cannot be resolved).
std::string ProjectIdentity(const std::string& root);

// Writes the seal of the archive `dir`/`id`.tar.gz as it is now, for `project`.
base::Status SealArchive(const std::string& dir, const std::string& id, const std::string& project);

enum class SealState { kNone, kLegacy, kBound, kElsewhere };
struct SealLook {
  SealState state = SealState::kNone;
  std::string project;  // the path a seal of kElsewhere names
};
// What the seal of the archive says, checked against its size only: the check of a listing, which
// reads no archive. kNone also when the archive no longer has the sealed size.
SealLook LookAtSeal(const std::string& dir, const std::string& id, const SealCheck& check);
bool SealLooksValid(const std::string& dir, const std::string& id, const SealCheck& check);

// The full check before an archive is read: the seal, and the SHA-256 of the content behind `fd`
// (read from its start; the descriptor is left at the start again). The refusal says why: made for
// another path, made by an earlier version, or "snapshot: checkpoint <id> was not made by this
// client".
base::Status VerifySealed(const std::string& dir, const std::string& id, int fd,
                          const SealCheck& check);

// Seals the archive again for `project`, with the size and digest its present seal vouches for:
// the archive is not read, so nothing put in its place meanwhile is sealed. The present seal must
// pass `check`.
base::Status Reseal(const std::string& dir, const std::string& id, const SealCheck& check,
                    const std::string& project);

// Removes the seal; a missing one is no error.
void RemoveSeal(const std::string& dir, const std::string& id);

// An HMAC-SHA-256 (hex) of one of the store's own records under the same key; `kind` keeps one
// kind of record from passing for another. Empty when the key is missing.
std::string RecordMac(std::string_view kind, std::string_view data);
bool RecordMacValid(std::string_view kind, std::string_view data, std::string_view mac);

}  // namespace fenwyr::checkpoint
