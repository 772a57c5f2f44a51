// The floor under a recorded tool call: only the SQLite statements that its records need, on a
// store made by the client's own opening (its pragmas and migrations, the ledger's table and, with
// search_index 1, the search index built), each prepared once and run straight through SQLite,
// with the values a whole live session writes (fenwyr_session_cpu_benchmark: a read_file of a
// 20-line file after ten text deltas). One call, in the transactions the client uses:
//   begin       the ledger's begun row, committed on its own before the tool runs
//   complete    the ledger's row completed and the gate's execution row, one commit
//   round       the round's answer and the tool result's message, and the session's time, one
//               commit
//   index       the search index takes in the messages written since its last step, in one
//               transaction every `index_every` calls (the indexer's step)
//   checkpoint  the write-ahead log copied back into the file once it holds 1,000 pages, as
//               SQLite's own hook for the client's setting does (played by the same hook here,
//               to be counted apart)
// Counters: the process's CPU per call for each, and call_us, their sum (each step's includes the
// clock's own read, about 1 µs: index_us without the index); system_us is the kernel's share of
// the whole, log_pages the pages a call's commits write to the log. With one_tx 1 the ledger's and
// the transcript's statements of a call are one transaction (records_us), which their guarantees do
// not allow: the lower bound; the index's step stays as it was. search_index 0 is the same store
// without the index, index_every 100 what fenwyr_session_cpu_benchmark's sessions of 100 calls
// give the indexer (it waits 30 s after a message before it takes in all that came meanwhile).
//
//   fenwyr_call_floor_benchmark --benchmark_repetitions=10 --benchmark_report_aggregates_only

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/services/historysvc/store.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr {
namespace {

constexpr int kWarmCalls = 200;
constexpr int kCalls = 1000;
constexpr int kCheckpointPages = 1000;

constexpr char kBegin[] =
    "INSERT INTO tool_execution_ledger (client_session_id, server_session_id, run_id, call_id, "
    "tool, canonical_args_sha256, status, lease_token, execution_attempt, created_at_unix_ms, "
    "updated_at_unix_ms, observed_at_unix_ms, began_at_unix_ms) "
    "SELECT ?, ?, ?, ?, ?, ?, 'executing', ?, 1, ?, ?, ?, ? WHERE NOT EXISTS "
    "(SELECT 1 FROM tool_execution_ledger WHERE call_id = ? AND run_id = ?)";
constexpr char kComplete[] =
    "UPDATE tool_execution_ledger SET status = ?, result_ok = ?, result_error_code = ?, "
    "result_output_summary = ?, result_output_sha256 = ?, result_output_truncated = ?, "
    "result_truncated = ?, last_error_summary = ?, last_error_sha256 = ?, lease_token = '', "
    "completed_at_unix_ms = ?, updated_at_unix_ms = ? WHERE client_session_id = ? AND "
    "server_session_id = ? AND run_id = ? AND call_id = ? AND tool = ? AND "
    "canonical_args_sha256 = ? AND status = 'executing' AND lease_token = ? RETURNING "
    "client_session_id, server_session_id, run_id, call_id, tool, canonical_args_sha256, "
    "status, decision, decision_reason_summary, decision_reason_sha256, result_ok, "
    "result_error_code, result_output_summary, result_output_sha256, result_output_truncated, "
    "result_truncated, last_error_summary, last_error_sha256, execution_attempt, lease_token, "
    "created_at_unix_ms, updated_at_unix_ms";
constexpr char kExecutionRow[] =
    R"(INSERT INTO "tool_executions" ("id", "session_id", "project_id", "tool_name", )"
    R"("target_path", "args_json", "result_success", "result_summary", "duration_ms", )"
    R"("authz_result", "truncated", "created_at") VALUES (?, ?, )"
    R"(COALESCE((SELECT "id" FROM "projects" WHERE "path" = ? LIMIT 1), ''), )"
    R"(?, ?, ?, ?, ?, ?, ?, ?, ?))";
constexpr char kMessage[] =
    R"(INSERT INTO "diagnosis_history_messages" ("id","session_id","role","content",)"
    R"("content_blocks_json","round_no","seq","created_at") VALUES (?,?,?,?,?,?,?,?))";
constexpr char kTouchSession[] =
    R"(UPDATE "diagnosis_history_sessions" SET "updated_at" = CASE WHEN "updated_at" < ? )"
    R"(THEN ? ELSE "updated_at" END WHERE "id" = ?)";
// The texts the index holds of a message, as the indexer gives them.
constexpr char kIndexMessages[] =
    R"(INSERT INTO "diagnosis_history_messages_fts"(rowid, content, content_blocks_json) )"
    R"(SELECT m.rowid, CASE WHEN instr(LOWER(printf('%s', m.content_blocks_json)), )"
    R"(replace(replace(replace(json_quote(LOWER(printf('%s', m.content))), '&', '\u0026'), )"
    R"('<', '\u003c'), '>', '\u003e')) > 0 THEN '' ELSE LOWER(printf('%s', m.content)) END, )"
    R"(LOWER(printf('%s', m.content_blocks_json)) FROM "diagnosis_history_messages" AS m )"
    R"(WHERE m.rowid > ? AND m.rowid <= ?)";
constexpr char kIndexProgress[] =
    R"(UPDATE "diagnosis_history_messages_fts_progress" SET "done" = ?)";

double SystemCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
}

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A 32-digit hex id, distinct per `n`, as the client's ids look.
std::string HexID(uint64_t salt, uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(salt),
                static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ULL));
  return buf;
}

using Value = std::variant<int64_t, std::string_view>;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      st_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return st_ != nullptr; }

  // Binds `args` (texts must outlive the run) and steps to the end; false on an error or when no
  // row changed.
  bool Run(std::initializer_list<Value> args) {
    int i = 0;
    for (const Value& v : args) {
      ++i;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        sqlite3_bind_int64(st_, i, *n);
      } else {
        const std::string_view s = std::get<std::string_view>(v);
        sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
    }
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    return rc == SQLITE_DONE && (sqlite3_stmt_readonly(st_) || sqlite3_changes(db_) > 0);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// What the log's hook counts: the checkpoints' CPU and the pages the commits wrote.
struct LogCount {
  double checkpoint = 0;  // CPU seconds
  int64_t pages = 0;
  int64_t last = 0;  // the log's length after the last commit
};

// Copies the log back as SQLite's own hook for wal_autocheckpoint does, counting its CPU.
int CheckpointHook(void* count, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<LogCount*>(count);
  // After a checkpoint the log starts again from its head.
  c->pages += pages >= c->last ? pages - c->last : pages;
  c->last = pages;
  if (pages >= kCheckpointPages) {
    const double before = ProcessCPUSeconds();
    sqlite3_wal_checkpoint(db, name);
    c->checkpoint += ProcessCPUSeconds() - before;
  }
  return SQLITE_OK;
}

// A message's id as the history makes it: the session's and the place's.
std::string MessageID(const std::string& session, int64_t seq) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%06lld", static_cast<long long>(seq));
  return session + buf;
}

// The same text file each call reads, and what the client keeps of its result.
std::string FileText() {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + ": the disk is nearly full\n";
  return text;
}

// A message's blocks as the history writes them: a JSON string of `text` in one block.
std::string Blocks(std::string_view kind, std::string_view text) {
  std::string out = R"([{"kind":")" + std::string(kind) + R"(","text":")";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"}]";
}

struct Store {
  storage::testing::TempDir tmp;
  std::shared_ptr<storage::DB> db;
  std::string project;
  std::string session = HexID(1, 1);
  std::string run = HexID(2, 2);
  LogCount log;
  int64_t last_rowid = 0;
  int64_t indexed = 0;  // the last rowid the index holds
};

std::string Describe(sqlite3* db) {
  std::string out;
  for (const char* pragma : {"journal_mode", "synchronous", "page_size"}) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("PRAGMA ") + pragma;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += " ";
      out += std::string(pragma) + "=" + reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  return out;
}

std::unique_ptr<Store> OpenStore(bool search_index) {
  auto s = std::make_unique<Store>();
  auto db = storage::Open(s->tmp.Join("fenwyr.db"));
  if (!db) return nullptr;
  s->db = *db;
  storage::Conn& conn = s->db->conn();
  s->project = s->tmp.Join("project");
  storage::Project project{.id = "p1", .name = "p", .path = s->project};
  if (!storage::Insert(conn, project)) return nullptr;
  const base::Context ctx;
  if (!agentsvc::ledger::ToolExecutionLedger::NewWithDB(
          ctx, std::shared_ptr<storage::Conn>(s->db, &conn))) {
    return nullptr;
  }
  storage::DiagnosisHistorySession session{.id = s->session,
                                           .server_session_id = s->session,
                                           .project_root = s->project,
                                           .title = "bench",
                                           .prompt = "Why is the disk full?",
                                           .status = "active",
                                           .model_family = "standard",
                                           .reasoning_effort = "auto",
                                           .source = "client"};
  if (!storage::Insert(conn, session)) return nullptr;
  if (search_index && !historysvc::internal::EnsureSearchIndex(conn, ctx)) return nullptr;
  return s;
}

enum Step { kBeginStep, kCompleteStep, kRoundStep, kIndexStep, kSteps };
constexpr const char* kStepNames[kSteps] = {"begin_us", "complete_us", "round_us", "index_us"};

void BM_CallFloor(benchmark::State& state) {
  const bool search_index = state.range(0) != 0;
  const int64_t index_every = state.range(1);
  const bool one_tx = state.range(2) != 0;
  auto s = OpenStore(search_index);
  if (!s) return state.SkipWithError("cannot open the store");
  sqlite3* db = s->db->conn().raw();
  sqlite3_wal_hook(db, CheckpointHook, &s->log);
  state.SetLabel(Describe(db));

  Statement begin_tx(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT"), begin(db, kBegin),
      complete(db, kComplete), execution_row(db, kExecutionRow), message(db, kMessage),
      touch(db, kTouchSession);
  std::unique_ptr<Statement> index_messages, index_progress;
  if (search_index) {
    index_messages = std::make_unique<Statement>(db, kIndexMessages);
    index_progress = std::make_unique<Statement>(db, kIndexProgress);
    if (!index_messages->ok() || !index_progress->ok()) {
      return state.SkipWithError("cannot prepare the index's statements");
    }
  }
  for (const Statement* st :
       {&begin_tx, &commit, &begin, &complete, &execution_row, &message, &touch}) {
    if (!st->ok()) return state.SkipWithError(sqlite3_errmsg(db));
  }
  s->last_rowid = s->indexed = sqlite3_last_insert_rowid(db);

  const std::string file = FileText();
  const std::string output_summary = file.substr(0, 512);
  const std::string row_summary = file.substr(0, 500) + "...";
  const std::string digest(64, 'a');
  const std::string empty_digest(64, 'e');
  const std::string args_json = R"({"path":"notes.txt"})";
  // The tool result's message is the same each call but for its call id.
  const std::string result_head = R"({"args_json":"{\"path\":\"notes.txt\"}","call_id":")";
  std::string preview;
  for (char c : file) {
    if (c == '\n') {
      preview += "\\n";
    } else {
      preview += c;
    }
  }
  const std::string result_tail =
      R"(","error_code":"","mutating":false,"ok":true,"output_preview":")" + preview +
      R"(","target_path":"notes.txt","tool":"read_file","truncated":false})";

  int64_t seq = 1;  // the user's prompt
  // The index's step: every message since its last one.
  auto index = [&]() -> bool {
    if (!search_index || s->indexed >= s->last_rowid) return true;
    if (!index_messages->Run({s->indexed, s->last_rowid})) return false;
    if (!index_progress->Run({s->last_rowid})) return false;
    s->indexed = s->last_rowid;
    return true;
  };

  double spent[kSteps] = {};
  auto one_call = [&](int64_t n, bool measured) -> bool {
    const std::string call_id = "call-" + std::to_string(n);
    const std::string lease = "lease-" + HexID(3, n);
    const std::string row_id = HexID(4, n);
    const int64_t now = 1'797'735'565'288 + n;
    std::string answer;
    // Ten deltas of a session's 1,000.
    for (int64_t t = n % 100 * 10; t < n % 100 * 10 + 10; ++t) {
      answer += "token " + std::to_string(t) + " ";
    }
    const std::string answer_blocks = Blocks("content", answer);
    const std::string result_text = result_head + call_id + result_tail;
    const std::string result_blocks = Blocks("tool", result_text);
    const std::string answer_id = MessageID(s->session, seq + 1);
    const std::string result_id = MessageID(s->session, seq + 2);
    const std::string_view sid = s->session;

    // Each step's CPU without the checkpoints that ran inside it.
    double checkpoint_before = s->log.checkpoint;
    double start = ProcessCPUSeconds();
    auto lap = [&](Step step) {
      const double end = ProcessCPUSeconds();
      if (measured) spent[step] += end - start - (s->log.checkpoint - checkpoint_before);
      checkpoint_before = s->log.checkpoint;
      start = end;
    };
    if (one_tx && !begin_tx.Run({})) return false;
    if (!begin.Run({sid, sid, s->run, call_id, "read_file", digest, lease, now, now, now, now,
                    call_id, s->run})) {
      return false;
    }
    lap(kBeginStep);
    if (!one_tx && !begin_tx.Run({})) return false;
    if (!complete.Run({"executed_ok", int64_t{1}, "", output_summary, digest, int64_t{1},
                       int64_t{0}, "", empty_digest, now, now, sid, sid, s->run, call_id,
                       "read_file", digest, lease}) ||
        !execution_row.Run({row_id, sid, s->project, "read_file", "notes.txt", args_json,
                            int64_t{1}, row_summary, int64_t{0}, "", int64_t{0}, now})) {
      return false;
    }
    if (!one_tx && !commit.Run({})) return false;
    lap(kCompleteStep);
    if (!one_tx && !begin_tx.Run({})) return false;
    if (!message.Run(
            {answer_id, sid, "assistant", answer, answer_blocks, int64_t{0}, seq + 1, now}) ||
        !message.Run({result_id, sid, "system", "[read_file OK]", result_blocks, int64_t{0},
                      seq + 2, now}) ||
        !touch.Run({now, now, sid})) {
      return false;
    }
    s->last_rowid = sqlite3_last_insert_rowid(db);
    seq += 2;
    if (!commit.Run({})) return false;
    lap(kRoundStep);
    if (search_index && (n + 1) % index_every == 0) {
      if (!begin_tx.Run({}) || !index() || !commit.Run({})) return false;
    }
    lap(kIndexStep);
    return true;
  };

  int64_t n = 0;
  for (; n < kWarmCalls; ++n) {
    if (!one_call(n, false)) return state.SkipWithError(sqlite3_errmsg(db));
  }
  if (!begin_tx.Run({}) || !index() || !commit.Run({})) {
    return state.SkipWithError(sqlite3_errmsg(db));
  }
  const double checkpoint_start = s->log.checkpoint;
  const double system_start = SystemCPUSeconds();
  const int64_t pages_start = s->log.pages;
  for (auto _ : state) {
    if (!one_call(n++, true)) return state.SkipWithError(sqlite3_errmsg(db));
  }
  const auto per_call = 1e6 / static_cast<double>(state.iterations());
  state.counters["system_us"] = (SystemCPUSeconds() - system_start) * per_call;
  state.counters["log_pages"] = static_cast<double>(s->log.pages - pages_start) * per_call / 1e6;
  double sum = s->log.checkpoint - checkpoint_start;
  state.counters["checkpoint_us"] = sum * per_call;
  for (int i = 0; i < kSteps; ++i) sum += spent[i];
  if (one_tx) {
    // Its parts are not steps of their own.
    state.counters["records_us"] =
        (spent[kBeginStep] + spent[kCompleteStep] + spent[kRoundStep]) * per_call;
    state.counters["index_us"] = spent[kIndexStep] * per_call;
  } else {
    for (int i = 0; i < kSteps; ++i) state.counters[kStepNames[i]] = spent[i] * per_call;
  }
  state.counters["call_us"] = sum * per_call;
}

// search_index 0 first: the same calls without the index give its floor by difference.
BENCHMARK(BM_CallFloor)
    ->ArgNames({"search_index", "index_every", "one_tx"})
    ->Args({0, 100, 0})
    ->Args({1, 100, 0})
    ->Args({1, 10, 0})
    ->Args({1, 1, 0})
    ->Args({0, 100, 1})
    ->Args({1, 100, 1})
    ->Iterations(kCalls)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenwyr
