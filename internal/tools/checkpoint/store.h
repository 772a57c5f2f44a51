#pragma once

// The checkpoint store of one project: under <root>/.fenwyr/snapshots, per checkpoint a
// gzip-compressed tar archive "<id>.tar.gz" of the files as they were, with tombstones for the
// paths that did not exist, and a JSON record "<id>.json" saying which session and call made it.
// An incremental checkpoint's archive holds only what changed and names the archives that hold
// the rest (reuse.h).
// The store keeps no state of its own: every operation reads the folder, so its operations may
// run from several tasks at once.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/tools/checkpoint/archive.h"
#include "internal/tools/checkpoint/seal.h"

namespace fenwyr::checkpoint {

// What happened to one path of a new checkpoint.
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kStatusAbsent = "absent";
inline constexpr std::string_view kStatusUnsafe = "unsafe";
inline constexpr std::string_view kStatusFailed = "failed";

struct SnapshotPathResult {
  std::string path;  // the entry name, or the caller's path when it cannot be one
  std::string status;
  bool existed = false;
  bool operator==(const SnapshotPathResult&) const = default;
};

struct SnapshotCreateResult {
  std::string id;  // empty when creation failed
  std::vector<SnapshotPathResult> paths;
  bool partial = false;

  // Paths whose state at checkpoint time is captured ("archived" or "absent").
  std::set<std::string> ArchivedPaths() const;
  // Paths that existed but were not archived, in order.
  std::vector<std::string> MissingExisting() const;
};

struct SnapshotEntry {
  std::string path;
  bool existed = false;
  // Put back as the checkpoint had it by a revert of this one file (records only).
  bool reverted = false;
  bool operator==(const SnapshotEntry&) const = default;
};

struct SnapshotInfo {
  std::string id;
  std::string label;                                 // the id
  std::chrono::system_clock::time_point created_at;  // the archive's modification time
  std::vector<SnapshotEntry> entries;
  // Made by an earlier version that did not tie checkpoints to their project: compared, never
  // restored.
  bool unverified = false;
  // The path the checkpoint was made for, when not this project's (the project moved, or the store
  // was copied here): compared, deleted and pruned, restored once the user confirms the move.
  std::string made_for;
};

// The record beside an archive.
struct SnapshotMeta {
  std::string snapshot_id;
  std::string client_session_id;
  std::string server_session_id;
  std::string call_id;
  std::string tool;
  std::string source;      // "tool" or "command"
  int64_t created_at = 0;  // Unix ms
  std::vector<SnapshotEntry> entries;
  bool partial = false;
  bool operator==(const SnapshotMeta&) const = default;
};

// Compact JSON, keys in the record's order; "partial" only when true.
base::Json MetaToJSON(const SnapshotMeta& meta);
// [{"path", "existed"}, ...]
base::Json EntriesToJSON(const std::vector<SnapshotEntry>& entries);

// A regular file of the store folder.
struct StoreFile {
  std::string name;
  struct stat st {};
};
// The regular files of the store folder in name order; a missing folder has none.
base::Result<std::vector<StoreFile>> ReadStoreDir(const std::string& dir);

// The automatic checkpoints of one session run, oldest first. No lock of its own: its holder
// calls it under the holder's lock.
class SnapshotChain {
 public:
  void Append(std::string id) { ids_.push_back(std::move(id)); }
  std::string Latest() const { return ids_.empty() ? std::string() : ids_.back(); }
  std::vector<std::string> All() const { return ids_; }

 private:
  std::vector<std::string> ids_;
};

// A creation's result and its error; on failure both are meaningful.
struct CreateOutcome {
  SnapshotCreateResult result;
  base::Status status;
};

// A count and the error that stopped the work (the count of what was done before it).
struct CountOutcome {
  int count = 0;
  base::Status status;
};

class SnapshotManager {
 public:
  explicit SnapshotManager(std::string dir);

  const std::string& dir() const { return dir_; }
  // The project the store belongs to, as its seals name it.
  const std::string& project() const { return project_; }
  void set_compression(CompressionOptions options) { compression_ = options; }
  // How long before an incremental checkpoint a file must have last changed for its copy to
  // stand for it later (file times are coarser than the changes they record).
  void set_settle_margin(std::chrono::nanoseconds margin) { settle_margin_ = margin; }
  // Paths the local history knows projects were at: seals that name theirs only inside their MAC
  // are checked against these, so that a moved project's checkpoints are found as made for them.
  void set_former_projects(std::vector<std::string> paths);

  // Archives `paths` (project-relative) under `id`, or a default id when empty. The id gets a
  // suffix ("-2", "-3", ...) when a checkpoint of that id exists already, so parallel calls never
  // replace each other's archive; the result carries the id used.
  CreateOutcome CreateWithStatus(const std::string& root, const std::vector<std::string>& paths,
                                 const std::string& id);
  base::Result<std::string> Create(const std::string& root, const std::vector<std::string>& paths,
                                   const std::string& id);
  // As CreateWithStatus, but a file found as the project's last incremental checkpoints copied it
  // is not copied again: the archive names the checkpoint that holds its bytes. `scope` are the
  // folders the paths cover whole ("." the project; empty: none), where what is no longer among
  // the paths is forgotten. Restores, diffs and listings read such a checkpoint as a whole one.
  CreateOutcome CreateIncremental(const std::string& root, const std::vector<std::string>& paths,
                                  const std::string& id, const std::vector<std::string>& scope);
  // Adds tombstones for `paths` to the end of checkpoint `id`, so that restoring it removes what
  // they name: the files a command created after its checkpoint was taken. Statuses are "absent"
  // or "unsafe".
  CreateOutcome AppendTombstones(const std::string& root, const std::string& id,
                                 const std::vector<std::string>& paths);
  // Files written or removed; stops at the first failure. A checkpoint made for another path is
  // restored only when `moved_from` names that path: the user's word that this project was moved
  // from there.
  CountOutcome Restore(const std::string& root, const std::string& id,
                       const std::string& moved_from = "");
  // Whether a file was written or removed. The checkpoint's record, when it has one, keeps that
  // the file was reverted.
  base::Result<bool> RestoreFile(const std::string& root, const std::string& id,
                                 const std::string& path, const std::string& moved_from = "");
  // A positional line diff of the checkpoint's copy against the current file, redacted.
  base::Result<std::string> Diff(const std::string& root, const std::string& id,
                                 const std::string& path);
  base::Result<std::vector<SnapshotInfo>> List();
  base::Status Delete(const std::string& id);
  // Deletes the checkpoints older than `days` calendar days.
  CountOutcome Prune(int days);

  // Records. Written atomically and owner-only.
  base::Status WriteMeta(const SnapshotMeta& meta);
  base::Result<SnapshotMeta> ReadMeta(const std::string& id);
  // The records of the given sessions (client or server id), in name order.
  base::Result<std::vector<SnapshotMeta>> ListMetas(const std::vector<std::string>& session_ids);
  // Seals again for this project each checkpoint of the first version whose record `ours` takes
  // for this project's, with the earlier checkpoints it names; the count of those sealed.
  CountOutcome AdoptLegacy(const std::function<bool(const SnapshotMeta&)>& ours);
  // Ties the records of a client session to the service's id for it.
  base::Status AdoptServerSessionID(const std::string& client_session_id,
                                    const std::string& server_session_id);

 private:
  CreateOutcome CreateImpl(const std::string& root, const std::vector<std::string>& paths,
                           const std::string& id, const std::vector<std::string>* scope);
  base::Result<std::string> MetaPath(const std::string& id) const;
  base::Status DeleteMeta(const std::string& id);
  // Marks `path` reverted in the record of checkpoint `id`; a checkpoint without one is left be.
  base::Status MarkReverted(const std::string& id, const std::string& path);
  base::Result<bool> RestoreOneFile(const std::string& root, const std::string& id,
                                    const std::string& path, const std::string& moved_from);

  base::Status IntoOwnProject(const std::string& root) const;
  SealCheck Bound(const std::string& moved_from = "") const {
    return {project_, false, false, moved_from, former_};
  }
  SealCheck Readable() const { return {project_, true, true, "", former_}; }

  std::string dir_;
  std::string project_;
  std::shared_ptr<const std::vector<std::string>> former_;
  CompressionOptions compression_ = DefaultCompression();
  std::chrono::nanoseconds settle_margin_ = std::chrono::seconds(2);

 public:
  static CompressionOptions DefaultCompression();
};

// Opens (creating it owner-only) the store of a project root. A root inside the client's update
// cache is refused; the install-folder rule (projectsvc) is left to the callers.
base::Result<std::shared_ptr<SnapshotManager>> NewSnapshotManager(const std::string& root);

// Adds the store and the file tools' backups to the ignore list of the git repository whose work
// tree has its top at `root`, when there is one: otherwise `git add -A` would commit old contents
// of files and `git clean` delete the checkpoints. Lines the list has are not added again; any
// failure leaves things as they were.
void KeepStoreOutOfGit(const std::string& root);

// The path, taken as the file tools take it, names something other than a folder under the root.
bool SnapshotPathExists(const std::string& root, const std::string& path);

base::Status ValidateSnapshotID(std::string_view id);

// The root made absolute and cleaned ("snapshot: resolve project root: ..." on failure).
base::Result<std::string> AbsoluteProjectRoot(const std::string& root);

// The absolute target and the cleaned slash-form entry name of a project-relative path.
struct EntryPath {
  std::string target;
  std::string name;
};
base::Result<EntryPath> SafeSnapshotEntryPath(const std::string& root, std::string_view path);

// "snapshot-YYYYMMDD-HHMMSS" and "pre-<tool>-YYYYMMDD-HHMMSS.mmm" in local time.
std::string DefaultSnapshotID(std::chrono::system_clock::time_point now);
std::string AutoSnapshotID(std::string_view tool, std::chrono::system_clock::time_point now);

// "--- snapshot\n+++ current\n" and the lines compared by position.
std::string LineDiff(std::string_view old_text, std::string_view new_text);

}  // namespace fenwyr::checkpoint
