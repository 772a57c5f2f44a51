#pragma once

// Rollback points around the agent's changes: the automatic checkpoint before a file-writing tool,
// and command change protection (fingerprints and a checkpoint before a command, the record of
// what it changed after it). The agent service holds the session's checkpoint state and reaches
// this code through SessionHost; the gate chain calls the entry points around each tool run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/tools/checkpoint/fingerprint.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::agentsvc::snapshots {

// The checkpoint state of one session run; the three are set and cleared together.
struct CheckpointState {
  std::shared_ptr<checkpoint::SnapshotManager> mgr;
  std::shared_ptr<checkpoint::SnapshotChain> chain;
  std::string root;
};

struct SessionIDs {
  std::string client_session_id;
  std::string server_session_id;  // empty when it equals the client id
};

// What the agent service gives this code. State and chain are read and written under the
// service's lock; no lock is held while this code scans, archives or emits.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual CheckpointState Checkpoints() = 0;
  virtual void SetCheckpoints(CheckpointState state) = 0;
  // Appends to the chain of the current run (nothing when the run ended meanwhile).
  virtual void AppendToChain(const std::string& id) = 0;
  virtual SessionIDs CurrentSessionIDs() = 0;
  virtual void Emit(std::string_view name, const base::Json& data) = 0;
  // Days the project keeps its checkpoints; 0 or less: never pruned.
  virtual int RetentionDays(const std::string& root) = 0;
  // Tells the store of `root` what the local history knows of it: the paths projects were at, and
  // which checkpoints of earlier versions were this project's.
  virtual void KnowHistory(const std::string& root, checkpoint::SnapshotManager& mgr) {
    (void)root;
    (void)mgr;
  }
  virtual std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }
};

// The interface's record of one checkpoint.
struct SnapshotItem {
  std::string id;
  std::string label;
  int64_t file_count = 0;
  int64_t created_at = 0;  // Unix ms
  std::vector<checkpoint::SnapshotEntry> entries;
  std::string tool;
  std::string call_id;
  std::string source;
  bool partial = false;
  bool unverified = false;  // made by an earlier version; compared, never restored
  std::string made_for;     // the path made for, when not this project's
};
// "entries", "tool", "call_id", "source", "partial", "unverified" and "made_for" left out when
// empty or false.
base::Json ToJSON(const SnapshotItem& item);
base::Json ToJSON(const std::vector<SnapshotItem>& items);
inline void to_json(base::Json& j, const SnapshotItem& item) { j = ToJSON(item); }
// Items of a store listing, newest first.
std::vector<SnapshotItem> SnapshotItemsFromInfos(
    const std::vector<checkpoint::SnapshotInfo>& infos);
// Items of records, oldest first.
std::vector<SnapshotItem> SnapshotItemsFromMetas(
    const std::vector<checkpoint::SnapshotMeta>& metas);

// ---- the session run ----

// Opens the project's store, starts an empty chain and prunes expired checkpoints. A store that
// cannot be opened leaves the run without checkpoints.
void InitSnapshot(SessionHost& host, const std::string& root);
void ClearSnapshot(SessionHost& host);

// ---- automatic checkpoint before a write ----

// The tools whose writes are checkpointed.
bool IsSnapshottedTool(std::string_view tool);
// "path", then "file_path" when it differs; empty values dropped.
std::vector<std::string> SnapshotPathsFromArgs(std::string_view args_json);
std::string NormalizeSnapshotPathKey(std::string_view path);
// The paths that existed but have no rollback point, in argument order.
std::vector<std::string> ExistingPathsWithoutBackup(const std::vector<std::string>& paths,
                                                    const std::vector<bool>& existed,
                                                    const std::set<std::string>* covered,
                                                    const checkpoint::SnapshotCreateResult& result);
std::string SnapshotBlockReason(const std::vector<std::string>& paths);

// Empty text lets the write proceed; other text is the refusal, which the caller returns as the
// tool's failed result ("TOOL:EXECUTION_FAILED") without running the tool.
std::string MaybeSnapshotBeforeWrite(SessionHost& host, const std::string& call_id,
                                     const std::string& tool, const std::string& args_json,
                                     const std::string& root);

// ---- command change protection ----

struct CommandChangeGuard {
  std::shared_ptr<checkpoint::SnapshotManager> mgr;
  std::string project_root;
  std::string call_id;
  std::string tool_name;
  std::vector<std::string> roots;
  checkpoint::ScanResult before;
  std::string snapshot_id;
  bool partial = false;
};

struct CommandPreparation {
  std::shared_ptr<CommandChangeGuard> guard;  // null: nothing to finish
  std::string refusal;                        // non-empty: the command must not run
};

// The paths that lie inside the project, project-relative with "/"; "." alone when one of them
// is the root.
std::vector<std::string> ConfineToProjectRoot(const std::string& root,
                                              const std::vector<std::string>& paths);

// Before "run_command": fingerprints what the command names (the whole project when it names
// nothing inside it) and checkpoints every file found. `affected_paths` and `destructive` are the
// danger gate's verdict on the call.
CommandPreparation PrepareCommandChanges(SessionHost& host, const std::string& call_id,
                                         const std::string& tool, const std::string& root,
                                         const std::vector<std::string>& affected_paths,
                                         bool destructive);
// After the command, whatever its result: records what it changed, or removes the pre-command
// checkpoint when it changed nothing.
void FinishCommandChanges(SessionHost& host, const std::shared_ptr<CommandChangeGuard>& guard);

}  // namespace fenwyr::agentsvc::snapshots
