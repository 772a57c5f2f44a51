#include "internal/services/agentsvc/toolrun/runner.h"

#include <atomic>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/danger/reflection.h"
#include "internal/services/agentsvc/gate/row_writer.h"
#include "internal/services/agentsvc/toolrun/log.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/storage/db.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::toolrun {

const base::Error kErrResultKeptForReattach =
    base::Error::Sentinel("tool result kept for the reattach");
const base::Error kErrWithdrawnBeforeRun =
    base::Error::Sentinel("tool call withdrawn before it ran");

namespace {

using tools::ToolResult;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A call the ledger will not start again and holds no result for.
ToolResult PendingResult() {
  return {.ok = false,
          .output = "tool call already has a non-replayable ledger state",
          .error_code = "TOOL:IDEMPOTENCY_PENDING"};
}

// The begun call whose chain runs on this thread, for the waits for the user inside it.
struct BegunCall {
  ledger::ToolExecutionLedger* ledger;
  const ledger::ToolExecutionLedgerKey* key;
  const std::string* lease;
};
thread_local const BegunCall* begun_call = nullptr;

class BegunCallBinding {
 public:
  explicit BegunCallBinding(const BegunCall* call) : previous_(begun_call) { begun_call = call; }
  ~BegunCallBinding() { begun_call = previous_; }
  BegunCallBinding(const BegunCallBinding&) = delete;
  BegunCallBinding& operator=(const BegunCallBinding&) = delete;

 private:
  const BegunCall* previous_;
};

// The result did not go out because the call's context ended: the caller's own cancellation,
// not a failed send.
bool ContextEnded(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}

// Records the outcome of a begun execution once the caller knows the fate of its result.
class RecordingFinalizer {
 public:
  // The result's summaries are made here, before the result is sent, so that what is left after
  // the send (where a crash leaves the outcome unknown) is one statement.
  // The call's execution row, when it is held for the completion, goes into the completion's
  // transaction; `post` writes it by itself when it cannot.
  RecordingFinalizer(std::shared_ptr<ledger::ToolExecutionLedger> ledger,
                     ledger::ToolExecutionLedgerKey key, std::string lease,
                     const ToolResult& result, ToolFinalizer inner, std::optional<ExecutionRow> row,
                     std::function<void(ExecutionRow)> post)
      : ledger_(std::move(ledger)),
        key_(std::move(key)),
        lease_(std::move(lease)),
        result_(ledger::SummarizeResult(result)),
        inner_(std::move(inner)),
        row_(std::move(row)),
        post_(std::move(post)) {}

  ~RecordingFinalizer() { PostRow(); }

  void operator()(const base::Error& err) {
    if (done_.exchange(true)) return;
    if (inner_) inner_(err);
    const base::Context bg = base::Context::Background();
    if (base::Is(err, kErrWithdrawnBeforeRun)) {
      PostRow();
      ledger::LedgerReply r = ledger_->ReleaseUnstarted(bg, key_, lease_);
      if (!r.ok()) {
        Log().Warn("tool ledger release failed", {logx::Err(r.err), {"call_id", key_.call_id}});
      }
      return;
    }
    // A result that never went out because the context ended or the stream was gone is still
    // the call's real outcome: it is kept, and the next sight of the call is answered with it.
    if (err.empty() || ContextEnded(err) || base::Is(err, kErrResultKeptForReattach)) {
      ledger::LedgerReply done =
          row_ ? ledger_->Complete(bg, key_, lease_, result_,
                                   [this](storage::Querier& db) { WriteExecutionRow(db, *row_); })
               : ledger_->Complete(bg, key_, lease_, result_);
      if (done.also_kept) row_.reset();
      PostRow();
      if (done.ok()) return;
      Log().Warn("tool ledger complete failed", {logx::Err(done.err), {"call_id", key_.call_id}});
      MarkUnknown(done.err);
      return;
    }
    PostRow();
    MarkUnknown(err);
  }

 private:
  void PostRow() {
    if (!row_) return;
    if (post_) post_(std::move(*row_));
    row_.reset();
  }

  void MarkUnknown(const base::Error& cause) {
    ledger::LedgerReply r =
        ledger_->MarkUnknownOutcome(base::Context::Background(), key_, lease_, cause);
    if (!r.ok()) {
      Log().Warn("tool ledger unknown outcome mark failed",
                 {logx::Err(r.err), {"call_id", key_.call_id}});
    }
  }

  std::shared_ptr<ledger::ToolExecutionLedger> ledger_;
  ledger::ToolExecutionLedgerKey key_;
  std::string lease_;
  ledger::SummarizedResult result_;
  ToolFinalizer inner_;
  std::optional<ExecutionRow> row_;
  std::function<void(ExecutionRow)> post_;
  std::atomic<bool> done_{false};
};

}  // namespace

void NoteCallAwaitsUser(bool waiting) {
  const BegunCall* call = begun_call;
  if (call == nullptr) return;
  ledger::LedgerReply r =
      call->ledger->AwaitUser(base::Context::Background(), *call->key, *call->lease, waiting);
  if (!r.ok()) {
    Log().Warn("tool ledger wait for the user not recorded",
               {logx::Err(r.err), {"call_id", call->key->call_id}, {"waiting", waiting}});
  }
}

ToolRunner::ToolRunner(std::shared_ptr<Host> host, std::shared_ptr<transport::Transport> transport,
                       std::shared_ptr<storage::Holder> holder)
    : host_(std::move(host)),
      transport_(std::move(transport)),
      holder_(std::move(holder)),
      danger_(std::make_shared<const danger::ReflectionDispatcher>(
          std::make_shared<const danger::DangerDetector>())) {}

ToolRunner::~ToolRunner() = default;

bool ToolRunner::StreamReceiveFailed() const { return transport_->ReceiveFailed(); }

std::shared_ptr<ledger::ToolExecutionLedger> ToolRunner::Ledger() {
  base::MutexLock lock(mu_);
  return ledger_;
}

void ToolRunner::OpenLedger(const base::Context& ctx) {
  if (holder_ == nullptr) return;
  auto db = holder_->Current();
  if (db == nullptr) {
    Log().Warn("tool execution ledger db unavailable",
               {logx::Err(base::Error::New("storage: no current database"))});
    return;
  }
  std::shared_ptr<storage::Conn> conn(db, &db->conn());
  auto made = ledger::ToolExecutionLedger::NewWithDB(ctx, conn);
  if (!made) {
    Log().Warn("tool execution ledger unavailable", {logx::Err(made.error())});
    return;
  }
  // The ledger's finished rows are of no use once their sessions are over. The execution rows
  // beside them are the user's history of tool runs and stay.
  if (auto pruned = (*made)->PruneFinal(ctx); !pruned) {
    Log().Warn("tool execution ledger prune failed", {logx::Err(pruned.error())});
  }
  base::MutexLock lock(mu_);
  ledger_ = std::move(*made);
  ledger_db_ = db;
}

ScopeIDs ToolRunner::CallIDs() {
  if (const ToolExecutionScope* scope = CurrentToolScopeOf(this)) return scope->ids();
  return host_->IDs();
}

ledger::ToolExecutionLedgerKey ToolRunner::LedgerKeyFromHash(const v1::ToolCall& call,
                                                             std::string_view digest) {
  CallOwner owner = CallIDs().owner;
  return {std::move(owner.client_session_id),
          std::move(owner.server_session_id),
          std::move(owner.run_id),
          call.call_id(),
          call.tool(),
          Trim(digest)};
}

std::optional<ledger::ToolExecutionLedgerKey> ToolRunner::LedgerKeyFor(const v1::ToolCall* call) {
  if (call == nullptr || base::TrimSpace(call->call_id()).empty() ||
      base::TrimSpace(call->tool()).empty()) {
    return std::nullopt;
  }
  auto canonical = canonargs::CanonicalToolArgsV2(call->args_json());
  if (!canonical) return std::nullopt;
  ledger::ToolExecutionLedgerKey key =
      LedgerKeyFromHash(*call, ledger::ToolExecutionCanonicalArgsSHA256(*canonical));
  if (key.client_session_id.empty() || key.server_session_id.empty() ||
      base::TrimSpace(key.run_id).empty()) {
    return std::nullopt;
  }
  return key;
}

std::optional<ToolResult> ToolRunner::ReplayFromLedger(const base::Context& ctx,
                                                       const v1::ToolCall* call,
                                                       std::string_view digest) {
  auto ledger = Ledger();
  if (ledger == nullptr || call == nullptr) return std::nullopt;
  auto key = LedgerKeyFor(call);
  if (!key) key = LedgerKeyFromHash(*call, digest);
  if (base::TrimSpace(key->canonical_args_sha256).empty()) return std::nullopt;
  auto stored = ledger->GetReplayResult(ctx, *key);
  if (!stored) {
    Log().Warn("tool ledger replay lookup failed",
               {logx::Err(stored.error()), {"call_id", call->call_id()}});
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  return **stored;
}

std::pair<ToolResult, ToolFinalizer> ToolRunner::Execute(const base::Context& ctx,
                                                         const v1::ToolCall& call,
                                                         const Chain& chain) {
  auto ledger = Ledger();
  std::optional<ledger::ToolExecutionLedgerKey> key;
  if (ledger != nullptr) key = LedgerKeyFor(&call);
  // Without a key (no run id yet, arguments that are not JSON) or a ledger the call has no
  // protection against running twice.
  if (!key) return chain();

  auto replayed = [&](const ToolResult& stored) -> std::pair<ToolResult, ToolFinalizer> {
    base::Json event = base::Json::object();
    event["call_id"] = call.call_id();
    event["replayed"] = true;
    event["tool"] = call.tool();
    host_->Emit("diag:tool", event);
    return {stored, nullptr};
  };
  // Most calls are new to the ledger: then there is nothing to look up, and the check and the
  // begin are one statement.
  const std::string lease = ledger::NewLeaseToken();
  std::optional<ledger::LedgerReply> fresh = ledger->BeginUnseen(ctx, *key, lease);
  if (!fresh) {
    // The same call of this run may have begun under another scope: before the service named its
    // session, or in a client that ran the run before a restart, whatever session ids it knew.
    // Both questions are one read; when it fails, each is asked alone with its own failure
    // handling.
    std::optional<ledger::ToolExecutionLedgerEntry> earlier;
    if (auto sight = ledger->Sight(ctx, *key)) {
      if (sight->replay) return replayed(*sight->replay);
      earlier = std::move(sight->begun_elsewhere);
    } else {
      if (auto stored = ledger->GetReplayResult(ctx, *key); stored && *stored)
        return replayed(**stored);
      auto elsewhere = ledger->FindBegunElsewhere(ctx, *key);
      if (!elsewhere) {
        Log().Warn("tool ledger lookup failed",
                   {logx::Err(elsewhere.error()), {"call_id", call.call_id()}});
        return {
            {.ok = false, .output = elsewhere.error().message(), .error_code = "TOOL:IDEMPOTENCY"},
            nullptr};
      }
      earlier = std::move(*elsewhere);
    }
    if (earlier) {
      const ledger::ToolExecutionLedgerEntry& row = *earlier;
      if (row.key.tool != Trim(key->tool) ||
          row.key.canonical_args_sha256 != base::ToLowerASCII(Trim(key->canonical_args_sha256))) {
        return {{.ok = false,
                 .output = ledger::kErrCallConflict.message(),
                 .error_code = "TOOL:IDEMPOTENCY"},
                nullptr};
      }
      if ((row.status == ledger::kExecutedOK || row.status == ledger::kExecutedFailed) &&
          row.result) {
        return replayed(*row.result);
      }
      return {PendingResult(), nullptr};
    }

    fresh = ledger->BeginExecution(ctx, *key, lease);
  }
  const ledger::LedgerReply& begun = *fresh;
  if (!begun.ok()) {
    Log().Warn("tool ledger begin failed", {logx::Err(begun.err), {"call_id", call.call_id()}});
    return {{.ok = false, .output = begun.err.message(), .error_code = "TOOL:IDEMPOTENCY"},
            nullptr};
  }
  if (!begun.began) {
    if (begun.entry.result) return {*begun.entry.result, nullptr};
    return {PendingResult(), nullptr};
  }
  // The row the gate logs for the call is written with its completion: one commit fewer.
  std::optional<ExecutionRow> row;
  std::pair<ToolResult, ToolFinalizer> ran;
  {
    const BegunCall call{ledger.get(), &*key, &begun.entry.lease_token};
    BegunCallBinding bound(&call);
    if (LedgerHoldsRows()) {
      RowHold hold(this, &row);
      ran = chain();
    } else {
      ran = chain();
    }
  }
  auto& [result, inner] = ran;
  auto recorder = std::make_shared<RecordingFinalizer>(
      ledger, *key, begun.entry.lease_token, result, std::move(inner), std::move(row),
      [this](ExecutionRow held) { PostRow(std::move(held)); });
  return {std::move(result), [recorder](const base::Error& err) { (*recorder)(err); }};
}

std::pair<ToolResult, ToolFinalizer> ToolRunner::ExecuteToolForSend(
    const base::Context& ctx, const base::Context& session_ctx, const v1::ToolCall& call,
    const std::string& project_root, ToolExecutor& chain) {
  return Execute(ctx, call,
                 [&] { return chain.ExecuteToolForSend(ctx, session_ctx, call, project_root); });
}

}  // namespace fenwyr::agentsvc::toolrun
