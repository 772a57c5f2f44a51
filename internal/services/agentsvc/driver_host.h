#pragma once

// What one session run (the session driver and its frame handlers) reaches of the record it runs
// on: the record's owners it drives, held directly, and DriverHost for the rest. The host owns
// nothing; the state behind it stays the record's: the running slot, the run's ids and round, its
// transcript, runtime tools and checkpoints under the record's mu_, which the record's side takes
// only inside a call to read or change them and never holds while it calls out. The driver holds
// no lock when it calls in.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/neighbours.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage

namespace fenwyr::agentsvc {

namespace transport {
class Transport;
}  // namespace transport
namespace toolrun {
class ToolRunner;
}  // namespace toolrun
class EventEmitter;
class MCPBridge;
class Questions;
class UserSettings;
class UserCustomisations;
struct ToolReportMeta;

class DriverHost {
 public:
  virtual ~DriverHost() = default;

  // ---- the run state ----

  // Takes the record's one running slot, through the restart gate when there is one; fails when a
  // session already runs.
  virtual base::Status Admit() = 0;
  // Gives the slot back: the record is ready for the next session.
  virtual void Release() = 0;
  // A new session's runtime tools: its pipeline, its goals (null: the record's stay), no to-dos.
  virtual void StartRuntimeTools(std::shared_ptr<PipelineManager> pipeline,
                                 std::shared_ptr<GoalManager> goals) = 0;
  // The client id of the live session the record runs (trimmed); empty for the root's own.
  virtual std::string LiveClientID() = 0;
  // The title the user gave that live session; empty otherwise.
  virtual std::string LiveLockedTitle() = 0;
  // The live session's client id, else a new one.
  virtual std::string ClientSessionCandidate() = 0;
  // The session's first stream is open: the run's session and run ids are these, its thread and
  // branch wait for the service, its round and to-dos start over.
  virtual void BeginRun(const std::string& session_id, const std::string& run_id) = 0;
  // A new run's canonical ids (a resumed live session keeps its thread and branch), taken in.
  virtual CanonicalIdentity PrepareStart(std::string_view resume_source_id,
                                         std::string_view run_id) = 0;
  // The transcript the run is recorded in.
  virtual void SetTranscript(std::shared_ptr<TranscriptRecorder> recorder) = 0;
  // Undoes what the run gave the record: `recorder` as its transcript, its pipeline, and its ids
  // while its session is still `session_id` (empty: kept).
  virtual void EndRun(const std::shared_ptr<TranscriptRecorder>& recorder,
                      const std::string& session_id) = 0;
  // The session's checkpoints: opened in its project as the first stream opens, dropped at the end.
  virtual void OpenCheckpoints(const std::string& project_root) = 0;
  virtual void DropCheckpoints() = 0;
  // The session id the interface knows the session by: the live session's server id when it has
  // one, else the record's.
  virtual std::string SessionID() = 0;
  // The fork the service made becomes the record's session and its live session's.
  virtual void AdoptForkedSession(const std::string& session_id) = 0;
  // The prompt of the fork asked for last, once.
  virtual std::string TakePendingForkPrompt() = 0;
  // The client is quitting: a cancelled run is recorded as interrupted.
  virtual bool Quitting() = 0;

  // ---- the record's steps ----

  // Reports the session's tool executions to the service; failures are logged only.
  virtual void ReportToolExecutionSummary(const std::string& project_root,
                                          const ToolReportMeta& report) = 0;
  // The service's snapshots: each fails, changing nothing, when the versions do not meet.
  virtual base::Status ApplyRuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot& snapshot) = 0;
  virtual base::Status ApplySessionSnapshot(const v1::SessionSnapshot& snapshot,
                                            ToolReportMeta* report) = 0;
  virtual void AdoptServerSession(const std::string& session_id, ToolReportMeta* report) = 0;
};

// A session run's way into its record: the host, the owners it drives and the neighbours it
// reads. The record owns them all and outlives the run; the neighbours are set before the record
// is shared.
struct DriverParts {
  std::unique_ptr<DriverHost> host;
  transport::Transport& transport;
  toolrun::ToolRunner& tools;
  EventEmitter& events;
  Questions& questions;
  UserSettings& settings;
  UserCustomisations& customisations;
  storage::Holder* holder = nullptr;  // may be null
  std::shared_ptr<HistoryService> history;
  MCPBridge* mcp = nullptr;
};

}  // namespace fenwyr::agentsvc
