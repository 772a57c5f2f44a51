#pragma once

// The transcript recorder over the local history: the session row and its messages in order (the
// user's prompt, each round's assistant output, one system message per tool result, the first
// message of a fork).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/historysvc/historysvc.h"

namespace fenwyr::agentsvc {

// The history service behind the agent service's interface; null for a null service, which must
// outlive the result.
std::shared_ptr<HistoryService> HistoryServiceOver(historysvc::Service* history);

// A recorder of one session run; null when there is no history or the trimmed id is empty.
std::shared_ptr<TranscriptRecorder> NewTranscriptRecorder(std::shared_ptr<HistoryService> history,
                                                          const std::string& session_id,
                                                          const std::string& project_root,
                                                          bool resuming);

// The prompt as the transcript keeps it: trimmed, with a note of the attached files.
std::string TranscriptUserPrompt(const std::string& prompt, int attachment_count);

// How often at most the answer of a round is written while it streams.
inline constexpr std::chrono::milliseconds kStreamedTextInterval{1000};

class LocalTranscriptRecorder : public TranscriptRecorder {
 public:
  LocalTranscriptRecorder(std::shared_ptr<HistoryService> history, std::string session_id,
                          std::string project_root, bool resuming);
  ~LocalTranscriptRecorder() override;

  void Start(const std::string& title, const std::string& prompt, const std::string& model_family,
             const std::string& reasoning_effort, int attachment_count) override EXCLUDES(mu_);
  base::Status AdoptServerSessionID(const std::string& server_session_id) override EXCLUDES(mu_);
  void UpdateGeneratedTitle(const std::string& title) override EXCLUDES(mu_);
  void RecordText(const std::string& kind, const std::string& text, const std::string& block_id,
                  int64_t round_no) override EXCLUDES(mu_);
  void RecordStatus(const base::Json& status) override EXCLUDES(mu_);
  void FlushAssistant() override EXCLUDES(mu_);
  void RecordToolResult(const v1::ToolCall* call, bool ok, const std::string& output,
                        const std::string& error_code, bool truncated) override EXCLUDES(mu_);
  void UpdateConfig(const std::string& model_family, const std::string& reasoning_effort) override
      EXCLUDES(mu_);
  void BeginFork(const std::string& parent_session_id, const std::string& new_session_id,
                 const std::string& fork_prompt) override EXCLUDES(mu_);
  void Finish(const std::string& status, const std::string& message) override EXCLUDES(mu_);
  std::string SessionID() override EXCLUDES(mu_);
  std::optional<ContextSummaryEvent> RecordContextSummary(std::string_view status_json) override
      EXCLUDES(mu_);

 private:
  void AppendAssistantBlockLocked(const std::string& kind, const std::string& text,
                                  const std::string& block_id) REQUIRES(mu_);
  void DiscardRetriedRoundTextLocked() REQUIRES(mu_);
  void AppendMessage(const std::string& role, const std::string& content,
                     std::vector<historysvc::TranscriptBlock> blocks) EXCLUDES(write_mu_, mu_);
  void AppendMessageWriteLocked(const std::string& role, const std::string& content,
                                std::vector<historysvc::TranscriptBlock> blocks) REQUIRES(write_mu_)
      EXCLUDES(mu_);
  // Stores `batch` (the held answer first, when there is one) in one transaction; when that
  // fails, each message alone, so that one failure does not cost the others.
  void WriteMessages(const std::vector<historysvc::AppendMessageInput>& batch) REQUIRES(write_mu_);
  // Writes the held answer, if any.
  void WriteHeld() REQUIRES(write_mu_) EXCLUDES(mu_);
  // The session row with the recorder's fields; the caller sets status and times.
  historysvc::UpsertSessionInput RowLocked() REQUIRES(mu_);
  // The gathered blocks as they are stored, each cut one with its note.
  std::vector<historysvc::TranscriptBlock> GatheredLocked() REQUIRES(mu_);
  void ClearGatheredLocked() REQUIRES(mu_);
  // Writes the round's answer as it stands, so that a session cut now keeps what was shown.
  void WriteStreamed() EXCLUDES(write_mu_, mu_);
  void StreamLoop() EXCLUDES(mu_);

  const std::shared_ptr<HistoryService> history_;
  // Held across the writes of the round's answer, so that the last one written is the newest.
  base::Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  base::CondVar cv_;
  std::string session_id_ GUARDED_BY(mu_);
  std::string parent_session_id_ GUARDED_BY(mu_);
  const std::string project_root_;
  std::string title_ GUARDED_BY(mu_);
  std::string prompt_ GUARDED_BY(mu_);
  std::string model_family_ GUARDED_BY(mu_);
  std::string reasoning_effort_ GUARDED_BY(mu_);
  bool user_title_locked_ GUARDED_BY(mu_) = false;
  const bool resuming_;
  bool finalized_ GUARDED_BY(mu_) = false;
  int64_t seq_ GUARDED_BY(mu_) = 0;
  int64_t round_no_ GUARDED_BY(mu_) = 0;
  std::vector<historysvc::TranscriptBlock> blocks_ GUARDED_BY(mu_);
  // Bytes of each gathered block that were not kept, and the bytes kept in all: a round's answer
  // is held only up to what one message stores.
  std::vector<size_t> omitted_ GUARDED_BY(mu_);
  size_t gathered_bytes_ GUARDED_BY(mu_) = 0;
  // The round's answer as written so far: its message id (empty before the first write) and
  // sequence number, whether it changed since, and when it was last written.
  std::string streamed_id_ GUARDED_BY(mu_);
  int64_t streamed_seq_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_write_ GUARDED_BY(mu_);
  // A flushed answer not yet written: it goes in one transaction with the next message (the
  // tool result that follows it), or alone once it has waited kStreamedTextInterval. Its
  // number is taken at the flush, so the transcript's order stays.
  std::optional<historysvc::AppendMessageInput> held_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point held_at_ GUARDED_BY(mu_);
  // The writer waits for nothing but a change.
  bool writer_idle_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Writes the streamed answer; started with the first text, joined by the destructor.
  std::thread writer_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc
