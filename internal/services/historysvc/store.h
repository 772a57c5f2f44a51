#pragma once

// The history service's rules over rows, shared by its files and visible to its tests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc::internal {

using Row = storage::DiagnosisHistorySession;
using MsgRow = storage::DiagnosisHistoryMessage;
using SummaryRow = storage::DiagnosisContextSummary;

inline constexpr char kSessions[] = "diagnosis_history_sessions";
inline constexpr char kMessages[] = "diagnosis_history_messages";

// The statements of one call, all inside the call's transaction when it writes.
struct Tx {
  storage::Querier& conn;
  const base::Context& ctx;

  base::Result<int64_t> Exec(std::string_view sql, const storage::Args& args = {}) const {
    return conn.Exec(sql, args, ctx);
  }
  template <class M>
  base::Result<std::vector<M>> Select(std::string_view suffix,
                                      const storage::Args& args = {}) const {
    return storage::Select<M>(conn, suffix, args, ctx);
  }
  template <class M>
  base::Result<std::optional<M>> SelectOne(std::string_view suffix,
                                           const storage::Args& args = {}) const {
    return storage::SelectOne<M>(conn, suffix, args, ctx);
  }
};

// Runs `fn` as one transaction of `db`.
base::Status InTransaction(storage::DB& db, const base::Context& ctx,
                           const std::function<base::Status(const Tx&)>& fn);

// Runs `fn` as one transaction of `db` and returns what it made.
template <class T>
base::Result<T> InTransactionResult(storage::DB& db, const base::Context& ctx,
                                    const std::function<base::Result<T>(const Tx&)>& fn) {
  std::optional<T> out;
  auto st = InTransaction(db, ctx, [&](const Tx& tx) -> base::Status {
    auto r = fn(tx);
    if (!r) return base::Fail(r.error());
    out.emplace(std::move(*r));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return std::move(*out);
}

// "?, ?, ?" for `n` values.
std::string Placeholders(size_t n);
storage::Args ToArgs(const std::vector<std::string>& values);

std::string Trim(std::string_view s);
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
int SessionSourceRank(std::string_view source);
std::string EffectiveSessionStatus(std::string_view status);
std::string NewID();

Session ToSession(const Row& row);
Message ToMessage(const MsgRow& row);

// Blocks as stored: compact JSON, or the empty text for none.
base::Result<std::string> EncodeBlocks(const std::vector<TranscriptBlock>& blocks);
std::optional<std::vector<TranscriptBlock>> DecodeBlocks(std::string_view text);
std::string CanonicalBlocksJSON(std::string_view text);
bool SameMessagePayload(const MsgRow& a, const MsgRow& b);
bool MessageIDsAllowHeuristicDedup(std::string_view a, std::string_view b);

std::vector<std::string> IdentityKeys(const std::vector<Row>& rows);
std::vector<std::string> SessionIDs(const std::vector<Row>& rows);

base::Result<std::vector<Row>> LoadIdentityGroupTx(const Tx& tx, std::string_view key,
                                                   std::string_view second_key = {});
std::string EffectiveServerSessionID(const std::vector<Row>& rows, std::string_view given);
size_t PreferredSessionIndex(const std::vector<Row>& rows, std::string_view server_id);
Row MergeSessionMetadata(const Row& current, const Row& incoming);
base::Status UpdateSessionRowTx(const Tx& tx, const std::string& id, const Row& row);
base::Status NormalizeParentLinkTx(const Tx& tx, Row& row, bool strict);
base::Result<Row> UpsertSessionTx(const Tx& tx, const UpsertSessionInput& in);

// Coalescing of one session's rows.
base::Result<Row> ResolveSessionTx(const Tx& tx, std::string_view key);
// The id of the row ResolveSessionTx gives.
base::Result<std::string> ResolveSessionIDTx(const Tx& tx, std::string_view key);
base::Result<Row> CoalesceIdentityRowsTx(const Tx& tx, const std::vector<Row>& rows,
                                         std::string_view server_id, bool forced);
base::Status NormalizeTranscriptTx(const Tx& tx, const std::vector<std::string>& keys,
                                   const std::string& target_id,
                                   const std::map<std::string, int>& ranks);
base::Status NormalizeParentLinksTx(const Tx& tx, const std::set<std::string>& keys, bool strict);

// What one transaction's appends learn of their sessions, so that the next append of the batch
// asks the database no second time: the session each asked id resolved to, the highest sequence
// number each session holds, and the newest message time each session's row must show (written
// by FinishAppendBatchTx).
struct AppendBatch {
  std::map<std::string, std::string> resolved;
  std::map<std::string, int64_t> highest_seq;
  std::map<std::string, int64_t> touched;
};
// `batch`, when given, is shared by the appends of one transaction, which must end with
// FinishAppendBatchTx.
base::Result<Message> AppendMessageTx(const Tx& tx, const AppendMessageInput& in,
                                      AppendBatch* batch = nullptr);
// Brings each touched session's update time up to its newest message.
base::Status FinishAppendBatchTx(const Tx& tx, const AppendBatch& batch);
// The session's messages in transcript order, bounded as GetSessionDetail sends them;
// `truncated` tells whether older ones were left out.
base::Result<std::vector<Message>> LoadMessagesTx(const Tx& tx, const std::string& session_id,
                                                  bool& truncated);

// ---- search ----

// At most eight distinct words (by their lower-case form), in query order, letter case kept.
std::vector<std::string> TokenizeQuery(std::string_view query);
// Lower case by code point (simple mappings); bytes that are not UTF-8 are kept as they are.
std::string LowerText(std::string_view text);
// "%word%" for LIKE with the escape character backslash.
std::string LikePattern(std::string_view word);
std::string EscapeLike(std::string_view lower_word);
// The text of a message's blocks for a snippet when its content is blank.
std::string BlocksPlainText(std::string_view blocks_json);

struct Snippet {
  std::string text;
  std::vector<std::array<int64_t, 2>> highlights;
};
Snippet BuildSnippet(std::string_view text, const std::vector<std::string>& words);
std::vector<std::array<int64_t, 2>> MergeRanges(std::vector<std::array<int64_t, 2>> ranges);

// The full-text index of message texts; a pre-filter only. It holds the messages up to the
// rowid its progress row names ("done"), kept in step by triggers; the later ones wait for the
// indexer, and searches read them themselves.
inline constexpr char kSearchIndex[] = "diagnosis_history_messages_fts";
inline constexpr char kIndexProgress[] = "diagnosis_history_messages_fts_progress";
// Makes the index's pieces when they are missing (an earlier form's are dropped); the messages
// are then indexed in steps.
base::Status StartSearchIndex(storage::Conn& conn, const base::Context& ctx);
// Indexes up to `batch` more messages in one transaction; true once every message is indexed.
base::Result<bool> IndexMessagesStep(storage::Conn& conn, const base::Context& ctx, int64_t batch);
// Messages indexed in one transaction of the background build.
inline constexpr int64_t kIndexBatch = 200;
// The whole build at once.
base::Status EnsureSearchIndex(storage::Conn& conn, const base::Context& ctx);

// How long after a message is added the indexer waits before indexing it (with whatever else
// came meanwhile): one transaction for many messages costs a fraction of one for each, and a
// message still streaming is mostly indexed once, when it is whole.
inline constexpr std::chrono::seconds kIndexDelay{30};

// Builds the search index of one database in the background, then indexes the messages added
// later, kIndexDelay after they were noted. Holds the database only while it works.
class SearchIndexer {
 public:
  explicit SearchIndexer(const std::shared_ptr<storage::DB>& db);
  ~SearchIndexer();  // stops and joins
  SearchIndexer(const SearchIndexer&) = delete;
  SearchIndexer& operator=(const SearchIndexer&) = delete;

  bool Ready() const { return ready_.load(); }
  void NoteAdded() EXCLUDES(mu_);
  // Until the build ends; false when it failed.
  bool WaitReady() EXCLUDES(mu_);
  // Indexes what is waiting now and waits for it; false when the index failed.
  bool CatchUpNow() EXCLUDES(mu_);

 private:
  void Run(const std::stop_token& stop) EXCLUDES(mu_);

  const std::weak_ptr<storage::DB> db_;
  std::atomic<bool> ready_{false};
  base::Mutex mu_;
  base::CondVar cv_;
  bool failed_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;  // the thread returned
  bool pending_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mu_);
  // Catch-ups asked for now, and the last one the thread has finished.
  int64_t asked_ GUARDED_BY(mu_) = 0;
  int64_t answered_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: stopped and joined first
};

// The index query that every message matching all `words` answers; empty when no word is long
// enough for the index to narrow anything.
std::string SearchIndexQuery(const std::vector<std::string>& words);
// Whether the index answers precisely the messages that hold `word`; otherwise it answers more,
// and the rule decides.
bool IndexFindsExactly(const std::string& word);

}  // namespace fenwyr::historysvc::internal
