// Session lists, session search and message search with snippets.

#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/historysvc/store.h"
#include "internal/services/historysvc/text.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::historysvc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace internal {
namespace {

constexpr int64_t kSnippetLead = 60;
constexpr int64_t kSnippetChars = 240;
constexpr char kEllipsis[] = "\u2026";
constexpr size_t kMaxQueryWords = 8;
// The trigram index cannot narrow a search for fewer characters than this.
constexpr size_t kIndexMinChars = 3;
constexpr int64_t kIndexStepBytes = int64_t{256} * 1024;

// Characters the blocks' JSON holds as escapes (see base::AppendJSONString).
bool JSONEscaped(int32_t cp) {
  return cp < 0x20 || cp == '"' || cp == '\\' || cp == '<' || cp == '>' || cp == '&' ||
         cp == 0x2028 || cp == 0x2029;
}

std::vector<int32_t> LowerCodePoints(std::string_view text) {
  std::vector<Char> chars = SplitChars(text);
  std::vector<int32_t> out;
  out.reserve(chars.size() - 1);
  for (size_t i = 0; i + 1 < chars.size(); ++i) out.push_back(LowerCodePoint(chars[i].cp));
  return out;
}

}  // namespace

std::string LowerText(std::string_view text) {
  std::vector<Char> chars = SplitChars(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    const size_t len = chars[i + 1].offset - chars[i].offset;
    const int32_t lower = LowerCodePoint(chars[i].cp);
    if (lower == chars[i].cp) {
      out.append(text.substr(chars[i].offset, len));  // unchanged, invalid bytes included
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> TokenizeQuery(std::string_view query) {
  std::vector<Char> chars = SplitChars(query);
  std::vector<std::string> words;
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t i = 0; i < chars.size() && words.size() < kMaxQueryWords; ++i) {
    const bool end = i + 1 == chars.size();
    if (!end && !IsSpaceCodePoint(chars[i].cp)) continue;
    std::string piece =
        Trim(query.substr(chars[start].offset, chars[i].offset - chars[start].offset));
    start = i + 1;
    if (piece.empty() || !seen.insert(LowerText(piece)).second) continue;
    words.push_back(std::move(piece));
  }
  return words;
}

std::string EscapeLike(std::string_view lower_word) {
  std::string out;
  for (char c : lower_word) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string LikePattern(std::string_view word) { return "%" + EscapeLike(LowerText(word)) + "%"; }

std::string BlocksPlainText(std::string_view blocks_json) {
  auto blocks = DecodeBlocks(blocks_json);
  if (!blocks) return "";
  std::string out;
  for (const auto& b : *blocks) {
    std::string_view t = base::TrimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::vector<std::array<int64_t, 2>> MergeRanges(std::vector<std::array<int64_t, 2>> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    if (a[0] != b[0]) return a[0] < b[0];
    return a[1] > b[1];
  });
  std::vector<std::array<int64_t, 2>> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r[0] < out.back()[0] + out.back()[1]) continue;
    out.push_back(r);
  }
  return out;
}

Snippet BuildSnippet(std::string_view text, const std::vector<std::string>& words) {
  std::vector<std::vector<int32_t>> needles;
  std::vector<std::string> lower_words;
  for (const auto& w : words) {
    auto cps = LowerCodePoints(w);
    if (cps.empty()) continue;
    needles.push_back(std::move(cps));
    lower_words.push_back(LowerText(w));
  }

  // The first hit is found in the lower-case text as bytes; lower-casing maps character to
  // character, so the hit's character position is the same in both texts. Only the window around
  // it is taken apart into characters.
  int64_t first_hit = 0;
  {
    const std::string lower = LowerText(text);
    size_t first = std::string::npos;
    for (const auto& w : lower_words) first = std::min(first, lower.find(w));
    if (first != std::string::npos) first_hit = static_cast<int64_t>(CharsBefore(lower, first));
  }
  const int64_t start = first_hit > kSnippetLead ? first_hit - kSnippetLead : 0;
  const size_t from = AdvanceChars(text, 0, static_cast<size_t>(start));
  const size_t to = AdvanceChars(text, from, static_cast<size_t>(kSnippetChars));
  const std::string_view window = text.substr(from, to - from);
  const std::vector<int32_t> lower = LowerCodePoints(window);

  std::vector<std::array<int64_t, 2>> ranges;
  for (const auto& w : needles) {
    const int64_t len = static_cast<int64_t>(w.size());
    auto at = lower.begin();
    for (;;) {
      auto it = std::search(at, lower.end(), w.begin(), w.end());
      if (it == lower.end()) break;
      ranges.push_back({it - lower.begin(), len});
      at = it + len;
    }
  }

  Snippet out;
  if (start > 0) out.text += kEllipsis;
  out.text.append(window);
  if (to < text.size()) out.text += kEllipsis;
  out.highlights = MergeRanges(std::move(ranges));
  if (start > 0) {
    for (auto& r : out.highlights) r[0] += 1;
  }
  return out;
}

bool IndexFindsExactly(const std::string& word) {
  const std::string lower = LowerText(word);
  if (!base::IsValidUTF8(lower) || lower.find('\0') != std::string::npos ||
      CountCodePoints(lower) < kIndexMinChars) {
    return false;
  }
  const std::vector<Char> chars = SplitChars(lower);
  return std::none_of(chars.begin(), chars.end() - 1,
                      [](const Char& c) { return JSONEscaped(c.cp); });
}

std::string SearchIndexQuery(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    const std::string lower = LowerText(w);
    // The index and LIKE read malformed text differently; such words are matched by LIKE alone.
    if (!base::IsValidUTF8(lower) || lower.find('\0') != std::string::npos ||
        CountCodePoints(lower) < kIndexMinChars) {
      continue;
    }
    // A text kept only in the blocks' JSON holds its escaped characters as escapes there: a
    // word with one is looked for by its runs between them, and the rule decides.
    const std::vector<Char> chars = SplitChars(lower);
    size_t start = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
      if (i + 1 < chars.size() && !JSONEscaped(chars[i].cp)) continue;
      if (i - start >= kIndexMinChars) {
        if (!out.empty()) out += ' ';
        out += '"';
        out.append(lower, chars[start].offset, chars[i].offset - chars[start].offset);
        out += '"';
      }
      start = i + 1;
    }
  }
  return out;
}

namespace {

constexpr char kOrderIndex[] = "idx_diag_hist_msg_search_order";

// The index holds each text as the LIKE rule sees it, LOWER of the text up to its first NUL
// (printf stops there), and matches exactly. The content is left out when the blocks' JSON
// holds it as one string (a message's text is usually its only text block): a word without a
// character that the JSON escapes is then found in the JSON wherever it is in the content, so
// such a word of three or more characters finds precisely the rows that the rule finds.
#define FENWYR_LOWER(col) "LOWER(printf('%s', " col "))"
#define FENWYR_INDEXED(row) \
  "CASE WHEN instr(" FENWYR_LOWER(row ".content_blocks_json") ", replace(replace(replace("   \
  "json_quote(" FENWYR_LOWER(row ".content") "), '&', '\\u0026'), '<', '\\u003c'), '>', "      \
  "'\\u003e')) > 0 THEN '' ELSE " FENWYR_LOWER(row ".content") " END, " FENWYR_LOWER(         \
      row ".content_blocks_json")
#define FENWYR_HELD(r) r " <= (SELECT \"done\" FROM \"diagnosis_history_messages_fts_progress\")"

// The triggers keep the rows the index holds in step; an insert is held only when its rowid is
// one a deleted row had.
constexpr const char* kIndexTriggers[] = {
    "CREATE TRIGGER \"diagnosis_history_messages_fts_ai4\" AFTER INSERT ON "
    "\"diagnosis_history_messages\" WHEN " FENWYR_HELD("new.rowid") " BEGIN INSERT INTO "
    "\"diagnosis_history_messages_fts\"(rowid, content, content_blocks_json) VALUES (new.rowid, "
    FENWYR_INDEXED("new") "); END",
    "CREATE TRIGGER \"diagnosis_history_messages_fts_ad4\" AFTER DELETE ON "
    "\"diagnosis_history_messages\" WHEN " FENWYR_HELD("old.rowid") " BEGIN INSERT INTO "
    "\"diagnosis_history_messages_fts\"(\"diagnosis_history_messages_fts\", rowid, content, "
    "content_blocks_json) VALUES ('delete', old.rowid, " FENWYR_INDEXED("old") "); END",
    "CREATE TRIGGER \"diagnosis_history_messages_fts_au4\" AFTER UPDATE OF content, "
    "content_blocks_json ON \"diagnosis_history_messages\" WHEN " FENWYR_HELD("old.rowid")
    " BEGIN INSERT INTO \"diagnosis_history_messages_fts\"(\"diagnosis_history_messages_fts\", "
    "rowid, content, content_blocks_json) VALUES ('delete', old.rowid, " FENWYR_INDEXED("old")
    "); INSERT INTO \"diagnosis_history_messages_fts\"(rowid, content, content_blocks_json) "
    "VALUES (new.rowid, " FENWYR_INDEXED("new") "); END",
};

constexpr const char* kIndexSchema[] = {
    "CREATE VIRTUAL TABLE \"diagnosis_history_messages_fts\" USING fts5(content, "
    "content_blocks_json, content='', tokenize='trigram case_sensitive 1')",
    "CREATE TABLE \"diagnosis_history_messages_fts_progress\" (\"id\" INTEGER PRIMARY KEY "
    "CHECK (\"id\" = 1), \"done\" INTEGER NOT NULL)",
    "INSERT INTO \"diagnosis_history_messages_fts_progress\" (\"id\", \"done\") VALUES (1, 0)",
};

// Result order, so that a frequent word stops after the first page of hits.
constexpr char kOrderIndexSQL[] =
    "CREATE INDEX IF NOT EXISTS \"idx_diag_hist_msg_search_order\" ON "
    "\"diagnosis_history_messages\" (\"created_at\" DESC, \"session_id\" ASC, \"seq\" DESC)";

#undef FENWYR_HELD

// Pieces of earlier forms of the index (which held every content again, and cannot be made
// into this one), and of a build that must start over.
constexpr const char* kIndexDrop[] = {
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ai\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ad\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_au\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ai2\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ad2\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_au2\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ai3\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ad3\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_au3\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ai4\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_ad4\"",
    "DROP TRIGGER IF EXISTS \"diagnosis_history_messages_fts_au4\"",
    "DROP TABLE IF EXISTS \"diagnosis_history_messages_fts\"",
    "DROP TABLE IF EXISTS \"diagnosis_history_messages_fts_progress\"",
};

Result<int64_t> CountPieces(storage::Tx& tx, const base::Context& ctx, std::string_view form) {
  const std::string fts(kSearchIndex);
  const std::string f(form);
  auto n = tx.QueryValue("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?, ?, ?, ?, ?, ?)",
                         {fts, std::string(kIndexProgress), fts + "_ai" + f, fts + "_ad" + f,
                          fts + "_au" + f, std::string(kOrderIndex)},
                         ctx);
  if (!n) return Fail(n.error());
  return *n && std::holds_alternative<int64_t>(**n) ? std::get<int64_t>(**n) : 0;
}

template <size_t N>
Status ExecAll(storage::Tx& tx, const base::Context& ctx, const char* const (&sqls)[N]) {
  for (const char* sql : sqls) {
    if (auto r = tx.Exec(sql, {}, ctx); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

Status StartSearchIndex(storage::Conn& conn, const base::Context& ctx) {
  return conn.Transaction(
      [&](storage::Tx& tx) -> Status {
        auto current = CountPieces(tx, ctx, "4");
        if (!current) return Fail(current.error());
        // An earlier client that opened the store meanwhile made an index of its own beside
        // this one's triggers.
        auto others = tx.QueryValue(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
            "'diagnosis_history_messages_fts_a%' AND name NOT LIKE '%4'",
            {}, ctx);
        if (!others) return Fail(others.error());
        if (*current == 6 && *others && **others == storage::Value(int64_t{0})) return Ok();
        // Missing pieces (a new file, an earlier form, or a table rebuilt by a migration, which
        // drops its triggers): start again from nothing; search reads the messages meanwhile.
        if (auto st = ExecAll(tx, ctx, kIndexDrop); !st) return st;
        if (auto st = ExecAll(tx, ctx, kIndexSchema); !st) return st;
        if (auto st = ExecAll(tx, ctx, kIndexTriggers); !st) return st;
        auto r = tx.Exec(kOrderIndexSQL, {}, ctx);
        return r ? Ok() : Status(Fail(r.error()));
      },
      ctx);
}

Result<bool> IndexMessagesStep(storage::Conn& conn, const base::Context& ctx, int64_t batch) {
  bool finished = false;
  auto st = conn.Transaction(
      [&](storage::Tx& tx) -> Status {
        int64_t done = 0, last = 0;
        {
          auto p = tx.Prepare(
              "SELECT \"done\", (SELECT COALESCE(MAX(rowid), 0) FROM "
              "\"diagnosis_history_messages\") FROM \"diagnosis_history_messages_fts_progress\"",
              ctx);
          if (!p) return Fail(p.error());
          auto row = p->Step();
          if (!row) return Fail(row.error());
          if (!*row) return Fail("history: search index progress missing");
          done = p->Int(0);
          last = p->Int(1);
        }
        if (done >= last) {
          finished = true;
          return Ok();
        }
        // A step takes up to `batch` messages and about kIndexStepBytes of their text, so that
        // no step holds the database for long; a short step reaches the last message.
        int64_t next = last;
        {
          auto q = tx.Prepare(
              "SELECT rowid, length(CAST(\"content\" AS BLOB)) + "
              "length(CAST(\"content_blocks_json\" AS BLOB)) FROM \"diagnosis_history_messages\" "
              "WHERE rowid > ? ORDER BY rowid LIMIT ?",
              ctx);
          if (!q) return Fail(q.error());
          if (auto b = q->Bind({done, batch}); !b) return Fail(b.error());
          int64_t rows = 0, bytes = 0;
          for (;;) {
            auto row = q->Step();
            if (!row) return Fail(row.error());
            if (!*row) break;
            ++rows;
            bytes += q->Int(1);
            if (rows == batch || bytes >= kIndexStepBytes) {
              next = q->Int(0);
              break;
            }
          }
        }
        auto n = tx.Exec(
            "INSERT INTO \"diagnosis_history_messages_fts\"(rowid, content, content_blocks_json) "
            "SELECT m.rowid, " FENWYR_INDEXED("m") " FROM \"diagnosis_history_messages\" AS m "
            "WHERE m.rowid > ? AND m.rowid <= ?",
            {done, next}, ctx);
        if (!n) return Fail(n.error());
        if (auto r = tx.Exec("UPDATE \"diagnosis_history_messages_fts_progress\" SET \"done\" = ?",
                             {next}, ctx);
            !r) {
          return Fail(r.error());
        }
        finished = next >= last;
        return Ok();
      },
      ctx);
  if (!st) return Fail(st.error());
  return finished;
}

#undef FENWYR_INDEXED
#undef FENWYR_LOWER

Status EnsureSearchIndex(storage::Conn& conn, const base::Context& ctx) {
  if (auto st = StartSearchIndex(conn, ctx); !st) return st;
  for (;;) {
    auto done = IndexMessagesStep(conn, ctx, kIndexBatch);
    if (!done) return Fail(done.error());
    if (*done) return Ok();
  }
}

}  // namespace internal

using namespace internal;

namespace {

int SessionPageSize(int size) { return size >= 1 && size <= 200 ? size : 50; }
int PageNumber(int page) { return page >= 1 ? page : 1; }

int TotalPages(int64_t total, int size) {
  return total == 0 ? 0 : static_cast<int>((total + size - 1) / size);
}

// Counts and pages the sessions that `where` selects.
Result<ListResult> PageSessions(storage::Conn& conn, const base::Context& ctx,
                                const std::string& where, const storage::Args& args, int page,
                                int page_size) {
  ListResult out;
  out.page = PageNumber(page);
  out.page_size = SessionPageSize(page_size);
  auto total =
      conn.QueryValue("SELECT COUNT(*) FROM \"diagnosis_history_sessions\" " + where, args, ctx);
  if (!total) return Fail(total.error());
  out.total_items =
      *total && std::holds_alternative<int64_t>(**total) ? std::get<int64_t>(**total) : 0;
  out.total_pages = TotalPages(out.total_items, out.page_size);
  storage::Args page_args = args;
  page_args.push_back(int64_t{out.page_size});
  page_args.push_back(int64_t{out.page - 1} * out.page_size);
  auto rows = storage::Select<Row>(
      conn, where + " ORDER BY \"updated_at\" DESC, \"created_at\" DESC LIMIT ? OFFSET ?",
      page_args, ctx);
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out.items.push_back(ToSession(r));
  return out;
}

std::string JoinAnd(const std::vector<std::string>& conds) {
  std::string out;
  for (const auto& c : conds) out += (out.empty() ? "" : " AND ") + c;
  return out;
}

std::string JoinWhere(const std::vector<std::string>& conds) {
  return conds.empty() ? "" : "WHERE " + JoinAnd(conds);
}

// Whether `column` holds `word`, ignoring case, with its value added to `args`. SQLite reads a
// LIKE pattern only up to a NUL, so a word with one would match every text: such a word is
// looked for byte for byte instead.
std::string Holds(std::string_view column, const std::string& word, storage::Args& args) {
  if (word.find('\0') == std::string::npos) {
    args.push_back(LikePattern(word));
    return "LOWER(" + std::string(column) + ") LIKE ? ESCAPE '\\'";
  }
  args.push_back(LowerText(word));
  return "instr(LOWER(" + std::string(column) + "), ?) > 0";
}

// The message texts' rule for one word, over messages named `m`.
std::string MessageHolds(const std::string& word, storage::Args& args) {
  std::string cond = "(" + Holds("m.\"content\"", word, args) + " OR ";
  return cond + Holds("m.\"content_blocks_json\"", word, args) + ")";
}

base::Status CheckQuery(std::string_view query) {
  if (query.size() <= kMaxQueryBytes) return Ok();
  return Fail("history: search text is too long (at most " + std::to_string(kMaxQueryBytes) +
              " bytes)");
}

// Candidates from the index and the messages it does not hold yet; the LIKE rule still decides.
constexpr char kIndexCandidates[] =
    "(m.rowid IN (SELECT rowid FROM \"diagnosis_history_messages_fts\" WHERE "
    "\"diagnosis_history_messages_fts\" MATCH ?) OR m.rowid > (SELECT \"done\" FROM "
    "\"diagnosis_history_messages_fts_progress\"))";

}  // namespace

Result<ListResult> Service::ListSessions(const base::Context& ctx, int page, int page_size,
                                         const std::string& project_root) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  std::vector<std::string> conds;
  storage::Args args;
  const std::string root = Trim(project_root);
  if (!root.empty()) {
    conds.push_back("\"project_root\" = ?");
    args.push_back(root);
  }
  return PageSessions((*db)->conn(), ctx, JoinWhere(conds), args, page, page_size);
}

Result<ListResult> Service::SearchSessions(const base::Context& ctx, const std::string& query,
                                           int page, int page_size,
                                           const std::string& project_root) {
  if (auto st = CheckQuery(query); !st) return Fail(st.error());
  const std::vector<std::string> words = TokenizeQuery(query);
  if (words.empty()) return ListSessions(ctx, page, page_size, project_root);
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const bool indexed = SearchIndexReady(*db);
  std::vector<std::string> conds;
  storage::Args args;
  const std::string root = Trim(project_root);
  if (!root.empty()) {
    conds.push_back("\"project_root\" = ?");
    args.push_back(root);
  }
  for (const auto& w : words) {
    const std::string match = indexed ? SearchIndexQuery({w}) : "";
    std::string cond = "(" + Holds("\"title\"", w, args) + " OR " + Holds("\"prompt\"", w, args) +
                       " OR " + Holds("\"project_root\"", w, args) +
                       " OR EXISTS (SELECT 1 FROM \"diagnosis_history_messages\" m WHERE "
                       "m.\"session_id\" = \"diagnosis_history_sessions\".\"id\" AND ";
    if (!match.empty()) {
      cond += std::string(kIndexCandidates) + " AND ";
      args.push_back(match);
    }
    cond += MessageHolds(w, args) + "))";
    conds.push_back(std::move(cond));
  }
  return PageSessions((*db)->conn(), ctx, JoinWhere(conds), args, page, page_size);
}

namespace {

// A row read by the message search.
struct ScanRow {
  std::string session_id, session_title, project_root, message_id, role;
  int64_t seq = 0, round_no = 0;
  std::string content, content_blocks_json;
  int64_t created_at = 0;
};

// The texts are read only as far as a stored message reaches: a larger one (stored by an
// older client) gives its snippet from its beginning.
std::string ScanSelect() {
  const std::string limit = std::to_string(kMaxMessageTextBytes);
  return "SELECT m.\"session_id\", ses.\"title\", ses.\"project_root\", m.\"id\", m.\"role\", "
         "m.\"seq\", m.\"round_no\", substr(CAST(m.\"content\" AS BLOB), 1, " +
         limit + "), CASE WHEN length(CAST(m.\"content_blocks_json\" AS BLOB)) <= 8 * " + limit +
         " THEN m.\"content_blocks_json\" ELSE '' END, m.\"created_at\" "
         "FROM \"diagnosis_history_messages\" AS m JOIN \"diagnosis_history_sessions\" AS ses ON "
         "ses.\"id\" = m.\"session_id\" ";
}
constexpr char kResultOrder[] =
    " ORDER BY m.\"created_at\" DESC, m.\"session_id\" ASC, m.\"seq\" DESC";
// Above this many index candidates a word is frequent: the hits are then taken in result order
// and the walk stops once enough are found, instead of reading every candidate.
constexpr size_t kDirectCandidates = 1000;

// Conditions with their values, joined with AND.
struct Where {
  std::vector<std::string> conds;
  storage::Args args;

  void Add(std::string cond, storage::Args values) {
    conds.push_back(std::move(cond));
    args.insert(args.end(), values.begin(), values.end());
  }
  void Add(const Where& other) {
    conds.insert(conds.end(), other.conds.begin(), other.conds.end());
    args.insert(args.end(), other.args.begin(), other.args.end());
  }
  std::string Text() const { return JoinWhere(conds); }
};

Status ReadRows(storage::Stmt& st, std::vector<ScanRow>& out, size_t limit) {
  while (out.size() < limit) {
    auto more = st.Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    out.push_back(ScanRow{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Int(5),
                          st.Int(6), st.Text(7), st.Text(8), st.Int(9)});
  }
  return Ok();
}

Result<std::vector<ScanRow>> QueryRows(storage::Querier& conn, const base::Context& ctx,
                                       const std::string& sql, const storage::Args& args,
                                       size_t limit) {
  auto st = conn.Prepare(sql, ctx);
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(args); !b) return Fail(b.error());
  std::vector<ScanRow> rows;
  if (auto r = ReadRows(*st, rows, limit); !r) return Fail(r.error());
  return rows;
}

// The hits of a search: how many (up to the limit plus one) and the rows of the page.
struct Hits {
  size_t total = 0;
  std::vector<ScanRow> page;
  bool consistent = true;  // false: the index and the rule disagreed on a row
};

std::pair<size_t, size_t> PageBounds(size_t total, int page, int page_size) {
  const size_t kept = std::min(total, kMaxMessageSearchRows);
  const size_t from = std::min(kept, static_cast<size_t>(page - 1) * page_size);
  return {from, std::min(kept, from + static_cast<size_t>(page_size))};
}

// Every row that `filters` and `rule` select, read in result order.
Result<Hits> ScanHits(storage::Querier& conn, const base::Context& ctx, const Where& where,
                      int page, int page_size) {
  auto rows = QueryRows(conn, ctx,
                        ScanSelect() + where.Text() + kResultOrder + " LIMIT " +
                            std::to_string(kMaxMessageSearchRows + 1),
                        where.args, kMaxMessageSearchRows + 1);
  if (!rows) return Fail(rows.error());
  Hits out;
  out.total = rows->size();
  auto [from, to] = PageBounds(out.total, page, page_size);
  out.page.assign(std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from)),
                  std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(to)));
  return out;
}

// Which of `ids` name sessions that pass `session_filters`, looked up in groups.
Status PassingSessions(storage::Querier& conn, const base::Context& ctx,
                       const std::vector<std::string>& ids, const Where& session_filters,
                       std::unordered_set<std::string>& out) {
  constexpr size_t kGroup = 500;
  for (size_t at = 0; at < ids.size(); at += kGroup) {
    const std::vector<std::string> group(
        ids.begin() + static_cast<ptrdiff_t>(at),
        ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kGroup)));
    Where where;
    where.Add("ses.\"id\" IN (" + Placeholders(group.size()) + ")", ToArgs(group));
    where.Add(session_filters);
    auto st = conn.Prepare(
        "SELECT ses.\"id\" FROM \"diagnosis_history_sessions\" AS ses " + where.Text(), ctx);
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(where.args); !b) return Fail(b.error());
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      out.insert(st->Text(0));
    }
  }
  return Ok();
}

// A frequent word: walks the messages in result order and keeps those among the index's
// candidates (taken newest row first, only as far down as the walk needs), checking the words
// the index does not find exactly with the rule, and the messages above `held`, which the index
// does not hold yet, with the whole rule. The order index
// holds each message's session, so sessions are looked up only for the hits, in groups, and the
// session table is joined in the walk only when a filter on sessions narrows it. The rows of the
// page are read with the whole rule again.
Result<Hits> WalkHits(storage::Querier& conn, const base::Context& ctx, storage::Stmt& candidates,
                      std::vector<int64_t> first, bool exhausted, int64_t held,
                      const Where& message_filters, const Where& session_filters,
                      const Where& short_rule, const Where& rule, int page, int page_size) {
  std::unordered_set<int64_t> members(first.begin(), first.end());
  int64_t floor = first.empty() ? 0 : first.back();
  std::vector<int64_t> hits;
  {
    Where walk = message_filters;
    walk.Add(session_filters);
    auto order = conn.Prepare(
        std::string("SELECT m.rowid, m.\"session_id\" FROM \"diagnosis_history_messages\" AS m "
                    "INDEXED BY \"idx_diag_hist_msg_search_order\" ") +
            (session_filters.conds.empty()
                 ? ""
                 : "JOIN \"diagnosis_history_sessions\" AS ses ON ses.\"id\" = m.\"session_id\" ") +
            walk.Text() + kResultOrder,
        ctx);
    if (!order) return Fail(order.error());
    if (auto b = order->Bind(walk.args); !b) return Fail(b.error());
    const std::string check_sql =
        "SELECT 1 FROM \"diagnosis_history_messages\" AS m WHERE m.rowid = ? AND ";
    const std::string short_check_sql = check_sql + JoinAnd(short_rule.conds);
    const std::string whole_check_sql = check_sql + JoinAnd(rule.conds);
    enum class Known { kPending, kPresent, kAbsent };
    std::unordered_map<std::string, Known> sessions;
    struct Candidate {
      int64_t rowid;
      const std::string* session_id;  // a key of `sessions`
    };
    bool walked_all = false;
    while (!walked_all && hits.size() <= kMaxMessageSearchRows) {
      // Enough rows to finish if every session is present; more rounds only when some are not.
      const size_t want = kMaxMessageSearchRows + 1 - hits.size();
      std::vector<Candidate> round;
      std::vector<std::string> pending;
      while (round.size() < want) {
        auto more = order->Step();
        if (!more) return Fail(more.error());
        if (!*more) {
          walked_all = true;
          break;
        }
        const int64_t rowid = order->Int(0);
        while (!exhausted && rowid < floor) {
          auto next = candidates.Step();
          if (!next) return Fail(next.error());
          if (!*next) {
            exhausted = true;
            break;
          }
          floor = candidates.Int(0);
          members.insert(floor);
        }
        const bool unheld = rowid > held;
        if (!unheld && !members.contains(rowid)) continue;
        auto [known, added] = sessions.try_emplace(order->Text(1), Known::kPending);
        if (known->second == Known::kAbsent) continue;
        if (added) pending.push_back(known->first);
        const Where& check = unheld ? rule : short_rule;
        if (!check.conds.empty()) {
          storage::Args args{rowid};
          args.insert(args.end(), check.args.begin(), check.args.end());
          auto found = conn.QueryValue(unheld ? whole_check_sql : short_check_sql, args, ctx);
          if (!found) return Fail(found.error());
          if (!*found) continue;
        }
        round.push_back(Candidate{rowid, &known->first});
      }
      std::unordered_set<std::string> present;
      if (auto st = PassingSessions(conn, ctx, pending, session_filters, present); !st) {
        return Fail(st.error());
      }
      for (const std::string& id : pending) {
        sessions[id] = present.contains(id) ? Known::kPresent : Known::kAbsent;
      }
      for (const Candidate& c : round) {
        if (sessions[*c.session_id] == Known::kPresent) hits.push_back(c.rowid);
      }
    }
  }
  Hits out;
  out.total = hits.size();
  auto [from, to] = PageBounds(out.total, page, page_size);
  if (from < to) {
    std::string list = "[";
    for (size_t i = from; i < to; ++i) list += (i > from ? "," : "") + std::to_string(hits[i]);
    list += "]";
    Where where;
    where.Add("m.rowid IN (SELECT value FROM json_each(?))", {list});
    where.Add(rule);
    auto rows =
        QueryRows(conn, ctx, ScanSelect() + where.Text() + kResultOrder, where.args, to - from);
    if (!rows) return Fail(rows.error());
    out.consistent = rows->size() == to - from;
    out.page = std::move(*rows);
  }
  return out;
}

// The hits of a search, through the index when `match` is set; the index holds the messages up
// to rowid `held`.
Result<Hits> FindHits(storage::Querier& conn, const base::Context& ctx, const std::string& match,
                      int64_t held, const Where& message_filters, const Where& session_filters,
                      const Where& rule, const Where& short_rule, const Where& plain, int page,
                      int page_size) {
  Result<Hits> hits = Hits{};
  if (match.empty()) {
    hits = ScanHits(conn, ctx, plain, page, page_size);
  } else {
    auto candidates = conn.Prepare(
        "SELECT rowid FROM \"diagnosis_history_messages_fts\" WHERE "
        "\"diagnosis_history_messages_fts\" MATCH ? ORDER BY rowid DESC",
        ctx);
    if (!candidates) return Fail(candidates.error());
    if (auto b = candidates->Bind({match}); !b) return Fail(b.error());
    std::vector<int64_t> first;
    while (first.size() <= kDirectCandidates) {
      auto more = candidates->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      first.push_back(candidates->Int(0));
    }
    const bool exhausted = first.size() <= kDirectCandidates;
    // The messages the index does not hold yet are candidates too; usually a few.
    std::vector<int64_t> unheld;
    if (exhausted) {
      auto tail = conn.Prepare(
          "SELECT rowid FROM \"diagnosis_history_messages\" WHERE rowid > ? ORDER BY rowid "
          "LIMIT ?",
          ctx);
      if (!tail) return Fail(tail.error());
      if (auto b = tail->Bind({held, static_cast<int64_t>(kDirectCandidates + 1 - first.size())});
          !b) {
        return Fail(b.error());
      }
      for (;;) {
        auto more = tail->Step();
        if (!more) return Fail(more.error());
        if (!*more) break;
        unheld.push_back(tail->Int(0));
      }
    }
    if (first.size() + unheld.size() <= kDirectCandidates) {
      // Few candidates: read them all and apply the rule to each.
      std::string list = "[";
      for (const auto* ids : {&first, &unheld}) {
        for (int64_t rowid : *ids) list += (list.size() > 1 ? "," : "") + std::to_string(rowid);
      }
      list += "]";
      Where where;
      where.Add("m.rowid IN (SELECT value FROM json_each(?))", {list});
      where.Add(plain);
      hits = ScanHits(conn, ctx, where, page, page_size);
    } else {
      hits = WalkHits(conn, ctx, *candidates, std::move(first), exhausted, held, message_filters,
                      session_filters, short_rule, rule, page, page_size);
      if (hits && !hits->consistent) {
        logx::For("historysvc").Warn("message search index disagrees with the stored text");
        hits = ScanHits(conn, ctx, plain, page, page_size);
      }
    }
  }
  return hits;
}

}  // namespace

Result<MessageSearchResult> Service::SearchMessages(const base::Context& ctx,
                                                    const MessageSearchInput& in) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  MessageSearchResult out;
  out.page = PageNumber(in.page);
  out.page_size = in.page_size >= 1 && in.page_size <= 200 ? in.page_size : 20;
  if (auto st = CheckQuery(in.query); !st) return Fail(st.error());
  const std::vector<std::string> words = TokenizeQuery(in.query);
  if (words.empty()) return out;

  Where message_filters, session_filters;
  const std::string root = Trim(in.project_root);
  if (!root.empty()) session_filters.Add("ses.\"project_root\" = ?", {root});
  if (in.start_ms > 0) message_filters.Add("m.\"created_at\" >= ?", {in.start_ms});
  if (in.end_ms > 0) message_filters.Add("m.\"created_at\" <= ?", {in.end_ms});
  Where rule, short_rule;
  for (const auto& w : words) {
    storage::Args args;
    std::string cond = MessageHolds(w, args);
    if (!IndexFindsExactly(w)) short_rule.Add(cond, args);
    rule.Add(std::move(cond), std::move(args));
  }
  Where plain = session_filters;
  plain.Add(message_filters);
  plain.Add(rule);

  const std::string match = SearchIndexReady(*db) ? SearchIndexQuery(words) : "";
  // One transaction: the index's candidates and the rows are read from the same snapshot, and
  // several statements may be open at once.
  Result<Hits> hits = Hits{};
  auto st = (*db)->conn().Transaction(
      [&](storage::Tx& tx) -> Status {
        int64_t held = 0;
        if (!match.empty()) {
          auto done = tx.QueryValue(
              "SELECT \"done\" FROM \"diagnosis_history_messages_fts_progress\"", {}, ctx);
          if (!done) return Fail(done.error());
          if (!*done || !std::holds_alternative<int64_t>(**done)) {
            return Fail("history: search index progress missing");
          }
          held = std::get<int64_t>(**done);
        }
        hits = FindHits(tx, ctx, match, held, message_filters, session_filters, rule, short_rule,
                        plain, out.page, out.page_size);
        return Ok();
      },
      ctx);
  if (!st) return Fail(st.error());
  if (!hits) return Fail(hits.error());

  out.truncated = hits->total > kMaxMessageSearchRows;
  out.total_items = static_cast<int64_t>(std::min(hits->total, kMaxMessageSearchRows));
  out.total_pages = TotalPages(out.total_items, out.page_size);
  for (ScanRow& r : hits->page) {
    const std::string text = base::TrimSpace(r.content).empty()
                                 ? BlocksPlainText(r.content_blocks_json)
                                 : std::move(r.content);
    Snippet snip = BuildSnippet(text, words);
    out.items.push_back(MessageHit{r.session_id, r.session_title, r.project_root, r.message_id,
                                   r.role, r.seq, r.round_no, std::move(snip.text),
                                   std::move(snip.highlights), r.created_at});
  }
  return out;
}

}  // namespace fenwyr::historysvc
