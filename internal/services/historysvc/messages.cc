// A session's content: transcript messages, import, detail, title, context summaries, resume.

#include <algorithm>
#include <cstdio>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/historysvc/store.h"
#include "internal/services/historysvc/text.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace internal {
namespace {

// Writes, reads back and changes what a session holds. Single appends, batches and imports go
// through AppendMessageTx inside a transaction of the calling method: it bounds the text, resolves
// the session, looks for a stored message that the new one repeats, settles seq and id, and
// inserts. An AppendBatch carries what earlier messages of the same transaction learned, and
// FinishAppendBatchTx must run before the commit to write the session times put off there. After a
// successful append the search indexer is told. GetSessionDetail reads through LoadMessagesTx, and
// BuildResumeTranscript trims its result further.
bool SupportedRole(std::string_view role) {
  return role == "user" || role == "assistant" || role == "system" || role == "tool";
}

// A message already stored that the new one repeats, if any. No message holds `m.seq` yet (the
// caller has moved it past any taken one), so only the time and round can name a repeat.
Result<std::optional<MsgRow>> FindEquivalentMessageTx(const Tx& tx, const MsgRow& m) {
  // The unary plus keeps SQLite off the session's index, which would read every message of the
  // session in order; the creation time's index finds the few candidates.
  constexpr char kSame[] =
      "WHERE +\"session_id\" = ? AND \"created_at\" = ? AND \"round_no\" = ? AND \"role\" = ? "
      "AND \"content\" = ? AND \"content_blocks_json\" = ? ";
  // In the order of the placeholders in kSame, which both statements below share.
  const storage::Args args = {m.session_id, m.created_at, m.round_no,
                              m.role,       m.content,    m.content_blocks_json};
  // Usually there is none: that is asked without ordering the candidates.
  auto any = tx.conn.QueryValue(
      std::string("SELECT 1 FROM \"diagnosis_history_messages\" ") + kSame + "LIMIT 1", args,
      tx.ctx);
  if (!any) return Fail(any.error());
  if (!*any) return std::optional<MsgRow>();
  // Equal columns only make a candidate. The payload check and the rule on the two ids decide, and
  // they see no more than the first two candidates in transcript order.
  auto rows = tx.Select<MsgRow>(
      std::string(kSame) + "ORDER BY \"seq\" ASC, \"created_at\" ASC, \"id\" ASC LIMIT 2", args);
  if (!rows) return Fail(rows.error());
  for (auto& r : *rows) {
    if (SameMessagePayload(r, m) && MessageIDsAllowHeuristicDedup(r.id, m.id)) {
      return std::optional<MsgRow>(std::move(r));
    }
  }
  return std::optional<MsgRow>();
}

// Brings the session's update time up to `created_at`.
Status TouchSessionTx(const Tx& tx, const std::string& session_id, int64_t created_at) {
  // The CASE never moves the time back: with an update time of 500, a message from 400 leaves it
  // at 500. The row counts as updated even then, so a count other than 1 means that the session is
  // not there, and the failure keeps a message from being stored without one.
  auto n = tx.Exec(
      "UPDATE \"diagnosis_history_sessions\" SET \"updated_at\" = CASE WHEN \"updated_at\" < ? "
      "THEN ? ELSE \"updated_at\" END WHERE \"id\" = ?",
      {created_at, created_at, session_id});
  if (!n) return Fail(n.error());
  if (*n != 1) return Fail("history: append message lost session " + base::Quote(session_id));
  return Ok();
}

// Pads the number to at least six digits: session "s1" and seq 42 give "s1-000042". A larger
// number just makes the id longer, and the buffer holds any 64-bit value.
std::string DefaultMessageID(const std::string& session_id, int64_t seq) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(seq));
  return session_id + "-" + buf;
}

}  // namespace

// Returns the stored message, which is either the new row or an earlier one that the input
// repeats, so the id and seq returned may differ from those asked for. `batch` may be null; the
// session's update time is then written at once. With a batch that write is put off, and the
// caller must call FinishAppendBatchTx in the same transaction.
Result<Message> AppendMessageTx(const Tx& tx, const AppendMessageInput& in, AppendBatch* batch) {
  const std::string session_id = Trim(in.session_id);
  if (session_id.empty()) return Fail("history: session id required");
  const std::string role = Trim(in.role);
  if (!SupportedRole(role)) return Fail("history: unsupported role " + base::Quote(role));
  std::string content = in.content;
  std::vector<TranscriptBlock> bounded = in.content_blocks.value_or(std::vector<TranscriptBlock>{});
  // Comes before any comparison with stored rows: those were bounded when written, so an overlong
  // message sent again would not match its own stored form otherwise.
  BoundMessage(content, bounded);
  auto blocks = EncodeBlocks(bounded);
  if (!blocks) return Fail(blocks.error());
  MsgRow row;
  std::map<std::string, std::string>* resolved = batch != nullptr ? &batch->resolved : nullptr;
  // Without a batch this iterator belongs to no map, which is why the test below looks at
  // `resolved` before it compares.
  const auto known = resolved != nullptr ? resolved->find(session_id)
                                         : std::map<std::string, std::string>::iterator();
  if (resolved != nullptr && known != resolved->end()) {
    // `resolved` is keyed by the id as the caller gave it, while `touched` and `highest_seq` go by
    // the resolved id. Two given ids that lead to one session thus share its time and its highest
    // seq.
    row.session_id = known->second;
  } else {
    // Resolving may merge rows of a session and move their messages: what the batch learned of
    // them is written and forgotten first.
    if (batch != nullptr) {
      if (auto st = FinishAppendBatchTx(tx, *batch); !st) return Fail(st.error());
      batch->touched.clear();
      batch->highest_seq.clear();
    }
    auto session = ResolveSessionIDTx(tx, session_id);
    if (!session) {
      return Fail(base::Error::WithCause("history: append message session " +
                                             base::Quote(session_id) + ": " +
                                             session.error().message(),
                                         session.error()));
    }
    row.session_id = std::move(*session);
    if (resolved != nullptr) resolved->emplace(session_id, row.session_id);
  }
  // May be empty; the id is then made from the seq further down, once that is settled.
  row.id = Trim(in.id);
  row.role = role;
  row.content = std::move(content);
  // Blocks just written are already in canonical form unless a text had invalid bytes (written
  // as escapes, read back as U+FFFD).
  const bool valid = std::all_of(bounded.begin(), bounded.end(), [](const TranscriptBlock& b) {
    return base::IsValidUTF8(b.kind) && base::IsValidUTF8(b.text) && base::IsValidUTF8(b.block_id);
  });
  // FindEquivalentMessageTx compares this column as text, so equal blocks have to be written in
  // the same form.
  row.content_blocks_json = valid ? std::move(*blocks) : CanonicalBlocksJSON(*blocks);
  row.round_no = in.round_no;
  row.seq = in.seq;
  // Zero or a negative time means now. A message sent again without a time gets a new one, so
  // FindEquivalentMessageTx can match it only with a row of the same millisecond.
  row.created_at = in.created_at >= 1 ? in.created_at : base::NowUnixMs();

  if (!row.id.empty()) {
    // An id from the caller settles the matter before seq is looked at. The same id with the same
    // session and payload is a repeat and yields the stored row; anything else fails, so an append
    // never overwrites a message.
    auto existing = tx.SelectOne<MsgRow>("WHERE \"id\" = ?", {row.id});
    if (!existing) return Fail(existing.error());
    if (*existing) {
      if ((*existing)->session_id == row.session_id && SameMessagePayload(**existing, row)) {
        return ToMessage(**existing);
      }
      return Fail("history: message id " + base::Quote(row.id) +
                  " conflicts with existing transcript");
    }
  }

  // The session's highest seq, or 0 when it has no messages, so that the first one gets 1. In a
  // batch the table is asked the first time a session comes up, and the value is kept current
  // after each insert.
  int64_t highest = 0;
  if (auto seen = batch != nullptr ? batch->highest_seq.find(row.session_id)
                                   : std::map<std::string, int64_t>::iterator();
      batch != nullptr && seen != batch->highest_seq.end()) {
    highest = seen->second;
  } else {
    auto max_seq = tx.conn.QueryValue(
        "SELECT COALESCE(MAX(\"seq\"), 0) FROM \"diagnosis_history_messages\" "
        "WHERE \"session_id\" = ?",
        {row.session_id}, tx.ctx);
    if (!max_seq) return Fail(max_seq.error());
    highest =
        *max_seq && std::holds_alternative<int64_t>(**max_seq) ? std::get<int64_t>(**max_seq) : 0;
    if (batch != nullptr) batch->highest_seq[row.session_id] = highest;
  }

  // A place past the session's highest is free; a taken one may hold this very message.
  if (row.seq <= 0) {
    // With a highest seq of 7, a given 0 becomes 8 and a given 12 stays and leaves a gap. A given
    // 5 stays if its place is free, and becomes 8 if a different message holds it.
    row.seq = highest + 1;
  } else if (row.seq <= highest) {
    // Should several rows share the place, the earliest one is compared.
    auto at_seq = tx.SelectOne<MsgRow>(
        "WHERE \"session_id\" = ? AND \"seq\" = ? ORDER BY \"created_at\" ASC, \"id\" ASC LIMIT 1",
        {row.session_id, row.seq});
    if (!at_seq) return Fail(at_seq.error());
    if (*at_seq) {
      if (SameMessagePayload(**at_seq, row) &&
          MessageIDsAllowHeuristicDedup((*at_seq)->id, row.id)) {
        return ToMessage(**at_seq);
      }
      row.seq = highest + 1;
    }
  }

  // A message sent again may carry another seq or none, so a free place does not prove it new. An
  // equal time, round, role and text may still name it as a repeat.
  auto equivalent = FindEquivalentMessageTx(tx, row);
  if (!equivalent) return Fail(equivalent.error());
  if (*equivalent) return ToMessage(**equivalent);

  if (row.id.empty()) {
    // Built from the final seq, hence not before this point.
    row.id = DefaultMessageID(row.session_id, row.seq);
    // The id may be in use although the place is free, for instance when a caller gave that very
    // id to a message at another seq. NewID then takes the place of the number.
    auto taken = tx.conn.QueryValue(
        "SELECT COUNT(*) FROM \"diagnosis_history_messages\" WHERE \"id\" = ?", {row.id}, tx.ctx);
    if (!taken) return Fail(taken.error());
    if (*taken && **taken != storage::Value(int64_t{0})) {
      row.id = row.session_id + "-" + NewID();
    }
  }
  if (auto st = storage::Insert(tx.conn, row, tx.ctx); !st) return Fail(st.error());

  if (batch == nullptr) {
    if (auto st = TouchSessionTx(tx, row.session_id, row.created_at); !st) return Fail(st.error());
  } else {
    // The entry starts with this message's time, and later messages can only raise it: times 100
    // and then 90 leave 100, written by a single UPDATE at the end.
    int64_t& newest = batch->touched.try_emplace(row.session_id, row.created_at).first->second;
    newest = std::max(newest, row.created_at);
    // Without this the next message of the batch that has no seq would get the same place again.
    // After an insert at 8 the next one gets 9; a row that filled a gap at 5 leaves a highest of 7
    // as it is.
    int64_t& top = batch->highest_seq[row.session_id];
    top = std::max(top, row.seq);
  }
  // Reads the blocks back from the stored JSON, so the caller sees the replaced characters just as
  // a later reader will.
  if (!valid) return ToMessage(row);
  // Valid blocks read back from their JSON are the blocks just written.
  Message stored{row.id,       row.session_id, row.role, std::move(row.content),
                 std::nullopt, row.round_no,   row.seq,  row.created_at};
  // A message without blocks leaves the field unset rather than holding an empty list.
  if (!bounded.empty()) stored.content_blocks = std::move(bounded);
  return stored;
}

// Leaves the batch as it is, so a caller that goes on using it clears `touched` itself, as
// AppendMessageTx does. Writing the same times twice does no harm, because they only ever move
// forward.
Status FinishAppendBatchTx(const Tx& tx, const AppendBatch& batch) {
  for (const auto& [session_id, created_at] : batch.touched) {
    if (auto st = TouchSessionTx(tx, session_id, created_at); !st) return st;
  }
  return Ok();
}

// The session's messages in transcript order, newest first while they fit in kMaxDetailBytes;
// each text is read only as far as a stored message may reach.
Result<std::vector<Message>> LoadMessagesTx(const Tx& tx, const std::string& session_id,
                                            bool& truncated) {
  // Block texts are JSON, whose escapes may take up to six bytes for one.
  constexpr int64_t kMaxBlocksJSONBytes = int64_t{8} * kMaxMessageTextBytes;
  // The casts to BLOB make substr and length count bytes instead of characters, as the limits do.
  // Blocks past their limit are read as an empty text rather than cut, since cut JSON could not be
  // parsed. Newest first means that the byte budget below gives up the oldest messages.
  auto st = tx.conn.Prepare(
      "SELECT \"id\", \"session_id\", \"role\", substr(CAST(\"content\" AS BLOB), 1, ?), "
      "length(CAST(\"content\" AS BLOB)), CASE WHEN length(CAST(\"content_blocks_json\" AS BLOB)) "
      "<= ? THEN \"content_blocks_json\" ELSE '' END, \"round_no\", \"seq\", \"created_at\" "
      "FROM \"diagnosis_history_messages\" WHERE \"session_id\" = ? "
      "ORDER BY \"seq\" DESC, \"created_at\" DESC, \"id\" DESC",
      tx.ctx);
  if (!st) return Fail(st.error());
  // In placeholder order: the limit for the text, the limit for the blocks, then the session.
  if (auto b =
          st->Bind({static_cast<int64_t>(kMaxMessageTextBytes), kMaxBlocksJSONBytes, session_id});
      !b) {
    return Fail(b.error());
  }
  std::vector<Message> out;
  size_t bytes = 0;
  truncated = false;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    MsgRow r{.id = st->Text(0),
             .session_id = st->Text(1),
             .role = st->Text(2),
             .content = st->Text(3),
             .content_blocks_json = st->Text(5),
             .round_no = st->Int(6),
             .seq = st->Int(7),
             .created_at = st->Int(8)};
    const auto whole = static_cast<size_t>(st->Int(4));
    // The text arrives already shortened by substr, so the full length comes from its own column;
    // that is how CutText learns how much was left out.
    if (whole > r.content.size()) r.content = CutText(r.content, whole, kMaxMessageTextBytes);
    const size_t size = r.content.size() + r.content_blocks_json.size();
    // The newest message is taken whatever its size, so a session with messages never comes back
    // empty. Loading stops at the first one that does not fit, and smaller older ones are not
    // tried, which keeps the result free of holes. With a budget of 100 and sizes 60, 30 and 20
    // from the newest, the first two stay (90) and the third would make 110.
    if (!out.empty() && bytes + size > kMaxDetailBytes) {
      truncated = true;
      break;
    }
    bytes += size;
    Message m = ToMessage(r);
    // The JSON may be up to eight times as long as a message's text may be, so the decoded blocks
    // are bounded again.
    if (m.content_blocks) BoundMessage(m.content, *m.content_blocks);
    out.push_back(std::move(m));
  }
  // Back from newest first to transcript order.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace internal

// Cuts both arguments in place. The content and the blocks each have a budget of
// kMaxMessageTextBytes of their own, and only the blocks' texts count towards theirs, not their
// kinds or ids.
void BoundMessage(std::string& content, std::vector<TranscriptBlock>& blocks) {
  if (content.size() > kMaxMessageTextBytes) {
    content = CutText(content, content.size(), kMaxMessageTextBytes);
  }
  size_t used = 0, kept = 0, dropped = 0, dropped_bytes = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    TranscriptBlock& b = blocks[i];
    const size_t room = kMaxMessageTextBytes - used;
    // Neither `kept` nor `used` changes when a block is dropped, so after the first one all later
    // blocks are dropped too, short ones included. What stays is therefore the beginning of the
    // list. Below two notes' worth of room a cut text would be hardly more than its own note.
    if (kept == kMaxMessageBlocks || room < 2 * kCutNoteBytes) {
      ++dropped;
      dropped_bytes += b.text.size();
      continue;
    }
    // Room is kept for the note on blocks left out, so that a bound message stays as it is.
    if (b.text.size() > room) b.text = CutText(b.text, b.text.size(), room - kCutNoteBytes);
    used += b.text.size();
    if (kept != i) blocks[kept] = std::move(b);
    ++kept;
  }
  blocks.resize(kept);
  if (dropped > 0 && kept > 0) {
    // The note goes into the last block kept, so a reader of the transcript sees the loss: three
    // dropped blocks of 400 bytes each are noted as 3 more blocks with 1200 bytes.
    blocks.back().text += "\n\n[… " + std::to_string(dropped) + " more blocks with " +
                          std::to_string(dropped_bytes) + " bytes were cut]";
  }
}

using namespace internal;

Result<Message> Service::AppendMessage(const base::Context& ctx, const AppendMessageInput& in) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  auto m = InTransactionResult<Message>(**db, ctx,
                                        [&](const Tx& tx) { return AppendMessageTx(tx, in); });
  // Told after the transaction, so the indexer finds the rows committed, and told for the same
  // database that was written even if the service's current one has changed meanwhile. A repeat
  // that added no row is noted as well, which costs no more than an idle catch-up.
  if (m) NoteMessagesAdded(*db);
  return m;
}

// Stores the messages in one transaction: if one fails, the call fails and none is kept. The
// result has one entry per input in the same order, and an input that repeats an earlier message
// yields that message again.
Result<std::vector<Message>> Service::AppendMessages(const base::Context& ctx,
                                                     const std::vector<AppendMessageInput>& in) {
  // Returns before the database is asked for, so an empty call succeeds even when there is none.
  if (in.empty()) return std::vector<Message>{};
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  auto m = InTransactionResult<std::vector<Message>>(
      **db, ctx, [&](const Tx& tx) -> Result<std::vector<Message>> {
        std::vector<Message> out;
        out.reserve(in.size());
        // Lives no longer than the transaction, because the ids and numbers it remembers hold only
        // there.
        AppendBatch batch;
        for (const AppendMessageInput& one : in) {
          auto stored = AppendMessageTx(tx, one, &batch);
          if (!stored) return Fail(stored.error());
          out.push_back(std::move(*stored));
        }
        // Without this the messages would be stored while their sessions kept the old update
        // times.
        if (auto st = FinishAppendBatchTx(tx, batch); !st) return Fail(st.error());
        return out;
      });
  if (m) NoteMessagesAdded(*db);
  return m;
}

// Sessions are written before messages, as a message needs its session's row. It is all one
// transaction, so a bad entry undoes the import as a whole.
Status Service::ImportServerHistory(const base::Context& ctx, const ImportPayload& payload) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  auto st = InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    // The trimmed ids met during the import; the set drops repeats, and empty ids are skipped.
    std::set<std::string> touched;
    auto touch = [&](std::string_view key) {
      std::string k = Trim(key);
      if (!k.empty()) touched.insert(std::move(k));
    };
    // Taken by value because a missing source is filled in here.
    for (UpsertSessionInput in : payload.sessions) {
      in.source = FirstNonEmpty({in.source, "server_import"});
      auto row = UpsertSessionTx(tx, in);
      if (!row) return Fail(row.error());
      // Both the ids given and those of the stored row are kept, since the upsert may answer with
      // a row that has another id.
      touch(in.id);
      touch(in.server_session_id);
      touch(row->id);
      touch(row->server_session_id);
    }
    for (const AppendMessageInput& in : payload.messages) {
      // No batch is passed, so each message writes its session's update time itself.
      auto m = AppendMessageTx(tx, in);
      if (!m) return Fail(m.error());
      touch(in.session_id);
      touch(m->session_id);
    }
    // Left to the end, when the sessions of the payload have their rows and the set of ids is
    // complete.
    return NormalizeParentLinksTx(tx, touched, true);
  });
  if (st && !payload.messages.empty()) NoteMessagesAdded(*db);
  return st;
}

// Reads the session and its messages in one transaction, so that they belong to the same state.
// `truncated` in the result tells that older messages were left out.
Result<Detail> Service::GetSessionDetail(const base::Context& ctx, const std::string& session_id) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(session_id);
  if (id.empty()) return Fail("history: session id required");
  Detail out;
  auto st = InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    auto row = ResolveSessionTx(tx, id);
    if (!row) return Fail(row.error());
    // Goes by the id of the row found, which may differ from the one asked for.
    auto msgs = LoadMessagesTx(tx, row->id, out.truncated);
    if (!msgs) return Fail(msgs.error());
    out.session = ToSession(*row);
    out.messages = std::move(*msgs);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Changes the text, the blocks and the round of a stored message. Its id, session, role, seq and
// creation time stay, whatever the input holds for them, and the session's update time is not
// moved. An unknown id is an error, not an insert.
Result<Message> Service::ReplaceMessage(const base::Context& ctx, const AppendMessageInput& in) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(in.id);
  if (id.empty()) return Fail("history: message id required");
  std::string content = in.content;
  std::vector<TranscriptBlock> bounded = in.content_blocks.value_or(std::vector<TranscriptBlock>{});
  BoundMessage(content, bounded);
  auto blocks = EncodeBlocks(bounded);
  if (!blocks) return Fail(blocks.error());
  return InTransactionResult<Message>(**db, ctx, [&](const Tx& tx) -> Result<Message> {
    auto found = tx.SelectOne<MsgRow>("WHERE \"id\" = ?", {id});
    if (!found) return Fail(found.error());
    if (!*found) return Fail("history: message " + base::Quote(id) + " not found");
    MsgRow row = std::move(**found);
    // Moves the captured text away, as is done with the blocks below, so this body can run only
    // once per call.
    row.content = std::move(content);
    // Blocks just written are already in canonical form unless a text had invalid bytes (written
    // as escapes, read back as U+FFFD).
    const bool valid = std::all_of(bounded.begin(), bounded.end(), [](const TranscriptBlock& b) {
      return base::IsValidUTF8(b.kind) && base::IsValidUTF8(b.text) &&
             base::IsValidUTF8(b.block_id);
    });
    row.content_blocks_json = valid ? std::move(*blocks) : CanonicalBlocksJSON(*blocks);
    row.round_no = in.round_no;
    auto n = tx.Exec(
        "UPDATE \"diagnosis_history_messages\" SET \"content\" = ?, \"content_blocks_json\" = ?, "
        "\"round_no\" = ? WHERE \"id\" = ?",
        {row.content, row.content_blocks_json, row.round_no, row.id});
    if (!n) return Fail(n.error());
    return ToMessage(row);
  });
}

Result<Session> Service::UpdateSessionTitle(const base::Context& ctx, const std::string& session_id,
                                            const std::string& title) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(session_id);
  if (id.empty()) return Fail("history: session id required");
  const std::string t = Trim(title);
  if (t.empty()) return Fail("history: title required");
  // Counted in code points after trimming, not in bytes: "Größe" is 5, though it takes 7 bytes in
  // UTF-8.
  if (CountCodePoints(t) > kMaxTitleChars) return Fail("history: title too long");
  Row row;
  auto st = InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    auto r = ResolveSessionTx(tx, id);
    if (!r) return Fail(r.error());
    row = std::move(*r);
    row.title = t;
    // Also set on a session that came in with another source, such as "server_import".
    row.source = "client";
    row.updated_at = base::NowUnixMs();
    auto n = tx.Exec(
        "UPDATE \"diagnosis_history_sessions\" SET \"title\" = ?, \"source\" = ?, "
        "\"updated_at\" = ? WHERE \"id\" = ?",
        {row.title, *row.source, row.updated_at, row.id});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return ToSession(row);
}

// Keeps one summary per session and compact_seq. Saving a second one for the same pair succeeds
// but returns the first, so the caller should use the returned text and not its own.
Result<ContextSummary> Service::SaveContextSummary(const base::Context& ctx,
                                                   const SaveContextSummaryInput& in) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  // Trimmed but not resolved to another session row, here and in the two readers below, so a
  // summary is found again under the same id it was saved with.
  const std::string session_id = Trim(in.session_id);
  if (session_id.empty()) return Fail("history: session id is required");
  const std::string summary = Trim(in.summary);
  if (summary.empty()) return Fail("history: summary is empty");
  // Refused rather than cut, unlike a message's text.
  if (CountCodePoints(summary) > kMaxSummaryChars) {
    return Fail("history: summary exceeds " + std::to_string(kMaxSummaryChars) + " characters");
  }
  if (in.compact_seq <= 0) return Fail("history: compact_seq must be positive");

  SummaryRow row;
  row.id = NewID();
  row.session_id = session_id;
  row.compact_seq = in.compact_seq;
  row.action = FirstNonEmpty({in.action, "compact"});
  row.summary = summary;
  row.summarized = in.summarized;
  row.edited = in.edited;
  auto st = InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    // Looked up in the same transaction as the insert, so the answer still holds when the new row
    // goes in.
    auto found = tx.SelectOne<SummaryRow>("WHERE \"session_id\" = ? AND \"compact_seq\" = ?",
                                          {row.session_id, row.compact_seq});
    if (!found) return Fail(found.error());
    if (*found) {
      row = std::move(**found);  // the first summary of a compaction stays
      return Ok();
    }
    return storage::Insert(tx.conn, row, tx.ctx);
  });
  if (!st) return Fail(st.error());
  return row;
}

// The latest is the one with the highest compact_seq, not the one written last. A session without
// summaries gives an empty optional, which is not an error.
Result<std::optional<ContextSummary>> Service::LatestContextSummary(const base::Context& ctx,
                                                                    const std::string& session_id) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(session_id);
  if (id.empty()) return Fail("history: session id is required");
  auto row = storage::SelectOne<SummaryRow>(
      (*db)->conn(), "WHERE \"session_id\" = ? ORDER BY \"compact_seq\" DESC LIMIT 1", {id}, ctx);
  if (!row) return Fail(row.error());
  return std::move(*row);
}

// Lists in rising compact_seq, oldest compaction first; a session without summaries gives an empty
// list.
Result<std::vector<ContextSummary>> Service::ListContextSummaries(const base::Context& ctx,
                                                                  const std::string& session_id) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(session_id);
  if (id.empty()) return Fail("history: session id is required");
  auto rows = storage::Select<SummaryRow>(
      (*db)->conn(), "WHERE \"session_id\" = ? ORDER BY \"compact_seq\" ASC", {id}, ctx);
  if (!rows) return Fail(rows.error());
  return std::move(*rows);
}

// Applies two limits to the messages of GetSessionDetail, first their number and then their bytes,
// both counted from the newest. `truncated` is set if either of them, or the loading before, left
// something out.
Result<ResumeTranscript> Service::BuildResumeTranscript(const base::Context& ctx,
                                                        const std::string& session_id) {
  auto detail = GetSessionDetail(ctx, session_id);
  if (!detail) return Fail(detail.error());
  const std::vector<Message>& msgs = detail->messages;
  // The lowest index the walk below may reach. If the limit were 100, a session of 130 messages
  // would give 30, leaving out messages 0 to 29.
  const size_t first = msgs.size() > kMaxResumeMessages ? msgs.size() - kMaxResumeMessages : 0;

  // Walk back from the newest: a resumed session must keep its last turns, so the oldest are the
  // ones left out when the text passes the byte budget.
  ResumeTranscript out;
  out.truncated = first > 0 || detail->truncated;
  size_t begin = msgs.size();
  size_t bytes = 0;
  while (begin > first) {
    const Message& m = msgs[begin - 1];
    size_t size = m.content.size();
    for (const auto& b : m.content_blocks.value_or(std::vector<TranscriptBlock>{})) {
      size += b.kind.size() + b.text.size() + b.block_id.size();
    }
    // Stops at the first message that does not fit, so what is kept is an unbroken run up to the
    // newest.
    if (bytes + size > kMaxResumeBytes) {
      out.truncated = true;
      break;
    }
    bytes += size;
    --begin;
  }
  // `begin` is now the oldest message kept, and going forward from it restores transcript order.
  for (size_t i = begin; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    v1::ResumeTranscriptMessage& w = out.messages.emplace_back();
    w.set_id(m.id);
    w.set_role(m.role);
    w.set_content(m.content);
    for (const auto& b : m.content_blocks.value_or(std::vector<TranscriptBlock>{})) {
      auto* wb = w.add_content_blocks();
      wb->set_kind(b.kind);
      wb->set_text(b.text);
      wb->set_block_id(b.block_id);
    }
    w.set_round_no(static_cast<int32_t>(m.round_no));
    w.set_seq(m.seq);
    w.set_created_at_unix_ms(m.created_at);
  }
  return out;
}

}  // namespace fenwyr::historysvc
