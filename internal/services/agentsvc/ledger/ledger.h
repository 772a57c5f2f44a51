#pragma once

// The tool execution ledger: one row per tool call of the service (its call scope: client
// session, server session, run and call id) in the table "tool_execution_ledger", so that a call
// runs at most once even when the stream breaks and the service sends it again or lists it as
// pending. A call id that comes again with another tool or other arguments is a conflict, never a
// second run. The ledger keeps a redacted summary of a result, never the whole output.
//
// Scope: a row's own scope is its four ids, but the same call may come under another scope of its
// run (before the service named its session, or from a client restarted under a new session id),
// so a call is also found by its run id and call id alone. Run ids are the service's to set (any
// canonical id of 1 to 36 characters), and a service may name one again in a later session: where
// both rows know the service's session id (a server session id other than the client one, kept in
// "service_session_id") and the two differ, they are not the same call. Rows that know none, and
// rows written before the column, match by run and call id.
//
// Every change is one conditional statement on the shared database, so the ledger needs no lock
// of its own: of two tasks that begin the same call exactly one sees `began`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/sqlite.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc::ledger {

inline constexpr char kLedgerTable[] = "tool_execution_ledger";

// Statuses of a row. The last five are final.
inline constexpr char kObserved[] = "observed";
inline constexpr char kGated[] = "gated";
inline constexpr char kAuthzPending[] = "authz_pending";
inline constexpr char kAuthzApproved[] = "authz_approved";
// Begun, and waiting for the user's answer before it runs: a call left so by a process that ended
// never ran, and is put to the user again.
inline constexpr char kAwaitingUser[] = "awaiting_user";
inline constexpr char kExecuting[] = "executing";
inline constexpr char kExecutedOK[] = "executed_ok";
inline constexpr char kExecutedFailed[] = "executed_failed";
inline constexpr char kRollback[] = "rollback";
inline constexpr char kUnknownOutcome[] = "unknown_outcome";
inline constexpr char kConflict[] = "conflict";

bool IsFinalStatus(std::string_view status);

// A lease token of this process. A row waiting for the user under a lease of another process was
// left by a client that ended while it asked: that call never ran.
std::string NewLeaseToken();
bool LeaseOfThisProcess(std::string_view token);

// Sentinels, compared with base::Is.
extern const base::Error kErrEntryNotFound;
extern const base::Error kErrLeaseMismatch;
extern const base::Error kErrCallConflict;

struct ToolExecutionLedgerKey {
  std::string client_session_id;
  std::string server_session_id;
  std::string run_id;
  std::string call_id;
  std::string tool;
  std::string canonical_args_sha256;  // 64 hexadecimal characters
  bool operator==(const ToolExecutionLedgerKey&) const = default;
};

struct ToolExecutionDecisionRecord {
  std::string status;  // empty: "gated"
  std::string decision;
  std::string reason;
};

// One row as read back.
struct ToolExecutionLedgerEntry {
  ToolExecutionLedgerKey key;
  std::string status;
  std::string decision;
  std::string decision_reason_summary;
  std::string decision_reason_sha256;
  std::optional<tools::ToolResult> result;  // present once completed
  std::string result_output_sha256;
  std::string last_error_summary;
  std::string last_error_sha256;
  std::string lease_token;
  int64_t execution_attempt = 0;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
};

// What an operation answers: the row, and an error that may come with it (a conflict or a lease
// mismatch still shows the row; other errors come with an empty entry).
struct LedgerReply {
  ToolExecutionLedgerEntry entry;
  bool began = false;      // BeginExecution only: this caller moved the row to "executing"
  bool also_kept = false;  // Complete with `also` only: its changes were committed with the row
  base::Error err;
  bool ok() const { return err.empty(); }
};

// What a row keeps of a text: its redacted head and the digest of the whole text.
struct SafeSummary {
  std::string summary;
  std::string sha256;
  bool cut = false;  // the head is shorter than the redacted text
};

// A result with the summaries Complete stores (output 512 characters, error code 128). Made
// before the result is sent, it leaves one statement to run once the send is known.
struct SummarizedResult {
  tools::ToolResult result;
  SafeSummary output;
  SafeSummary error;
};
SummarizedResult SummarizeResult(const tools::ToolResult& result);

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string ToolExecutionCanonicalArgsSHA256(std::string_view text);

using LedgerClock = std::function<std::chrono::system_clock::time_point()>;

class ToolExecutionLedger {
 public:
  // Prepares the table over a shared connection, which the ledger never closes. Sets the
  // connection's busy time-out to 5 s, for every user of the database.
  static base::Result<std::shared_ptr<ToolExecutionLedger>> NewWithDB(
      const base::Context& ctx, std::shared_ptr<storage::Conn> db);

  // Does nothing: the connection is shared.
  base::Status Close() { return base::Ok(); }

  // Makes sure the call scope has a row and that it belongs to this tool and these arguments.
  LedgerReply Observe(const base::Context& ctx, const ToolExecutionLedgerKey& key);
  // Stores a gate decision on a row that has not begun.
  LedgerReply RecordDecision(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                             const ToolExecutionDecisionRecord& record);
  // Moves the row to "executing" under `lease_token` (made from the call id and the time when
  // blank); `began` is true only for the caller that made the move.
  LedgerReply BeginExecution(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                             std::string_view lease_token);
  // BeginExecution of a call whose run has no row of its call id under any scope, so that Sight
  // has nothing to say of it: checked and begun in one statement. nullopt, with nothing changed,
  // when the run has such a row or the statement failed: the caller takes the usual steps.
  std::optional<LedgerReply> BeginUnseen(const base::Context& ctx,
                                         const ToolExecutionLedgerKey& key,
                                         std::string_view lease_token);
  // Stores the result of the leased execution.
  LedgerReply Complete(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                       std::string_view lease_token, const tools::ToolResult& result);
  LedgerReply Complete(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                       std::string_view lease_token, const SummarizedResult& result);
  // The same, and `also` runs in the completion's own transaction when the row is completed in
  // one statement (the usual case); `also_kept` says whether its changes were committed with it.
  // A failure inside `also` is its own to report: the completion commits all the same.
  LedgerReply Complete(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                       std::string_view lease_token, const SummarizedResult& result,
                       const std::function<void(storage::Querier&)>& also);
  // The leased call waits for the user's answer (`waiting`), or has it and runs now: between the
  // two the row is "awaiting_user", and a call found so after a restart is asked again, not held
  // pending.
  LedgerReply AwaitUser(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                        std::string_view lease_token, bool waiting);
  // The leased execution ended without a known result; `cause` may be empty. A call that still
  // waited for the user never ran: it goes back to "observed".
  LedgerReply MarkUnknownOutcome(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                                 std::string_view lease_token, const base::Error& cause);
  // The leased execution never started: the row goes back to "observed", to be begun again.
  LedgerReply ReleaseUnstarted(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                               std::string_view lease_token);
  // The stored result of a completed call; nullopt when there is none. Inserts nothing.
  base::Result<std::optional<tools::ToolResult>> GetReplayResult(const base::Context& ctx,
                                                                 const ToolExecutionLedgerKey& key);

  // The row the same call of the same run keeps under another call scope, once that row has
  // begun: a service that names a run continues it, so the call is the same whatever session ids
  // either scope knew (the service's session named later, a restart's new client session), unless
  // both know their service session and the two differ (the header's scope). The newest such row;
  // nullopt when there is none. A call id of another run is another call.
  base::Result<std::optional<ToolExecutionLedgerEntry>> FindBegunElsewhere(
      const base::Context& ctx, const ToolExecutionLedgerKey& key);
  // What GetReplayResult and FindBegunElsewhere answer, from one read.
  struct Sighting {
    std::optional<tools::ToolResult> replay;
    std::optional<ToolExecutionLedgerEntry> begun_elsewhere;
  };
  base::Result<Sighting> Sight(const base::Context& ctx, const ToolExecutionLedgerKey& key);
  // Final rows stay this long after their last change: a call comes again only while its
  // session lives, and sessions end long before.
  static constexpr std::chrono::hours kFinalRetention{24 * 7};
  // Deletes final rows older than the retention; rows of calls that have not ended stay.
  base::Result<int64_t> PruneFinal(const base::Context& ctx);

  void SetClockForTesting(LedgerClock clock) { now_ = std::move(clock); }

 private:
  explicit ToolExecutionLedger(std::shared_ptr<storage::Conn> db);
  int64_t NowMs() const;
  base::Result<std::optional<ToolExecutionLedgerEntry>> ReadByScope(
      const base::Context& ctx, const ToolExecutionLedgerKey& key);
  base::Result<ToolExecutionLedgerEntry> ReadByScopeRequired(const base::Context& ctx,
                                                             const ToolExecutionLedgerKey& key);
  base::Result<ToolExecutionLedgerEntry> ReadByKey(const base::Context& ctx,
                                                   const ToolExecutionLedgerKey& key);
  // What Complete and MarkUnknownOutcome answer at once: an error, a row that is not executing
  // (unchanged) or one under another lease; nullopt when the row is executing under `token`.
  std::optional<LedgerReply> UnderLease(const base::Context& ctx,
                                        const ToolExecutionLedgerKey& raw_key,
                                        const std::string& token);
  // Visits the rows of the key's call id and run under any scope, newest first, until `visit`
  // answers false.
  base::Status ScanRunOfCall(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                             const std::function<bool(ToolExecutionLedgerEntry)>& visit);
  LedgerReply MarkConflict(const base::Context& ctx, const ToolExecutionLedgerKey& key);
  LedgerReply Judge(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                    ToolExecutionLedgerEntry row);

  std::shared_ptr<storage::Conn> db_;
  LedgerClock now_;
};

}  // namespace fenwyr::agentsvc::ledger
