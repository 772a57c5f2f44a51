#pragma once

// The agent service: the record that holds agent sessions. One root record is made at start-up,
// wired and bound to the interface; every live background session runs on a worker copy of it.
// The record keeps the run of its session under its mu_; its owners (the transport, the tool
// runner, events, questions, compaction and the bound owners below) keep theirs under their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/snapshots/snapshots.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage
namespace fenwyr::authsvc {
class Runtime;
}  // namespace fenwyr::authsvc
namespace fenwyr::v1 {
class RuntimeConfigSnapshot;
class SessionSnapshot;
}  // namespace fenwyr::v1

namespace fenwyr::agentsvc {

namespace transport {
class Transport;
}  // namespace transport
namespace toolrun {
class ToolRunner;
}  // namespace toolrun
namespace live {
class Manager;
}  // namespace live

// The record's neighbours (neighbours.h and the bridges' headers) and owners, each in a header of
// its own.
class App;
class RestartGate;
class MCPBridge;
class HookBridge;
class RoutineBridge;
class HistoryService;
class LiveSession;
class LiveSessionManager;
class TranscriptRecorder;
class EventEmitter;
class Questions;
class Compaction;
class UserSettings;
class UserCustomisations;
class LiveSessions;
struct DriverParts;

// What the execution summary of a session reports under: its session id, start time (Unix ms)
// and whether the session is a fork.
struct ToolReportMeta {
  std::string session_id;
  int64_t started_at = 0;
  bool is_fork = false;
};

class Service {
 public:
  // ---- bound to the interface (with the owners' methods below), and the wiring ----

  // The root record. The URL is trimmed and may be empty; `holder` may be null.
  static std::shared_ptr<Service> New(std::string_view server_url,
                                      std::shared_ptr<storage::Holder> holder = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Events to the interface go through `app` (which must outlive the record or be detached).
  void AttachApp(App* app);
  // The owners whose methods are bound beside the record's, under the record's interface name:
  // the user's settings (user_settings.h), customisations (customisations.h) and the sessions
  // that run in the background (live_sessions.h). Made with the record, never replaced.
  UserSettings& Settings() { return *settings_; }
  UserCustomisations& Customisations() { return *customisations_; }
  LiveSessions& Live() { return *live_; }
  // The package's tests reach into the record through this peer (agentsvc_testing.h).
  struct TestAccess;
  bool IsRunning();
  // At quit, before the services the sessions use go: no live session starts any more, the
  // running ones are cancelled (their histories end as interrupted) and waited for, at most
  // `limit`. True when all of them have ended.
  bool ShutdownLiveSessions(std::chrono::milliseconds limit);
  base::Status StartSession(const base::Context& ctx, const std::string& project_root,
                            const std::string& prompt);
  base::Status StartSessionWithAttachments(const base::Context& ctx,
                                           const std::string& project_root,
                                           const std::string& prompt,
                                           const std::vector<std::string>& attachment_paths);
  base::Status ResumeSession(const base::Context& ctx, const std::string& source_session_id,
                             const std::string& project_root, const std::string& prompt,
                             const std::string& inherit_mode);
  base::Status ResumeSessionWithAttachments(const base::Context& ctx,
                                            const std::string& source_session_id,
                                            const std::string& project_root,
                                            const std::string& prompt,
                                            const std::string& inherit_mode,
                                            const std::vector<std::string>& attachment_paths);
  base::Status ForkSession(const std::string& source_session_id, const std::string& prompt,
                           const std::string& inherit_mode);

  // A message added to the running session: "front" interrupts the current step, anything else
  // queues it behind ("back"). While the stream is being reattached it waits in the offline queue.
  base::Status SteerSession(const std::string& message, const std::string& position,
                            bool interrupt);
  base::Status SteerSessionWithAttachments(const std::string& message, const std::string& position,
                                           bool interrupt,
                                           const std::vector<std::string>& attachment_paths);

  // Bound. Project methods work on the store of any registered project root; session methods on
  // the checkpoints of the session running now (this record's, else the active live worker's).
  base::Result<std::vector<snapshots::SnapshotItem>> ListProjectSnapshots(
      const std::string& project_root);
  base::Result<std::vector<snapshots::SnapshotItem>> ListFileChangeRecords(
      const std::string& project_root, const std::vector<std::string>& session_ids);
  base::Result<std::string> DiffProjectSnapshot(const std::string& project_root,
                                                const std::string& snapshot_id,
                                                const std::string& path);
  // `moved_from`: the path a checkpoint made elsewhere was made for, given once the user confirmed
  // this project was moved from there; empty otherwise.
  base::Result<bool> RestoreProjectSnapshotFile(const std::string& project_root,
                                                const std::string& snapshot_id,
                                                const std::string& path,
                                                const std::string& moved_from);
  base::Result<int> RestoreProjectSnapshot(const std::string& project_root,
                                           const std::string& snapshot_id,
                                           const std::string& moved_from);
  base::Result<std::vector<snapshots::SnapshotItem>> ListSnapshots();
  base::Result<int> RestoreSnapshot(const std::string& snapshot_id);
  base::Result<bool> RestoreSnapshotFile(const std::string& snapshot_id, const std::string& path);
  base::Result<std::string> DiffSnapshot(const std::string& snapshot_id, const std::string& path);
  base::Status DeleteSnapshot(const std::string& snapshot_id);
  base::Result<int> RollbackLatest();

  base::Status CancelSession(const std::string& reason);

  // The agent's terminals: typed input passes the user's command blacklist first.
  base::Status TerminalWriteStdin(const std::string& terminal_id, const std::string& input);
  std::string TerminalSnapshotJSON(const std::string& terminal_id);
  std::string TerminalListJSON();

  // Bound. Always fails: the service no longer asks the client about context actions.
  base::Status CompactRespond(bool approve);

  // Bound. The user's answer to an authorization request, by its call, request or interaction
  // id: to the request waiting here, else to a live session, else queued while the stream is
  // down. Only a scope of exactly "session" (trimmed) approves for the session.
  base::Status AuthzRespond(const std::string& id, bool approved, const std::string& scope);

  // Pasted content (standard Base64) saved as a private file; returns its path.
  base::Result<std::string> SaveClipboardAttachment(const std::string& name,
                                                    const std::string& media_type,
                                                    const std::string& data);

  // The address the browser tool last sent the agent's browser window to; empty before that.
  std::string BrowserCurrentURL();

  // Opens an http or https address in the user's default browser.
  base::Status BrowserOpenExternal(const std::string& address);

  // Compaction: asks the service to fold the history now ("user_manual"), or replaces the summary
  // of compaction `compact_seq`. Both need the stream and the capability; without a stream of its
  // own the root hands them to the active live session.
  base::Status RequestCompact();
  base::Status OverrideCompactSummary(int64_t compact_seq, const std::string& summary);

  // The interface's answer: to the question waiting here, else queued while the stream is down,
  // else routed to the live session the question belongs to.
  base::Status AskRespond(const std::string& call_id, const std::string& answers);

  // What the runs of scheduled tasks (unattended.h) reach: the registry of live sessions and the
  // store, either null when the record has none. Both are set before the record is shared.
  live::Manager* LiveRegistry();
  storage::Holder* Store() const { return holder_.get(); }

 private:
  // A model change for this record's own session, else the active live one (session_controls.cc).
  base::Status UpdateSessionConfigLocal(const std::string& model_family,
                                        const std::string& reasoning_effort);
  // What the service's snapshots change. Negotiates its capabilities and takes its transfer
  // settings, emitting "diag:runtime_config"; fails (changing nothing) when the version ranges do
  // not meet.
  base::Status ApplyRuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot* snapshot);
  // Fails only when the snapshot's capabilities share no protocol version with ours, before
  // anything is changed. `report` may be null.
  base::Status ApplySessionSnapshot(const v1::SessionSnapshot& snapshot, ToolReportMeta* report);
  // The service's session id, as a snapshot or a reconnect grant names it: the record, its live
  // session and `report` (may be null) go by it from now on. A blank id changes nothing.
  void AdoptServerSession(const std::string& session_id, ToolReportMeta* report);

  // A session run's side of the record (DriverHost, driver_link.cc), and the run's way into
  // `svc`, which must outlive the run.
  class DriverLink;
  static DriverParts NewDriverParts(Service& svc);

  Service();
  // The wiring at start-up (the free functions after the class) sets what only the record holds.
  friend void InjectAuthService(Service* svc, std::shared_ptr<authsvc::Runtime> runtime);
  friend void AttachRestartGate(Service* svc, std::shared_ptr<RestartGate> gate);
  friend void InjectMCPBridge(Service* svc, std::shared_ptr<MCPBridge> bridge);
  friend void InjectHookBridge(Service* svc, std::shared_ptr<HookBridge> bridge);
  friend void InjectRoutineBridge(Service* svc, std::shared_ptr<RoutineBridge> bridge);
  friend void InjectHistoryService(Service* svc, std::shared_ptr<HistoryService> history);
  friend void InstallGateChain(Service* svc);
  // The record's side of its owners' interfaces and the making of its owners (links.h); the run's
  // canonical ids (run_identity.h) and checkpoints (checkpoint_host.h) as a session reaches them.
  struct Links;
  class RunIdentity;
  class CheckpointHost;

  // The record's state values (record_state.h): the run and what the runtime tools change of it,
  // both only under mu_, and the bridges the application wires in.
  struct RunState;
  struct RuntimeToolState;
  struct Bridges;

  // The fields in their fixed order. Those not guarded are set before the record is shared (at
  // start-up or when a worker is made) and only read afterwards, or are atomic.
  std::shared_ptr<storage::Holder> holder_;
  std::string server_url_;
  std::unique_ptr<UserSettings> settings_;
  std::unique_ptr<UserCustomisations> customisations_;
  App* app_ GUARDED_BY(mu_) = nullptr;
  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  const std::unique_ptr<RunState> run_ PT_GUARDED_BY(mu_);
  // The client is quitting: a cancelled run is recorded as interrupted.
  std::atomic<bool> quitting_{false};
  const std::unique_ptr<RuntimeToolState> runtime_ PT_GUARDED_BY(mu_);
  // A tool call's way from frame to result, with the gate chain and the execution ledger.
  std::shared_ptr<toolrun::ToolRunner> tool_runner_;
  // The events to the interface and the service's canonical events.
  std::unique_ptr<EventEmitter> events_;
  // The agent's questions to the user.
  std::unique_ptr<Questions> questions_;
  snapshots::CheckpointState checkpoints_ GUARDED_BY(mu_);
  std::shared_ptr<LiveSessionManager> live_manager_;
  std::unique_ptr<LiveSessions> live_;
  std::unique_ptr<Compaction> compaction_;
  std::shared_ptr<LiveSession> live_session_;
  std::shared_ptr<TranscriptRecorder> transcript_ GUARDED_BY(mu_);
  const std::unique_ptr<Bridges> bridges_;
  // Last: its connection manager reports through this record until it is destroyed.
  std::shared_ptr<transport::Transport> transport_;
};

// Wiring at start-up, before the interface is bound. Each does nothing without a service.
// InjectAuthService takes mu; the others run before any session task exists and take no lock.
void InjectAuthService(Service* svc, std::shared_ptr<authsvc::Runtime> runtime);
void AttachRestartGate(Service* svc, std::shared_ptr<RestartGate> gate);
void InjectMCPBridge(Service* svc, std::shared_ptr<MCPBridge> bridge);
void InjectHookBridge(Service* svc, std::shared_ptr<HookBridge> bridge);
void InjectRoutineBridge(Service* svc, std::shared_ptr<RoutineBridge> bridge);
// The local history that sessions are recorded in; it must outlive every session of `svc`.
void InjectHistoryService(Service* svc, std::shared_ptr<HistoryService> history);
// Gives a record its own tool execution chain and authorization state; every record is made with
// them.
void InstallGateChain(Service* svc);

// An absent service is not running.
bool IsRunning(Service* svc);

}  // namespace fenwyr::agentsvc
