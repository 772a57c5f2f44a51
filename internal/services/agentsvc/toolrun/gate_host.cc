// The gate chain of the runner: the user's policies from the policy package, the danger gate, the
// runtime tools from theirs, the MCP and local tools, the checkpoint before a change, events and
// execution rows. Of the session it asks only what the session alone knows.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"
#include "internal/redact/redact.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/danger/reflection.h"
#include "internal/services/agentsvc/danger/summary.h"
#include "internal/services/agentsvc/gate/row_writer.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/policy/authz_policy.h"
#include "internal/services/agentsvc/policy/permission_rules.h"
#include "internal/services/agentsvc/runtimetools/plan_mode.h"
#include "internal/services/agentsvc/runtimetools/runtime.h"
#include "internal/services/agentsvc/toolrun/log.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/storage/db.h"
#include "internal/tools/dispatch/dispatch.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::toolrun {
namespace {

// Rows waiting for the database at most; a caller past that waits for room.
constexpr size_t kRowQueueJobs = 256;
// 16 << 20 is 16,777,216 bytes, or 16 MiB. It bounds the queue alongside the job count, so a few
// rows with very large arguments cannot hold far more memory than many small ones; PostRow
// supplies each row's size.
constexpr size_t kRowQueueBytes = 16 << 20;

// One statement: the project's id is looked up inside the insert, so a row costs one write and
// no read transaction of its own. The columns are those of storage::ToolExecution.
constexpr std::string_view kInsertExecutionRow =
    R"(INSERT INTO "tool_executions" ("id", "session_id", "project_id", "tool_name", )"
    R"("target_path", "args_json", "result_success", "result_summary", "duration_ms", )"
    R"("authz_result", "truncated", "created_at") VALUES (?, ?, )"
    R"(COALESCE((SELECT "id" FROM "projects" WHERE "path" = ? LIMIT 1), ''), )"
    R"(?, ?, ?, ?, ?, ?, ?, ?, ?))";

// Where the runner that logs on this thread holds a begun call's row; null outside a RowHold.
thread_local const ToolRunner* hold_runner = nullptr;
// Set and restored together with hold_runner by RowHold. Being thread-local, a hold on one thread
// does not catch rows logged on another, as happens when a batch runs in parallel. The slot is
// borrowed and must outlive the hold.
thread_local std::optional<ExecutionRow>* hold_slot = nullptr;

}  // namespace

// The arguments must stay in the order of the statement's twelve placeholders. The third is the
// project's path, used by the inner select; a path with no project stores an empty project id.
void WriteExecutionRow(storage::Querier& db, const ExecutionRow& row) {
  const gate::ExecutionRecord& record = row.record;
  const storage::Args args{base::NewID(),
                           row.session_id,
                           record.project_root,
                           record.tool_name,
                           record.target_path,
                           record.args_json,
                           storage::Bool(record.result_success),
                           record.result_summary,
                           record.duration_ms,
                           record.authz_result,
                           storage::Bool(record.truncated),
                           row.created_at_ms};
  // A failed insert is logged and dropped, so a tool's result never depends on its row being
  // written.
  if (auto st = db.Exec(kInsertExecutionRow, args); !st) {
    Log().Warn("failed to log tool execution", {logx::Err(st.error())});
  }
}

// GateHostFor builds one for each use. It owns shares of the parts that can be swapped on the
// runner, so a call keeps the set it started with, but only borrows the session host, the store
// holder and the danger dispatcher, which must outlive it.
class GateHost : public gate::Host {
 public:
  GateHost(toolrun::Host& host, std::shared_ptr<gate::Authorizations> authz,
           std::shared_ptr<gate::SidecarInjector> sidecar, storage::Holder* holder,
           const danger::ReflectionDispatcher& danger,
           std::function<void(gate::ExecutionRecord)> log_row, base::Context session_ctx,
           std::shared_ptr<runtimetools::PlanMode> plan, std::shared_ptr<MCPTools> mcp)
      : plan_(std::move(plan)),
        mcp_(std::move(mcp)),
        host_(host),
        authz_(std::move(authz)),
        sidecar_(std::move(sidecar)),
        holder_(holder),
        danger_(danger),
        log_row_(std::move(log_row)),
        session_ctx_(std::move(session_ctx)) {}

  gate::Authorizations& Authz() override { return *authz_; }

  // The digest is taken over the canonical form of the arguments. An empty string means they could
  // not be brought into that form, so it must not be treated as a digest.
  std::string CanonicalArgsDigest(std::string_view args_json) override {
    auto canonical = canonargs::CanonicalToolArgsV2(args_json);
    return canonical ? ledger::ToolExecutionCanonicalArgsSHA256(*canonical) : "";
  }

  std::string RedactArgs(std::string_view args_json) override {
    return canonargs::SanitizeToolArgsJSON(args_json);
  }

  std::string TargetPath(std::string_view args_json) override {
    return canonargs::ExtractToolTargetPath(args_json);
  }

  std::optional<ToolResult> InterceptRuntimeTool(const base::Context& ctx, const v1::ToolCall& call,
                                                 const std::string& project_root) override {
    return runtimetools::InterceptRuntimeToolContext(host_.RuntimeTools(), ctx, call, project_root);
  }

  // Without a plan object, plan mode counts as off.
  bool PlanModeActive() override { return plan_ != nullptr && plan_->IsActive(); }

  bool IsMCPTool(const std::string& tool) override {
    return mcp_ != nullptr && mcp_->IsMCPTool(tool);
  }

  ToolResult ExecuteMCP(const base::Context& ctx, const std::string& tool,
                        const std::string& args_json) override {
    // With no MCP tools set, the caller gets an ordinary unavailable result instead of a null
    // dereference.
    if (mcp_ == nullptr) return UnavailableToolResult(tool);
    return mcp_->ExecuteForAgent(ctx, tool, args_json);
  }

  ToolResult ExecuteLocal(const base::Context& ctx, const std::string& tool,
                          const std::string& args_json, const std::string& project_root) override {
    // The tool runs under the call's context, with the session's attached to it, so work that has
    // to last longer than the call can find the longer-lived one.
    return dispatch::ExecuteContext(tools::WithSessionContext(ctx, session_ctx_), tool, args_json,
                                    project_root);
  }

  // The three policy getters ask the policy package on each use and keep no copy here.
  policy::AuthzPolicyConfig AuthzPolicy() override { return policy::LoadAuthzPolicy(holder_); }
  policy::AccessPolicyConfig AccessPolicy() override { return policy::LoadAccessPolicy(holder_); }
  std::vector<policy::PermissionRule> PermissionRules() override {
    return policy::LoadPermissionRules(holder_);
  }

  danger::ReflectionDecision Danger(const std::string& tool,
                                    const std::string& args_json) override {
    return danger_.Dispatch(tool, args_json);
  }

  std::string AuthzSummary(const v1::ToolCall& call) override { return ShownAuthzSummary(call); }

  void Emit(std::string_view name, const base::Json& fields) override { host_.Emit(name, fields); }

  std::string SnapshotBeforeWrite(const std::string& call_id, const std::string& tool,
                                  const std::string& args_json,
                                  const std::string& project_root) override {
    return host_.SnapshotBeforeWrite(call_id, tool, args_json, project_root);
  }

  // The arguments are left unnamed because the host is not given them; it works from the affected
  // paths and the destructive flag.
  CommandGuard PrepareCommandChanges(const std::string& call_id, const std::string& tool,
                                     const std::string&, const std::string& project_root,
                                     const std::vector<std::string>& affected_paths,
                                     bool destructive) override {
    return host_.PrepareCommandChanges(call_id, tool, project_root, affected_paths, destructive);
  }

  void LogToolExecution(gate::ExecutionRecord record) override { log_row_(std::move(record)); }

  // The pointer is borrowed from sidecar_ and may be null; it must not be kept beyond this host's
  // life.
  gate::SidecarInjector* Sidecar() override { return sidecar_.get(); }

  std::optional<ToolResult> Unsupported(const std::string& tool) override {
    return dispatch::Unavailable(tool);
  }

  std::vector<std::string> ArgumentFields(const std::string& tool) override {
    return host_.ArgumentFields(tool);
  }

  // The same split as at execution: an MCP tool is checked by the MCP set, any other by the local
  // dispatcher.
  std::optional<ToolResult> Precheck(const std::string& tool, const std::string& args_json,
                                     const std::string& project_root) override {
    if (IsMCPTool(tool)) return mcp_ != nullptr ? mcp_->Precheck(tool, args_json) : std::nullopt;
    return dispatch::Precheck(tool, args_json, project_root);
  }

  // Each top-level key of the JSON object becomes one log attribute.
  void Info(std::string_view message, const base::Json& attrs) override {
    std::vector<logx::Attr> list;
    for (const auto& [k, v] : attrs.items()) list.emplace_back(k, v);
    Log().Log(logx::Level::kInfo, message, list);
  }

 private:
  const std::shared_ptr<runtimetools::PlanMode> plan_;
  const std::shared_ptr<MCPTools> mcp_;
  toolrun::Host& host_;
  std::shared_ptr<gate::Authorizations> authz_;
  std::shared_ptr<gate::SidecarInjector> sidecar_;
  storage::Holder* holder_;
  const danger::ReflectionDispatcher& danger_;
  std::function<void(gate::ExecutionRecord)> log_row_;
  base::Context session_ctx_;
};

std::string ShownAuthzSummary(const v1::ToolCall& call) {
  danger::ArgRedactor redactor;
  // The value under a sensitive key is replaced whole, whatever it looks like; under other keys
  // only the parts that the content sanitizer recognises are masked.
  redactor.value = [](std::string_view key, const std::string& value) {
    return redact::IsSensitiveKeyName(key) ? std::string(redact::kRedacted)
                                           : redact::SanitizeContent(value);
  };
  redactor.args_json = [](std::string_view args) { return canonargs::SanitizeToolArgsJSON(args); };
  // A command's words and a terminal's input are masked before the summary cuts them: a token
  // the cut falls into would no longer be recognised.
  const std::string args = call.tool() == "run_command" || call.tool() == "terminal"
                               ? canonargs::SanitizeToolArgsJSON(call.args_json())
                               : call.args_json();
  // A last pass over the finished text, for content that reached the summary without going through
  // the redactor's callbacks.
  return redact::SanitizeContent(danger::BuildAuthzSummary(call.tool(), args, redactor));
}

// The runner's own tool execution chain.
class ToolRunner::GateExecutor : public ToolExecutor {
 public:
  // The runner is borrowed, not owned: the runner itself holds this executor, and an owning
  // pointer back would form a cycle that keeps both alive.
  explicit GateExecutor(ToolRunner* runner) : runner_(runner) {}
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(
      const base::Context& ctx, const base::Context& session_ctx, const v1::ToolCall& call,
      const std::string& project_root) override {
    GateHost host = runner_->GateHostFor(session_ctx);
    // Results from this chain need no finalizer; the frame handlers check for one before calling
    // it.
    return {gate::ExecuteToolDirect(host, ctx, call, project_root), nullptr};
  }
  base::Result<AuthDecision> RequestServerAuthzContext(const base::Context& ctx,
                                                       const v1::AuthzRequired& req) override {
    return runner_->Authz().RequestServer(ctx, &req);
  }

 private:
  ToolRunner* runner_;
};

// The four parts are copied under a single lock, so a call cannot pair, say, a new authorization
// object with an old sidecar from before InstallGateChain ran again. The row callback captures the
// runner, which therefore has to outlive the host.
GateHost ToolRunner::GateHostFor(const base::Context& session_ctx) {
  std::shared_ptr<gate::Authorizations> authz;
  std::shared_ptr<gate::SidecarInjector> sidecar;
  std::shared_ptr<runtimetools::PlanMode> plan;
  std::shared_ptr<MCPTools> mcp;
  {
    base::MutexLock lock(mu_);
    authz = authz_;
    sidecar = sidecar_;
    plan = plan_;
    mcp = mcp_;
  }
  return GateHost(
      *host_, std::move(authz), std::move(sidecar), holder_.get(), *danger_,
      [this](gate::ExecutionRecord record) { LogToolExecution(std::move(record)); }, session_ctx,
      std::move(plan), std::move(mcp));
}

std::shared_ptr<runtimetools::PlanMode> ToolRunner::Plan() {
  base::MutexLock lock(mu_);
  return plan_;
}

// Takes effect with the next GateHostFor; a call already running keeps the plan it started with.
// SetMCPTools works the same way.
void ToolRunner::SetPlan(std::shared_ptr<runtimetools::PlanMode> plan) {
  base::MutexLock lock(mu_);
  plan_ = std::move(plan);
}

void ToolRunner::SetMCPTools(std::shared_ptr<MCPTools> mcp) {
  base::MutexLock lock(mu_);
  mcp_ = std::move(mcp);
}

// Everything is built before the lock is taken and then installed under it together, so no reader
// sees half a chain. Until this has run, Authz() has nothing to dereference and PostRow writes its
// rows directly.
void ToolRunner::InstallGateChain() {
  auto sidecar = std::make_shared<gate::SidecarInjector>();
  auto rows = std::make_shared<gate::RowWriter>(kRowQueueJobs, kRowQueueBytes);
  // The hooks capture the host's plain pointer, so the host has to live as long as the
  // authorizations that use them.
  Host* host = host_.get();
  auto authz = std::make_shared<gate::Authorizations>(gate::Authorizations::Hooks{
      .emit =
          [host](std::string_view name, const base::Json& fields) {
            // Every event goes to the host, but only "diag:authz" is also passed on as an
            // "authz_request" hook, cut down to the four keys listed. A key the event lacks is
            // left out, not sent as null.
            host->Emit(name, fields);
            if (name != "diag:authz") return;
            base::Json data = base::Json::object();
            for (const char* key : {"call_id", "tool", "summary", "args_json"}) {
              if (auto it = fields.find(key); it != fields.end()) data[key] = *it;
            }
            host->Hook("authz_request", std::move(data));
          },
      .timeout = [host] { return host->AuthzTimeout(); },
      .mark_interruptible = [](const base::Context& ctx) { MarkToolContextInterruptible(ctx); },
      .wait_ended = [] { EndToolContextWait(); },
      .resolve_pending = [host](const std::string& id) { host->ResolvePending(id); },
      .redact_args = [](std::string_view args) { return canonargs::SanitizeToolArgsJSON(args); },
      .timed_out = kErrPendingInteractionTimedOut,
      .expired = transport::kErrControlInteractionExpired,
      .now_ms = nullptr});
  auto executor = std::make_shared<GateExecutor>(this);
  base::MutexLock lock(mu_);
  sidecar_ = std::move(sidecar);
  row_writer_ = std::move(rows);
  authz_ = std::move(authz);
  executor_ = std::move(executor);
}

// Replaces just the executor; the authorizations, sidecar and row writer stay. Setting null is
// allowed: the frame handlers then fall back to UnavailableToolExecutor.
void ToolRunner::SetExecutor(std::shared_ptr<ToolExecutor> executor) {
  base::MutexLock lock(mu_);
  executor_ = std::move(executor);
}

std::shared_ptr<ToolExecutor> ToolRunner::Executor() {
  base::MutexLock lock(mu_);
  return executor_;
}

std::shared_ptr<gate::Authorizations> ToolRunner::AuthzPtr() {
  base::MutexLock lock(mu_);
  return authz_;
}

// Requires an installed chain. The temporary shared pointer is gone on return, so the reference is
// kept valid by the runner's own authz_; code that needs the object for longer should hold
// AuthzPtr() instead.
gate::Authorizations& ToolRunner::Authz() { return *AuthzPtr(); }

danger::ReflectionDecision ToolRunner::Reflect(std::string_view tool, std::string_view args_json) {
  return danger_->Dispatch(tool, args_json);
}

// The lock covers only the copy of the pointer, so threads logging new rows are not blocked on mu_
// while this waits up to the limit. With no row writer nothing can be pending, and the answer is
// true.
bool ToolRunner::FlushRows(std::chrono::milliseconds limit) {
  std::shared_ptr<gate::RowWriter> rows;
  {
    base::MutexLock lock(mu_);
    rows = row_writer_;
  }
  return rows == nullptr || rows->Flush(limit);
}

// Remembers the hold that was in force, so holds can nest: an inner one takes over and the outer
// one resumes when it ends.
ToolRunner::RowHold::RowHold(const ToolRunner* runner, std::optional<ExecutionRow>* slot)
    : previous_runner_(hold_runner), previous_slot_(hold_slot) {
  hold_runner = runner;
  hold_slot = slot;
}

// Must run on the thread that created the hold, and in reverse order of creation, or it would put
// back a pointer to the wrong slot.
ToolRunner::RowHold::~RowHold() {
  hold_runner = previous_runner_;
  hold_slot = previous_slot_;
}

// True only while the database the ledger was tied to is the one the store has open now. The null
// check matters: with no open database and an expired ledger reference, two null pointers would
// otherwise compare equal.
bool ToolRunner::LedgerHoldsRows() {
  if (holder_ == nullptr) return false;
  std::shared_ptr<storage::DB> current = holder_->Current();
  base::MutexLock lock(mu_);
  return current != nullptr && current == ledger_db_.lock();
}

void ToolRunner::LogToolExecution(gate::ExecutionRecord record) {
  if (holder_ == nullptr) return;
  // The time and session id are fixed here, so a row that waits in a hold or in the queue keeps
  // the moment it was logged, not the moment it was written.
  ExecutionRow row{.record = std::move(record),
                   .session_id = CallIDs().row_session_id,
                   .created_at_ms = base::NowUnixMs()};
  // A hold catches the first row this runner logs on the thread. With the slot filled, or with the
  // hold belonging to another runner, the row is posted as usual.
  if (hold_runner == this && hold_slot != nullptr && !hold_slot->has_value()) {
    *hold_slot = std::move(row);
    return;
  }
  PostRow(std::move(row));
}

void ToolRunner::PostRow(ExecutionRow row) {
  if (holder_ == nullptr) return;
  // Measured before the row is moved into the closure, which would leave these strings without
  // their content. Arguments of 2000 bytes, a summary of 500, a target path of 40 and a root of 60
  // count as 2600.
  const size_t bytes = row.record.args_json.size() + row.record.result_summary.size() +
                       row.record.target_path.size() + row.record.project_root.size();
  // The closure owns the row and a share of the holder, so it can run after the caller has
  // returned. It picks the database that is current when it runs; if none is open, the row is
  // dropped.
  auto write = [holder = holder_, row = std::move(row)] {
    if (auto db = holder->Current()) WriteExecutionRow(db->conn(), row);
  };
  std::shared_ptr<gate::RowWriter> rows;
  {
    base::MutexLock lock(mu_);
    rows = row_writer_;
  }
  // The result goes back without waiting for the database; a runner without the chain writes
  // here.
  if (rows == nullptr) {
    // Runs on the calling thread, after mu_ has been released, so a slow insert does not hold up
    // other users of the lock.
    write();
    return;
  }
  rows->Post(bytes, std::move(write));
}

base::Result<AuthDecision> ToolRunner::RequestAuthzContextForced(const base::Context& ctx,
                                                                 const v1::ToolCall& call,
                                                                 const std::string& prompt,
                                                                 const std::string& tool,
                                                                 bool forced) {
  // The one context given serves both as the session's, for building the host, and as the
  // request's own.
  GateHost host = GateHostFor(ctx);
  return gate::RequestAuthzContextForced(host, ctx, call, prompt, tool, forced);
}

}  // namespace fenwyr::agentsvc::toolrun
