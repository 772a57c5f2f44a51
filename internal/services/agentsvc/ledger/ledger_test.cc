#include "internal/services/agentsvc/ledger/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/strings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::ledger {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr int64_t kNow = 1'700'000'000'000;

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    conn_ = std::shared_ptr<storage::Conn>(db_, &db_->conn());
    auto l = ToolExecutionLedger::NewWithDB(ctx_, conn_);
    ASSERT_TRUE(l) << l.error().message();
    ledger_ = *l;
    ledger_->SetClockForTesting([this] { return system_clock::time_point(milliseconds(now_)); });
  }

  static ToolExecutionLedgerKey Key(std::string call = "call-1", std::string tool = "grep",
                                    std::string_view args = "{}") {
    return {"client-1",      "srv-1",         "run-1",
            std::move(call), std::move(tool), ToolExecutionCanonicalArgsSHA256(args)};
  }

  int64_t Rows() {
    auto v = conn_->QueryValue("SELECT COUNT(*) FROM tool_execution_ledger");
    return v && *v ? std::get<int64_t>(**v) : -1;
  }
  // One column of the row of `call`.
  storage::Value Column(const std::string& column, const std::string& call = "call-1") {
    auto st = conn_->Prepare("SELECT " + column + " FROM tool_execution_ledger WHERE call_id = ?");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Bind({call}));
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << "no row for " << call;
    return row && *row ? st->Get(0) : storage::Value{};
  }
  std::string Text(const std::string& column, const std::string& call = "call-1") {
    auto v = Column(column, call);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
  }

  // Makes the table again from its own statement with `part` taken out: the form of an earlier
  // version.
  void RecreateTableWithout(const std::string& part) {
    auto sql = conn_->QueryValue(
        "SELECT sql FROM sqlite_master WHERE name = 'tool_execution_ledger' AND type = 'table'");
    ASSERT_TRUE(sql && *sql);
    std::string earlier = std::get<std::string>(**sql);
    const size_t at = earlier.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    earlier.erase(at, part.size());
    ASSERT_TRUE(conn_->Exec("DROP TABLE tool_execution_ledger"));
    ASSERT_TRUE(conn_->Exec(earlier));
  }

  // Begins `key` under "lease-1" and returns the row.
  ToolExecutionLedgerEntry Begin(const ToolExecutionLedgerKey& key) {
    LedgerReply r = ledger_->BeginExecution(ctx_, key, "lease-1");
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.began);
    return r.entry;
  }

  base::Context ctx_;
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::Conn> conn_;
  std::shared_ptr<ToolExecutionLedger> ledger_;
  int64_t now_ = kNow;
};

TEST_F(LedgerTest, TableHasEveryColumnInOrderAndTheReplayIndex) {
  std::vector<std::string> columns;
  {
    auto st = conn_->Prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind({std::string(kLedgerTable)}));
    while (*st->Step()) {
      columns.push_back(st->Text(0) + " " + st->Text(1) + (st->Int(2) ? "!" : ""));
    }
  }
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "id INTEGER",
                         "client_session_id TEXT!",
                         "server_session_id TEXT!",
                         "run_id TEXT!",
                         "call_id TEXT!",
                         "tool TEXT!",
                         "canonical_args_sha256 TEXT!",
                         "status TEXT!",
                         "decision TEXT!",
                         "decision_reason_summary TEXT!",
                         "decision_reason_sha256 TEXT!",
                         "result_ok INTEGER",
                         "result_error_code TEXT!",
                         "result_output_summary TEXT!",
                         "result_output_sha256 TEXT!",
                         "result_output_truncated INTEGER!",
                         "result_truncated INTEGER!",
                         "last_error_summary TEXT!",
                         "last_error_sha256 TEXT!",
                         "execution_attempt INTEGER!",
                         "lease_token TEXT!",
                         "created_at_unix_ms INTEGER!",
                         "updated_at_unix_ms INTEGER!",
                         "observed_at_unix_ms INTEGER!",
                         "began_at_unix_ms INTEGER",
                         "completed_at_unix_ms INTEGER",
                         "unknown_at_unix_ms INTEGER",
                         "service_session_id TEXT!",
                     }));
  std::vector<std::string> indexed;
  {
    auto idx =
        conn_->Prepare("SELECT name FROM pragma_index_info('idx_tool_execution_ledger_replay')");
    ASSERT_TRUE(idx);
    while (*idx->Step()) indexed.push_back(idx->Text(0));
  }
  EXPECT_EQ(indexed,
            (std::vector<std::string>{"client_session_id", "server_session_id", "run_id", "call_id",
                                      "tool", "canonical_args_sha256", "status"}));
  // A status outside the list is refused by the table itself.
  EXPECT_FALSE(conn_->Exec(
      "INSERT INTO tool_execution_ledger (client_session_id, server_session_id, run_id, call_id, "
      "tool, canonical_args_sha256, status, created_at_unix_ms, updated_at_unix_ms, "
      "observed_at_unix_ms) VALUES ('a','b','c','d','e','f','done',1,1,1)"));
  // A second ledger over the same table opens it as it is.
  EXPECT_TRUE(ToolExecutionLedger::NewWithDB(ctx_, conn_));
  EXPECT_FALSE(ToolExecutionLedger::NewWithDB(ctx_, nullptr));
}

// Every index is written at each call's begin: a table opened from an earlier form keeps only the
// call scope's, the replay index and the run's.
TEST_F(LedgerTest, OpeningDropsTheIndexesOfEarlierForms) {
  for (const char* sql :
       {"CREATE INDEX idx_tool_execution_ledger_server_call ON tool_execution_ledger "
        "(server_session_id, call_id)",
        "CREATE INDEX idx_tool_execution_ledger_client_call ON tool_execution_ledger "
        "(client_session_id, call_id)",
        "CREATE INDEX idx_tool_execution_ledger_run_call ON tool_execution_ledger "
        "(call_id, run_id)"}) {
    ASSERT_TRUE(conn_->Exec(sql));
  }
  ASSERT_TRUE(ToolExecutionLedger::NewWithDB(ctx_, conn_));
  std::vector<std::string> names;
  {
    auto st = conn_->Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
        "'tool_execution_ledger' ORDER BY name");
    ASSERT_TRUE(st);
    while (*st->Step()) names.push_back(st->Text(0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"idx_tool_execution_ledger_replay",
                                             "idx_tool_execution_ledger_run",
                                             "sqlite_autoindex_tool_execution_ledger_1"}));
}

// A table of the earlier form, whose ids came from the sequence table, is opened in the plain
// form with every row and id kept, and later rows still take higher ids.
TEST_F(LedgerTest, OpeningRenumbersATableOfTheAutoincrementForm) {
  auto sql = conn_->QueryValue(
      "SELECT sql FROM sqlite_master WHERE name = 'tool_execution_ledger' AND type = 'table'");
  ASSERT_TRUE(sql && *sql);
  std::string earlier = std::get<std::string>(**sql);
  const size_t key = earlier.find("PRIMARY KEY");
  ASSERT_NE(key, std::string::npos);
  earlier.insert(key + std::string("PRIMARY KEY").size(), " AUTOINCREMENT");
  ASSERT_TRUE(conn_->Exec("DROP TABLE tool_execution_ledger"));
  ASSERT_TRUE(conn_->Exec(earlier));
  Begin(Key("call-1"));
  Begin(Key("call-2"));
  ASSERT_TRUE(conn_->Exec("DELETE FROM tool_execution_ledger WHERE call_id = 'call-1'"));
  ASSERT_TRUE(conn_->Exec("UPDATE tool_execution_ledger SET id = 40"));

  auto reopened = ToolExecutionLedger::NewWithDB(ctx_, conn_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  sql = conn_->QueryValue(
      "SELECT sql FROM sqlite_master WHERE name = 'tool_execution_ledger' AND type = 'table'");
  ASSERT_TRUE(sql && *sql);
  EXPECT_EQ(base::ToLowerASCII(std::get<std::string>(**sql)).find("autoincrement"),
            std::string::npos);
  EXPECT_EQ(std::get<int64_t>(Column("id", "call-2")), 40);
  EXPECT_EQ(Text("status", "call-2"), kExecuting);
  ledger_ = *reopened;
  Begin(Key("call-3"));
  EXPECT_GT(std::get<int64_t>(Column("id", "call-3")), 40);
  auto indexes = conn_->QueryValue(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
      "'tool_execution_ledger'");
  ASSERT_TRUE(indexes && *indexes);
  EXPECT_EQ(std::get<int64_t>(**indexes), 3);
}

TEST(LedgerDigestTest, IsSHA256InLowerHex) {
  EXPECT_EQ(ToolExecutionCanonicalArgsSHA256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToolExecutionCanonicalArgsSHA256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(LedgerTest, KeysAreNormalisedAndChecked) {
  const std::string upper = "ABCDEF" + std::string(58, '0');
  ToolExecutionLedgerKey padded = Key();
  padded.canonical_args_sha256 = " " + upper + " ";
  padded.call_id = "  call-1 ";
  LedgerReply r = ledger_->Observe(ctx_, padded);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.entry.key.canonical_args_sha256, base::ToLowerASCII(upper));
  EXPECT_EQ(r.entry.key.call_id, "call-1");

  const struct {
    std::string name;
    ToolExecutionLedgerKey key;
    std::string error;
  } cases[] = {
      {"empty run id",
       {"c", "s", "", "x", "grep", std::string(64, 'a')},
       "tool execution ledger: key fields are required"},
      {"blank tool",
       {"c", "s", "r", "x", "  ", std::string(64, 'a')},
       "tool execution ledger: key fields are required"},
      {"63 characters",
       {"c", "s", "r", "x", "grep", std::string(63, 'a')},
       "tool execution ledger: canonical args sha256 must be 64 hex chars"},
      {"not hexadecimal",
       {"c", "s", "r", "x", "grep", std::string(63, 'a') + "g"},
       "tool execution ledger: canonical args sha256 is not hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger_->Observe(ctx_, c.key).err.message(), c.error);
    EXPECT_EQ(ledger_->BeginExecution(ctx_, c.key, "l").err.message(), c.error);
  }
  EXPECT_EQ(Rows(), 1);
}

TEST_F(LedgerTest, ObservingTwiceKeepsOneRow) {
  LedgerReply first = ledger_->Observe(ctx_, Key());
  now_ += 5;
  LedgerReply second = ledger_->Observe(ctx_, Key());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second.entry.status, kObserved);
  EXPECT_EQ(second.entry.updated_at, system_clock::time_point(milliseconds(kNow)));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(LedgerTest, ACallIDAgainWithAnotherToolOrOtherArgumentsIsAConflictForGood) {
  const ToolExecutionLedgerKey grep = Key("call-1", "grep", R"({"q":"a"})");
  ASSERT_TRUE(ledger_->Observe(ctx_, grep).ok());
  for (const auto& other :
       {Key("call-1", "read", R"({"q":"a"})"), Key("call-1", "grep", R"({"q":"b"})")}) {
    LedgerReply r = ledger_->BeginExecution(ctx_, other, "lease-x");
    EXPECT_TRUE(base::Is(r.err, kErrCallConflict)) << r.err.message();
    EXPECT_FALSE(r.began);
    EXPECT_EQ(r.entry.status, kConflict);
  }
  EXPECT_EQ(Text("last_error_summary"),
            "call_id reused with different tool or canonical args hash");
  EXPECT_EQ(Text("last_error_sha256"),
            ToolExecutionCanonicalArgsSHA256(
                "call_id reused with different tool or canonical args hash"));
  // The first tool still finds its row, which never begins and never replays.
  LedgerReply again = ledger_->BeginExecution(ctx_, grep, "lease-1");
  EXPECT_TRUE(again.ok()) << again.err.message();
  EXPECT_FALSE(again.began);
  EXPECT_EQ(again.entry.status, kConflict);
  EXPECT_EQ(again.entry.key.tool, "grep");
  auto replay = ledger_->GetReplayResult(ctx_, grep);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(*replay);
}

TEST_F(LedgerTest, OnlyOneOfManyConcurrentBeginsRuns) {
  std::atomic<int> began{0};
  std::vector<std::jthread> tasks;
  tasks.reserve(8);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      LedgerReply r = ledger_->BeginExecution(ctx_, Key(), "lease-" + std::to_string(i));
      EXPECT_TRUE(r.ok()) << r.err.message();
      if (r.began) ++began;
    });
  }
  tasks.clear();
  EXPECT_EQ(began.load(), 1);
  EXPECT_EQ(std::get<int64_t>(Column("execution_attempt")), 1);
}

TEST_F(LedgerTest, BeginStartsOnlyFromAStatusBeforeExecution) {
  Begin(Key());
  LedgerReply again = ledger_->BeginExecution(ctx_, Key(), "lease-2");
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again.began);
  EXPECT_EQ(again.entry.lease_token, "lease-1");
  EXPECT_EQ(again.entry.execution_attempt, 1);

  // A pending authorization does not begin; a blank lease token is made from the call id.
  const ToolExecutionLedgerKey pending = Key("call-2");
  LedgerReply decided = ledger_->RecordDecision(ctx_, pending, {kAuthzPending, " ask ", "why"});
  ASSERT_TRUE(decided.ok()) << decided.err.message();
  EXPECT_EQ(decided.entry.decision, "ask");
  EXPECT_EQ(decided.entry.decision_reason_sha256, ToolExecutionCanonicalArgsSHA256("why"));
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, pending, "").began);
  EXPECT_EQ(ledger_->RecordDecision(ctx_, pending, {"done", "", ""}).err.message(),
            "tool execution ledger: invalid decision status \"done\"");
  ASSERT_TRUE(ledger_->RecordDecision(ctx_, pending, {kAuthzApproved, "yes", ""}).ok());
  LedgerReply blank = ledger_->BeginExecution(ctx_, pending, "  ");
  EXPECT_TRUE(blank.began);
  EXPECT_EQ(blank.entry.lease_token,
            ToolExecutionCanonicalArgsSHA256("call-2/" + std::to_string(kNow)));
}

// The row a new call's begin answers is the row as stored, whether the lease token is given or
// made, and with the key as normalised.
TEST_F(LedgerTest, BeginOfANewCallAnswersTheStoredRow) {
  for (const char* lease : {"lease-7", " "}) {
    SCOPED_TRACE(lease);
    ToolExecutionLedgerKey raw = Key(std::string("call-") + lease);
    raw.client_session_id = " " + raw.client_session_id + " ";
    for (char& c : raw.canonical_args_sha256) c = static_cast<char>(std::toupper(c));
    LedgerReply begun = ledger_->BeginExecution(ctx_, raw, lease);
    ASSERT_TRUE(begun.ok()) << begun.err.message();
    ASSERT_TRUE(begun.began);
    // Observing a row that exists reads it back unchanged.
    LedgerReply stored = ledger_->Observe(ctx_, raw);
    ASSERT_TRUE(stored.ok()) << stored.err.message();
    const ToolExecutionLedgerEntry& a = begun.entry;
    const ToolExecutionLedgerEntry& b = stored.entry;
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.key.client_session_id, "client-1");
    EXPECT_EQ(std::tie(a.status, a.decision, a.decision_reason_summary, a.decision_reason_sha256,
                       a.result_output_sha256, a.last_error_summary, a.last_error_sha256,
                       a.lease_token, a.execution_attempt, a.created_at, a.updated_at),
              std::tie(b.status, b.decision, b.decision_reason_summary, b.decision_reason_sha256,
                       b.result_output_sha256, b.last_error_summary, b.last_error_sha256,
                       b.lease_token, b.execution_attempt, b.created_at, b.updated_at));
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.status, kExecuting);
  }
}

TEST_F(LedgerTest, CompleteStoresASummaryUnderTheLease) {
  Begin(Key());
  LedgerReply wrong = ledger_->Complete(ctx_, Key(), "lease-2", {.ok = true, .output = "x"});
  EXPECT_TRUE(base::Is(wrong.err, kErrLeaseMismatch));
  EXPECT_EQ(Text("status"), kExecuting);

  // 600 two-byte characters: 512 characters are kept, and the digest is of the whole.
  std::string output;
  for (int i = 0; i < 600; ++i) output += "é";
  LedgerReply done = ledger_->Complete(ctx_, Key(), " lease-1 ",
                                       {.ok = false, .output = output, .error_code = " E_IO "});
  ASSERT_TRUE(done.ok()) << done.err.message();
  EXPECT_EQ(done.entry.status, kExecutedFailed);
  EXPECT_EQ(done.entry.lease_token, "");
  EXPECT_EQ(std::get<int64_t>(Column("result_ok")), 0);
  EXPECT_EQ(std::get<int64_t>(Column("result_output_truncated")), 1);
  EXPECT_EQ(std::get<int64_t>(Column("result_truncated")), 0);
  EXPECT_EQ(Text("result_error_code"), "E_IO");
  EXPECT_EQ(Text("last_error_summary"), " E_IO ");
  EXPECT_EQ(Text("result_output_sha256"), ToolExecutionCanonicalArgsSHA256(output));

  auto replay = ledger_->GetReplayResult(ctx_, Key());
  ASSERT_TRUE(replay && *replay);
  EXPECT_EQ(
      **replay,
      (tools::ToolResult{
          .ok = false, .output = output.substr(0, 1024), .error_code = "E_IO", .truncated = true}));

  // Final: a repeated complete or a late unknown outcome changes nothing.
  EXPECT_TRUE(ledger_->Complete(ctx_, Key(), "lease-1", {.ok = true}).ok());
  EXPECT_TRUE(ledger_->MarkUnknownOutcome(ctx_, Key(), "lease-1", {}).ok());
  EXPECT_EQ(Text("status"), kExecutedFailed);
}

TEST_F(LedgerTest, SummariesAreRedactedAndDigestTheWholeText) {
  const std::string output =
      "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEsecret\n-----END RSA PRIVATE KEY-----\n";
  Begin(Key());
  ASSERT_TRUE(ledger_->Complete(ctx_, Key(), "lease-1", {.ok = true, .output = output}).ok());
  EXPECT_EQ(Text("result_output_summary").find("MIIEsecret"), std::string::npos);
  EXPECT_EQ(Text("result_output_sha256"), ToolExecutionCanonicalArgsSHA256(output));
  Begin(Key("call-2"));
  ASSERT_TRUE(
      ledger_->MarkUnknownOutcome(ctx_, Key("call-2"), "lease-1", base::Error::New(output)).ok());
  EXPECT_EQ(Text("last_error_summary", "call-2").find("MIIEsecret"), std::string::npos);
  EXPECT_EQ(Text("last_error_sha256", "call-2"), ToolExecutionCanonicalArgsSHA256(output));
}

TEST_F(LedgerTest, AnUnknownOutcomeIsNeverReplayedNorCompleted) {
  auto never = ledger_->GetReplayResult(ctx_, Key("never"));
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_EQ(Rows(), 0);

  Begin(Key());
  EXPECT_TRUE(
      base::Is(ledger_->MarkUnknownOutcome(ctx_, Key(), "other", {}).err, kErrLeaseMismatch));
  LedgerReply unknown = ledger_->MarkUnknownOutcome(ctx_, Key(), "lease-1", {});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.entry.status, kUnknownOutcome);
  EXPECT_EQ(unknown.entry.last_error_summary, "unknown tool execution outcome");
  LedgerReply late = ledger_->Complete(ctx_, Key(), "lease-1", {.ok = true, .output = "late"});
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(late.entry.status, kUnknownOutcome);
  EXPECT_FALSE(*ledger_->GetReplayResult(ctx_, Key()));
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, Key(), "lease-2").began);
}

// A call whose question to the user was withdrawn never ran: it can be begun again, once.
TEST_F(LedgerTest, AReleasedCallIsBegunAgainAndAFinalOneIsNotReleased) {
  Begin(Key());
  EXPECT_TRUE(base::Is(ledger_->ReleaseUnstarted(ctx_, Key(), "other").err, kErrLeaseMismatch));
  LedgerReply released = ledger_->ReleaseUnstarted(ctx_, Key(), "lease-1");
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released.entry.status, kObserved);
  EXPECT_EQ(released.entry.lease_token, "");
  LedgerReply again = ledger_->BeginExecution(ctx_, Key(), "lease-2");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.began);
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, Key(), "lease-3").began);

  ASSERT_TRUE(ledger_->Complete(ctx_, Key(), "lease-2", {.ok = true, .output = "ran"}).ok());
  LedgerReply late = ledger_->ReleaseUnstarted(ctx_, Key(), "lease-2");
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(late.entry.status, kExecutedOK);
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, Key(), "lease-4").began);
}

// A call begun under one scope of a run is found from any other scope of that run, whatever
// session ids the two knew: the service's session id learnt later, a new client session after a
// restart, a session the first client never heard named. A call id of another run is another call.
TEST_F(LedgerTest, ABegunCallIsFoundFromAnyOtherScopeOfItsRun) {
  auto scoped = [](std::string client, std::string server, std::string run,
                   std::string call = "call-1") {
    ToolExecutionLedgerKey k = Key(std::move(call));
    k.client_session_id = std::move(client);
    k.server_session_id = std::move(server);
    k.run_id = std::move(run);
    return k;
  };
  Begin(scoped("client-1", "client-1", "run-1"));  // before the service named its session
  Begin(scoped("client-1", "srv-1", "run-1", "call-done"));
  ASSERT_TRUE(ledger_
                  ->Complete(ctx_, scoped("client-1", "srv-1", "run-1", "call-done"), "lease-1",
                             {.ok = true, .output = "done"})
                  .ok());
  ASSERT_TRUE(ledger_->Observe(ctx_, scoped("client-1", "srv-1", "run-1", "call-seen")).ok());
  Begin(scoped("client-7", "client-7", "run-7", "call-7"));  // a session never named

  struct Case {
    ToolExecutionLedgerKey from;
    std::string status;     // empty: nothing found
    bool replayed = false;  // its own scope holds the result "done"
  };
  const Case cases[] = {
      {scoped("client-1", "srv-1", "run-1"), kExecuting},  // the service's id learnt since
      {scoped("client-2", "srv-1", "run-1", "call-done"), kExecutedOK},  // a new client id
      // A restart's new session, with ids no row of the run pairs with the ones it ran under.
      {scoped("client-2", "srv-2", "run-1"), kExecuting},
      {scoped("srv-8", "srv-8", "run-7", "call-7"), kExecuting},
      {scoped("client-8", "client-8", "run-1", "call-done"), kExecutedOK},
      {scoped("client-2", "client-1", "run-2"), ""},  // another run of the session
      {scoped("client-1", "srv-1", "run-2", "call-done"), ""},
      {scoped("client-1", "client-1", "run-1"), ""},            // its own scope is not another
      {scoped("client-2", "srv-1", "run-1", "call-seen"), ""},  // never begun
      {scoped("client-1", "srv-1", "run-1", "call-done"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.client_session_id + "/" + c.from.server_session_id + "/" + c.from.run_id +
                 "/" + c.from.call_id);
    auto found = ledger_->FindBegunElsewhere(ctx_, c.from);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found ? (*found)->status : "", c.status);
    auto replay = ledger_->GetReplayResult(ctx_, c.from);
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_EQ(*replay ? (*replay)->output : "", c.replayed ? "done" : "");
    // The one read the tool-call entry makes answers both alike.
    auto sight = ledger_->Sight(ctx_, c.from);
    ASSERT_TRUE(sight) << sight.error().message();
    EXPECT_EQ(sight->begun_elsewhere ? sight->begun_elsewhere->status : "", c.status);
    EXPECT_EQ(sight->replay, *replay);
  }
  EXPECT_EQ((*ledger_->FindBegunElsewhere(ctx_, cases[1].from))->result->output, "done");
  EXPECT_FALSE(ledger_->FindBegunElsewhere(ctx_, scoped("", "srv-1", "run-1")));
}

// A run id is the service's to set, and a service may name it again in a later session: a call
// is found by its run and call id, except that two rows that each know their service session, and
// know different ones, are not the same call. Rows from before the ledger kept that still match by
// run and call id.
TEST_F(LedgerTest, ACallOfARunIdAnotherServiceSessionReusedIsAnotherCall) {
  auto scoped = [](std::string client, std::string server, std::string tool = "grep") {
    ToolExecutionLedgerKey k = Key("call-1", std::move(tool));
    k.client_session_id = std::move(client);
    k.server_session_id = std::move(server);
    return k;
  };
  Begin(scoped("client-a", "srv-a"));
  ASSERT_TRUE(
      ledger_->Complete(ctx_, scoped("client-a", "srv-a"), "lease-1", {.ok = true, .output = "a"})
          .ok());
  const struct {
    ToolExecutionLedgerKey key;
    bool same_call;
  } cases[] = {
      {scoped("client-b", "srv-b"), false},           // a later session that reused the run id
      {scoped("client-b", "srv-b", "write"), false},  // not a conflict either
      {scoped("client-c", "client-c"), true},         // the service has not named its session yet
      {scoped("client-d", "srv-a"), true},            // a restart's new client in the same session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.client_session_id + "/" + c.key.server_session_id + "/" + c.key.tool);
    auto sight = ledger_->Sight(ctx_, c.key);
    ASSERT_TRUE(sight) << sight.error().message();
    EXPECT_EQ(sight->begun_elsewhere.has_value(), c.same_call);
    auto found = ledger_->FindBegunElsewhere(ctx_, c.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.same_call);
    if (c.same_call) {
      EXPECT_EQ((*found)->result->output, "a");
    }
  }
  // The later session's call begins as the new call it is, in one statement.
  std::optional<LedgerReply> fresh = ledger_->BeginUnseen(ctx_, cases[0].key, "lease-b");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->began);
  EXPECT_EQ(Text("service_session_id", "call-1"), "srv-a");
  EXPECT_FALSE(ledger_->BeginUnseen(ctx_, cases[2].key, "lease-c"));
  EXPECT_FALSE(ledger_->BeginUnseen(ctx_, cases[3].key, "lease-d"));
}

// A table of the form before the service session was kept gets the column by the migrator; its
// rows know none, so they match a call of their run and call id from any session as before.
TEST_F(LedgerTest, RowsOfTheFormWithoutTheServiceSessionStillMatchByRunAndCall) {
  ASSERT_NO_FATAL_FAILURE(RecreateTableWithout("service_session_id TEXT NOT NULL DEFAULT '',"));
  ASSERT_TRUE(conn_->Exec(
      "INSERT INTO tool_execution_ledger (client_session_id, server_session_id, run_id, call_id, "
      "tool, canonical_args_sha256, status, lease_token, created_at_unix_ms, "
      "updated_at_unix_ms, observed_at_unix_ms) VALUES ('client-a', 'srv-a', 'run-1', 'call-1', "
      "'grep', ?, 'executing', 'lease-a', 1, 1, 1)",
      {ToolExecutionCanonicalArgsSHA256("{}")}));
  auto reopened = ToolExecutionLedger::NewWithDB(ctx_, conn_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(Text("service_session_id"), "");
  ToolExecutionLedgerKey later = Key();
  later.client_session_id = "client-b";
  later.server_session_id = "srv-b";
  auto found = (*reopened)->FindBegunElsewhere(ctx_, later);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, kExecuting);
  EXPECT_FALSE((*reopened)->BeginUnseen(ctx_, later, "lease-b"));
}

// A call whose card waits for the user is held apart from one that runs: a client killed while it
// asked leaves a call that never ran, which a later client begins again (and asks again) instead
// of holding it pending. While this process asks, the call is begun as before.
TEST_F(LedgerTest, ACallLeftWaitingForTheUserByAnEndedProcessIsBegunAgain) {
  auto scoped = [](std::string client, std::string call = "call-1") {
    ToolExecutionLedgerKey k = Key(std::move(call));
    k.client_session_id = std::move(client);
    return k;
  };
  const std::string lease = NewLeaseToken();
  EXPECT_TRUE(LeaseOfThisProcess(lease));
  EXPECT_FALSE(LeaseOfThisProcess("lease-1"));
  ASSERT_TRUE(ledger_->BeginExecution(ctx_, scoped("client-a"), lease).began);
  LedgerReply waiting = ledger_->AwaitUser(ctx_, scoped("client-a"), lease, true);
  ASSERT_TRUE(waiting.ok()) << waiting.err.message();
  EXPECT_EQ(waiting.entry.status, kAwaitingUser);
  EXPECT_TRUE(base::Is(ledger_->AwaitUser(ctx_, scoped("client-a"), "lease-x", false).err,
                       kErrLeaseMismatch));
  // This process still asks: another scope finds the call begun, its own scope does not begin it.
  EXPECT_EQ(ledger_->Sight(ctx_, scoped("client-b"))->begun_elsewhere->status, kAwaitingUser);
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, scoped("client-a"), NewLeaseToken()).began);
  // Answered, the call runs.
  EXPECT_EQ(ledger_->AwaitUser(ctx_, scoped("client-a"), lease, false).entry.status, kExecuting);
  ASSERT_EQ(ledger_->AwaitUser(ctx_, scoped("client-a"), lease, true).entry.status, kAwaitingUser);

  // The process that asked ended: its lease is not this process's.
  ASSERT_TRUE(conn_->Exec("UPDATE tool_execution_ledger SET lease_token = 'lease-of-the-dead'"));
  auto sight = ledger_->Sight(ctx_, scoped("client-b"));
  ASSERT_TRUE(sight);
  EXPECT_FALSE(sight->begun_elsewhere);
  EXPECT_FALSE(*ledger_->FindBegunElsewhere(ctx_, scoped("client-b")));
  EXPECT_FALSE(ledger_->BeginUnseen(ctx_, scoped("client-b"), NewLeaseToken()));
  EXPECT_TRUE(ledger_->BeginExecution(ctx_, scoped("client-b"), NewLeaseToken()).began);
  // Its own scope takes it over too, once.
  const std::string again = NewLeaseToken();
  LedgerReply own = ledger_->BeginExecution(ctx_, scoped("client-a"), again);
  EXPECT_TRUE(own.began);
  EXPECT_EQ(own.entry.status, kExecuting);
  EXPECT_EQ(own.entry.lease_token, again);
  EXPECT_EQ(own.entry.execution_attempt, 2);
  EXPECT_FALSE(ledger_->BeginExecution(ctx_, scoped("client-a"), NewLeaseToken()).began);

  // A call that ends while it still waits never ran: not an unknown outcome. One answered while it
  // waited (a refusal, say) completes.
  const std::string other = NewLeaseToken();
  ASSERT_TRUE(ledger_->BeginExecution(ctx_, scoped("client-a", "call-2"), other).began);
  ASSERT_TRUE(ledger_->AwaitUser(ctx_, scoped("client-a", "call-2"), other, true).ok());
  LedgerReply ended = ledger_->MarkUnknownOutcome(ctx_, scoped("client-a", "call-2"), other, {});
  ASSERT_TRUE(ended.ok()) << ended.err.message();
  EXPECT_EQ(ended.entry.status, kObserved);
  const std::string third = NewLeaseToken();
  ASSERT_TRUE(ledger_->BeginExecution(ctx_, scoped("client-a", "call-2"), third).began);
  ASSERT_TRUE(ledger_->AwaitUser(ctx_, scoped("client-a", "call-2"), third, true).ok());
  LedgerReply refused = ledger_->Complete(ctx_, scoped("client-a", "call-2"), third,
                                          {.ok = false, .error_code = "TOOL:USER_DENIED"});
  ASSERT_TRUE(refused.ok()) << refused.err.message();
  EXPECT_EQ(refused.entry.status, kExecutedFailed);
}

// A table whose statuses knew no call waiting for the user is made again with every row, so the
// status can be kept.
TEST_F(LedgerTest, OpeningATableWithoutTheWaitingStatusKeepsItsRows) {
  ASSERT_NO_FATAL_FAILURE(RecreateTableWithout("'awaiting_user', "));
  const std::string lease = NewLeaseToken();
  ASSERT_TRUE(ledger_->BeginExecution(ctx_, Key(), lease).began);
  EXPECT_FALSE(ledger_->AwaitUser(ctx_, Key(), lease, true).ok());

  auto reopened = ToolExecutionLedger::NewWithDB(ctx_, conn_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(Text("status"), kExecuting);
  EXPECT_EQ(Text("lease_token"), lease);
  LedgerReply waiting = (*reopened)->AwaitUser(ctx_, Key(), lease, true);
  ASSERT_TRUE(waiting.ok()) << waiting.err.message();
  EXPECT_EQ(Text("status"), kAwaitingUser);
}

// The one-statement begin takes only a call its run has no row of under any scope; otherwise it
// changes nothing and the usual steps judge the call.
TEST_F(LedgerTest, BeginUnseenTakesOnlyACallItsRunHasNoRowOf) {
  auto scoped = [](std::string server, std::string run, std::string call) {
    ToolExecutionLedgerKey k = Key(std::move(call));
    k.server_session_id = std::move(server);
    k.run_id = std::move(run);
    return k;
  };
  Begin(scoped("client-1", "run-1", "call-1"));  // before the service named its session
  ASSERT_TRUE(ledger_->Observe(ctx_, scoped("srv-1", "run-1", "call-seen")).ok());
  ToolExecutionLedgerKey bad = Key("call-bad");
  bad.canonical_args_sha256 = "xyz";
  const struct {
    ToolExecutionLedgerKey key;
    bool begins;
  } cases[] = {
      {scoped("srv-1", "run-1", "call-1"), false},     // begun under another scope of the run
      {scoped("srv-1", "run-1", "call-seen"), false},  // its own scope has a row
      {scoped("srv-1", "run-2", "call-1"), true},      // the call id of another run
      {scoped("srv-1", "run-1", "call-new"), true},
      {scoped("srv-1", "run-1", "call-new"), false},  // the same again
      {bad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.server_session_id + "/" + c.key.run_id + "/" + c.key.call_id);
    const int64_t before = Rows();
    std::optional<LedgerReply> fresh = ledger_->BeginUnseen(ctx_, c.key, " lease-9 ");
    ASSERT_EQ(fresh.has_value(), c.begins);
    EXPECT_EQ(Rows(), before + (c.begins ? 1 : 0));
    if (!c.begins) continue;
    EXPECT_TRUE(fresh->ok());
    EXPECT_TRUE(fresh->began);
    LedgerReply stored = ledger_->Observe(ctx_, c.key);
    ASSERT_TRUE(stored.ok()) << stored.err.message();
    EXPECT_EQ(fresh->entry.key, stored.entry.key);
    EXPECT_EQ(std::tie(fresh->entry.status, fresh->entry.lease_token,
                       fresh->entry.execution_attempt, fresh->entry.created_at),
              std::tie(stored.entry.status, stored.entry.lease_token,
                       stored.entry.execution_attempt, stored.entry.created_at));
    EXPECT_EQ(stored.entry.lease_token, "lease-9");
  }
}

// What a completion runs beside it is committed with the completed row, and only then; its own
// failure leaves the completion standing.
TEST_F(LedgerTest, CompleteCommitsWhatRunsBesideItWithTheRow) {
  ASSERT_TRUE(conn_->Exec("CREATE TABLE beside (call TEXT)"));
  auto beside = [](std::string call) {
    return [call = std::move(call)](storage::Querier& q) {
      EXPECT_TRUE(q.Exec("INSERT INTO beside (call) VALUES (?)", {call}));
    };
  };
  auto besides = [this] {
    auto v = conn_->QueryValue("SELECT group_concat(call, ',') FROM beside");
    return v && *v && std::holds_alternative<std::string>(**v) ? std::get<std::string>(**v) : "";
  };
  Begin(Key());
  LedgerReply wrong = ledger_->Complete(ctx_, Key(), "lease-2", SummarizeResult({.ok = true}),
                                        beside("wrong lease"));
  EXPECT_TRUE(base::Is(wrong.err, kErrLeaseMismatch));
  EXPECT_FALSE(wrong.also_kept);
  LedgerReply done = ledger_->Complete(ctx_, Key(), "lease-1",
                                       SummarizeResult({.ok = true, .output = "x"}), beside("1"));
  ASSERT_TRUE(done.ok()) << done.err.message();
  EXPECT_TRUE(done.also_kept);
  EXPECT_EQ(done.entry.status, kExecutedOK);
  LedgerReply again = ledger_->Complete(ctx_, Key(), "lease-1", SummarizeResult({.ok = true}),
                                        beside("final already"));
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again.also_kept);
  EXPECT_EQ(besides(), "1");

  Begin(Key("call-2"));
  LedgerReply failing = ledger_->Complete(
      ctx_, Key("call-2"), "lease-1", SummarizeResult({.ok = true}),
      [](storage::Querier& q) { EXPECT_FALSE(q.Exec("INSERT INTO missing (x) VALUES (1)")); });
  ASSERT_TRUE(failing.ok()) << failing.err.message();
  EXPECT_EQ(Text("status", "call-2"), kExecutedOK);
}

TEST_F(LedgerTest, PruningKeepsOpenAndRecentRows) {
  Begin(Key("open"));  // executing, old
  Begin(Key("done-old"));
  ASSERT_TRUE(ledger_->Complete(ctx_, Key("done-old"), "lease-1", {.ok = true}).ok());
  now_ += std::chrono::duration_cast<milliseconds>(ToolExecutionLedger::kFinalRetention).count();
  Begin(Key("done-new"));
  ASSERT_TRUE(ledger_->Complete(ctx_, Key("done-new"), "lease-1", {.ok = true}).ok());
  now_ += 1;
  auto pruned = ledger_->PruneFinal(ctx_);
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Text("status", "open"), kExecuting);
  EXPECT_EQ(Text("status", "done-new"), kExecutedOK);
}

}  // namespace
}  // namespace fenwyr::agentsvc::ledger
