// The records the service exchanges, their JSON, and the shared rules over rows.

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/services/historysvc/store.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::historysvc {
namespace {

// Absent and null keys read as the zero value, as the interface may send either.
std::string Str(const base::Json& j, const char* key) {
  // Only a missing or null key gives the empty string. A value of another type makes get fail, so
  // malformed input is not taken for an absent field.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

int64_t Int(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<int64_t>();
}

bool Bool(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  return it->get<bool>();
}

// Elements are converted by the from_json of T, so T needs one that the JSON library can find.
template <class T>
std::vector<T> List(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<T>>();
}

}  // namespace

// The JSON library finds to_json and from_json by argument-dependent lookup. They must therefore
// stay in the namespace of their record and outside the anonymous one above.
void to_json(base::Json& j, const Session& s) {
  j = base::Json{{"id", s.id},
                 {"serverSessionId", s.server_session_id},
                 {"parentSessionId", s.parent_session_id},
                 {"projectId", s.project_id},
                 {"projectRoot", s.project_root},
                 {"title", s.title},
                 {"prompt", s.prompt},
                 {"status", s.status},
                 {"modelFamily", s.model_family},
                 {"reasoningEffort", s.reasoning_effort},
                 {"source", s.source},
                 {"createdAt", s.created_at},
                 {"updatedAt", s.updated_at},
                 {"endedAt", s.ended_at}};
}

// A key missing from the input sets its field to the zero value; it does not preserve what s held
// before.
void from_json(const base::Json& j, Session& s) {
  s.id = Str(j, "id");
  s.server_session_id = Str(j, "serverSessionId");
  s.parent_session_id = Str(j, "parentSessionId");
  s.project_root = Str(j, "projectRoot");
  s.title = Str(j, "title");
  s.prompt = Str(j, "prompt");
  s.status = Str(j, "status");
  s.model_family = Str(j, "modelFamily");
  s.reasoning_effort = Str(j, "reasoningEffort");
  s.source = Str(j, "source");
  s.created_at = Int(j, "createdAt");
  s.updated_at = Int(j, "updatedAt");
  s.ended_at = Int(j, "endedAt");
}

void to_json(base::Json& j, const TranscriptBlock& b) {
  j = base::Json{{"kind", b.kind}, {"text", b.text}};
  // The key is left out when there is no id, and from_json reads its absence as empty, so a block
  // survives the round trip.
  if (!b.block_id.empty()) j["blockId"] = b.block_id;
}

void from_json(const base::Json& j, TranscriptBlock& b) {
  b.kind = Str(j, "kind");
  b.text = Str(j, "text");
  b.block_id = Str(j, "blockId");
}

void to_json(base::Json& j, const Message& m) {
  j = base::Json{
      {"id", m.id}, {"sessionId", m.session_id}, {"role", m.role}, {"content", m.content}};
  // The key is always written: null means the message has no block list, while an empty array
  // means a list without entries.
  j["contentBlocks"] = m.content_blocks ? base::Json(*m.content_blocks) : base::Json(nullptr);
  j["roundNo"] = m.round_no;
  j["seq"] = m.seq;
  j["createdAt"] = m.created_at;
}

void from_json(const base::Json& j, Message& m) {
  m.id = Str(j, "id");
  m.session_id = Str(j, "sessionId");
  m.role = Str(j, "role");
  m.content = Str(j, "content");
  auto it = j.find("contentBlocks");
  if (it != j.end() && !it->is_null()) {
    m.content_blocks = it->get<std::vector<TranscriptBlock>>();
  } else {
    // The target may be reused, so blocks from an earlier value have to be cleared explicitly.
    m.content_blocks.reset();
  }
  m.round_no = Int(j, "roundNo");
  m.seq = Int(j, "seq");
  m.created_at = Int(j, "createdAt");
}

void to_json(base::Json& j, const Detail& d) {
  j = base::Json{{"session", d.session}, {"messages", d.messages}};
  // The key appears only when messages were left out, so a reader must treat its absence as false.
  if (d.truncated) j["truncated"] = true;
}

// A payload without one of the lists is valid and gives an empty vector for it.
void from_json(const base::Json& j, ImportPayload& p) {
  p.sessions = List<UpsertSessionInput>(j, "sessions");
  p.messages = List<AppendMessageInput>(j, "messages");
}

// An in-process record: its keys are its field names.
void from_json(const base::Json& j, SaveContextSummaryInput& s) {
  s.session_id = Str(j, "SessionID");
  s.compact_seq = Int(j, "CompactSeq");
  s.action = Str(j, "Action");
  s.summary = Str(j, "Summary");
  s.summarized = static_cast<int32_t>(Int(j, "Summarized"));
  s.edited = Bool(j, "Edited");
}

void to_json(base::Json& j, const SaveContextSummaryInput& s) {
  j = base::Json::object();
  j["sessionId"] = s.session_id;
  j["compactSeq"] = s.compact_seq;
  j["action"] = s.action;
  j["summary"] = s.summary;
  j["summarized"] = s.summarized;
  j["edited"] = s.edited;
}

void to_json(base::Json& j, const ListResult& r) {
  j = base::Json{{"items", r.items},
                 {"page", r.page},
                 {"pageSize", r.page_size},
                 {"totalItems", r.total_items},
                 {"totalPages", r.total_pages}};
}

void from_json(const base::Json& j, MessageSearchInput& in) {
  in.query = Str(j, "query");
  in.project_root = Str(j, "projectRoot");
  in.start_ms = Int(j, "startMs");
  in.end_ms = Int(j, "endMs");
  // Clamping comes before the cast, because narrowing alone could turn a huge page into a
  // plausible one: 4294967297 would become 1, but is held at 2147483647 here.
  in.page = static_cast<int>(std::clamp<int64_t>(Int(j, "page"), INT32_MIN, INT32_MAX));
  in.page_size = static_cast<int>(std::clamp<int64_t>(Int(j, "pageSize"), INT32_MIN, INT32_MAX));
}

void to_json(base::Json& j, const MessageHit& h) {
  base::Json ranges = base::Json::array();
  // Each highlight becomes an array of two numbers, for example [4, 9], in the order the hit holds
  // them.
  for (const auto& r : h.highlights) ranges.push_back(base::Json::array({r[0], r[1]}));
  j = base::Json{{"sessionId", h.session_id},
                 {"sessionTitle", h.session_title},
                 {"projectRoot", h.project_root},
                 {"messageId", h.message_id},
                 {"role", h.role},
                 {"seq", h.seq},
                 {"roundNo", h.round_no},
                 {"snippet", h.snippet},
                 {"highlights", std::move(ranges)},
                 {"createdAt", h.created_at}};
}

void to_json(base::Json& j, const MessageSearchResult& r) {
  j = base::Json{{"items", r.items},
                 {"page", r.page},
                 {"pageSize", r.page_size},
                 {"totalItems", r.total_items},
                 {"totalPages", r.total_pages},
                 {"truncated", r.truncated}};
}

namespace internal {

// Runs fn inside one database transaction and passes its status on to Transaction. The Tx that
// joins the transaction with the context lives only for the call, so fn must not keep a reference
// to it.
base::Status InTransaction(storage::DB& db, const base::Context& ctx,
                           const std::function<base::Status(const Tx&)>& fn) {
  return db.conn().Transaction(
      [&](storage::Tx& t) -> base::Status {
        Tx tx{t, ctx};
        return fn(tx);
      },
      ctx);
}

// Builds the list for an SQL IN clause: 3 gives "?, ?, ?" and 0 gives an empty string. The count
// must equal the number of values bound, which ToArgs supplies from the same vector.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

storage::Args ToArgs(const std::vector<std::string>& values) {
  return storage::Args(values.begin(), values.end());
}

// Returns a copy, so the result stays valid after the source of the view is gone.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A value of blanks counts as empty, and the chosen one is returned trimmed: " " followed by " a "
// gives "a".
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return Trim(v);
  }
  return "";
}

// A higher rank means a stronger source. Case and outer blanks are ignored, so " Client " ranks 3.
// An unknown but non-blank source ranks 2, above "server_import" with 1, and a blank one ranks 0.
int SessionSourceRank(std::string_view source) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(source));
  if (s == "client" || s == "local_sqlite" || s == "mixed") return 3;
  if (s == "server_import") return 1;
  if (s.empty()) return 0;
  return 2;
}

// A status that normalizes to nothing counts as "active", so a session shown to a caller always
// has a status.
std::string EffectiveSessionStatus(std::string_view status) {
  std::string_view s = protocolconst::NormalizeSessionStatus(status);
  return s.empty() ? "active" : std::string(s);
}

std::string NewID() { return base::NewID(); }

// The values are matched to the fields of Session by position. Many neighbours are strings, so
// swapping two of them would still compile. A null status becomes "active" and a null source
// becomes empty.
Session ToSession(const Row& r) {
  return Session{r.id,
                 r.server_session_id,
                 r.parent_session_id,
                 r.project_id,
                 r.project_root,
                 r.title,
                 r.prompt,
                 EffectiveSessionStatus(r.status.value_or("")),
                 r.model_family,
                 r.reasoning_effort,
                 r.source.value_or(""),
                 r.created_at,
                 r.updated_at,
                 r.ended_at};
}

// Block text that cannot be decoded gives a message without blocks, so a damaged column does not
// hide the rest of the row.
Message ToMessage(const MsgRow& r) {
  return Message{
      r.id,       r.session_id, r.role,      r.content, DecodeBlocks(r.content_blocks_json),
      r.round_no, r.seq,        r.created_at};
}

// Writes the stored form by hand to fix the key order as kind, text, blockId; SameMessagePayload
// relies on equal blocks giving equal text. An empty list is stored as an empty string, not as
// "[]".
base::Result<std::string> EncodeBlocks(const std::vector<TranscriptBlock>& blocks) {
  if (blocks.empty()) return std::string();
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (i > 0) out += ',';
    out += "{\"kind\":";
    base::AppendJSONString(out, b.kind);
    out += ",\"text\":";
    base::AppendJSONString(out, b.text);
    if (!b.block_id.empty()) {
      out += ",\"blockId\":";
      base::AppendJSONString(out, b.block_id);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Returns no value for text that is not JSON, for null and for anything but an array, while "[]"
// gives an empty vector. One malformed item rejects the whole list, so callers never see part of
// it.
std::optional<std::vector<TranscriptBlock>> DecodeBlocks(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !(parsed->is_array() || parsed->is_null())) return std::nullopt;
  if (parsed->is_null()) return std::nullopt;
  std::vector<TranscriptBlock> out;
  for (const auto& item : *parsed) {
    TranscriptBlock b;
    // A null item becomes a block with empty fields, which keeps the positions of the items after
    // it.
    if (item.is_null()) {
      out.push_back(std::move(b));
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    for (const auto& [key, value] : item.items()) {
      std::string* field = nullptr;
      // Keys match without regard to ASCII case, so "Kind" and "blockID" are read too. Unknown
      // keys are skipped, and a null value leaves the field as it is.
      if (base::EqualFoldASCII(key, "kind")) field = &b.kind;
      if (base::EqualFoldASCII(key, "text")) field = &b.text;
      if (base::EqualFoldASCII(key, "blockId")) field = &b.block_id;
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      *field = value.get<std::string>();
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Reduces the different spellings of one block list to one text. Blank text, null and "[]" all
// become empty, so they compare as the same absence of blocks.
std::string CanonicalBlocksJSON(std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return trimmed;
  auto parsed = base::ParseJSON(trimmed);
  if (parsed && parsed->is_null()) return "";
  auto blocks = DecodeBlocks(trimmed);
  // Text that does not decode is returned trimmed, so two such values are equal only if they match
  // byte for byte.
  if (!blocks) return trimmed;
  auto encoded = EncodeBlocks(*blocks);
  return encoded ? *encoded : trimmed;
}

// Compares what a message says, not where it stands: id, number, round and time are left to the
// caller. A different key order or spacing in the stored blocks does not make two messages differ.
bool SameMessagePayload(const MsgRow& a, const MsgRow& b) {
  return a.role == b.role && a.content == b.content &&
         CanonicalBlocksJSON(a.content_blocks_json) == CanonicalBlocksJSON(b.content_blocks_json);
}

// Two different non-blank ids are proof of two messages, so likeness must not merge them. If
// either id is blank, or both are equal after trimming, a comparison by content may decide.
bool MessageIDsAllowHeuristicDedup(std::string_view a, std::string_view b) {
  std::string_view ta = base::TrimSpace(a), tb = base::TrimSpace(b);
  return ta.empty() || tb.empty() || ta == tb;
}

// Collects the ids under which the rows may be known. The set drops duplicates and sorts: a row
// with "srv" as both its id and its server id adds one key.
std::vector<std::string> IdentityKeys(const std::vector<Row>& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows) {
    for (const std::string& k : {Trim(r.id), Trim(r.server_session_id)}) {
      if (!k.empty()) keys.insert(k);
    }
  }
  return {keys.begin(), keys.end()};
}

// Unlike IdentityKeys, this keeps the ids exactly as stored, without trimming or dropping any, so
// that they still match their rows. Sorting makes the result independent of the row order.
std::vector<std::string> SessionIDs(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace internal
}  // namespace fenwyr::historysvc

namespace fenwyr::storage {

// This overload sits in the storage namespace because lookup searches the namespace of the record
// type.
void to_json(base::Json& j, const DiagnosisContextSummary& s) {
  j = base::Json{{"id", s.id},         {"sessionId", s.session_id}, {"compactSeq", s.compact_seq},
                 {"action", s.action}, {"summary", s.summary},      {"summarized", s.summarized},
                 {"edited", s.edited}, {"createdAt", s.created_at}};
}

}  // namespace fenwyr::storage
