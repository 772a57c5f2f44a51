/*
 * Keeps one SQLite row per tool call, scoped by client session, server session, run and call id,
 * so that a call is not run twice and a finished result can be replayed. Observing a call creates
 * its row, beginning it hands out a lease token, and the later steps change the row only for the
 * holder of that token. These steps are conditional UPDATEs whose row count tells whether the
 * caller won, which lets several processes share the table. NewWithDB has to prepare the table
 * before anything else works. Other reads look for the same call under different session ids, and
 * old finished rows can be pruned.
 */
#include "internal/services/agentsvc/ledger/ledger.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/storage/schema.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::agentsvc::ledger {

// GetReplayResult recognises this one with base::Is and turns it into an empty answer, so it must
// stay a sentinel and not be replaced by a new error with the same text.
const base::Error kErrEntryNotFound =
    base::Error::Sentinel("tool execution ledger: entry not found");
// Comes together with the row as it stands, so a caller that lost its lease can still see the
// status.
const base::Error kErrLeaseMismatch =
    base::Error::Sentinel("tool execution ledger: execution lease mismatch");
// Answered only to the caller whose tool or hash differs. A caller with the stored tool and hash
// gets the conflict row without an error and has to look at its status.
const base::Error kErrCallConflict = base::Error::Sentinel(
    "tool execution ledger: call_id has different tool or canonical args hash");

namespace {

using storage::Args;
using storage::Null;
using storage::Value;

// A SHA-256 digest is 32 bytes, written as 64 hex digits.
constexpr size_t kHashLen = 64;
// This limit and the ones below count characters, not bytes, so a stored text can take more bytes
// than the number says.
constexpr size_t kOutputLimit = 512;
constexpr size_t kReasonLimit = 512;
constexpr size_t kCauseLimit = 512;
constexpr size_t kErrorCodeLimit = 128;
constexpr size_t kDecisionLimit = 64;
constexpr char kConflictText[] = "call_id reused with different tool or canonical args hash";
constexpr char kUnknownCause[] = "unknown tool execution outcome";

// Row ids only order rows of the same time, newest first: a plain row id (one above the highest
// left) does that without the sequence table AUTOINCREMENT writes at every insert.
constexpr char kCreateTable[] = R"(CREATE TABLE IF NOT EXISTS tool_execution_ledger (
  id INTEGER PRIMARY KEY,
  client_session_id TEXT NOT NULL,
  server_session_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  canonical_args_sha256 TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('observed', 'gated', 'authz_pending', 'authz_approved',
    'awaiting_user', 'executing', 'executed_ok', 'executed_failed', 'rollback', 'unknown_outcome',
    'conflict')),
  decision TEXT NOT NULL DEFAULT '',
  decision_reason_summary TEXT NOT NULL DEFAULT '',
  decision_reason_sha256 TEXT NOT NULL DEFAULT '',
  result_ok INTEGER,
  result_error_code TEXT NOT NULL DEFAULT '',
  result_output_summary TEXT NOT NULL DEFAULT '',
  result_output_sha256 TEXT NOT NULL DEFAULT '',
  result_output_truncated INTEGER NOT NULL DEFAULT 0,
  result_truncated INTEGER NOT NULL DEFAULT 0,
  last_error_summary TEXT NOT NULL DEFAULT '',
  last_error_sha256 TEXT NOT NULL DEFAULT '',
  execution_attempt INTEGER NOT NULL DEFAULT 0,
  lease_token TEXT NOT NULL DEFAULT '',
  created_at_unix_ms INTEGER NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL,
  observed_at_unix_ms INTEGER NOT NULL,
  began_at_unix_ms INTEGER,
  completed_at_unix_ms INTEGER,
  unknown_at_unix_ms INTEGER,
  service_session_id TEXT NOT NULL DEFAULT '',
  UNIQUE (client_session_id, server_session_id, run_id, call_id)
))";

// Columns added since the table's first form, added by the migrator to a table that lacks them.
const storage::TableSchema& AddedColumns() {
  // SQLite adds a NOT NULL column to an existing table only with a default that is not NULL, hence
  // the quoted empty string.
  static const storage::TableSchema schema{
      "tool_execution_ledger",
      {{"service_session_id", storage::ColType::kText, storage::kNotNull, "''"}},
      {}};
  return schema;
}

// Its first four columns are the call scope. Tool, hash and status follow so that a lookup by full
// key can be decided within the index.
constexpr char kCreateIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_tool_execution_ledger_replay ON tool_execution_ledger "
    "(client_session_id, server_session_id, run_id, call_id, tool, canonical_args_sha256, status)";

// The rows of a call of a run under any session ids. Each index is written at every insert, so
// there is no other.
constexpr char kCreateRunCallIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_tool_execution_ledger_run ON tool_execution_ledger "
    "(run_id, call_id)";

// Indexes of earlier forms, which the one above replaces.
constexpr const char* kEarlierIndexes[] = {
    "DROP INDEX IF EXISTS idx_tool_execution_ledger_server_call",
    "DROP INDEX IF EXISTS idx_tool_execution_ledger_client_call",
    "DROP INDEX IF EXISTS idx_tool_execution_ledger_run_call",
};

// Every column, in the table's order.
constexpr char kAllColumns[] =
    "id, client_session_id, server_session_id, run_id, call_id, tool, canonical_args_sha256, "
    "status, decision, decision_reason_summary, decision_reason_sha256, result_ok, "
    "result_error_code, result_output_summary, result_output_sha256, result_output_truncated, "
    "result_truncated, last_error_summary, last_error_sha256, execution_attempt, lease_token, "
    "created_at_unix_ms, updated_at_unix_ms, observed_at_unix_ms, began_at_unix_ms, "
    "completed_at_unix_ms, unknown_at_unix_ms, service_session_id";

// A table of an earlier form (numbered with AUTOINCREMENT, or whose statuses do not know a call
// waiting for the user) is made again in the form above with its rows and ids; its indexes go with
// it and are made again after. When that fails the table stays as it was, which works the same
// except that no call is recorded as waiting for the user.
base::Status RebuildEarlierTable(storage::Conn& db, const base::Context& ctx) {
  // SQLite keeps the text of the CREATE TABLE statement, the only place where the CHECK list and
  // AUTOINCREMENT can be seen.
  auto sql = db.QueryValue(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tool_execution_ledger'", {},
      ctx);
  if (!sql) return base::Fail(sql.error());
  // The outer star opens the Result, the inner two the optional and its value. No row, or a value
  // that is not text, leaves nothing to rebuild.
  const std::string* text = *sql ? std::get_if<std::string>(&**sql) : nullptr;
  if (text == nullptr) return base::Ok();
  const std::string lower = base::ToLowerASCII(*text);
  // Both conditions must hold to leave the table alone: one that knows 'awaiting_user' but still
  // numbers with AUTOINCREMENT is rebuilt as well.
  if (lower.find("autoincrement") == std::string::npos &&
      lower.find("'awaiting_user'") != std::string::npos) {
    return base::Ok();
  }
  return db.Transaction(
      [&](storage::Tx& tx) -> base::Status {
        // The rename frees the name for the new table, and the drop comes only after the copy.
        // Naming the columns on both sides makes the copy independent of their order in the old
        // table, but each must exist there, so the migration has to run first.
        for (const std::string& step :
             {std::string(
                  "ALTER TABLE tool_execution_ledger RENAME TO tool_execution_ledger_earlier"),
              std::string(kCreateTable),
              std::string("INSERT INTO tool_execution_ledger (") + kAllColumns + ") SELECT " +
                  kAllColumns + " FROM tool_execution_ledger_earlier",
              std::string("DROP TABLE tool_execution_ledger_earlier")}) {
          // The first failing step ends the transaction with its error, so a half-copied table is
          // not committed.
          if (auto r = tx.Exec(step, {}, ctx); !r) return base::Fail(r.error());
        }
        return base::Ok();
      },
      ctx);
}

// What every read answers, in this order.
constexpr char kColumns[] =
    "client_session_id, server_session_id, run_id, call_id, tool, canonical_args_sha256, "
    "status, decision, decision_reason_summary, decision_reason_sha256, result_ok, "
    "result_error_code, result_output_summary, result_output_sha256, result_output_truncated, "
    "result_truncated, last_error_summary, last_error_sha256, execution_attempt, lease_token, "
    "created_at_unix_ms, updated_at_unix_ms";

// The same four columns as the table's UNIQUE constraint, so at most one row matches. The
// placeholders are filled by ScopeArgs in this order.
constexpr char kScopeWhere[] =
    "client_session_id = ? AND server_session_id = ? AND run_id = ? AND call_id = ?";
// Adds tool and hash to the scope. A row whose call id was reused for something else therefore
// does not match, and updates with this clause leave it alone.
constexpr char kKeyWhere[] =
    "client_session_id = ? AND server_session_id = ? AND run_id = ? AND call_id = ? AND "
    "tool = ? AND canonical_args_sha256 = ?";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Has to run before Validate and before any query: the hash is lowered because Validate accepts
// only a-f, and the other fields are compared exactly as stored. " c1 " and "c1" become one
// session, while "C1" stays a different one.
ToolExecutionLedgerKey Normalize(const ToolExecutionLedgerKey& k) {
  return {Trimmed(k.client_session_id),
          Trimmed(k.server_session_id),
          Trimmed(k.run_id),
          Trimmed(k.call_id),
          Trimmed(k.tool),
          base::ToLowerASCII(base::TrimSpace(k.canonical_args_sha256))};
}

// Expects a normalized key, since it tests for empty fields without trimming. A field of blanks
// would otherwise count as filled.
base::Status Validate(const ToolExecutionLedgerKey& k) {
  if (k.client_session_id.empty() || k.server_session_id.empty() || k.run_id.empty() ||
      k.call_id.empty() || k.tool.empty() || k.canonical_args_sha256.empty()) {
    return base::Fail("tool execution ledger: key fields are required");
  }
  if (k.canonical_args_sha256.size() != kHashLen) {
    return base::Fail("tool execution ledger: canonical args sha256 must be " +
                      std::to_string(kHashLen) + " hex chars");
  }
  for (char c : k.canonical_args_sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      // At most ten characters are written, such as U+0067 'g', so the buffer has room to spare.
      // For a character of several bytes only the first offending byte is shown.
      char buf[32];
      std::snprintf(buf, sizeof(buf), "U+%04X '%c'", static_cast<unsigned char>(c), c);
      return base::Fail(base::Error::WithCause(
          "tool execution ledger: canonical args sha256 is not hex: invalid byte: " +
              std::string(buf),
          base::Error::New("invalid byte: " + std::string(buf))));
    }
  }
  return base::Ok();
}

// The service's id of the session, when the key knows it: until the service names its session the
// client keys its calls under its own id twice.
std::string KnownService(const ToolExecutionLedgerKey& k) {
  // With client "c1" and server "c1" the answer is empty, with server "s9" it is "s9". The result
  // is also stored in service_session_id, where empty means not known.
  return k.server_session_id != k.client_session_id ? k.server_session_id : std::string();
}

// Rows of a call of a run that may be the key's call: not those of another service session.
constexpr char kSameCallOfRun[] =
    "call_id = ? AND run_id = ? AND (service_session_id = '' OR ? = '' OR service_session_id = ?)";
// The service id is bound twice, once for the test whether it is empty and once for the
// comparison. A key of service "s9" thus matches rows of "s9" and rows with no service, but not
// those of "s5". A key without a service matches rows of any.
Args SameCallOfRunArgs(const ToolExecutionLedgerKey& k) {
  const std::string service = KnownService(k);
  return {k.call_id, k.run_id, service, service};
}

// The order must follow the placeholders of kScopeWhere.
Args ScopeArgs(const ToolExecutionLedgerKey& k) {
  return {k.client_session_id, k.server_session_id, k.run_id, k.call_id};
}
// Follows kKeyWhere and also the first six columns of both INSERT statements, so a change of order
// here must be made in all of them.
Args KeyArgs(const ToolExecutionLedgerKey& k) {
  return {k.client_session_id,    k.server_session_id, k.run_id, k.call_id, k.tool,
          k.canonical_args_sha256};
}
// Takes the first list by value and appends to it. Callers chain it in the order the placeholders
// stand in the SQL: SET values, then key, then conditions.
Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first `limit` characters (code points) of `text`, and whether it was longer.
std::pair<std::string, bool> CutChars(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested only at the first byte of a character, so the cut never splits one. With limit 4,
    // "café!" is cut before the "!", giving 5 bytes and true, while "café" alone comes back whole
    // with false.
    if (chars == limit) return {std::string(text.substr(0, i)), true};
    ++chars;
  }
  return {std::string(text), false};
}

// The redacted head of a text and the digest of the whole.
SafeSummary Summarize(std::string_view text, size_t limit) {
  SafeSummary s;
  // Taken from the raw text, before redaction and cutting, so texts with the same summary can
  // still be told apart.
  s.sha256 = ToolExecutionCanonicalArgsSHA256(text);
  // Redaction sees the whole text before the cut. Cutting first could leave half of something that
  // it only recognises when complete.
  std::string clean = canonargs::SanitizeContent(text);
  // A limit of 0 keeps the whole redacted text and leaves the cut flag alone.
  if (limit > 0) {
    auto [head, cut] = CutChars(clean, limit);
    s.summary = std::move(head);
    s.cut = cut;
  } else {
    s.summary = std::move(clean);
  }
  return s;
}

// Trims before counting, so leading blanks do not use up the limit.
std::string TrimCut(std::string_view text, size_t limit) {
  return CutChars(base::TrimSpace(text), limit).first;
}

std::chrono::system_clock::time_point FromMs(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The numbers are positions in kColumns, not in the table. A column inserted in the middle of that
// list shifts every index after it.
ToolExecutionLedgerEntry ScanEntry(const storage::Stmt& st) {
  ToolExecutionLedgerEntry e;
  e.key = {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
  e.status = st.Text(6);
  e.decision = st.Text(7);
  e.decision_reason_summary = st.Text(8);
  e.decision_reason_sha256 = st.Text(9);
  // result_ok is NULL until a result was recorded, which is how a call without a result differs
  // from one that failed (0).
  if (!st.IsNull(10)) {
    // The output is the stored summary, not the full text. Either flag marks it truncated: a
    // redacted output of 600 characters is kept as 512 and reported truncated even if the tool
    // itself returned everything.
    e.result = tools::ToolResult{.ok = st.Int(10) != 0,
                                 .output = st.Text(12),
                                 .error_code = st.Text(11),
                                 .truncated = st.Int(15) != 0 || st.Int(14) != 0};
  }
  e.result_output_sha256 = st.Text(13);
  e.last_error_summary = st.Text(16);
  e.last_error_sha256 = st.Text(17);
  e.execution_attempt = st.Int(18);
  e.lease_token = st.Text(19);
  e.created_at = FromMs(st.Int(20));
  e.updated_at = FromMs(st.Int(21));
  return e;
}

// Reads a single row, with nullopt for none. The where clause is pasted into the SQL, so it must
// be one of the constant clauses above, with the values passed through args.
base::Result<std::optional<ToolExecutionLedgerEntry>> QueryOne(storage::Conn& db,
                                                               const base::Context& ctx,
                                                               std::string_view where,
                                                               const Args& args) {
  auto scan_err = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap("tool execution ledger: scan entry", e));
  };
  auto st = db.Prepare(std::string("SELECT ") + kColumns + " FROM tool_execution_ledger WHERE " +
                           std::string(where) + " LIMIT 1",
                       ctx);
  if (!st) return scan_err(st.error());
  if (auto b = st->Bind(args); !b) return scan_err(b.error());
  auto row = st->Step();
  if (!row) return scan_err(row.error());
  if (!*row) return std::optional<ToolExecutionLedgerEntry>();
  return std::optional<ToolExecutionLedgerEntry>(ScanEntry(*st));
}

// Runs a change that answers the row it changed (RETURNING the columns of a read); nullopt when
// it changed none. Stepped to its end, so that a failed commit shows here.
base::Result<std::optional<ToolExecutionLedgerEntry>> ChangeReturning(storage::Querier& db,
                                                                      const base::Context& ctx,
                                                                      const std::string& sql,
                                                                      const Args& args) {
  auto st = db.Prepare(sql, ctx);
  if (!st) return base::Fail(st.error());
  if (auto b = st->Bind(args); !b) return base::Fail(b.error());
  std::optional<ToolExecutionLedgerEntry> changed;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return changed;
    // The clauses used pin a unique scope, so one row is expected. The loop still goes on after
    // it, because success is known only once the statement reports its end.
    if (!changed) changed = ScanEntry(*st);
  }
}

// A reply without a row, for cases where there is nothing to show the caller but the error.
LedgerReply Refuse(base::Error err) { return LedgerReply{.err = std::move(err)}; }
// The row may come with an error, as for a conflict or a lost lease. An error in a reply therefore
// does not mean that its entry is empty.
LedgerReply Row(ToolExecutionLedgerEntry e, base::Error err = {}) {
  return LedgerReply{.entry = std::move(e), .err = std::move(err)};
}
// Here began is what permits the caller to run the tool. It stays false unless the caller has won
// the row.
LedgerReply Reply(base::Result<ToolExecutionLedgerEntry> r, bool began = false) {
  if (!r) return Refuse(r.error());
  return LedgerReply{.entry = std::move(*r), .began = began};
}

// BeginExecution of a call scope without a row: inserted as begun, so that one commit makes it
// "executing". nullopt when the scope has a row already (or the key is not valid): the steps of
// BeginExecution judge that row. With `unseen_in_run` the row goes in only while no row of the
// run has the call's id under any scope, in the same statement.
std::optional<LedgerReply> BeginNew(storage::Conn& db, const base::Context& ctx,
                                    const ToolExecutionLedgerKey& key, std::string_view lease_token,
                                    int64_t now, bool unseen_in_run = false) {
  // No error is reported from here: BeginExecution goes on to Observe, which refuses the same key
  // with the reason.
  if (!Validate(key)) return std::nullopt;
  std::string token = Trimmed(lease_token);
  // A caller without a token gets one hashed from call id and time, for example from
  // "call-1/1700000000000". It lacks the process prefix, so LeaseOfThisProcess answers false for
  // it.
  if (token.empty()) {
    token = ToolExecutionCanonicalArgsSHA256(key.call_id + "/" + std::to_string(now));
  }
  constexpr char kInsert[] =
      "INSERT INTO tool_execution_ledger (client_session_id, server_session_id, run_id, call_id, "
      "tool, canonical_args_sha256, status, lease_token, execution_attempt, created_at_unix_ms, "
      "updated_at_unix_ms, observed_at_unix_ms, began_at_unix_ms, service_session_id) ";
  // Twelve values for twelve placeholders: six of the key, the token, four times (created,
  // updated, observed, began) and the service id. Status and attempt are literals in the SQL.
  Args args = Concat(KeyArgs(key), {token, now, now, now, now, KnownService(key)});
  // The new row is known in full without reading it back.
  auto inserted =
      unseen_in_run
          ? db.Exec(
                std::string(kInsert) +
                    "SELECT ?, ?, ?, ?, ?, ?, 'executing', ?, 1, ?, ?, ?, ?, ? WHERE NOT EXISTS "
                    "(SELECT 1 FROM tool_execution_ledger WHERE " +
                    kSameCallOfRun + ")",
                Concat(std::move(args), SameCallOfRunArgs(key)), ctx)
          : db.Exec(std::string(kInsert) +
                        "VALUES (?, ?, ?, ?, ?, ?, 'executing', ?, 1, ?, ?, ?, ?, ?) ON CONFLICT "
                        "(client_session_id, server_session_id, run_id, call_id) DO NOTHING",
                    args, ctx);
  if (!inserted) {
    return Refuse(base::Error::Wrap("tool execution ledger: begin execution", inserted.error()));
  }
  // Zero rows means that a row was already there, so nothing was begun and the caller must not run
  // the tool on this answer.
  if (*inserted != 1) return std::nullopt;
  // Sets what a read of the new row would give; the remaining fields keep their defaults, as their
  // columns do.
  ToolExecutionLedgerEntry e;
  e.key = key;
  e.status = kExecuting;
  e.lease_token = std::move(token);
  e.execution_attempt = 1;
  e.created_at = e.updated_at = FromMs(now);
  return LedgerReply{.entry = std::move(e), .began = true};
}

// Begun by a process that is still running it, or may have: a call left waiting for the user by
// another process never ran.
bool Begun(const ToolExecutionLedgerEntry& e) {
  // The lease prefix decides: the wait is live only if this process holds it.
  if (e.status == kAwaitingUser) return LeaseOfThisProcess(e.lease_token);
  // Everything past the four early statuses counts, so besides executing and the executed ones
  // also rollback, conflict and unknown_outcome.
  return !(e.status == kObserved || e.status == kGated || e.status == kAuthzPending ||
           e.status == kAuthzApproved);
}

// Rows in these statuses hold no lease. The same list stands as SQL text in RecordDecision, and
// the two must agree. A call awaiting the user is left out because it still has its lease.
bool BeforeExecution(std::string_view status) {
  return status == kObserved || status == kGated || status == kAuthzPending ||
         status == kAuthzApproved;
}

// The same call scope, given rows of one call id and run.
bool OwnScope(const ToolExecutionLedgerKey& row, const ToolExecutionLedgerKey& key) {
  return row.client_session_id == key.client_session_id &&
         row.server_session_id == key.server_session_id;
}

}  // namespace

// No step under a lease leads out of these statuses; only MarkConflict can still change such a
// row. PruneFinal repeats the list in its SQL, so a new final status has to be added in both
// places.
bool IsFinalStatus(std::string_view status) {
  return status == kConflict || status == kExecutedOK || status == kExecutedFailed ||
         status == kUnknownOutcome || status == kRollback;
}

namespace {

// This process's part of its lease tokens, made once.
const std::string& ProcessLeasePrefix() {
  // Initialised once even when threads race for it, as the language guarantees for local statics.
  // All tokens of this process must share it, or LeaseOfThisProcess would disown its own calls.
  static const std::string prefix = "lease-" + base::NewID() + "-";
  return prefix;
}

}  // namespace

// The shared prefix tells the process, the second id tells one execution from another.
std::string NewLeaseToken() { return ProcessLeasePrefix() + base::NewID(); }

// A token from an earlier run of the program has another prefix. That is how a call left waiting
// by a process that ended can be taken up again.
bool LeaseOfThisProcess(std::string_view token) { return token.starts_with(ProcessLeasePrefix()); }

// Used for more than arguments: outputs, reasons, error texts and substitute lease tokens are
// hashed here too, so a change would affect all of them.
std::string ToolExecutionCanonicalArgsSHA256(std::string_view text) {
  return crypto::SHA256Hex(text);
}

ToolExecutionLedger::ToolExecutionLedger(std::shared_ptr<storage::Conn> db)
    : db_(std::move(db)), now_([] { return std::chrono::system_clock::now(); }) {}

// The order of steps matters: table, added columns, rebuild, new indexes, and last the removal of
// old indexes. Every step can be repeated on a database already in the current form.
base::Result<std::shared_ptr<ToolExecutionLedger>> ToolExecutionLedger::NewWithDB(
    const base::Context& ctx, std::shared_ptr<storage::Conn> db) {
  if (db == nullptr) return base::Fail("tool execution ledger: db is nil");
  // When another connection holds the lock, SQLite retries for up to 5 seconds before reporting
  // the database as busy.
  if (auto r = db->Exec("PRAGMA busy_timeout = 5000", {}, ctx); !r) {
    return base::Fail(base::Error::Wrap("tool execution ledger: set busy_timeout", r.error()));
  }
  // Does nothing when a table of any form exists, so an earlier one reaches the steps below
  // unchanged.
  if (auto r = db->Exec(kCreateTable, {}, ctx); !r) {
    return base::Fail(base::Error::Wrap("tool execution ledger: create table", r.error()));
  }
  // Rows from before a column was added keep its default: a row that knew no service session.
  if (auto r = storage::Migrate(*db, AddedColumns()); !r) {
    return base::Fail(base::Error::Wrap("tool execution ledger: add columns", r.error()));
  }
  // Not needed to work: a failure leaves the earlier form in use.
  (void)RebuildEarlierTable(*db, ctx);
  // Made before the rebuild, the index would be dropped along with the old table and be missing
  // until the next start.
  if (auto r = db->Exec(kCreateIndex, {}, ctx); !r) {
    return base::Fail(base::Error::Wrap("tool execution ledger: create replay index", r.error()));
  }
  if (auto r = db->Exec(kCreateRunCallIndex, {}, ctx); !r) {
    return base::Fail(base::Error::Wrap("tool execution ledger: create run index", r.error()));
  }
  for (const char* drop : kEarlierIndexes) {
    if (auto r = db->Exec(drop, {}, ctx); !r) {
      return base::Fail(base::Error::Wrap("tool execution ledger: drop earlier index", r.error()));
    }
  }
  return std::shared_ptr<ToolExecutionLedger>(new ToolExecutionLedger(std::move(db)));
}

// All times written by the ledger come from here, as Unix milliseconds of now_. PruneFinal
// compares against the same clock.
int64_t ToolExecutionLedger::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

// Ignores tool and hash on purpose of the lookup: a call id reused for something else is found,
// and Judge can compare. The key must be normalized already.
base::Result<std::optional<ToolExecutionLedgerEntry>> ToolExecutionLedger::ReadByScope(
    const base::Context& ctx, const ToolExecutionLedgerKey& key) {
  if (key.client_session_id.empty() || key.server_session_id.empty() || key.run_id.empty() ||
      key.call_id.empty()) {
    return base::Fail("tool execution ledger: call scope is incomplete");
  }
  return QueryOne(*db_, ctx, kScopeWhere, ScopeArgs(key));
}

// For use where the row must exist, so that a missing one becomes kErrEntryNotFound instead of an
// empty optional.
base::Result<ToolExecutionLedgerEntry> ToolExecutionLedger::ReadByScopeRequired(
    const base::Context& ctx, const ToolExecutionLedgerKey& key) {
  auto row = ReadByScope(ctx, key);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(kErrEntryNotFound);
  return std::move(**row);
}

// A row of the same scope with another tool or hash is also reported as not found, since the
// clause compares all six fields.
base::Result<ToolExecutionLedgerEntry> ToolExecutionLedger::ReadByKey(
    const base::Context& ctx, const ToolExecutionLedgerKey& key) {
  if (auto st = Validate(key); !st) return base::Fail(st.error());
  auto row = QueryOne(*db_, ctx, kKeyWhere, KeyArgs(key));
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(kErrEntryNotFound);
  return std::move(**row);
}

// Selects by scope, because the stored tool and hash are exactly what differs. There is no
// condition on status, so even an executed_ok row turns to conflict and its result is no longer
// replayed. The tool and hash of the first call stay in the row.
LedgerReply ToolExecutionLedger::MarkConflict(const base::Context& ctx,
                                              const ToolExecutionLedgerKey& key) {
  auto changed = db_->Exec(
      std::string("UPDATE tool_execution_ledger SET status = 'conflict', "
                  "updated_at_unix_ms = ?, last_error_summary = ?, "
                  "last_error_sha256 = ? WHERE ") +
          kScopeWhere,
      Concat({NowMs(), std::string(kConflictText), ToolExecutionCanonicalArgsSHA256(kConflictText)},
             ScopeArgs(key)),
      ctx);
  if (!changed)
    return Refuse(base::Error::Wrap("tool execution ledger: mark conflict", changed.error()));
  auto row = ReadByScopeRequired(ctx, key);
  if (!row) return Refuse(row.error());
  return Row(std::move(*row), kErrCallConflict);
}

// If "call-1" was stored for one tool and now arrives for another, or with other arguments, the
// row is marked as a conflict. If both agree, it is answered as it stands, whatever its status.
LedgerReply ToolExecutionLedger::Judge(const base::Context& ctx, const ToolExecutionLedgerKey& key,
                                       ToolExecutionLedgerEntry row) {
  if (row.key.tool == key.tool && row.key.canonical_args_sha256 == key.canonical_args_sha256) {
    return Row(std::move(row));
  }
  return MarkConflict(ctx, key);
}

// Safe to repeat: the first sighting inserts the row, later ones only read it. The other methods
// build on this to get a checked row.
LedgerReply ToolExecutionLedger::Observe(const base::Context& ctx,
                                         const ToolExecutionLedgerKey& raw_key) {
  if (db_ == nullptr) return Refuse(base::Error::New("tool execution ledger: nil ledger"));
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  if (auto st = Validate(key); !st) return Refuse(st.error());
  const int64_t now = NowMs();

  // Reading first spares a call already known the write.
  auto existing = ReadByScope(ctx, key);
  if (!existing) return Refuse(existing.error());
  if (*existing) return Judge(ctx, key, std::move(**existing));

  // Two callers may both have found no row. DO NOTHING lets the second insert pass without an
  // error, and the read below gives both the same row.
  auto inserted = db_->Exec(
      "INSERT INTO tool_execution_ledger (client_session_id, server_session_id, run_id, call_id, "
      "tool, canonical_args_sha256, status, created_at_unix_ms, updated_at_unix_ms, "
      "observed_at_unix_ms, service_session_id) VALUES (?, ?, ?, ?, ?, ?, 'observed', ?, ?, ?, ?) "
      "ON CONFLICT (client_session_id, server_session_id, run_id, call_id) DO NOTHING",
      Concat(KeyArgs(key), {now, now, now, KnownService(key)}), ctx);
  if (!inserted)
    return Refuse(base::Error::Wrap("tool execution ledger: observe", inserted.error()));

  // The row may be the one another caller inserted in between, perhaps for a different tool, so it
  // has to be judged like any existing row.
  auto row = ReadByScope(ctx, key);
  if (!row) return Refuse(row.error());
  if (!*row) return Refuse(kErrEntryNotFound);
  return Judge(ctx, key, std::move(**row));
}

// Notes what was decided about a call before it runs. An unknown call is first put on record by
// Observe.
LedgerReply ToolExecutionLedger::RecordDecision(const base::Context& ctx,
                                                const ToolExecutionLedgerKey& raw_key,
                                                const ToolExecutionDecisionRecord& record) {
  LedgerReply observed = Observe(ctx, raw_key);
  if (!observed.ok()) return observed;
  // Once a call is executing, waiting or final the decision comes too late. The row is answered
  // unchanged and without an error, so callers have to look at its status.
  if (!BeforeExecution(observed.entry.status)) return observed;
  // Without a status the record counts as gated. Of the four accepted ones rollback is final, so
  // BeginExecution will not start such a call afterwards.
  const std::string status = record.status.empty() ? std::string(kGated) : record.status;
  if (status != kGated && status != kRollback && status != kAuthzPending &&
      status != kAuthzApproved) {
    return Refuse(
        base::Error::New("tool execution ledger: invalid decision status \"" + status + "\""));
  }
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  const SafeSummary reason = Summarize(record.reason, kReasonLimit);
  // The status condition is checked again inside the UPDATE, because another caller may have begun
  // the call since it was observed. Without it the decision would overwrite the executing status.
  auto changed = db_->Exec(
      std::string("UPDATE tool_execution_ledger SET status = ?, decision = ?, "
                  "decision_reason_summary = ?, decision_reason_sha256 = ?, "
                  "updated_at_unix_ms = ? WHERE ") +
          kKeyWhere + " AND status IN ('observed', 'gated', 'authz_pending', 'authz_approved')",
      Concat({status, TrimCut(record.decision, kDecisionLimit), reason.summary, reason.sha256,
              NowMs()},
             KeyArgs(key)),
      ctx);
  if (!changed) {
    return Refuse(base::Error::Wrap("tool execution ledger: record decision", changed.error()));
  }
  // The row count is not examined: when the update matched nothing, the row read back shows what
  // happened instead.
  return Reply(ReadByKey(ctx, key));
}

// The caller may run the tool only when the reply says began. A reply without an error but with
// began false describes a call that someone else has, that is finished, or that still waits for
// authorization.
LedgerReply ToolExecutionLedger::BeginExecution(const base::Context& ctx,
                                                const ToolExecutionLedgerKey& raw_key,
                                                std::string_view lease_token) {
  // A call seen for the first time is observed and begun in one statement; a call the ledger
  // holds already takes the steps one by one.
  if (db_ != nullptr) {
    if (auto fresh = BeginNew(*db_, ctx, Normalize(raw_key), lease_token, NowMs())) {
      return std::move(*fresh);
    }
  }
  LedgerReply observed = Observe(ctx, raw_key);
  if (!observed.ok()) return observed;
  // A wait held by this process is answered as it is. One left behind by another process passes
  // this test and is taken over below.
  if (IsFinalStatus(observed.entry.status) || observed.entry.status == kExecuting ||
      (observed.entry.status == kAwaitingUser && Begun(observed.entry))) {
    return observed;
  }
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  const int64_t now = NowMs();
  std::string token = Trimmed(lease_token);
  if (token.empty()) {
    token =
        ToolExecutionCanonicalArgsSHA256(observed.entry.key.call_id + "/" + std::to_string(now));
  }
  // authz_pending is not in the list, so such a call stays as it is. For an abandoned wait the old
  // token must still be in place: of two processes taking it over, the first replaces the token
  // and the second matches nothing.
  auto changed = db_->Exec(
      std::string("UPDATE tool_execution_ledger SET status = 'executing', lease_token = ?, "
                  "execution_attempt = execution_attempt + 1, began_at_unix_ms = ?, "
                  "updated_at_unix_ms = ? WHERE ") +
          kKeyWhere +
          " AND (status IN ('observed', 'gated', 'authz_approved') OR (status = 'awaiting_user' "
          "AND lease_token = ?))",
      Concat(Concat({token, now, now}, KeyArgs(key)), {observed.entry.lease_token}), ctx);
  if (!changed) {
    return Refuse(base::Error::Wrap("tool execution ledger: begin execution", changed.error()));
  }
  // One changed row means that this caller won. After losing a race the caller gets the winner's
  // row with began false. The attempt count goes from 0 to 1 on a first begin and to 2 after a
  // release.
  return Reply(ReadByKey(ctx, key), *changed == 1);
}

// Begins a call only if no row of the run that could be the same call exists under any session
// ids.
std::optional<LedgerReply> ToolExecutionLedger::BeginUnseen(const base::Context& ctx,
                                                            const ToolExecutionLedgerKey& raw_key,
                                                            std::string_view lease_token) {
  if (db_ == nullptr) return std::nullopt;
  auto fresh = BeginNew(*db_, ctx, Normalize(raw_key), lease_token, NowMs(), true);
  // Errors end in nullopt as well, so that answer says only that nothing was begun here, not why.
  if (!fresh || !fresh->ok()) return std::nullopt;
  return fresh;
}

// Gate for the steps that need the lease. A reply means stop and pass it on; nullopt means that
// the row is executing or awaiting the user under this token. As it goes through Observe, an
// unknown call gets a row in status observed.
std::optional<LedgerReply> ToolExecutionLedger::UnderLease(const base::Context& ctx,
                                                           const ToolExecutionLedgerKey& raw_key,
                                                           const std::string& token) {
  LedgerReply observed = Observe(ctx, raw_key);
  if (!observed.ok()) return observed;
  // Not an error: a second completion of a finished call simply gets the finished row back.
  if (IsFinalStatus(observed.entry.status) || BeforeExecution(observed.entry.status)) {
    return observed;
  }
  if (token != observed.entry.lease_token) return Row(std::move(observed.entry), kErrLeaseMismatch);
  return std::nullopt;
}

// Does the hashing and redaction without touching the database, so a result can be prepared before
// the row is written.
SummarizedResult SummarizeResult(const tools::ToolResult& result) {
  return {.result = result,
          .output = Summarize(result.output, kOutputLimit),
          .error = Summarize(result.error_code, kErrorCodeLimit)};
}

LedgerReply ToolExecutionLedger::Complete(const base::Context& ctx,
                                          const ToolExecutionLedgerKey& raw_key,
                                          std::string_view lease_token,
                                          const tools::ToolResult& result) {
  return Complete(ctx, raw_key, lease_token, SummarizeResult(result));
}

LedgerReply ToolExecutionLedger::Complete(const base::Context& ctx,
                                          const ToolExecutionLedgerKey& raw_key,
                                          std::string_view lease_token,
                                          const SummarizedResult& summarized) {
  // The nullptr selects the path without an explicit transaction.
  return Complete(ctx, raw_key, lease_token, summarized, nullptr);
}

// Finishes a call under its lease. If given, also writes through the same transaction as the row,
// so both are kept or neither. It runs only when the first statement below changed the row, and
// also_kept in the reply tells the caller so.
LedgerReply ToolExecutionLedger::Complete(const base::Context& ctx,
                                          const ToolExecutionLedgerKey& raw_key,
                                          std::string_view lease_token,
                                          const SummarizedResult& summarized,
                                          const std::function<void(storage::Querier&)>& also) {
  const std::string token = Trimmed(lease_token);
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  const tools::ToolResult& result = summarized.result;
  const SafeSummary& output = summarized.output;
  const SafeSummary& error = summarized.error;
  // Clearing the lease token ends the lease, so the same token cannot complete the row twice. A
  // call still marked as awaiting the user may be completed directly.
  const std::string update =
      std::string(
          "UPDATE tool_execution_ledger SET status = ?, result_ok = ?, "
          "result_error_code = ?, result_output_summary = ?, result_output_sha256 = ?, "
          "result_output_truncated = ?, result_truncated = ?, last_error_summary = ?, "
          "last_error_sha256 = ?, lease_token = '', completed_at_unix_ms = ?, "
          "updated_at_unix_ms = ? WHERE ") +
      kKeyWhere + " AND status IN ('executing', 'awaiting_user') AND lease_token = ?";
  // Eleven values for the SET part, six for the key and one token, in the order of the
  // placeholders. The time is a parameter because the update may be tried twice.
  auto update_args = [&](int64_t now) {
    return Concat(Concat({std::string(result.ok ? kExecutedOK : kExecutedFailed),
                          storage::Bool(result.ok), TrimCut(result.error_code, kErrorCodeLimit),
                          output.summary, output.sha256, storage::Bool(output.cut),
                          storage::Bool(result.truncated), error.summary, error.sha256, now, now},
                         KeyArgs(key)),
                  {token});
  };
  // The usual case, the row still executing under this lease, is one statement; any other row
  // is judged step by step below.
  if (db_ != nullptr && Validate(key) && !token.empty()) {
    // RETURNING with kColumns gives the changed row in the form ScanEntry reads, without a second
    // query.
    const std::string returning = update + " RETURNING " + kColumns;
    const storage::Args args = update_args(NowMs());
    base::Result<std::optional<ToolExecutionLedgerEntry>> done =
        std::optional<ToolExecutionLedgerEntry>();
    if (also) {
      auto committed = db_->Transaction(
          [&](storage::Tx& tx) -> base::Status {
            done = ChangeReturning(tx, ctx, returning, args);
            // Returning the failure makes the transaction fail, so also is not called.
            if (!done) return base::Fail(done.error());
            if (*done) also(tx);
            return base::Ok();
          },
          ctx);
      // done may already hold the changed row when the commit fails. Without this line a
      // completion that was not kept would be reported as done.
      if (!committed) done = base::Fail(committed.error());
    } else {
      done = ChangeReturning(*db_, ctx, returning, args);
    }
    if (!done) return Refuse(base::Error::Wrap("tool execution ledger: complete", done.error()));
    if (*done) {
      LedgerReply reply = Row(std::move(**done));
      reply.also_kept = static_cast<bool>(also);
      return reply;
    }
  }
  // Reached when no row matched, or when the ledger, key or token was unusable. UnderLease sorts
  // out which and answers the fitting error or row. From here on also is not called.
  if (auto early = UnderLease(ctx, raw_key, token)) return std::move(*early);

  auto changed = db_->Exec(update, update_args(NowMs()), ctx);
  if (!changed)
    return Refuse(base::Error::Wrap("tool execution ledger: complete", changed.error()));
  auto row = ReadByKey(ctx, key);
  if (!row || *changed == 1) return Reply(std::move(row));
  // No row changed, so the row moved on after UnderLease looked at it. If it is no longer running,
  // its state is the answer; if another token holds it, the lease was lost.
  if ((row->status != kExecuting && row->status != kAwaitingUser) || row->lease_token == token) {
    return Row(std::move(*row));
  }
  return Row(std::move(*row), kErrLeaseMismatch);
}

// Switches between executing and awaiting_user under one lease. Token, start time and attempt
// count stay, since this is a pause within the same attempt.
LedgerReply ToolExecutionLedger::AwaitUser(const base::Context& ctx,
                                           const ToolExecutionLedgerKey& raw_key,
                                           std::string_view lease_token, bool waiting) {
  const std::string token = Trimmed(lease_token);
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  if (auto st = Validate(key); !st) return Refuse(st.error());
  if (db_ == nullptr) return Refuse(base::Error::New("tool execution ledger: nil ledger"));
  // The required old status is the opposite of the new one: with waiting true only an executing
  // row changes, with false only a waiting one.
  auto changed = db_->Exec(
      std::string("UPDATE tool_execution_ledger SET status = ?, updated_at_unix_ms = ? WHERE ") +
          kKeyWhere + " AND status = ? AND lease_token = ?",
      Concat(Concat({std::string(waiting ? kAwaitingUser : kExecuting), NowMs()}, KeyArgs(key)),
             {std::string(waiting ? kExecuting : kAwaitingUser), token}),
      ctx);
  if (!changed) {
    return Refuse(base::Error::Wrap("tool execution ledger: await user", changed.error()));
  }
  // Asking twice for the same status changes nothing the second time, but the token still fits and
  // the row comes back without an error. A completed row has an empty token, so a former holder
  // gets kErrLeaseMismatch.
  auto row = ReadByKey(ctx, key);
  if (!row || *changed == 1) return Reply(std::move(row));
  if (row->lease_token != token) return Row(std::move(*row), kErrLeaseMismatch);
  return Row(std::move(*row));
}

// For a holder that cannot tell how its call ended. The status is final, so the call is neither
// begun again nor replayed.
LedgerReply ToolExecutionLedger::MarkUnknownOutcome(const base::Context& ctx,
                                                    const ToolExecutionLedgerKey& raw_key,
                                                    std::string_view lease_token,
                                                    const base::Error& cause) {
  const std::string token = Trimmed(lease_token);
  if (auto early = UnderLease(ctx, raw_key, token)) return std::move(*early);

  const ToolExecutionLedgerKey key = Normalize(raw_key);
  // A call that still waited for the user never ran: its outcome is known, it had none.
  auto unstarted = db_->Exec(std::string("UPDATE tool_execution_ledger SET status = 'observed', "
                                         "lease_token = '', updated_at_unix_ms = ? WHERE ") +
                                 kKeyWhere + " AND status = 'awaiting_user' AND lease_token = ?",
                             Concat(Concat({NowMs()}, KeyArgs(key)), {token}), ctx);
  if (!unstarted) {
    return Refuse(
        base::Error::Wrap("tool execution ledger: mark unknown outcome", unstarted.error()));
  }
  // Back in status observed and without a lease, the call can be begun afresh.
  if (*unstarted == 1) return Reply(ReadByKey(ctx, key));
  const int64_t now = NowMs();
  // An empty cause still leaves a readable text in last_error_summary.
  const SafeSummary why = Summarize(cause.empty() ? kUnknownCause : cause.message(), kCauseLimit);
  // Status and token are tested again in the statement, so a row completed since the check above
  // keeps its result.
  auto changed =
      db_->Exec(std::string("UPDATE tool_execution_ledger SET status = 'unknown_outcome', "
                            "last_error_summary = ?, last_error_sha256 = ?, lease_token = '', "
                            "unknown_at_unix_ms = ?, updated_at_unix_ms = ? WHERE ") +
                    kKeyWhere + " AND status = 'executing' AND lease_token = ?",
                Concat(Concat({why.summary, why.sha256, now, now}, KeyArgs(key)), {token}), ctx);
  if (!changed) {
    return Refuse(
        base::Error::Wrap("tool execution ledger: mark unknown outcome", changed.error()));
  }
  return Reply(ReadByKey(ctx, key));
}

// Gives back a lease when the tool was not run, which only the caller can know. The call returns
// to observed and may be begun again. The attempt count is not lowered, so begin, release and
// begin leave it at 2.
LedgerReply ToolExecutionLedger::ReleaseUnstarted(const base::Context& ctx,
                                                  const ToolExecutionLedgerKey& raw_key,
                                                  std::string_view lease_token) {
  const std::string token = Trimmed(lease_token);
  if (auto early = UnderLease(ctx, raw_key, token)) return std::move(*early);

  const ToolExecutionLedgerKey key = Normalize(raw_key);
  auto changed =
      db_->Exec(std::string("UPDATE tool_execution_ledger SET status = 'observed', "
                            "lease_token = '', updated_at_unix_ms = ? WHERE ") +
                    kKeyWhere + " AND status IN ('executing', 'awaiting_user') AND lease_token = ?",
                Concat(Concat({NowMs()}, KeyArgs(key)), {token}), ctx);
  if (!changed) {
    return Refuse(base::Error::Wrap("tool execution ledger: release", changed.error()));
  }
  return Reply(ReadByKey(ctx, key));
}

// An unknown call, or one without a usable result, gives an empty optional; errors are kept for a
// failed read or an invalid key. The replayed output is the stored summary.
base::Result<std::optional<tools::ToolResult>> ToolExecutionLedger::GetReplayResult(
    const base::Context& ctx, const ToolExecutionLedgerKey& raw_key) {
  if (db_ == nullptr) return base::Fail("tool execution ledger: nil ledger");
  auto row = ReadByKey(ctx, Normalize(raw_key));
  if (!row) {
    if (base::Is(row.error(), kErrEntryNotFound)) return std::optional<tools::ToolResult>();
    return base::Fail(row.error());
  }
  // Failed executions are replayed like successful ones. Rollback, conflict and unknown_outcome
  // are not, even if the row holds an earlier result.
  if ((row->status == kExecutedOK || row->status == kExecutedFailed) && row->result) {
    return row->result;
  }
  return std::optional<tools::ToolResult>();
}

// Finds the same call begun under other session ids, such as before the service had named its
// session. Tool and hash are not compared, and only the scope fields are required.
base::Result<std::optional<ToolExecutionLedgerEntry>> ToolExecutionLedger::FindBegunElsewhere(
    const base::Context& ctx, const ToolExecutionLedgerKey& raw_key) {
  if (db_ == nullptr) return base::Fail("tool execution ledger: nil ledger");
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  if (key.client_session_id.empty() || key.server_session_id.empty() || key.run_id.empty() ||
      key.call_id.empty()) {
    return base::Fail("tool execution ledger: call scope is incomplete");
  }
  std::optional<ToolExecutionLedgerEntry> found;
  // The visitor returns true to go on and false to stop. Rows come newest first, so the first
  // fitting one is the latest.
  auto scanned = ScanRunOfCall(ctx, key, [&](ToolExecutionLedgerEntry e) {
    if (OwnScope(e.key, key) || !Begun(e)) return true;
    found = std::move(e);
    return false;
  });
  if (!scanned) return base::Fail(scanned.error());
  return found;
}

// Answers both questions, replay and begun elsewhere, from a single scan. Unlike
// FindBegunElsewhere it needs the full key, because the replay depends on tool and hash.
base::Result<ToolExecutionLedger::Sighting> ToolExecutionLedger::Sight(
    const base::Context& ctx, const ToolExecutionLedgerKey& raw_key) {
  if (db_ == nullptr) return base::Fail("tool execution ledger: nil ledger");
  const ToolExecutionLedgerKey key = Normalize(raw_key);
  if (auto valid = Validate(key); !valid) return base::Fail(valid.error());
  Sighting out;
  auto scanned = ScanRunOfCall(ctx, key, [&](ToolExecutionLedgerEntry e) {
    if (OwnScope(e.key, key)) {
      // The UNIQUE constraint allows one row in the own scope, so replay is set at most once.
      if (e.key.tool == key.tool && e.key.canonical_args_sha256 == key.canonical_args_sha256 &&
          (e.status == kExecutedOK || e.status == kExecutedFailed)) {
        out.replay = e.result;
      }
    } else if (!out.begun_elsewhere && Begun(e)) {
      // Only the first such row is kept, which is the most recently updated one.
      out.begun_elsewhere = std::move(e);
    }
    // The scan goes on to the end, as the row of the own scope may be older than the others.
    return true;
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Hands the rows of one call of a run to visit, one at a time. The key must be normalized, since
// its fields are bound as they are.
base::Status ToolExecutionLedger::ScanRunOfCall(
    const base::Context& ctx, const ToolExecutionLedgerKey& key,
    const std::function<bool(ToolExecutionLedgerEntry)>& visit) {
  auto scan_err = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap("tool execution ledger: scan entry", e));
  };
  // Rows updated in the same millisecond are ordered by id, so the result does not depend on
  // chance.
  auto st = db_->Prepare(std::string("SELECT ") + kColumns + " FROM tool_execution_ledger WHERE " +
                             kSameCallOfRun + " ORDER BY updated_at_unix_ms DESC, id DESC",
                         ctx);
  if (!st) return scan_err(st.error());
  if (auto b = st->Bind(SameCallOfRunArgs(key)); !b) return scan_err(b.error());
  for (;;) {
    auto more = st->Step();
    if (!more) return scan_err(more.error());
    // The end of the rows and a visitor that has seen enough both count as success.
    if (!*more || !visit(ScanEntry(*st))) return base::Ok();
  }
}

// Deletes finished rows and answers how many. A pruned call is unknown again: it has no replay,
// and beginning it would run it anew. Rows that are not final stay, however old they are.
base::Result<int64_t> ToolExecutionLedger::PruneFinal(const base::Context& ctx) {
  // Measured from the last update, not from creation. A row updated exactly kFinalRetention ago is
  // already deleted, as the comparison includes the cutoff.
  const int64_t cutoff =
      NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kFinalRetention).count();
  return db_->Exec(
      "DELETE FROM tool_execution_ledger WHERE status IN ('executed_ok', 'executed_failed', "
      "'unknown_outcome', 'rollback', 'conflict') AND updated_at_unix_ms <= ?",
      {cutoff}, ctx);
}

}  // namespace fenwyr::agentsvc::ledger
