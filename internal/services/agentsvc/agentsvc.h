#pragma once

// The agent service: the record that holds agent sessions. One root record is made at start-up,
// wired and bound to the interface; every live background session runs on a worker copy of it.
// The record is shared by the session runtime, the transport code and the tool execution chain.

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
#include "internal/services/agentsvc/runtimetools/runtime.h"
#include "internal/services/agentsvc/snapshots/snapshots.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage
namespace fenwyr::authsvc {
class Runtime;
}  // namespace fenwyr::authsvc
namespace fenwyr::tools {
struct ToolResult;
}  // namespace fenwyr::tools
namespace fenwyr::v1 {
class RuntimeConfigSnapshot;
class SessionSnapshot;
class ToolCall;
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
class Session;
}  // namespace live

// The record's neighbours and the value types of its bound methods, each in a header of its own.
class App;
class RestartGate;
class MCPBridge;
class HookBridge;
class RoutineBridge;
class HistoryService;
class LiveSession;
class LiveSessionManager;
class LiveSessions;
class TranscriptRecorder;
class EventEmitter;
class Questions;
struct CanonicalIdentity;
struct CompactStream;
class UserCustomisations;
class UserSettings;

using runtimetools::RuntimeTodo;

// What the execution summary of a session reports under: its session id, start time (Unix ms)
// and whether the session is a fork.
struct ToolReportMeta {
  std::string session_id;
  int64_t started_at = 0;
  bool is_fork = false;
};

class Service {
 public:
  // ---- bound to the interface, and the wiring the application calls ----

  // The root record. The URL is trimmed and may be empty; `holder` may be null.
  static std::shared_ptr<Service> New(std::string_view server_url,
                                      std::shared_ptr<storage::Holder> holder = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Events to the interface go through `app` (which must outlive the record or be detached).
  void AttachApp(App* app);
  // Wiring at start-up, before the interface is bound, also as the free functions below.
  // SetAuthService takes mu; the others run before any session task exists and take no lock.
  void SetAuthService(std::shared_ptr<authsvc::Runtime> runtime);
  void SetRestartGate(std::shared_ptr<RestartGate> gate);
  void SetMCPBridge(std::shared_ptr<MCPBridge> bridge);
  void SetHookBridge(std::shared_ptr<HookBridge> bridge);
  void SetRoutineBridge(std::shared_ptr<RoutineBridge> bridge);
  // The local history that sessions are recorded in; it must outlive every session.
  void SetHistoryService(std::shared_ptr<HistoryService> history);
  // A record's own tool execution chain and authorization state; every record is made with them.
  void InstallGateChain();
  // The user's settings for sessions (user_settings.h), bound to the interface.
  UserSettings& Settings() { return *settings_; }
  // The user's skills, commands and directives (customisations.h), bound to the interface.
  UserCustomisations& Customisations() { return *customisations_; }
  // The sessions that run in the background (live_sessions.h), bound to the interface.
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
  base::Result<bool> RestoreProjectSnapshotFile(const std::string& project_root,
                                                const std::string& snapshot_id,
                                                const std::string& path);
  base::Result<int> RestoreProjectSnapshot(const std::string& project_root,
                                           const std::string& snapshot_id);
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
  // ---- live sessions (live_sessions.cc, session_controls.cc) ----

  // A model change or cancel request for this record's own session (else the active live one).
  base::Status UpdateSessionConfigLocal(const std::string& model_family,
                                        const std::string& reasoning_effort);
  // A worker record for one live session: shares this record's store, history, gate, app, tokens
  // and bridges, copies its server URL and transfer settings, and has everything else its own.
  std::shared_ptr<Service> NewLiveWorker(const std::shared_ptr<live::Session>& record);
  // The title the user gave this worker's live session; empty otherwise.
  std::string LiveLockedTitle();

  // ---- package use ----

  std::string TakePendingForkPrompt();

  // Empties the session's consent cache and server pre-approvals.
  void ClearConsent();
  // ---- what the service's snapshots change ----

  // Negotiates the service's capabilities and takes its transfer settings; emits
  // "diag:runtime_config". Fails (changing nothing) when the version ranges do not meet.
  base::Status ApplyRuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot* snapshot);
  // Fails only when the snapshot's capabilities share no protocol version with ours, before
  // anything is changed. `report` may be null.
  base::Status ApplySessionSnapshot(const v1::SessionSnapshot& snapshot, ToolReportMeta* report);

  // ---- tool executions (the tool runner owns their way from frame to result) ----

  // Reports the session's tool executions to the service. Failures are logged only.
  void ReportToolExecutionSummary(const std::string& project_root, const ToolReportMeta& report);

  // Opens the offline control queue and the tool execution ledger for this session; a failure is
  // only logged.
  void InitPhase2Runtime(const base::Context& ctx);

  // A system text: true when it named an event, which has then been emitted.
  bool EmitSystemEvent(std::string_view content, TranscriptRecorder* recorder,
                       ToolReportMeta* report);
  void CaptureSessionIDFromSystemEvent(std::string_view name, std::string_view data,
                                       ToolReportMeta* report);
  void PersistTitleFromSystemEvent(std::string_view name, std::string_view data,
                                   TranscriptRecorder* recorder);

  // ---- attachments, ask-user questions and compaction ----

  base::Status RequestCompactWithReason(const std::string& reason);
  // The "request_compact" runtime tool; `args_json` holds "reason".
  tools::ToolResult RtRequestCompact(const std::string& args_json);
  // Runs one call of a runtime tool in the session's project.
  tools::ToolResult DispatchRuntimeToolContext(const base::Context& ctx, const v1::ToolCall& call,
                                               const std::string& project_root = "") EXCLUDES(mu_);
  // The attached stream and the compaction capabilities, read together.
  base::Result<CompactStream> ActiveCompactStream();
  std::shared_ptr<Service> OtherActiveWorker();

  // Hands one of the six hook events to the hook bridge (none: nothing), with the session's id.
  void DispatchHook(std::string_view event, base::Json data) EXCLUDES(mu_);

  friend class FrameHandlers;
  friend class SessionDriver;

  Service();
  // The record's own side of the narrow interfaces its owners reach it through.
  class TransportLink;   // transport::Host, agentsvc.cc
  class ToolRunnerLink;  // toolrun::Host, tool_entry.cc
  class RuntimeHost;     // runtimetools::Host, runtime_tools.cc
  class CheckpointHost;  // snapshots::SessionHost, checkpoint_host.h
  class RunIdentity;     // the run's canonical ids, run_identity.h
  class EventsLink;      // EventHost, events.cc
  class WorkerLink;      // live::Worker, live_sessions.cc
  class ManagerLink;     // LiveSessionManager over live::Manager, live_sessions.cc
  // The root's registry of live sessions.
  static std::shared_ptr<LiveSessionManager> NewLiveSessionManager(
      const std::weak_ptr<Service>& root);
  class QuestionsLink;  // QuestionHost, agentsvc.cc
  // The record's events, reaching the record through a plain link: the record owns them.
  static std::unique_ptr<EventEmitter> NewEmitter(Service* svc);
  // Makes the record's owners, each with its link.
  static void InstallOwners(const std::shared_ptr<Service>& svc);
  // The runtime tools' view of `svc`, which must outlive it.
  static std::unique_ptr<runtimetools::Host> NewRuntimeHost(Service* svc);
  // The record's transport, reaching the record through a weak link.
  static std::shared_ptr<transport::Transport> NewTransport(const std::shared_ptr<Service>& svc);
  // The record's tool runner, reaching the record through a weak link.
  static std::shared_ptr<toolrun::ToolRunner> NewToolRunner(const std::shared_ptr<Service>& svc);

  // What the session run now is; one value, read and changed under mu_.
  struct RunState {
    std::string session_id;
    std::string thread_id;
    std::string branch_id;
    std::string run_id;
    // The session a resumed run continues, by the id the history keeps it under: the ledger
    // finds the calls that ran before a restart through it.
    std::string resume_source_id;
    int32_t round_no = 0;
    // How the service's end frame ended the current run (status word and message), for the
    // session's end hook: a run the service ends as an error still returns success here.
    std::string end_status;
    std::string end_message;
    std::string pending_fork_prompt;
  };
  // What the runtime tools change of the session.
  struct RuntimeToolState {
    std::vector<RuntimeTodo> todos;
    std::shared_ptr<runtimetools::GoalManager> goals;
    std::shared_ptr<runtimetools::PipelineManager> pipeline;
  };
  // The neighbours the application wires in; a worker shares its root's.
  struct Bridges {
    std::shared_ptr<RestartGate> restart_gate;
    std::shared_ptr<MCPBridge> mcp;
    std::shared_ptr<HookBridge> hooks;
    std::shared_ptr<HistoryService> history;
  };

  // The fields in their fixed order. Those without GUARDED_BY are set before the record is
  // shared (at start-up or when a worker is made) and only read afterwards, or are atomic.
  std::shared_ptr<storage::Holder> holder_;
  std::string server_url_;
  std::unique_ptr<UserSettings> settings_;
  std::unique_ptr<UserCustomisations> customisations_;
  App* app_ GUARDED_BY(mu_) = nullptr;
  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  RunState run_ GUARDED_BY(mu_);
  // The client is quitting: a cancelled run is recorded as interrupted.
  std::atomic<bool> quitting_{false};
  RuntimeToolState runtime_ GUARDED_BY(mu_);
  // A tool call's way from frame to result, with the gate chain and the execution ledger.
  std::shared_ptr<toolrun::ToolRunner> tool_runner_;
  // The events to the interface and the service's canonical events.
  std::unique_ptr<EventEmitter> events_;
  // The agent's questions to the user.
  std::unique_ptr<Questions> questions_;
  snapshots::CheckpointState checkpoints_ GUARDED_BY(mu_);
  std::shared_ptr<LiveSessionManager> live_manager_;
  std::unique_ptr<LiveSessions> live_;
  std::shared_ptr<LiveSession> live_session_;
  std::shared_ptr<TranscriptRecorder> transcript_ GUARDED_BY(mu_);
  Bridges bridges_;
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
