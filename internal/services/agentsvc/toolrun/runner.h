#pragma once

// The tool path's own owner: a tool call's way from the service's frame to its result on the
// stream. It owns the entry every call passes on its way to the tool chain and the execution
// ledger behind it (so that a call runs at most once across broken streams, calls sent again and
// restarts), the scope of the running execution, the gate chain with its authorizations, notes
// and execution rows, the danger gate, and the sending of results, single, in batches and for
// the calls a reattach snapshot lists as pending. The gate reads the user's policies from the
// policy package and the runtime tools from theirs; the session it reaches only through Host.
//
// Locks: mu_ guards the ledger pointer, the active scope and the chain's parts. It is held only to
// read or swap them, never while the ledger is asked, the chain runs, a result is sent or the host
// is called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/gate/gate.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/services/agentsvc/toolrun/scope.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::storage {
class DB;
class Holder;
class Querier;
}  // namespace fenwyr::storage
namespace fenwyr::agentsvc::danger {
class ReflectionDispatcher;
}
namespace fenwyr::agentsvc::gate {
class RowWriter;
}
namespace fenwyr::agentsvc::runtimetools {
class PlanMode;
}  // namespace fenwyr::agentsvc::runtimetools

namespace fenwyr::agentsvc::transport {
class DiagnosisStream;
class Transport;
}  // namespace fenwyr::agentsvc::transport

namespace fenwyr::agentsvc::toolrun {

// The calls of a parallel batch run on at most this many tasks at once.
inline constexpr size_t kMaxParallelToolTasks = 16;

using transport::DiagnosisStream;

// One call's view of the runner and its session for the gate chain (gate_host.cc).
class GateHost;

// An execution row on its way to the database: the gate's record, the session that ran it and
// when its run ended.
struct ExecutionRow {
  gate::ExecutionRecord record;
  std::string session_id;
  int64_t created_at_ms = 0;
};
void WriteExecutionRow(storage::Querier& db, const ExecutionRow& row);

// The chain behind the entry: runs the call once. Never fails: a failure is a failed result.
using Chain = std::function<std::pair<tools::ToolResult, ToolFinalizer>()>;

// What the runner needs of the session whose calls it runs.
class Host {
 public:
  virtual ~Host() = default;
  // The session's ids as they are now; a scope takes them when it begins.
  virtual ScopeIDs IDs() = 0;
  // The round a batch belongs to: `requested` when positive, else the one after the last; it
  // becomes the session's current round.
  virtual int32_t TakeRound(int32_t requested) = 0;
  // Events to the interface: an object, or a text that passes as it is.
  virtual void Emit(std::string_view name, const base::Json& fields) = 0;
  virtual void EmitText(std::string_view name, std::string_view text) = 0;
  // A hook event of the session (none: nothing).
  virtual void Hook(std::string_view event, base::Json data) = 0;
  // The tool-call hooks: before the call (`result` null) and after it.
  virtual void ToolCallHook(const v1::ToolCall& call, const tools::ToolResult* result,
                            int64_t duration_ms) = 0;
  // The session's runtime tools.
  virtual runtimetools::Host& RuntimeTools() = 0;
  // The checkpoint before a write (non-empty text refuses it) and the protection of a command.
  virtual std::string SnapshotBeforeWrite(const std::string& call_id, const std::string& tool,
                                          const std::string& args_json,
                                          const std::string& project_root) = 0;
  virtual gate::Host::CommandGuard PrepareCommandChanges(
      const std::string& call_id, const std::string& tool, const std::string& project_root,
      const std::vector<std::string>& affected_paths, bool destructive) = 0;
  // How long a local authorization request waits; none: no limit.
  virtual std::optional<std::chrono::milliseconds> AuthzTimeout() = 0;
  // A request of the live session the record runs was answered.
  virtual void ResolvePending(const std::string& id) = 0;
  // The argument fields of one of the client's own tools as offered; empty for any other.
  virtual std::vector<std::string> ArgumentFields(const std::string& tool) {
    (void)tool;
    return {};
  }
};

// The call whose chain runs on this thread waits for the user's answer (`waiting`), or has it
// and runs now: its ledger row says so, so that a client killed while it asked puts the call to
// the user again after its restart. Nothing outside a begun call.
void NoteCallAwaitsUser(bool waiting);

class ToolRunner {
 public:
  // `transport` carries the session's results; `holder` (may be null) holds the ledger, the
  // execution rows and the user's policies.
  ToolRunner(std::shared_ptr<Host> host, std::shared_ptr<transport::Transport> transport,
             std::shared_ptr<storage::Holder> holder);
  ~ToolRunner();
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  // ---- the frames: from the service's frame to the result on the stream ----

  // The tool-call frames. Each returns the error that ends the receive loop, or none to go on;
  // `last_call_id` receives the loop's last call id. A call is cancelled with `loop_ctx`; what it
  // leaves running for the session lives as long as `session_ctx`. `recorder` may be null.
  base::Status HandleToolCall(const base::Context& session_ctx, const base::Context& loop_ctx,
                              DiagnosisStream& stream, const std::string& project_root,
                              ResultRecorder* recorder, const v1::ToolCall& call,
                              std::string* last_call_id) EXCLUDES(mu_);
  base::Status HandleToolCallBatch(const base::Context& session_ctx, const base::Context& loop_ctx,
                                   DiagnosisStream& stream, const std::string& project_root,
                                   ResultRecorder* recorder, const v1::ToolCallBatch& batch,
                                   std::string* last_call_id) EXCLUDES(mu_);
  // An authorization the service asks the user for on its own.
  base::Status HandleAuthzRequired(const base::Context& session_ctx, const base::Context& loop_ctx,
                                   DiagnosisStream& stream, const v1::AuthzRequired& req)
      EXCLUDES(mu_);
  // Answers each tool call that a session snapshot lists as pending: the stored result when the
  // ledger has one, else the call runs through the entry, under `ctx` and for the session of
  // `session_ctx`. Stops at the first failed send.
  base::Status ReplayPendingToolCallsFromSnapshot(const base::Context& session_ctx,
                                                  const base::Context& ctx, DiagnosisStream& stream,
                                                  const v1::SessionSnapshot& snapshot,
                                                  const std::string& project_root,
                                                  ResultRecorder* recorder) EXCLUDES(mu_);
  base::Status SendToolResult(const base::Context& ctx, DiagnosisStream& stream,
                              const v1::ToolCall& call, bool ok, const std::string& output,
                              const std::string& error_code, bool truncated);
  // Answers a batch, one result per position; an empty slot is answered as an empty result.
  base::Status SendToolResultBatch(const base::Context& ctx, DiagnosisStream& stream,
                                   const std::vector<v1::ToolCall>& calls, int32_t round_no,
                                   const std::vector<std::optional<ToolResult>>& results,
                                   const std::string& batch_id);

  // ---- the entry and the ledger ----

  // The ledger of the current session; null when the database was not usable.
  std::shared_ptr<ledger::ToolExecutionLedger> Ledger() EXCLUDES(mu_);
  // At a session start: a ledger over the current database (the previous one stays when that
  // fails), and final rows past their retention pruned.
  void OpenLedger(const base::Context& ctx) EXCLUDES(mu_);
  // The ledger key of a call, under the owner of the scope it runs in (the session's owner now,
  // outside one); none before the session and run ids are known, for a blank call id or tool, or
  // for arguments that are not JSON.
  std::optional<ledger::ToolExecutionLedgerKey> LedgerKeyFor(const v1::ToolCall* call);
  // The key of a call whose arguments are not at hand, under the given digest, owned the same way.
  ledger::ToolExecutionLedgerKey LedgerKeyFromHash(const v1::ToolCall& call,
                                                   std::string_view digest);
  // The stored result of a call that already ran; a failed lookup counts as none.
  std::optional<tools::ToolResult> ReplayFromLedger(const base::Context& ctx,
                                                    const v1::ToolCall* call,
                                                    std::string_view digest);
  // The entry around `chain`: a call the ledger completed is answered with its stored result, one
  // it will not begin again is refused, and one it begins runs through `chain`. The caller sends
  // the result and then calls the finaliser with the send's error, or with the context's error
  // when it sent nothing; the ledger records the outcome then.
  std::pair<tools::ToolResult, ToolFinalizer> Execute(const base::Context& ctx,
                                                      const v1::ToolCall& call, const Chain& chain);
  // One call through the entry and then the record's chain (`chain` when given).
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(const base::Context& ctx,
                                                          const base::Context& session_ctx,
                                                          const v1::ToolCall& call,
                                                          const std::string& project_root,
                                                          ToolExecutor& chain);

  // ---- the gate chain ----

  // A fresh chain: authorizations, notes, the row writer and the gate executor.
  void InstallGateChain() EXCLUDES(mu_);
  // The session's plan mode, which the gate consults on every call; set when the record is made.
  std::shared_ptr<runtimetools::PlanMode> Plan() EXCLUDES(mu_);
  void SetPlan(std::shared_ptr<runtimetools::PlanMode> plan) EXCLUDES(mu_);
  // The MCP servers' tools (none: no MCP tool exists), set at wiring.
  void SetMCPTools(std::shared_ptr<MCPTools> mcp) EXCLUDES(mu_);
  // Replaces the chain (tests); null runs the runtime tools and answers every other call as not
  // available.
  void SetExecutor(std::shared_ptr<ToolExecutor> executor) EXCLUDES(mu_);
  // Authorization requests, session consent and pre-approvals; its lock is taken after the
  // session's and never held while waiting or emitting.
  gate::Authorizations& Authz() EXCLUDES(mu_);
  // A local authorization request (update_goal, exit_plan_mode and the gate chain): without
  // `forced`, the user's mode or session consent may answer.
  base::Result<AuthDecision> RequestAuthzContextForced(const base::Context& ctx,
                                                       const v1::ToolCall& call,
                                                       const std::string& prompt,
                                                       const std::string& tool, bool forced)
      EXCLUDES(mu_);
  // The danger gate's verdict on a call.
  danger::ReflectionDecision Reflect(std::string_view tool, std::string_view args_json);
  // Waits at most `limit` for the execution rows still on their way to the database.
  bool FlushRows(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // ---- the running execution ----

  // Begins a scope under `ctx` for the session whose context is `session_ctx`, and makes it the
  // active one; an interruptible scope begun while an end or fork response is pending is
  // abandoned and cancelled at once.
  std::shared_ptr<ToolExecutionScope> BeginScope(const base::Context& session_ctx,
                                                 const base::Context& ctx, bool interruptible)
      EXCLUDES(mu_);
  // Forgets the scope if it is the active one, then cancels it.
  void EndScope(const std::shared_ptr<ToolExecutionScope>& scope) EXCLUDES(mu_);
  // Cancels the active execution (only an interruptible one when asked), marking it abandoned for
  // a lifecycle frame when asked.
  void CancelActive(bool only_interruptible, bool mark_abandoned) EXCLUDES(mu_);
  // Cancels the active execution when it waits for the user, marking it abandoned: the stream it
  // would answer on is gone.
  void CancelWaitingForUser() EXCLUDES(mu_);
  // End and fork responses: received (the reader), handled (the loop), or a session starts.
  void NoteLifecycleFrameQueued() { queued_lifecycle_frames_.fetch_add(1); }
  void NoteLifecycleFrameHandled() { handled_lifecycle_frames_.fetch_add(1); }
  void ResetLifecycleFrames() {
    queued_lifecycle_frames_.store(0);
    handled_lifecycle_frames_.store(0);
  }
  // An end or fork response was received but not handled yet.
  bool LifecycleFramePending() const {
    return handled_lifecycle_frames_.load() < queued_lifecycle_frames_.load();
  }
  // The current stream's reader has met a receive error.
  bool StreamReceiveFailed() const;

 private:
  class GateExecutor;
  GateHost GateHostFor(const base::Context& session_ctx) EXCLUDES(mu_);
  // The ids of the scope this runner began that runs on this thread, else the session's now.
  ScopeIDs CallIDs();
  struct ToolSend {
    std::optional<base::Error> err;
    std::optional<base::Error> fate;
  };
  std::shared_ptr<ToolExecutor> Executor() EXCLUDES(mu_);
  std::shared_ptr<gate::Authorizations> AuthzPtr() EXCLUDES(mu_);
  // One call through the chain, bound to its scope on the calling thread, between its hooks.
  std::pair<ToolResult, ToolFinalizer> ExecuteInScope(
      ToolExecutor& executor, const std::shared_ptr<ToolExecutionScope>& scope,
      const v1::ToolCall& call, const std::string& project_root);
  // What a finaliser hears of a result's send: kErrResultKeptForReattach when the stream was
  // gone or the send failed in a way that leads to a reattach, else the send's error or none.
  base::Error ResultFate(bool stream_gone, const std::optional<base::Error>& send_err);
  // The ending both tool-call frames share: unless the scope ended, `send` sends the results when
  // the stream still stands; the fate is what the finalisers hear (none when the scope ended).
  ToolSend SendUnlessStreamGone(const ToolExecutionScope& scope,
                                const std::function<base::Status()>& send);
  // Writes one execution row, after the result went back: the row of a begun call goes with the
  // call's completion, in its transaction, while the call's chain runs inside a RowHold.
  void LogToolExecution(gate::ExecutionRecord record) EXCLUDES(mu_);
  // Hands a row to the row writer (written here without one).
  void PostRow(ExecutionRow row) EXCLUDES(mu_);
  // While it lives, the rows this runner logs on this thread go to `slot` (the first one; any
  // later one to the row writer).
  class RowHold {
   public:
    RowHold(const ToolRunner* runner, std::optional<ExecutionRow>* slot);
    ~RowHold();
    RowHold(const RowHold&) = delete;
    RowHold& operator=(const RowHold&) = delete;

   private:
    const ToolRunner* previous_runner_;
    std::optional<ExecutionRow>* previous_slot_;
  };
  // The ledger is over the database that takes the execution rows, so that one transaction can
  // hold both.
  bool LedgerHoldsRows() EXCLUDES(mu_);

  const std::shared_ptr<Host> host_;
  const std::shared_ptr<transport::Transport> transport_;
  const std::shared_ptr<storage::Holder> holder_;
  const std::shared_ptr<const danger::ReflectionDispatcher> danger_;
  std::atomic<uint64_t> queued_lifecycle_frames_{0};
  std::atomic<uint64_t> handled_lifecycle_frames_{0};
  base::Mutex mu_;
  std::shared_ptr<ledger::ToolExecutionLedger> ledger_ GUARDED_BY(mu_);
  std::weak_ptr<storage::DB> ledger_db_ GUARDED_BY(mu_);
  std::shared_ptr<ToolExecutionScope> active_scope_ GUARDED_BY(mu_);
  std::shared_ptr<ToolExecutor> executor_ GUARDED_BY(mu_);
  std::shared_ptr<gate::Authorizations> authz_ GUARDED_BY(mu_);
  std::shared_ptr<gate::SidecarInjector> sidecar_ GUARDED_BY(mu_);
  std::shared_ptr<gate::RowWriter> row_writer_ GUARDED_BY(mu_);
  std::shared_ptr<runtimetools::PlanMode> plan_ GUARDED_BY(mu_);
  std::shared_ptr<MCPTools> mcp_ GUARDED_BY(mu_);
};

// The call's authorization summary as shown: a command's arguments and a terminal's input and
// command with their secrets masked (the word after "--password" among them) before any cut, and
// the whole text passed through redaction, since it reaches the page and the history.
std::string ShownAuthzSummary(const v1::ToolCall& call);

}  // namespace fenwyr::agentsvc::toolrun
