/*
 * Records a session's transcript in the history store: its row, the user's prompt, the assistant's
 * answer and the tool results. Answer text gathers in memory as blocks; where the store can
 * replace messages, a background thread writes it at intervals as one growing message, which
 * FlushAssistant completes. mu_ guards the state, write_mu_ keeps message writes in order, and
 * code that needs both takes write_mu_ first. Start opens the session and Finish closes it;
 * BeginFork closes it and opens the next one in the same recorder. A failed store write is logged
 * and recording goes on.
 */
#include "internal/services/agentsvc/transcript_recorder.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/redact/redact.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/historysvc/text.h"
#include "internal/utils/logx/logx.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

logx::Logger TranscriptLog() { return logx::For("agentsvc.transcript"); }

// Counted in code points, not bytes, like the status limit below; the tool preview limit is in
// bytes.
constexpr size_t kMaxTitleChars = 512;
constexpr size_t kStatusMessageChars = 240;
constexpr size_t kToolPreviewBytes = 800;

// A phase not listed here is dropped whole by RecordStatus, its round number included. The views
// point at string literals, so they stay valid for the life of the program.
const std::set<std::string_view, std::less<>>& RecordedStatusPhases() {
  static const std::set<std::string_view, std::less<>> phases = {"session_started",
                                                                 "llm_request_started",
                                                                 "llm_requesting",
                                                                 "llm_provider_selected",
                                                                 "llm_first_event",
                                                                 "tool_wait",
                                                                 "no_tool_retry",
                                                                 "goal_continuation_retry",
                                                                 "context_auto_compact",
                                                                 "context_compacted",
                                                                 "context_compact_skipped",
                                                                 "context_compact_failed",
                                                                 "context_summary_overridden",
                                                                 "llm_interrupted_by_steer",
                                                                 "session_ending"};
  return phases;
}

// Phases on which RecordStatus throws away the text gathered since the last block of another kind.
// They must also be in RecordedStatusPhases, or RecordStatus returns before it asks.
bool IsRetriedRoundPhase(std::string_view phase) {
  return phase == "no_tool_retry" || phase == "goal_continuation_retry";
}

// In UTF-8 a byte of the form 10xxxxxx continues a character: 0xA9 & 0xC0 is 0x80, so 0xA9 is one,
// while the lead byte 0xC3 gives 0xC0 and is not.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `n` characters of `s`.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(s[i]))) continue;
    // Cuts at the lead byte of character n + 1, so no character is split. For "héllo" and n = 2
    // the count reaches 2 after "é", and the "l" at index 3 ends the result at three bytes, "hé".
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string EffortOrAuto(const std::string& effort) { return effort.empty() ? "auto" : effort; }

// Gives the first text that is not blank, trimmed, or an empty string when there is none.
std::string FirstNonEmptyLocal(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!Blank(t)) return std::string(TrimSpace(t));
  }
  return "";
}

// An integer member, 0 when absent; false when present but not an integer.
bool IntMember(const base::Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  // Absent and null both leave *out as it was, so the caller must set the default beforehand.
  if (it == obj.end() || it->is_null()) return true;
  // A floating-point number such as 3.0 is refused too, even though its value is whole.
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  *out = it->get<int64_t>();
  return true;
}

// Same contract as IntMember: absent or null succeeds and leaves *out alone, another type fails.
bool TextMember(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// What one round's answer holds in memory; the rest is counted for the note that it was cut.
constexpr size_t kGatherBytes = historysvc::kMaxMessageTextBytes - 2 * historysvc::kCutNoteBytes;
// Blocks past this count are not stored; their bytes are added to the omitted count of the last
// block kept.
constexpr size_t kMaxGatheredBlocks = historysvc::kMaxMessageBlocks;

// The answer text of gathered blocks: the non-blank "content" texts, joined by a blank line.
std::string ContentOf(const std::vector<historysvc::TranscriptBlock>& blocks) {
  std::string content;
  for (const auto& b : blocks) {
    if (b.kind != "content" || Blank(b.text)) continue;
    if (!content.empty()) content += "\n\n";
    content += b.text;
  }
  return content;
}

// Turns the results of the history service into the plain statuses the recorder works with,
// dropping the stored rows it has no use for. The service is not owned and must outlive the
// adapter.
class HistoryAdapter : public HistoryService {
 public:
  explicit HistoryAdapter(historysvc::Service* h) : h_(h) {}
  base::Status UpsertSession(const base::Context& ctx,
                             const historysvc::UpsertSessionInput& in) override {
    auto r = h_->UpsertSession(ctx, in);
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  base::Status AppendMessage(const base::Context& ctx,
                             const historysvc::AppendMessageInput& in) override {
    auto r = h_->AppendMessage(ctx, in);
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  base::Status AppendMessages(const base::Context& ctx,
                              const std::vector<historysvc::AppendMessageInput>& in) override {
    auto r = h_->AppendMessages(ctx, in);
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  // Lets the recorder start its writer thread: a streamed answer is stored early and then
  // replaced, which needs a store that can rewrite a message.
  bool CanReplaceMessages() const override { return true; }
  base::Status ReplaceMessage(const base::Context& ctx,
                              const historysvc::AppendMessageInput& in) override {
    auto r = h_->ReplaceMessage(ctx, in);
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  base::Status AdoptServerSessionID(const base::Context& ctx, const std::string& local_id,
                                    const std::string& server_id) override {
    return h_->AdoptServerSessionID(ctx, local_id, server_id);
  }
  base::Status UpdateSessionTitle(const base::Context& ctx, const std::string& session_id,
                                  const std::string& title) override {
    auto r = h_->UpdateSessionTitle(ctx, session_id, title);
    return r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  base::Result<ResumeTranscript> BuildResumeTranscript(
      const base::Context& ctx, const std::string& source_session_id) override {
    return h_->BuildResumeTranscript(ctx, source_session_id);
  }
  base::Result<ContextSummaryEvent> SaveContextSummary(const base::Context& ctx,
                                                       const ContextSummaryEvent& in) override {
    auto r = h_->SaveContextSummary(ctx, in);
    if (!r) return base::Fail(r.error());
    // Built from what the store returned, not from `in`, so the caller sees the values as saved.
    return ContextSummaryEvent{r->session_id, r->compact_seq, r->action,
                               r->summary,    r->summarized,  r->edited};
  }

 private:
  historysvc::Service* h_;
};

}  // namespace

// A null service gives a null pointer, which NewTranscriptRecorder in turn answers with a null
// recorder, so callers must be ready for a session that is not recorded.
std::shared_ptr<HistoryService> HistoryServiceOver(historysvc::Service* history) {
  if (history == nullptr) return nullptr;
  return std::make_shared<HistoryAdapter>(history);
}

std::shared_ptr<TranscriptRecorder> NewTranscriptRecorder(std::shared_ptr<HistoryService> history,
                                                          const std::string& session_id,
                                                          const std::string& project_root,
                                                          bool resuming) {
  if (history == nullptr || Blank(session_id)) return nullptr;
  return std::make_shared<LocalTranscriptRecorder>(std::move(history),
                                                   std::string(TrimSpace(session_id)),
                                                   std::string(TrimSpace(project_root)), resuming);
}

// With the prompt "fix it" and two attachments the result is "fix it", a blank line and "[User
// attached 2 file(s)]"; with a blank prompt it is the note alone.
std::string TranscriptUserPrompt(const std::string& prompt, int attachment_count) {
  std::string text(TrimSpace(prompt));
  if (attachment_count <= 0) return text;
  const std::string note = "[User attached " + std::to_string(attachment_count) + " file(s)]";
  return text.empty() ? note : text + "\n\n" + note;
}

LocalTranscriptRecorder::LocalTranscriptRecorder(std::shared_ptr<HistoryService> history,
                                                 std::string session_id, std::string project_root,
                                                 bool resuming)
    : history_(std::move(history)),
      session_id_(std::move(session_id)),
      project_root_(std::move(project_root)),
      resuming_(resuming) {}

LocalTranscriptRecorder::~LocalTranscriptRecorder() {
  std::thread writer;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    // The thread is moved out so that it can be joined without mu_. The writer needs mu_ to see
    // stopping_, so joining under the lock would never end.
    writer = std::move(writer_);
  }
  cv_.NotifyAll();
  if (writer.joinable()) writer.join();
  // After the join no writer is left to store a held answer on its deadline, so it is written
  // here.
  base::MutexLock write_lock(write_mu_);
  WriteHeld();
}

// Copies the session fields into a row; mu_ must be held. Status and times are left to the caller,
// which writes the row after releasing the lock.
historysvc::UpsertSessionInput LocalTranscriptRecorder::RowLocked() {
  historysvc::UpsertSessionInput row;
  row.id = session_id_;
  row.server_session_id = session_id_;
  row.parent_session_id = parent_session_id_;
  row.project_root = project_root_;
  row.title = title_;
  row.prompt = prompt_;
  row.model_family = model_family_;
  row.reasoning_effort = EffortOrAuto(reasoning_effort_);
  row.source = "client";
  return row;
}

void LocalTranscriptRecorder::Start(const std::string& title, const std::string& prompt,
                                    const std::string& model_family,
                                    const std::string& reasoning_effort, int attachment_count) {
  const std::string text = TranscriptUserPrompt(prompt, attachment_count);
  std::string kept(TrimSpace(title));
  // A title is kept and locked against generated ones when it has 1 to 512 characters. One of 513
  // is dropped rather than cut, which leaves room for a generated title.
  bool locked = !kept.empty() && base::CountCodePoints(kept) <= kMaxTitleChars;
  // A resumed session sends no title from here, and UpdateGeneratedTitle declines for it as well.
  if (resuming_) locked = false;
  if (!locked) kept.clear();

  historysvc::UpsertSessionInput row;
  {
    base::MutexLock lock(mu_);
    title_ = kept;
    prompt_ = text;
    model_family_ = std::string(TrimSpace(model_family));
    reasoning_effort_ = std::string(protocolconst::NormalizeReasoningEffort(reasoning_effort));
    user_title_locked_ = locked;
    // Reopens the recorder after a Finish, so that streamed writes and config updates work again.
    finalized_ = false;
    row = RowLocked();
  }
  // RowLocked fills in the session id as the server's too, but at the start the service has not
  // named the session yet.
  row.server_session_id.clear();
  row.parent_session_id.clear();
  row.status = "active";
  row.created_at = row.updated_at = base::NowUnixMs();
  if (auto st = history_->UpsertSession(base::Context::Background(), row); !st) {
    TranscriptLog().Warn("upsert local transcript session failed",
                         {{"session_id", row.id}, logx::Err(st.error())});
  }
  // Comes after the row is written, so that the session exists before its first message.
  AppendMessage("user", text, {});
}

// Moves the transcript from its current id to the service's. A blank id or the present one counts
// as success with no store call to adopt it; on failure session_id_ stays as it was, so later
// messages still go to the session the store knows.
base::Status LocalTranscriptRecorder::AdoptServerSessionID(const std::string& server_session_id) {
  const std::string id(TrimSpace(server_session_id));
  if (id.empty()) return base::Ok();
  base::MutexLock write_lock(write_mu_);
  // A held answer already carries the old session id, so it has to be stored before the rename.
  WriteHeld();
  // Held across the store call, so no message is written under the old id meanwhile.
  base::MutexLock lock(mu_);
  if (id == session_id_) return base::Ok();
  if (auto st = history_->AdoptServerSessionID(base::Context::Background(), session_id_, id); !st) {
    TranscriptLog().Warn(
        "adopt server transcript session failed",
        {{"old_session_id", session_id_}, {"session_id", id}, logx::Err(st.error())});
    return st;
  }
  session_id_ = id;
  return base::Ok();
}

void LocalTranscriptRecorder::UpdateGeneratedTitle(const std::string& title) {
  const std::string text(TrimSpace(title));
  if (text.empty() || base::CountCodePoints(text) > kMaxTitleChars) return;
  std::string session_id;
  {
    base::MutexLock lock(mu_);
    // A title the user gave wins over a generated one, whenever the latter arrives.
    if (user_title_locked_ || resuming_) return;
    title_ = text;
    // Copied so that the store is called without mu_, and text can go on gathering meanwhile.
    session_id = session_id_;
  }
  if (auto st = history_->UpdateSessionTitle(base::Context::Background(), session_id, text); !st) {
    TranscriptLog().Warn("update local generated title failed",
                         {{"session_id", session_id}, logx::Err(st.error())});
  }
}

// Adds text to the answer being gathered; mu_ must be held. Chunks of reasoning or content join
// the last block when kind and id match, so a stream of small pieces makes one block, while a
// status always opens its own. blocks_ and omitted_ run in parallel and must grow and shrink
// together.
void LocalTranscriptRecorder::AppendAssistantBlockLocked(const std::string& kind,
                                                         const std::string& text,
                                                         const std::string& block_id) {
  const std::string id(TrimSpace(block_id));
  const bool joins = (kind == "reasoning" || kind == "content") && !blocks_.empty() &&
                     blocks_.back().kind == kind && blocks_.back().block_id == id;
  // Past what one message stores, text is only counted, for the note that says it was cut.
  const size_t room = kGatherBytes > gathered_bytes_ ? kGatherBytes - gathered_bytes_ : 0;
  // A new block is opened just when there is room for at least a cut note's worth of text, so no
  // block is started for a few stray bytes.
  if (!joins && (room < historysvc::kCutNoteBytes || blocks_.size() >= kMaxGatheredBlocks)) {
    if (!omitted_.empty()) omitted_.back() += text.size();
    return;
  }
  if (!joins) {
    blocks_.push_back({kind, "", id});
    omitted_.push_back(0);
  }
  // `room` bounds the bytes kept, and the remainder is counted. If 30 of 100 bytes are taken,
  // gathered_bytes_ grows by 30 and the block's omitted count by 70.
  const size_t take = historysvc::CutPoint(text, room);
  blocks_.back().text.append(text, 0, take);
  omitted_.back() += text.size() - take;
  gathered_bytes_ += take;
  if (!dirty_) {
    dirty_ = true;
    // A writer that waits for a held answer is told, so that it takes the earlier time; any other
    // one looks again once its wait ends, within the interval.
    if (writer_idle_ || held_) cv_.NotifyAll();
  }
  // The writer starts with the first text, not in the constructor, so a recorder that gathers none
  // has no thread. The check of stopping_ keeps a new thread from starting once the destructor has
  // taken the old one.
  if (!writer_.joinable() && !stopping_ && history_->CanReplaceMessages()) {
    writer_ = std::thread([this] { StreamLoop(); });
  }
}

// Removes content and reasoning from the end until another kind of block: status, reasoning,
// content becomes status alone. mu_ must be held. The streamed message keeps its id, so the next
// write replaces the stored text that was discarded.
void LocalTranscriptRecorder::DiscardRetriedRoundTextLocked() {
  while (!blocks_.empty() &&
         (blocks_.back().kind == "content" || blocks_.back().kind == "reasoning")) {
    gathered_bytes_ -= blocks_.back().text.size();
    blocks_.pop_back();
    omitted_.pop_back();
    dirty_ = true;
  }
}

// Copies the blocks and adds the cut note to those that lost text, leaving blocks_ itself free of
// notes so that it can still grow. A block with 100 bytes kept and 50 omitted is passed to CutText
// with a full length of 150 and a limit of 100 plus the note's size.
std::vector<historysvc::TranscriptBlock> LocalTranscriptRecorder::GatheredLocked() {
  std::vector<historysvc::TranscriptBlock> out = blocks_;
  for (size_t i = 0; i < out.size(); ++i) {
    if (omitted_[i] == 0) continue;
    std::string& text = out[i].text;
    text = historysvc::CutText(text, text.size() + omitted_[i],
                               text.size() + historysvc::kCutNoteBytes);
  }
  return out;
}

// Forgetting the streamed id as well makes the next answer a new message; otherwise it would
// replace the one just completed.
void LocalTranscriptRecorder::ClearGatheredLocked() {
  blocks_.clear();
  omitted_.clear();
  gathered_bytes_ = 0;
  streamed_id_.clear();
  streamed_seq_ = 0;
  dirty_ = false;
}

// Body of the writer thread. Under mu_ it decides what is due, a held answer or streamed text,
// then releases the lock before writing, because the writes take write_mu_ first and mu_ after it.
void LocalTranscriptRecorder::StreamLoop() {
  for (;;) {
    bool held_due = false;
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        // The held answer is checked first because it precedes whatever has been gathered since.
        if (held_ && now >= held_at_ + kStreamedTextInterval) {
          held_due = true;
          break;
        }
        if (dirty_ && now >= last_write_ + kStreamedTextInterval) break;
        if (!held_ && !dirty_) {
          // Set and cleared under mu_, so others can tell a wait without a deadline, which needs a
          // notification, from one that ends by itself.
          writer_idle_ = true;
          cv_.Wait(mu_);
          writer_idle_ = false;
          continue;
        }
        // Sleeps until the earlier deadline. With an interval T, an answer held at 100 and a last
        // write at 40 give 100 + T and 40 + T, so dirty text is written first. After any wake-up
        // the loop checks everything again, so a spurious one does no harm.
        auto due = std::chrono::steady_clock::time_point::max();
        if (held_) due = held_at_ + kStreamedTextInterval;
        if (dirty_) due = std::min(due, last_write_ + kStreamedTextInterval);
        cv_.WaitUntil(mu_, due);
      }
    }
    if (held_due) {
      base::MutexLock write_lock(write_mu_);
      WriteHeld();
    } else {
      WriteStreamed();
    }
  }
}

// Stores the held answer, if there is one. The caller holds write_mu_ and not mu_; taking the
// answer out under mu_ means it is written once, whoever gets to it first.
void LocalTranscriptRecorder::WriteHeld() {
  std::optional<historysvc::AppendMessageInput> held;
  {
    base::MutexLock lock(mu_);
    held.swap(held_);
  }
  if (!held) return;
  std::vector<historysvc::AppendMessageInput> batch;
  batch.push_back(std::move(*held));
  WriteMessages(batch);
}

void LocalTranscriptRecorder::WriteMessages(
    const std::vector<historysvc::AppendMessageInput>& batch) {
  if (batch.empty()) return;
  // If the joint write fails, the messages are tried one by one, so that a message the store
  // refuses need not take the other with it.
  if (batch.size() > 1 && history_->AppendMessages(base::Context::Background(), batch)) return;
  for (const auto& in : batch) {
    if (auto st = history_->AppendMessage(base::Context::Background(), in); !st) {
      TranscriptLog().Warn(
          "append local transcript message failed",
          {{"session_id", in.session_id}, {"role", in.role}, logx::Err(st.error())});
    }
  }
}

// Stores the answer gathered so far while it still streams: the first write appends a message
// under a new id, later ones replace it. write_mu_ is held throughout, so FlushAssistant cannot
// complete the message and then have it overwritten by an older copy.
void LocalTranscriptRecorder::WriteStreamed() {
  base::MutexLock write_lock(write_mu_);
  // The answer before this one first, so that no later message is stored without it.
  WriteHeld();
  historysvc::AppendMessageInput in;
  bool first = false;
  {
    base::MutexLock lock(mu_);
    last_write_ = std::chrono::steady_clock::now();
    // After Finish has set finalized_, the rest of the answer is left to its FlushAssistant.
    if (!dirty_ || blocks_.empty() || finalized_) {
      dirty_ = false;
      return;
    }
    dirty_ = false;
    if (streamed_id_.empty()) {
      first = true;
      streamed_id_ = base::NewID();
      // The number is taken at the first write and kept for every replacement. If that is 4, the
      // finished answer is still 4 and the tool result after it gets 5.
      streamed_seq_ = ++seq_;
    }
    in.id = streamed_id_;
    in.seq = streamed_seq_;
    in.session_id = session_id_;
    in.round_no = round_no_;
    // Copied under mu_, so text may go on arriving during the store call; it sets dirty_ again and
    // is picked up by a later write.
    in.content_blocks = GatheredLocked();
  }
  in.role = "assistant";
  in.content = ContentOf(*in.content_blocks);
  in.created_at = base::NowUnixMs();
  auto st = first ? history_->AppendMessage(base::Context::Background(), in)
                  : history_->ReplaceMessage(base::Context::Background(), in);
  if (!st) {
    TranscriptLog().Warn("write streamed transcript text failed",
                         {{"session_id", in.session_id}, logx::Err(st.error())});
    // The next write starts the message afresh.
    base::MutexLock lock(mu_);
    // The id is compared because mu_ was free during the store call and the message may have been
    // reset since, in which case there is nothing to retry.
    if (streamed_id_ == in.id) {
      streamed_id_.clear();
      dirty_ = true;
    }
  }
}

// Takes one streamed chunk. Its round number counts even for the kind "system", whose text is not
// kept, but an empty chunk changes nothing. A kind other than "system" and "reasoning" is gathered
// as content.
void LocalTranscriptRecorder::RecordText(const std::string& kind, const std::string& text,
                                         const std::string& block_id, int64_t round_no) {
  if (text.empty()) return;
  base::MutexLock lock(mu_);
  if (round_no > 0) round_no_ = round_no;
  if (kind == "system") return;
  if (kind == "reasoning") {
    AppendAssistantBlockLocked("reasoning", text, block_id);
  } else {
    // The id is dropped, so content chunks join whatever block they came from, while reasoning
    // stays split by id.
    AppendAssistantBlockLocked("content", text, "");
  }
}

// Gathers a status as a JSON block within the answer. A value that is no object, has a member of
// the wrong type or names an unlisted phase is ignored without a trace in the transcript.
void LocalTranscriptRecorder::RecordStatus(const base::Json& status) {
  if (!status.is_object()) return;
  std::string phase, message;
  int64_t round = 0, turn = 0;
  if (!TextMember(status, "phase", &phase) || !TextMember(status, "message", &message) ||
      !IntMember(status, "round_no", &round) || !IntMember(status, "turn", &turn)) {
    return;
  }
  phase = std::string(TrimSpace(phase));
  if (!RecordedStatusPhases().contains(phase)) return;
  // Without a positive round the turn stands in: round 0 and turn 3 record round 3. When both are
  // 0 the member is left out and round_no_ stays as it was.
  if (round <= 0) round = turn;
  // Redacted before it is cut, since a cut could split a match and hide it from the redactor.
  message = redact::SanitizeContent(message);
  if (base::CountCodePoints(message) > kStatusMessageChars) {
    message = std::string(FirstChars(message, kStatusMessageChars)) + "...";
  }
  base::Json block = base::Json::object();
  if (!Blank(message)) block["message"] = message;
  block["phase"] = phase;
  if (round > 0) block["round_no"] = round;
  const std::string text = base::WriteJSON(block);

  base::MutexLock lock(mu_);
  if (round > 0) round_no_ = round;
  // Must run before the append: the status block would otherwise be last and stop the discarding
  // at once.
  if (IsRetriedRoundPhase(phase)) DiscardRetriedRoundTextLocked();
  AppendAssistantBlockLocked("status", text, "");
}

// Ends the gathered answer and makes it one message. An answer already streamed is replaced by its
// full text; any other is held briefly for the next message or, when it cannot be held, appended
// now. Blocks are taken and cleared under one hold of mu_, so text arriving meanwhile belongs to
// the next answer.
void LocalTranscriptRecorder::FlushAssistant() {
  base::MutexLock write_lock(write_mu_);
  std::vector<historysvc::TranscriptBlock> blocks;
  historysvc::AppendMessageInput in;
  {
    base::MutexLock lock(mu_);
    blocks = GatheredLocked();
    in.id = streamed_id_;
    in.seq = streamed_seq_;
    in.session_id = session_id_;
    in.round_no = round_no_;
    ClearGatheredLocked();
  }
  if (blocks.empty()) return;
  const std::string content = ContentOf(blocks);
  if (!in.id.empty()) {
    // The answer was written while it streamed: that message becomes the whole of it.
    in.role = "assistant";
    in.content = content;
    in.content_blocks = blocks;
    auto st = history_->ReplaceMessage(base::Context::Background(), in);
    if (st) return;
    TranscriptLog().Warn("complete streamed transcript text failed",
                         {{"session_id", in.session_id}, logx::Err(st.error())});
    // Falls back to a new message under a new number. write_mu_ is already held here, so
    // AppendMessage, which takes it, must not be used.
    AppendMessageWriteLocked("assistant", content, std::move(blocks));
    return;
  }
  // Held for the tool result that usually follows at once, and written with it; the writer
  // thread writes it alone if that takes longer than a streamed answer may wait.
  bool hold = false;
  bool notify = false;
  {
    base::MutexLock lock(mu_);
    // Holding needs a running writer, as nothing else would store the answer on time, and a free
    // slot, as there is room for just one. While the recorder stops, the answer is written
    // directly.
    hold = writer_.joinable() && !stopping_ && !held_;
    if (hold) {
      // Numbered now rather than when stored, so that the message after it gets a higher number.
      in.seq = ++seq_;
      in.session_id = session_id_;
      in.round_no = round_no_;
      in.role = "assistant";
      in.content = content;
      in.content_blocks = std::move(blocks);
      blocks.clear();
      in.created_at = base::NowUnixMs();
      held_ = std::move(in);
      held_at_ = std::chrono::steady_clock::now();
      // A writer not idle wakes by then anyway: its wait ends a streamed answer's wait after
      // the last write.
      notify = writer_idle_;
    }
  }
  if (notify) cv_.NotifyAll();
  if (!hold) AppendMessageWriteLocked("assistant", content, std::move(blocks));
}

// Writes a tool result as a system message with a short text such as "[run_command FAILED]" and
// the details in a JSON block. Gathered text is not flushed here, so the caller runs
// FlushAssistant first to have the answer come before its result.
void LocalTranscriptRecorder::RecordToolResult(const v1::ToolCall* call, bool ok,
                                               const std::string& output,
                                               const std::string& error_code, bool truncated) {
  if (call == nullptr) return;
  // Cut at the byte limit; a character split there becomes U+FFFD when the JSON is written.
  std::string preview = redact::SanitizeContent(output);
  // An output of 1000 bytes is stored as 803: the first 800 and three dots. One of exactly 800 is
  // kept whole.
  if (preview.size() > kToolPreviewBytes) preview = preview.substr(0, kToolPreviewBytes) + "...";
  base::Json entry = base::Json::object();
  entry["args_json"] = canonargs::SanitizeToolArgsJSON(call->args_json());
  entry["call_id"] = call->call_id();
  entry["error_code"] = error_code;
  entry["mutating"] = call->mutating();
  entry["ok"] = ok;
  entry["output_preview"] = std::move(preview);
  entry["target_path"] = ExtractToolTargetPath(call->args_json());
  entry["tool"] = call->tool();
  entry["truncated"] = truncated;
  const std::string text = base::WriteJSON(entry);
  const std::string content = "[" + call->tool() + " " + (ok ? "OK" : "FAILED") + "]";
  AppendMessage("system", content, {{"tool", text, ""}});
}

void LocalTranscriptRecorder::UpdateConfig(const std::string& model_family,
                                           const std::string& reasoning_effort) {
  historysvc::UpsertSessionInput row;
  {
    base::MutexLock lock(mu_);
    // The row below is written as "active", which would reopen a session that Finish has closed.
    if (finalized_) return;
    model_family_ = std::string(TrimSpace(model_family));
    reasoning_effort_ = std::string(protocolconst::NormalizeReasoningEffort(reasoning_effort));
    row = RowLocked();
  }
  row.status = "active";
  if (auto st = history_->UpsertSession(base::Context::Background(), row); !st) {
    TranscriptLog().Warn("update local transcript config failed",
                         {{"session_id", row.id}, logx::Err(st.error())});
  }
}

void LocalTranscriptRecorder::BeginFork(const std::string& parent_session_id,
                                        const std::string& new_session_id,
                                        const std::string& fork_prompt) {
  const std::string parent_id(TrimSpace(parent_session_id));
  const std::string new_id(TrimSpace(new_session_id));
  if (new_id.empty()) return;
  // Adopted before Finish, so that the old session's last messages and its closing row go under
  // the id the service knows. A failure is logged there and does not stop the fork.
  if (!parent_id.empty()) (void)AdoptServerSessionID(parent_id);
  Finish("interrupted", "forked");

  historysvc::UpsertSessionInput row;
  {
    base::MutexLock lock(mu_);
    // Without a parent id the current session is the parent; it has to be read before session_id_
    // is overwritten.
    const std::string parent = parent_id.empty() ? session_id_ : parent_id;
    session_id_ = new_id;
    parent_session_id_ = parent;
    title_.clear();
    prompt_ = fork_prompt;
    user_title_locked_ = false;
    finalized_ = false;
    // Numbers are per session, so the fork's first message is number 1 again.
    seq_ = 0;
    round_no_ = 0;
    // Text gathered since Finish flushed belongs to the old session and must not turn up in the
    // fork.
    ClearGatheredLocked();
    row = RowLocked();
  }
  row.status = "active";
  row.created_at = row.updated_at = base::NowUnixMs();
  if (auto st = history_->UpsertSession(base::Context::Background(), row); !st) {
    TranscriptLog().Warn("start fork transcript session failed",
                         {{"session_id", row.id},
                          {"parent_session_id", row.parent_session_id},
                          logx::Err(st.error())});
    // Without its row the fork's prompt is not written, though the recorder has already moved to
    // the new id.
    return;
  }
  if (!Blank(fork_prompt)) AppendMessage("user", fork_prompt, {{"text", fork_prompt, ""}});
}

// Closes the session once; a second call returns at once until Start or BeginFork reopens it.
// `message` appears in the warning alone and is not stored.
void LocalTranscriptRecorder::Finish(const std::string& status, const std::string& message) {
  {
    base::MutexLock lock(mu_);
    if (finalized_) return;
    // Set before the flush, so that the writer thread stops starting streamed writes for this
    // session.
    finalized_ = true;
  }
  FlushAssistant();
  {
    base::MutexLock write_lock(write_mu_);
    // FlushAssistant may have held the answer rather than stored it, and it should be in place
    // before the row says the session ended.
    WriteHeld();
  }
  historysvc::UpsertSessionInput row;
  {
    base::MutexLock lock(mu_);
    row = RowLocked();
  }
  // A blank status counts as "completed" before it is normalized.
  row.status =
      std::string(protocolconst::NormalizeSessionStatus(FirstNonEmptyLocal({status, "completed"})));
  row.updated_at = row.ended_at = base::NowUnixMs();
  if (auto st = history_->UpsertSession(base::Context::Background(), row); !st) {
    TranscriptLog().Warn("finish local transcript session failed",
                         {{"session_id", row.id}, {"message", message}, logx::Err(st.error())});
  }
}

std::string LocalTranscriptRecorder::SessionID() {
  base::MutexLock lock(mu_);
  return session_id_;
}

std::optional<ContextSummaryEvent> LocalTranscriptRecorder::RecordContextSummary(
    std::string_view status_json) {
  // The id is passed as a function, so it is read when it is asked for and reflects an adoption or
  // fork up to then. The qualified name is needed because this member hides the free function.
  return agentsvc::RecordContextSummary(
      history_.get(), [this] { return SessionID(); }, status_json);
}

// For callers that do not hold write_mu_; those that do use AppendMessageWriteLocked.
void LocalTranscriptRecorder::AppendMessage(const std::string& role, const std::string& content,
                                            std::vector<historysvc::TranscriptBlock> blocks) {
  base::MutexLock write_lock(write_mu_);
  AppendMessageWriteLocked(role, content, std::move(blocks));
}

void LocalTranscriptRecorder::AppendMessageWriteLocked(
    const std::string& role, const std::string& content,
    std::vector<historysvc::TranscriptBlock> blocks) {
  // Returns before the held answer is touched, so that stays held until a real message or its
  // deadline.
  if (Blank(content) && blocks.empty()) return;
  std::vector<historysvc::AppendMessageInput> batch;
  historysvc::AppendMessageInput in;
  {
    base::MutexLock lock(mu_);
    // The held answer leads the batch and has the lower number: held as 5, it is followed by this
    // message as 6. Both are taken under one hold of mu_, so no number can slip in between.
    if (held_) {
      batch.push_back(std::move(*held_));
      held_.reset();
    }
    in.seq = ++seq_;
    in.session_id = session_id_;
    in.round_no = round_no_;
  }
  in.role = role;
  in.content = content;
  // Left unset when there are no blocks, so a plain text message is told apart from one with an
  // empty list.
  if (!blocks.empty()) in.content_blocks = std::move(blocks);
  in.created_at = base::NowUnixMs();
  batch.push_back(std::move(in));
  WriteMessages(batch);
}

}  // namespace fenwyr::agentsvc
