// The gate chain wired into the record: the session's policies, danger gate, runtime tools, MCP
// bridge, local tools, events and execution rows, as the chain asks for them.

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/ask_user.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/danger/summary.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/prompt.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/storage/models.h"
#include "internal/tools/dispatch/dispatch.h"
#include "internal/tools/redact/redact.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

// Rows waiting for the database at most; a caller past that waits for room.
constexpr size_t kRowQueueJobs = 256;
// 16 MiB, measured by the text sizes that LogToolExecution adds up.
constexpr size_t kRowQueueBytes = 16 << 20;

// One statement: the project's id is looked up inside the insert, so a row costs one write and
// no read transaction of its own. The columns are those of storage::ToolExecution.
constexpr std::string_view kInsertExecutionRow =
    R"(INSERT INTO "tool_executions" ("id", "session_id", "project_id", "tool_name", )"
    R"("target_path", "args_json", "result_success", "result_summary", "duration_ms", )"
    R"("authz_result", "truncated", "created_at") VALUES (?, ?, )"
    R"(COALESCE((SELECT "id" FROM "projects" WHERE "path" = ? LIMIT 1), ''), )"
    R"(?, ?, ?, ?, ?, ?, ?, ?, ?))";

// Called by the row writer's worker, or by the calling thread when there is no writer. Without an
// open database the row is dropped silently.
void WriteExecutionRow(storage::Holder& holder, const gate::ExecutionRecord& record,
                       const std::string& session_id) {
  auto db = holder.Current();
  if (db == nullptr) return;
  // The order has to match the twelve placeholders of the statement. The third value is the
  // project's path, which the subquery turns into an id; an unknown path stores an empty
  // project_id. created_at is the time of this write, not the time the tool ended.
  const storage::Args args{base::NewID(),
                           session_id,
                           record.project_root,
                           record.tool_name,
                           record.target_path,
                           record.args_json,
                           storage::Bool(record.result_success),
                           record.result_summary,
                           record.duration_ms,
                           record.authz_result,
                           storage::Bool(record.truncated),
                           base::NowUnixMs()};
  // A failed insert is only logged, since the tool's result must not depend on its row.
  if (auto st = db->conn().Exec(kInsertExecutionRow, args); !st) {
    Log().Warn("failed to log tool execution", {logx::Err(st.error())});
  }
}

}  // namespace

// The summary is masked in layers: the callbacks handle single values and argument JSON while it
// is built, and a last pass runs over the finished text.
std::string ShownAuthzSummary(const v1::ToolCall& call) {
  danger::ArgRedactor redactor;
  // A sensitive key name hides the whole value whatever it holds; under other names only the
  // content is sanitized.
  redactor.value = [](std::string_view key, const std::string& value) {
    return redact::IsSensitiveKeyName(key) ? std::string(redact::kRedacted)
                                           : redact::SanitizeContent(value);
  };
  redactor.args_json = [](std::string_view args) { return canonargs::SanitizeToolArgsJSON(args); };
  // The arguments of run_command are masked before the summary is built from them; other tools
  // hand theirs over raw and count on the callbacks and the last pass.
  const std::string args = call.tool() == "run_command"
                               ? canonargs::SanitizeToolArgsJSON(call.args_json())
                               : call.args_json();
  return redact::SanitizeContent(danger::BuildAuthzSummary(call.tool(), args, redactor));
}

// One call's view of the record for the gate chain.
class GateHost : public gate::Host {
 public:
  // `svc` is borrowed and has to outlive the host. The session's context is kept apart from the
  // context each method receives for the call.
  GateHost(Service* svc, base::Context session_ctx)
      : svc_(svc), session_ctx_(std::move(session_ctx)) {}

  // Dereferenced without a check, so InstallGateChain has to run before any gate call.
  gate::Authorizations& Authz() override { return *svc_->authz_; }

  std::string CanonicalArgsDigest(std::string_view args_json) override {
    // Arguments that have no canonical form give an empty digest instead of an error.
    auto canonical = canonargs::CanonicalToolArgsV2(args_json);
    return canonical ? ledger::ToolExecutionCanonicalArgsSHA256(*canonical) : "";
  }

  std::string RedactArgs(std::string_view args_json) override {
    return canonargs::SanitizeToolArgsJSON(args_json);
  }

  std::string TargetPath(std::string_view args_json) override {
    return ExtractToolTargetPath(args_json);
  }

  std::optional<ToolResult> InterceptRuntimeTool(const base::Context& ctx, const v1::ToolCall& call,
                                                 const std::string& project_root) override {
    return svc_->InterceptRuntimeToolContext(ctx, call, project_root);
  }

  bool PlanModeActive() override {
    std::shared_ptr<PlanMode> plan;
    {
      // Only the pointer is copied under the lock. The shared_ptr keeps the plan alive, and
      // IsActive runs without mu_ held.
      base::MutexLock lock(svc_->mu_);
      plan = svc_->plan_mode_;
    }
    return plan != nullptr && plan->IsActive();
  }

  bool IsMCPTool(const std::string& tool) override {
    return svc_->mcp_bridge_ != nullptr && svc_->mcp_bridge_->IsMCPTool(tool);
  }

  ToolResult ExecuteMCP(const base::Context& ctx, const std::string& tool,
                        const std::string& args_json) override {
    // There is no null check here: call this only for a tool that IsMCPTool has accepted.
    return svc_->mcp_bridge_->ExecuteForAgent(ctx, tool, args_json);
  }

  ToolResult ExecuteLocal(const base::Context& ctx, const std::string& tool,
                          const std::string& args_json, const std::string& project_root) override {
    // The tool runs under the call's own context, with the session's context attached to it for
    // code that needs the longer-lived one.
    return dispatch::ExecuteContext(tools::WithSessionContext(ctx, session_ctx_), tool, args_json,
                                    project_root);
  }

  policy::AuthzPolicyConfig AuthzPolicy() override { return svc_->LoadAuthzPolicy(); }
  policy::AccessPolicyConfig AccessPolicy() override { return svc_->GetAccessPolicy(); }
  std::vector<policy::PermissionRule> PermissionRules() override {
    return svc_->GetPermissionRules().rules;
  }

  danger::ReflectionDecision Danger(const std::string& tool,
                                    const std::string& args_json) override {
    return svc_->ref_dispatcher_->Dispatch(tool, args_json);
  }

  std::string AuthzSummary(const v1::ToolCall& call) override { return ShownAuthzSummary(call); }

  void Emit(std::string_view name, const base::Json& fields) override {
    svc_->EmitJSONEvent(name, fields);
  }

  std::string SnapshotBeforeWrite(const std::string& call_id, const std::string& tool,
                                  const std::string& args_json,
                                  const std::string& project_root) override {
    return svc_->MaybeSnapshotBeforeWrite(call_id, tool, args_json, project_root);
  }

  CommandGuard PrepareCommandChanges(const std::string& call_id, const std::string& tool,
                                     const std::string&, const std::string& project_root,
                                     const std::vector<std::string>& affected_paths,
                                     bool destructive) override {
    // The unnamed parameter is not used: the preparation works from the tool, the project root and
    // the affected paths.
    snapshots::CommandPreparation prep =
        svc_->PrepareCommandChanges(call_id, tool, project_root, affected_paths, destructive);
    CommandGuard out{.refusal = std::move(prep.refusal)};
    // `finish` stays empty when there is no guard, so a caller has to test it before calling. When
    // set, it owns the guard through its capture but only borrows the service.
    if (prep.guard != nullptr) {
      out.finish = [svc = svc_, guard = std::move(prep.guard)] {
        svc->FinishCommandChanges(guard);
      };
    }
    return out;
  }

  // Gathers all the row needs on the calling thread, then hands the write to the row writer.
  // Without a storage holder nothing is recorded.
  void LogToolExecution(gate::ExecutionRecord record) override {
    std::shared_ptr<storage::Holder> holder = svc_->holder_;
    if (holder == nullptr) return;
    std::string session_id;
    {
      // Read now and not in the job: the session may have changed by the time the worker gets to
      // the row.
      base::MutexLock lock(svc_->mu_);
      session_id = svc_->current_session_id_;
    }
    // Taken before `record` is moved into the job below; afterwards the sizes would be
    // meaningless. It is an estimate from the four texts that can be long: 300 + 200 + 40 + 60
    // bytes count as 600.
    const size_t bytes = record.args_json.size() + record.result_summary.size() +
                         record.target_path.size() + record.project_root.size();
    // The job holds the holder by shared_ptr, so the holder lives until the row has been written.
    auto write = [holder, record = std::move(record), session_id = std::move(session_id)] {
      WriteExecutionRow(*holder, record, session_id);
    };
    // The result goes back without waiting for the database; a record made without the chain
    // writes here.
    if (svc_->row_writer_ == nullptr) {
      write();
      return;
    }
    // This can still block when the queue is at its limits, which slows the caller down instead of
    // losing rows.
    svc_->row_writer_->Post(bytes, std::move(write));
  }

  gate::SidecarInjector* Sidecar() override { return svc_->sidecar_.get(); }

  std::optional<ToolResult> Unsupported(const std::string& tool) override {
    return dispatch::Unavailable(tool);
  }

  void Info(std::string_view message, const base::Json& attrs) override {
    std::vector<logx::Attr> list;
    for (const auto& [k, v] : attrs.items()) list.emplace_back(k, v);
    Log().Log(logx::Level::kInfo, message, list);
  }

 private:
  Service* svc_;
  base::Context session_ctx_;
};

namespace {

// The record's own tool execution chain.
class GateExecutor : public ToolExecutor {
 public:
  explicit GateExecutor(Service* svc) : svc_(svc) {}
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(
      const base::Context& ctx, const base::Context& session_ctx, const v1::ToolCall& call,
      const std::string& project_root) override {
    GateHost host(svc_, session_ctx);
    // The finalizer is null because the chain leaves no later step to the sender. The host is a
    // local, so nothing may keep a reference to it after the return.
    return {gate::ExecuteToolDirect(host, ctx, call, project_root), nullptr};
  }
  base::Result<AuthDecision> RequestServerAuthzContext(const base::Context& ctx,
                                                       const v1::AuthzRequired& req) override {
    // The temporary host serves only to reach the service's shared authorizations, so the request
    // lands in the same place as those made by the chain.
    return GateHost(svc_, ctx).Authz().RequestServer(ctx, &req);
  }

 private:
  Service* svc_;
};

}  // namespace

// Sets up the parts that GateHost reads from the service, then the executor that uses them. The
// hooks and the executor keep a plain pointer to `svc`, so they must not be used after it is gone.
void InstallGateChain(Service* svc) {
  svc->sidecar_ = std::make_shared<gate::SidecarInjector>();
  svc->row_writer_ = std::make_shared<gate::RowWriter>(kRowQueueJobs, kRowQueueBytes);
  svc->authz_ = std::make_shared<gate::Authorizations>(gate::Authorizations::Hooks{
      .emit =
          [svc](std::string_view name, const base::Json& fields) {
            svc->EmitJSONEvent(name, fields);
            // The event goes out first, then the user's hooks hear of it. They get just the four
            // fields listed below, and one that the event lacks is left out, not set to null.
            if (name == "diag:authz" && svc->hook_bridge_ != nullptr) {
              base::Json data = base::Json::object();
              for (const char* key : {"call_id", "tool", "summary", "args_json"}) {
                if (auto it = fields.find(key); it != fields.end()) data[key] = *it;
              }
              svc->DispatchHook("authz_request", std::move(data));
            }
          },
      .timeout = [svc]() -> std::optional<std::chrono::milliseconds> {
        // A runtime without a timeout passes on nullopt, which keeps "none set" distinct from a
        // timeout of zero.
        auto t = AuthzTimeout(svc->GetClientRuntime());
        if (!t) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*t);
      },
      .mark_interruptible = [](const base::Context& ctx) { MarkToolContextInterruptible(ctx); },
      .wait_ended = [] { EndToolContextWait(); },
      .resolve_pending =
          [svc](const std::string& id) {
            if (svc->live_session_ != nullptr) svc->live_session_->ResolvePending(id);
          },
      .redact_args = [](std::string_view args) { return canonargs::SanitizeToolArgsJSON(args); },
      .timed_out = kErrPendingInteractionTimedOut,
      .expired = transport::kErrControlInteractionExpired,
      .now_ms = nullptr});
  svc->tool_executor_ = std::make_shared<GateExecutor>(svc);
}

base::Result<AuthDecision> Service::RequestAuthzContextForced(const base::Context& ctx,
                                                              const v1::ToolCall& call,
                                                              const std::string& prompt,
                                                              const std::string& tool,
                                                              bool forced) {
  GateHost host(this, ctx);
  return gate::RequestAuthzContextForced(host, ctx, call, prompt, tool, forced);
}

// Tries the places that may hold the request from nearest to farthest: this service, the live
// manager, then the offline control queue. If none takes the answer, the caller gets the first
// error, that the request is unknown here.
base::Status Service::AuthzRespond(const std::string& id, bool approved, const std::string& scope) {
  // The start of the error text is what separates an unknown id from other failures, so rewording
  // that message would stop answers from being routed on.
  auto local = authz_->RespondLocal(id, approved, scope);
  // Found here (answered, expired or ambiguous): nobody else holds this request.
  if (local || !local.error().message().starts_with("authz: unknown")) return local;
  if (live_manager_ != nullptr) {
    auto routed = live_manager_->AuthzRespond("", id, approved, scope);
    if (routed) return routed;
    if (live_session_ != nullptr) return routed;  // a worker: the root decides the rest
  }
  // Reached when there is no live manager, or when it failed and this service has no live session
  // of its own.
  if (transport_->ShouldQueueOfflineControl()) {
    // Anything but "session" after trimming is narrowed to "once": " session " stays a session
    // grant, while "forever" or an empty scope covers a single call.
    base::Json payload = {{"call_id", id},
                          {"approved", approved},
                          {"scope", base::TrimSpace(scope) == "session" ? "session" : "once"}};
    // The queued answer expires after two minutes, so that a late reconnect does not apply an old
    // decision.
    auto st = transport_->EnqueueOfflineControl(
        base::Context::Background(), transport::kControlAuthzResult, id, payload,
        std::chrono::system_clock::now() + std::chrono::seconds(120));
    if (st) return st;
    // Expiry is a final answer and is returned as it is; other queue failures are logged and fall
    // through to the local error.
    if (base::Is(st.error(), transport::kErrControlInteractionExpired)) return st;
    Log().Warn("queue authz result failed", {logx::Err(st.error())});
  }
  return local;
}

}  // namespace fenwyr::agentsvc
