#pragma once

// The local record of agent sessions: one row per session, its transcript messages and its
// context summaries, in the shared database. Every writing call is one store transaction; the
// service keeps no lock of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc {

namespace internal {
class SearchIndexer;
}  // namespace internal

struct Session {
  std::string id;
  std::string server_session_id;
  std::string parent_session_id;
  std::string project_id;
  std::string project_root;
  std::string title;
  std::string prompt;
  std::string status;
  std::string model_family;
  std::string reasoning_effort;
  std::string source;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t ended_at = 0;
};

// What UpsertSession takes: a session whose project_id is left out (it follows from the root).
using UpsertSessionInput = Session;

struct TranscriptBlock {
  std::string kind;
  std::string text;
  std::string block_id;  // left out of the JSON when empty
  bool operator==(const TranscriptBlock&) const = default;
};

// A stored message, and what AppendMessage takes (the same keys).
struct Message {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::vector<TranscriptBlock>> content_blocks;  // JSON null when absent
  int64_t round_no = 0;
  int64_t seq = 0;
  int64_t created_at = 0;
};
using AppendMessageInput = Message;

struct Detail {
  Session session;
  std::vector<Message> messages;  // transcript order
  bool truncated = false;         // older messages were left out to bound the answer
};

struct ImportPayload {
  std::vector<UpsertSessionInput> sessions;
  std::vector<AppendMessageInput> messages;
};

// A stored compaction summary.
using ContextSummary = storage::DiagnosisContextSummary;

// A compaction summary as the agent announces it: what SaveContextSummary takes and what the
// interface is told.
struct SaveContextSummaryInput {
  std::string session_id;
  int64_t compact_seq = 0;
  std::string action;
  std::string summary;
  int32_t summarized = 0;
  bool edited = false;
  bool operator==(const SaveContextSummaryInput&) const = default;
};

struct ListResult {
  std::vector<Session> items;
  int page = 0;
  int page_size = 0;
  int64_t total_items = 0;
  int total_pages = 0;
};

struct MessageSearchInput {
  std::string query;
  std::string project_root;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int page = 0;
  int page_size = 0;
};

struct MessageHit {
  std::string session_id;
  std::string session_title;
  std::string project_root;
  std::string message_id;
  std::string role;
  int64_t seq = 0;
  int64_t round_no = 0;
  std::string snippet;
  std::vector<std::array<int64_t, 2>> highlights;  // [start, length] in code points of snippet
  int64_t created_at = 0;
};

struct MessageSearchResult {
  std::vector<MessageHit> items;
  int page = 0;
  int page_size = 0;
  int64_t total_items = 0;
  int total_pages = 0;
  bool truncated = false;
};

// What session start sends when a stored session is resumed.
struct ResumeTranscript {
  std::vector<v1::ResumeTranscriptMessage> messages;  // oldest first
  bool truncated = false;
};

void to_json(base::Json& j, const Session& s);
void from_json(const base::Json& j, Session& s);  // every key but "projectId"
void to_json(base::Json& j, const TranscriptBlock& b);
void from_json(const base::Json& j, TranscriptBlock& b);
void to_json(base::Json& j, const Message& m);
void from_json(const base::Json& j, Message& m);
void to_json(base::Json& j, const Detail& d);
void from_json(const base::Json& j, ImportPayload& p);
void from_json(const base::Json& j, SaveContextSummaryInput& s);
// "sessionId", "compactSeq", "action", "summary", "summarized", "edited", in that order.
void to_json(base::Json& j, const SaveContextSummaryInput& s);
void to_json(base::Json& j, const ListResult& r);
void from_json(const base::Json& j, MessageSearchInput& in);
void to_json(base::Json& j, const MessageHit& h);
void to_json(base::Json& j, const MessageSearchResult& r);

// Limits of the store's records.
inline constexpr size_t kMaxTitleChars = 512;
inline constexpr size_t kMaxSummaryChars = 20000;
inline constexpr size_t kMaxResumeMessages = 500;
inline constexpr size_t kMaxResumeBytes = size_t{2} * 1024 * 1024;
inline constexpr size_t kMaxMessageSearchRows = 2000;
// What one stored message keeps: its content, and its blocks' texts together, each at most this
// many bytes (a longer text is cut and ends with a note giving its whole size), in at most this
// many blocks.
inline constexpr size_t kMaxMessageTextBytes = size_t{1} << 20;
inline constexpr size_t kMaxMessageBlocks = 1000;
// Room that a cut text keeps for its note.
inline constexpr size_t kCutNoteBytes = 96;
// What GetSessionDetail sends of a session's messages (the newest are kept).
inline constexpr size_t kMaxDetailBytes = size_t{32} << 20;
// The longest search query, in bytes.
inline constexpr size_t kMaxQueryBytes = 1024;

// `content` and `blocks` cut to what one message stores.
void BoundMessage(std::string& content, std::vector<TranscriptBlock>& blocks);

// The local session history: sessions, transcript messages and context summaries.
class Service {
 public:
  // `holder` is the process's and outlives the service; null makes every call fail with
  // "history: storage unavailable".
  explicit Service(storage::Holder* holder) : holder_(holder) {}

  // ---- sessions ----
  base::Result<Session> UpsertSession(const base::Context& ctx, const UpsertSessionInput& in);
  // Deletes every row of the session, its messages and its context summaries; forked children
  // are kept and lose their parent.
  base::Result<bool> DeleteSession(const base::Context& ctx, const std::string& session_id);
  // Rows left "active" by an earlier run become "interrupted"; the number changed.
  base::Result<int64_t> ReconcileStaleSessions(const base::Context& ctx);
  // Re-keys the session's rows to the server id, merging its duplicates.
  base::Status AdoptServerSessionID(const base::Context& ctx, const std::string& local_id,
                                    const std::string& server_id);

  // ---- transcript ----
  base::Result<Message> AppendMessage(const base::Context& ctx, const AppendMessageInput& in);
  // Appends each message as AppendMessage does, in order, in one transaction: all are stored or
  // none is.
  base::Result<std::vector<Message>> AppendMessages(const base::Context& ctx,
                                                    const std::vector<AppendMessageInput>& in);
  // Replaces the content, blocks and round of the stored message `in.id` (a message that grows
  // while it streams); fails when there is no such message.
  base::Result<Message> ReplaceMessage(const base::Context& ctx, const AppendMessageInput& in);
  base::Status ImportServerHistory(const base::Context& ctx, const ImportPayload& payload);
  base::Result<Detail> GetSessionDetail(const base::Context& ctx, const std::string& session_id);
  base::Result<Session> UpdateSessionTitle(const base::Context& ctx, const std::string& session_id,
                                           const std::string& title);
  base::Result<ContextSummary> SaveContextSummary(const base::Context& ctx,
                                                  const SaveContextSummaryInput& in);
  base::Result<std::optional<ContextSummary>> LatestContextSummary(const base::Context& ctx,
                                                                   const std::string& session_id);
  base::Result<std::vector<ContextSummary>> ListContextSummaries(const base::Context& ctx,
                                                                 const std::string& session_id);
  // The newest messages that fit the resume limits, oldest first.
  base::Result<ResumeTranscript> BuildResumeTranscript(const base::Context& ctx,
                                                       const std::string& session_id);

  // ---- lists and search ----
  base::Result<ListResult> ListSessions(const base::Context& ctx, int page, int page_size,
                                        const std::string& project_root);
  base::Result<ListResult> SearchSessions(const base::Context& ctx, const std::string& query,
                                          int page, int page_size, const std::string& project_root);
  base::Result<MessageSearchResult> SearchMessages(const base::Context& ctx,
                                                   const MessageSearchInput& in);

  // Waits until the message search index of the current database is built; false when it
  // cannot be.
  bool WaitSearchIndexForTesting();
  // Indexes every message not yet in the built index now, instead of after the usual delay;
  // false when the index cannot be built.
  bool CatchUpSearchIndexForTesting();

 private:
  // The current database; fails when there is none.
  base::Result<std::shared_ptr<storage::DB>> CurrentDB() const;
  // Whether `db` has a usable message search index. The first call for a database starts
  // building it in the background; until it is built, searches read the messages themselves.
  bool SearchIndexReady(const std::shared_ptr<storage::DB>& db) EXCLUDES(index_mu_);
  // Messages were added to `db`: a database that has a search index gets them indexed soon.
  void NoteMessagesAdded(const std::shared_ptr<storage::DB>& db) EXCLUDES(index_mu_);
  std::shared_ptr<internal::SearchIndexer> IndexerFor(const std::shared_ptr<storage::DB>& db)
      EXCLUDES(index_mu_);

  storage::Holder* holder_;

  base::Mutex index_mu_;
  std::weak_ptr<storage::DB> indexed_db_ GUARDED_BY(index_mu_);
  // The database last asked whether it has an index, by a write.
  std::weak_ptr<storage::DB> probed_db_ GUARDED_BY(index_mu_);
  // Last, so that its thread stops before the rest goes.
  std::shared_ptr<internal::SearchIndexer> indexer_ GUARDED_BY(index_mu_);
};

}  // namespace fenwyr::historysvc

// The JSON form of the stored summary sits with the row's type, where the JSON library looks.
namespace fenwyr::storage {
void to_json(base::Json& j, const DiagnosisContextSummary& s);
}  // namespace fenwyr::storage
