/*
 * Checks history search from its parts up to whole stores: splitting a query into words, cutting a
 * snippet around the first hit, then finding sessions and messages through the service. The
 * service tests use the context and store of their fixture, and write either through the service
 * or straight into the tables when they need exact ids, times or bulk. The later tests hold that
 * the full-text index may change how rows are found but not which ones: results are compared with
 * a plain LIKE rule or with fixed lists while the index is absent, partly built, behind, complete
 * or left by an earlier client. The index keeps a progress row, and messages whose rowid is above
 * its "done" value still wait for the indexer. Checks that need a finished index must therefore
 * first wait for it or let it catch up.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/historysvc/history_testing.h"
#include "internal/services/historysvc/text.h"

namespace fenwyr::historysvc {
namespace {

using internal::BuildSnippet;
using internal::TokenizeQuery;
using testing::HistoryTest;
using Ranges = std::vector<std::array<int64_t, 2>>;

// Words are split at white space, the ideographic space U+3000 included. A word that differs from
// an earlier one only in case is dropped and the first spelling stays, also for letters outside
// ASCII ("Ärger ärger" gives "Ärger"). The limit of eight counts distinct words: "x x x a b c d e
// f g h" gives x and a to g, and only h falls off.
TEST(TokenizeQuery, DistinctWordsUpToEight) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"Foo foo FOO", {"Foo"}},
      {"a b c d e f g h i", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"x x x a b c d e f g h", {"x", "a", "b", "c", "d", "e", "f", "g"}},
      {"磁盘\u3000满了 Ärger ärger", {"磁盘", "满了", "Ärger"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenizeQuery(c.query), c.want) << c.query;
}

TEST(BuildSnippet, WindowAroundTheFirstHit) {
  // The hit starts at 100 and the window 60 characters before it, so the snippet is characters 40
  // to 279 with an ellipsis at each cut end. Highlights are {start, length} pairs counted in the
  // finished snippet, leading ellipsis included: 100 - 40 + 1 = 61.
  std::string text(1000, 'x');
  text.replace(100, 6, "needle");
  auto s = BuildSnippet(text, {"NEEDLE"});
  EXPECT_EQ(s.text, "\u2026" + text.substr(40, 240) + "\u2026");
  EXPECT_EQ(s.highlights, (Ranges{{61, 6}}));

  // Characters, not bytes: the same shape in a text of three-byte and four-byte characters.
  std::string hit;
  // Even positions hold the four-byte character and odd ones the three-byte one. A window that
  // starts at character 40 must therefore open with the emoji, which the starts_with check below
  // relies on; a window counted in bytes would start elsewhere or split a character.
  for (int i = 0; i < 100; ++i) hit += i % 2 ? "题" : "🙂";
  hit += "Ünïcode";
  size_t after_hit = hit.size();
  for (int i = 106; i < 1000; ++i) hit += i % 2 ? "题" : "🙂";
  auto w = BuildSnippet(hit, {"ünïcode"});
  EXPECT_TRUE(base::IsValidUTF8(w.text));
  // 240 characters of text and one ellipsis on either side.
  EXPECT_EQ(CountCodePoints(w.text), 242u);
  // The same start as in the ASCII case, and a length of 7 characters although the word takes 9
  // bytes.
  EXPECT_EQ(w.highlights, (Ranges{{61, 7}}));
  EXPECT_TRUE(w.text.starts_with("\u2026🙂题"));
  EXPECT_NE(w.text.find("Ünïcode"), std::string::npos) << after_hit;
}

// Overlapping hits become one range: "ab" and "abc" in "abcd" give {0, 3}, whichever word comes
// first. Hits that only touch stay apart, so "aa" in "aaaa" gives {0, 2} and {2, 2}. Case is
// ignored, but ß does not equal "ss", which is why "GROSSE" marks nothing in "Große". Text without
// a hit comes back whole with no ranges.
TEST(BuildSnippet, Ranges) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    const char* snippet;
    Ranges want;
  } cases[] = {
      {"abcd", {"ab", "abc"}, "abcd", {{0, 3}}},
      {"abcd", {"bc", "abc"}, "abcd", {{0, 3}}},
      {"aaaa", {"aa"}, "aaaa", {{0, 2}, {2, 2}}},
      {"no match here", {"zzz"}, "no match here", {}},
      {"Große STRASSE", {"strasse", "GROSSE"}, "Große STRASSE", {{6, 7}}},
      {"", {"x"}, "", {}},
  };
  for (const Case& c : cases) {
    auto s = BuildSnippet(c.text, c.words);
    EXPECT_EQ(s.text, c.snippet);
    EXPECT_EQ(s.highlights, c.want) << c.text;
  }
  // Highlights survive into JSON as pairs, and no ranges are an empty list.
  MessageHit hit;
  hit.highlights = {{1, 2}};
  EXPECT_EQ(base::Json(hit)["highlights"].dump(), "[[1,2]]");
  EXPECT_EQ(base::Json(MessageHit{})["highlights"].dump(), "[]");
}

class SearchTest : public HistoryTest {
 protected:
  // Returns the ids of the first page only, in result order, at 200 per page, the largest size
  // these tests use with success. A failed search is recorded as a test failure and yields an
  // empty list, so a caller that expects no hits still fails on an error. The streamed r.error()
  // is evaluated only when the check fails.
  std::vector<std::string> HitIDs(const std::string& query, const std::string& root = "") {
    MessageSearchInput in{.query = query, .project_root = root, .page_size = 200};
    auto r = svc_->SearchMessages(ctx_, in);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& h : r->items) ids.push_back(h.message_id);
    }
    return ids;
  }

  // Keeps the order of the result, so callers that care only about membership sort it themselves.
  std::vector<std::string> SessionIDs(const ListResult& r) {
    std::vector<std::string> ids;
    ids.reserve(r.items.size());
    for (const auto& s : r.items) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(SearchTest, PagingDefaultsAndBounds) {
  // Ids run from s100 to s159 with rising times. The three-digit numbers keep the ids the same
  // length, and the newest session, s159, leads the list.
  for (int i = 0; i < 60; ++i) PutSession("s" + std::to_string(100 + i), "", "client", 1, 1000 + i);
  // A page below 1 becomes 1, and a size of 0 or above 200 becomes the default of 50 rather than
  // the nearest bound. With 60 sessions, page 2 of 50 and page 3 of 25 both skip 50 and start at
  // s109 with 10 left. A page past the end keeps its number and is empty: page 9 of 10 is reported
  // as 9 although there are only 6 pages.
  struct Case {
    int page, size;
    int want_page, want_size;
    size_t want_items;
    std::string want_first;
  } cases[] = {
      {0, 0, 1, 50, 50, "s159"},  {-3, 201, 1, 50, 50, "s159"}, {2, 50, 2, 50, 10, "s109"},
      {3, 25, 3, 25, 10, "s109"}, {9, 10, 9, 10, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = svc_->ListSessions(ctx_, c.page, c.size, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->page, c.want_page);
    EXPECT_EQ(r->page_size, c.want_size);
    EXPECT_EQ(r->total_items, 60);
    // Division rounded up: 60 sessions at 25 per page are (60 + 24) / 25 = 3 pages.
    EXPECT_EQ(r->total_pages, (60 + c.want_size - 1) / c.want_size);
    ASSERT_EQ(r->items.size(), c.want_items) << c.page << "/" << c.size;
    // An empty page has no first item to read.
    if (c.want_items > 0) {
      EXPECT_EQ(r->items[0].id, c.want_first);
    }
  }
  // Message search has a default size of its own, 20 instead of 50. No messages exist here, and
  // zero hits make zero pages, not one.
  auto msgs = svc_->SearchMessages(ctx_, {.query = "x", .page = 0, .page_size = 201});
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->page, 1);
  EXPECT_EQ(msgs->page_size, 20);
  EXPECT_EQ(msgs->total_pages, 0);
}

TEST_F(SearchTest, BlankQueries) {
  Upsert("a", "alpha", "/p");
  Upsert("b", "beta", "/q");
  // The project root is trimmed, so " /p " selects the same sessions as "/p".
  auto listed = svc_->ListSessions(ctx_, 1, 10, " /p ");
  auto searched = svc_->SearchSessions(ctx_, "  ", 1, 10, "/p");
  ASSERT_TRUE(listed && searched);
  // A blank session search is the plain list, with the project filter still in force. A blank
  // message search, checked below, finds nothing instead of everything.
  EXPECT_EQ(SessionIDs(*searched), SessionIDs(*listed));
  EXPECT_EQ(SessionIDs(*listed), std::vector<std::string>{"a"});
  auto msgs = svc_->SearchMessages(ctx_, {.query = " \t "});
  ASSERT_TRUE(msgs);
  EXPECT_TRUE(msgs->items.empty());
  EXPECT_FALSE(msgs->truncated);
  // Pins the exact JSON of an empty result: items is an empty list, not null, and the page fields
  // hold the defaults that were applied.
  EXPECT_EQ(
      base::Json(*msgs).dump(),
      R"({"items":[],"page":1,"pageSize":20,"totalItems":0,"totalPages":0,"truncated":false})");
}

TEST_F(SearchTest, SessionSearchLooksAtEveryText) {
  // Each matching session holds the word in a single place: title, prompt, project root, message
  // content or a content block. A place that the search stops reading thus shows up as one missing
  // id.
  Upsert("t", "Printer jam", "/home/u/office");
  UpsertSessionInput p{.id = "p", .prompt = "why does the PRINTER stall", .source = "client"};
  ASSERT_TRUE(svc_->UpsertSession(ctx_, p));
  Upsert("r", "", "/srv/printer-spool");
  Upsert("m", "untitled");
  Append("m", "the printer caught fire");
  Upsert("b", "blocks only");
  AppendMessageInput in{.session_id = "b", .role = "assistant"};
  in.content_blocks = std::vector<TranscriptBlock>{{"text", "<printer>", ""}};
  ASSERT_TRUE(svc_->AppendMessage(ctx_, in));
  Upsert("none", "scanner");

  auto r = svc_->SearchSessions(ctx_, "printer", 1, 50, "");
  ASSERT_TRUE(r) << r.error().message();
  auto ids = SessionIDs(*r);
  // Only membership is checked here, so the ids are sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "m", "p", "r", "t"}));
  // Stored block text is matched as stored, escapes included.
  EXPECT_EQ(SessionIDs(*svc_->SearchSessions(ctx_, "\\u003cprinter", 1, 50, "")),
            std::vector<std::string>{"b"});
  // Every word must match somewhere.
  EXPECT_EQ(SessionIDs(*svc_->SearchSessions(ctx_, "printer office", 1, 50, "")),
            std::vector<std::string>{"t"});
  // The project filter is applied beside the word match: four other sessions hold the word, and
  // only the one with this root stays.
  EXPECT_EQ(SessionIDs(*svc_->SearchSessions(ctx_, "printer", 1, 50, "/srv/printer-spool")),
            std::vector<std::string>{"r"});
}

TEST_F(SearchTest, WordsMatchOnlyTheirOwnCharacters) {
  Upsert("s");
  const std::pair<const char*, const char*> messages[] = {
      {"pct", "50% off"},       {"num", "50 off"},        {"under", "a_b"},
      {"plain", "ab"},          {"slash", "back\\slash"}, {"noslash", "backslash"},
      {"upper", "ÄPFEL essen"}, {"lower", "äpfel essen"},
  };
  for (const auto& [id, content] : messages) Append("s", content, 0, id);
  struct Case {
    const char* query;
    std::vector<std::string> want;  // newest first: later appends first
  } cases[] = {
      {"50%", {"pct"}},
      {"50", {"num", "pct"}},
      {"_", {"under"}},
      {"\\", {"slash"}},
      {"k\\s", {"slash"}},
      {"Äpfel", {"lower"}},
      {"PFEL", {"lower", "upper"}},
      {"%", {"pct"}},
  };
  for (const Case& c : cases) {
    auto got = HitIDs(c.query);
    // Both sides are sorted, so this compares which messages are found and not their order.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(SearchTest, MessageHitsCarryTheirSessionAndSnippet) {
  Upsert("s", "Network", "/proj");
  // The content is blank, so the snippet has to come from the blocks.
  AppendMessageInput in{.session_id = "s", .role = "assistant", .content = "  ", .round_no = 4};
  in.content_blocks = std::vector<TranscriptBlock>{
      {"reasoning", " checking DNS ", ""}, {"text", "", ""}, {"text", "DNS is down", ""}};
  ASSERT_TRUE(svc_->AppendMessage(ctx_, in));
  auto r = svc_->SearchMessages(ctx_, {.query = "dns", .project_root = "/proj"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 1u);
  const MessageHit& h = r->items[0];
  EXPECT_EQ(h.session_id, "s");
  EXPECT_EQ(h.session_title, "Network");
  EXPECT_EQ(h.project_root, "/proj");
  EXPECT_EQ(h.role, "assistant");
  EXPECT_EQ(h.round_no, 4);
  EXPECT_EQ(h.seq, 1);
  // The block texts are trimmed, the empty one is skipped and the rest are joined by one space.
  // "checking " is 9 characters long, so the first hit is at 9 and the second, after "DNS" and a
  // space, at 13.
  EXPECT_EQ(h.snippet, "checking DNS DNS is down");
  EXPECT_EQ(h.highlights, (Ranges{{9, 3}, {13, 3}}));
  EXPECT_TRUE(HitIDs("dns", "/other").empty());

  // The time window bounds the creation time.
  Append("s", "dns at noon", 0, "noon", 5000);
  // Holds the new message at 5000. The first one, stored without a creation time of its own, falls
  // outside the window.
  MessageSearchInput window{.query = "dns", .start_ms = 4000, .end_ms = 6000};
  auto w = svc_->SearchMessages(ctx_, window);
  ASSERT_EQ(w->items.size(), 1u);
  EXPECT_EQ(w->items[0].message_id, "noon");
}

TEST_F(SearchTest, TooManyHitsAreCut) {
  Upsert("s");
  // One transaction saves a commit for each of the 2500 rows. A failed insert hands its status
  // back through the lambda, and the check on st below reports it.
  auto st = conn().Transaction([&](storage::Tx& tx) -> base::Status {
    for (int i = 0; i < 2500; ++i) {
      internal::MsgRow m{.id = "m" + std::to_string(i),
                         .session_id = "s",
                         .role = "user",
                         .content = "disk full " + std::to_string(i),
                         .seq = i + 1,
                         .created_at = 1000 + i};
      if (auto s = storage::Insert(tx, m); !s) return s;
    }
    return base::Ok();
  });
  ASSERT_TRUE(st);
  auto r = svc_->SearchMessages(ctx_, {.query = "disk", .page = 3, .page_size = 200});
  ASSERT_TRUE(r);
  // A search keeps at most 2000 hits and says so through truncated. The totals count what is kept:
  // 2000 / 200 = 10 pages, so page 11 is empty.
  EXPECT_EQ(r->total_items, 2000);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->total_pages, 10);
  ASSERT_EQ(r->items.size(), 200u);
  // Page 3 skips 400 hits, and 2499 - 400 = 2099.
  EXPECT_EQ(r->items[0].message_id, "m2099");  // newest first
  auto past = svc_->SearchMessages(ctx_, {.query = "disk", .page = 11, .page_size = 200});
  EXPECT_TRUE(past->items.empty());
}

// The index only narrows the rows; what is found must be what the LIKE rule alone finds.
TEST_F(SearchTest, IndexedSearchEqualsThePlainRule) {
  // The position of a text matters: i % 4 below decides whether it is stored as content, as a
  // block or as both. Adding or moving an entry changes what the other texts test.
  const char* texts[] = {
      "Der Drucker druckt nicht: Papierstau in Fach 2",
      "ÄRGER mit dem Ärger-Modul, ärgerlich",
      "磁盘已满，无法写入日志文件",
      "ディスクがいっぱいです disk full",
      "Le répertoire « Documents » est introuvable",
      "progress: 50% done, 100_000 files, path C:\\temp\\x",
      "50 percent of a_b and ab and back\\slash",
      "emoji 🙂🙃 and mixed DISK Full",
      "quote \"disk\" and 'full' <tag> & amp",
      "Ελληνικά: ΔΊΣΚΟΣ γεμάτος, δίσκος",
      "papier ierst rstau",  // every piece of a word, never the word
      "line one\nline \"two\"\u2028three\\four\001five <b>&amp;",
  };
  const char* roots[] = {"/a", "/b"};
  // Sessions s0 and s2 belong to /a, s1 and s3 to /b, so a project filter splits the hits. Only s3
  // has a title, which makes it a match for "drucker" by the title alone.
  for (int s = 0; s < 4; ++s) {
    const std::string id = "s" + std::to_string(s);
    Upsert(id, s == 3 ? "Drucker title" : "", roots[s % 2]);
    for (size_t i = 0; i < std::size(texts); ++i) {
      // Leaves out every third text, starting at a place that depends on the session, so that the
      // sessions hold different sets. For example s0 lacks texts 0, 3, 6 and 9, and s1 lacks 2, 5,
      // 8 and 11.
      if ((i + s) % 3 == 0) continue;
      AppendMessageInput in{.session_id = id,
                            .role = "user",
                            .content = i % 4 == 0 ? "" : texts[i],
                            .created_at = 1000 + static_cast<int64_t>(i) * 10 + s};
      // Blocks alone; the content again as its one block, which the index holds once; and a
      // block that differs from the content.
      if (i % 4 == 0) in.content_blocks = std::vector<TranscriptBlock>{{"text", texts[i], ""}};
      if (i % 4 == 1) in.content_blocks = std::vector<TranscriptBlock>{{"content", texts[i], ""}};
      if (i % 4 == 2 && s % 2 == 1) {
        in.content_blocks =
            std::vector<TranscriptBlock>{{"content", texts[(i + 5) % std::size(texts)], ""}};
      }
      ASSERT_TRUE(svc_->AppendMessage(ctx_, in));
    }
  }
  // A word's pieces split between the content and the blocks, in a session whose other
  // messages hold another word.
  ASSERT_TRUE(svc_->AppendMessage(
      ctx_, {.session_id = "s2",
             .role = "assistant",
             .content = "printer",
             .content_blocks = std::vector<TranscriptBlock>{{"content", "erjam", ""}},
             .created_at = 1200}));
  // Enough rows with one word that the search walks them in result order instead of reading
  // every candidate; varied so that other words split them. Some belong to a session that has no
  // record, which the rule leaves out.
  const char* variants[] = {"common Disk FULL", "common ab 50%", "common ärger", "COMMON x_y",
                            "common \\slash"};
  auto st = conn().Transaction([&](storage::Tx& tx) -> base::Status {
    // 7919 shares no factor with 1500, so the rows get 1500 different times from 500 to 1999 in
    // scrambled order: row 1 gets 919 and row 2 gets 1338. Insertion order thus differs from
    // result order, and rows returned in rowid order would fail the comparison.
    for (int i = 0; i < 1500; ++i) {
      internal::MsgRow m{.id = "bulk" + std::to_string(i),
                         .session_id = i % 7 == 6 ? "gone" : "s" + std::to_string(i % 4),
                         .role = "user",
                         .content = variants[i % 5],
                         .seq = 100 + i,
                         .created_at = 500 + (i * 7919) % 1500};
      if (auto r = storage::Insert(tx, m); !r) return r;
    }
    return base::Ok();
  });
  ASSERT_TRUE(st);
  // The rule reads a text up to its first NUL character.
  PutMessage("nul", "s0", std::string("visible\0common hidden", 21), 9999, 3000);
  // Mixes words of one or two characters with longer ones, rare with frequent ones, and adds
  // wildcards, quotes, control characters and stored escapes such as "u0026". "papierstau" and
  // "printerjam" have all their three-character pieces in some message that lacks the word itself,
  // so a match of the pieces alone must not count.
  const std::vector<std::string> queries = {
      "drucker",    "DISK full", "ärger",        "Ärger",        "磁盘已满",     "いっぱい",
      "répertoire", "50%",       "100_000",      "c:\\temp",     "a_b",          "\\slash",
      "🙂🙃",       "\"disk\"",  "<tag>",        "\\u003ctag",   "δίσκος",       "ΔΊΣΚΟΣ",
      "ab",         "zzzz",      "di sk fu",     "u0026",        "fach 2",       "ll",
      "common",     "common ab", "common 50%",   "COMMON ärger", "common \\",    "x_y common",
      "hidden",     "visible",   "papierstau",   "ierst",        "printerjam",   "erjam",
      "two\"",      "\"two\"",   "four\001five", "<b>&amp;",     "b>&a",         "amp;",
      "u2028thr",   "line",      "\"common",     "common\\",     "drucker erjam"};

  // The reference for message search, written as one query without the index. Every word must
  // occur in the content or in the blocks JSON of the same message. The join leaves out messages
  // whose session has no record, such as those of "gone".
  auto plain_messages = [&](const std::vector<std::string>& words, const std::string& root) {
    // "WHERE 1 = 1" lets each later condition start with AND, however many there are.
    std::string sql =
        "SELECT m.\"id\" FROM \"diagnosis_history_messages\" AS m JOIN "
        "\"diagnosis_history_sessions\" AS ses ON ses.\"id\" = m.\"session_id\" WHERE 1 = 1";
    storage::Args args;
    if (!root.empty()) {
      sql += " AND ses.\"project_root\" = ?";
      args.push_back(root);
    }
    for (const auto& w : words) {
      sql +=
          " AND (LOWER(m.\"content\") LIKE ? ESCAPE '\\' OR LOWER(m.\"content_blocks_json\") "
          "LIKE ? ESCAPE '\\')";
      // Bound twice, once for each LIKE of this word. The arguments must follow the order of the
      // question marks, so the project root goes in before the words.
      args.push_back(internal::LikePattern(w));
      args.push_back(internal::LikePattern(w));
    }
    // The ids are compared in order, so this must be the order in which the service returns its
    // hits. Rows with equal times are settled by session and then by seq.
    sql += " ORDER BY m.\"created_at\" DESC, m.\"session_id\" ASC, m.\"seq\" DESC";
    auto st = conn().Prepare(sql);
    std::vector<std::string> ids;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing and this lambda
    // returns the ids.
    EXPECT_TRUE(st && st->Bind(args));
    while (st && *st->Step()) ids.push_back(st->Text(0));
    return ids;
  };

  // Runs every query through both searches and compares with the rule; stage names the state of
  // the index in failure messages. An ASSERT in here leaves only this lambda, so the test goes on
  // to the next stage.
  auto compare = [&](const char* stage) {
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(stage) + ": " + q);
      const auto words = TokenizeQuery(q);
      for (const std::string root : {"", "/a"}) {
        SCOPED_TRACE("project " + root);
        // Every page up to the first empty one, so the walk's later pages are compared too.
        std::vector<std::string> all;
        int64_t total = -1;
        // Ten pages of 200 cover the 2000 hits a search keeps at most.
        for (int page = 1; page <= 10; ++page) {
          auto r = svc_->SearchMessages(
              ctx_, {.query = q, .project_root = root, .page = page, .page_size = 200});
          ASSERT_TRUE(r) << r.error().message();
          // Taken before the break, so the empty last page has to report the full total too.
          total = r->total_items;
          for (const auto& h : r->items) all.push_back(h.message_id);
          if (r->items.empty()) break;
        }
        const auto plain = plain_messages(words, root);
        EXPECT_EQ(total, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(all, plain);
      }
      auto indexed = svc_->SearchSessions(ctx_, q, 1, 200, "");
      ASSERT_TRUE(indexed) << indexed.error().message();
      // The reference for session search, worked out in C++. Every word must occur in the title,
      // prompt, project root or a message, but different words may be found in different places of
      // the same session.
      std::vector<std::string> want;
      auto rows = storage::Select<internal::Row>(conn(), "ORDER BY \"id\"");
      ASSERT_TRUE(rows);
      for (const auto& row : *rows) {
        const std::string& id = row.id;
        bool all = true;
        for (const auto& w : words) {
          // The same uneven folding as in the store: LowerText for the word, ASCII only for the
          // text it is looked up in.
          const std::string lw = internal::LowerText(w);
          auto has = [&](const std::string& t) {  // as the store's LIKE: up to a NUL
            return base::ToLowerASCII(t.substr(0, t.find('\0'))).find(lw) != std::string::npos;
          };
          bool any = has(row.title) || has(row.prompt) || has(row.project_root);
          auto raw = storage::Select<internal::MsgRow>(conn(), "WHERE \"session_id\" = ?", {id});
          for (const auto& m : *raw) any = any || has(m.content) || has(m.content_blocks_json);
          all = all && any;
        }
        if (all) want.push_back(id);
      }
      auto got = SessionIDs(*indexed);
      // The rows for the rule were read by ascending id, so sorting the found ids makes the two
      // lists comparable.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
  };
  compare("before the index is built");
  // The comparison above does not wait for the index. From here on it is complete, and its table
  // must exist.
  ASSERT_TRUE(svc_->WaitSearchIndexForTesting());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = ?",
                  {std::string(internal::kSearchIndex)}),
            1);
  compare("fresh");

  // The index follows deletes and the moves of a merge; messages written since wait for the
  // indexer and are found all the same, among the walk's frequent ones too, until it has them.
  ASSERT_TRUE(svc_->DeleteSession(ctx_, "s1"));
  ASSERT_TRUE(svc_->AdoptServerSessionID(ctx_, "s2", "srv-2"));
  Append("s0", "late DISK FULL note");
  // The times run from 400 to 3213 in steps of 97, so these messages land between older hits. A
  // search that simply put the waiting ones first or last would return them in the wrong order.
  for (int i = 0; i < 30; ++i) Append(i % 2 ? "s0" : "s3", variants[i % 5], 0, "", 400 + i * 97);
  const std::string unheld =
      "SELECT COUNT(*) FROM diagnosis_history_messages WHERE rowid > (SELECT done FROM "
      "diagnosis_history_messages_fts_progress)";
  // The late note and the 30 messages of the loop. The delete and the id change before them leave
  // nothing waiting.
  EXPECT_EQ(Count(unheld), 31);
  compare("with messages the index does not hold yet");
  ASSERT_TRUE(svc_->CatchUpSearchIndexForTesting());
  EXPECT_EQ(Count(unheld), 0);
  compare("after the indexer caught up");
  // More waiting than a search reads one by one: a rare word walks them too.
  st = conn().Transaction([&](storage::Tx& tx) -> base::Status {
    for (int i = 0; i < 1100; ++i) {
      // The session number 1 is mapped to s0, since s1 was deleted above. Every hundredth message
      // holds the first text, which makes "drucker" a rare word with 11 hits among the 1100
      // waiting rows.
      internal::MsgRow m{.id = "wait" + std::to_string(i),
                         .session_id = "s" + std::to_string(i % 4 == 1 ? 0 : i % 4),
                         .role = "user",
                         .content = i % 100 == 0 ? texts[0] : variants[i % 5],
                         .seq = 5000 + i,
                         .created_at = 450 + (i * 7907) % 1700};
      if (auto r = storage::Insert(tx, m); !r) return r;
    }
    return base::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(Count(unheld), 1100);
  compare("with many messages the index does not hold yet");
}

// The index is built a few messages at a time while the history changes between the steps; the
// finished index must answer as the rule does.
TEST_F(SearchTest, AnIndexBuiltInStepsFollowsChangesMadeMeanwhile) {
  Upsert("s", "", "/a");
  for (int i = 0; i < 30; ++i) {
    PutMessage("m" + std::to_string(i), "s", "alpha number " + std::to_string(i), i + 1, 100 + i);
  }
  // The build is driven by hand in steps of ten so that the changes fall at known points between
  // them. A step returns false as long as messages are left to index.
  ASSERT_TRUE(internal::StartSearchIndex(conn(), ctx_));
  ASSERT_FALSE(*internal::IndexMessagesStep(conn(), ctx_, 10));  // m0..m9 indexed
  // Changes to indexed rows, to rows still waiting, and new rows.
  ASSERT_TRUE(
      conn().Exec("UPDATE diagnosis_history_messages SET content = 'bravo one' WHERE id = 'm3'"));
  ASSERT_TRUE(
      conn().Exec("UPDATE diagnosis_history_messages SET content = 'bravo two' WHERE id = 'm20'"));
  ASSERT_TRUE(
      conn().Exec("DELETE FROM diagnosis_history_messages WHERE id IN ('m5', 'm25', 'm29')"));
  PutMessage("late", "s", "bravo late", 50, 500);
  // Takes the next ten, after which m12 counts as indexed and its change below must reach the
  // index.
  ASSERT_FALSE(*internal::IndexMessagesStep(conn(), ctx_, 10));
  ASSERT_TRUE(conn().Exec(
      "UPDATE diagnosis_history_messages SET content = 'bravo three' WHERE id = 'm12'"));
  // Steps until one reports that nothing is left; an error ends the test instead of looping on.
  for (;;) {
    auto done = internal::IndexMessagesStep(conn(), ctx_, 10);
    ASSERT_TRUE(done) << done.error().message();
    if (*done) break;
  }
  ASSERT_TRUE(svc_->WaitSearchIndexForTesting());
  // Newest first by the times given: 500, 120, 112 and 103. The changes cover a row indexed before
  // its update (m3, m12), one updated while it waited (m20) and a new one.
  EXPECT_EQ(HitIDs("bravo"), (std::vector<std::string>{"late", "m20", "m12", "m3"}));
  // 30 messages less 3 deleted and 3 rewritten.
  EXPECT_EQ(HitIDs("alpha").size(), 24u);
  // Equal counts show that a changed row is not held twice and a deleted one is not left behind:
  // 30 - 3 + 1 = 28 on both sides.
  auto index_rows = Count("SELECT COUNT(*) FROM diagnosis_history_messages_fts");
  EXPECT_EQ(index_rows, Count("SELECT COUNT(*) FROM diagnosis_history_messages"));
}

// A process killed while messages wait for the indexer loses none of them: the next start finds
// them by search at once, and its indexer takes them in.
TEST_F(SearchTest, MessagesWaitingForTheIndexOutliveACrash) {
  const std::string path = dir_.Join("crash.db");
  // The child must leave through _exit on every path, or it would run on into the remaining tests
  // as a second test process. Its exit code tells the parent what went wrong: 2 for a store that
  // did not open, 1 for a failed call.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A store of its own: no connection crosses the fork.
    auto db = storage::Open(path);
    if (!db) ::_exit(2);
    storage::Holder holder(*db);
    Service svc(&holder);
    bool ok =
        svc.UpsertSession(ctx_, {.id = "s", .project_root = "/a", .status = "active"}) &&
        svc.AppendMessage(ctx_, {.session_id = "s", .role = "user", .content = "disk early"}) &&
        svc.WaitSearchIndexForTesting();
    // Written after the wait above, so the index holds "disk early" while these three are left to
    // the indexer.
    for (int i = 0; ok && i < 3; ++i) {
      ok = svc.AppendMessage(ctx_, {.session_id = "s",
                                    .role = "assistant",
                                    .content = "disk late " + std::to_string(i)})
               .has_value();
    }
    ::_exit(ok ? 0 : 1);  // no destructor runs, as in a crash
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so WIFEXITED is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto db = storage::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  storage::Holder holder(*db);
  // Counts the waiting messages through the store itself, without a service. A failed query gives
  // -1, which equals neither of the expected counts.
  auto unheld = [&] {
    auto n = holder.Current()->conn().QueryValue(
        "SELECT COUNT(*) FROM diagnosis_history_messages WHERE rowid > (SELECT done FROM "
        "diagnosis_history_messages_fts_progress)");
    EXPECT_TRUE(n && *n);
    return n && *n ? std::get<int64_t>(**n) : -1;
  };
  // Checked before a service exists on this store, since its indexer would begin to take the
  // messages in.
  ASSERT_EQ(unheld(), 3);
  Service svc(&holder);
  auto found = [&](const std::string& query) {
    auto r = svc.SearchMessages(ctx_, {.query = query, .page_size = 50});
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> contents;
    if (r) {
      // The texts are short enough for the snippet to be the whole content, so snippets can stand
      // for the messages.
      for (const auto& h : r->items) contents.push_back(h.snippet);
    }
    return contents;
  };
  const std::vector<std::string> all = {"disk late 2", "disk late 1", "disk late 0", "disk early"};
  for (const char* stage : {"after the restart", "once the index holds them"}) {
    SCOPED_TRACE(stage);
    // The messages were written without times of their own, so they are compared in descending
    // text order and not as returned.
    auto sorted = found("disk");
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_EQ(sorted, all);
    EXPECT_EQ(found("late").size(), 3u);
    auto sessions = svc.SearchSessions(ctx_, "late", 1, 50, "");
    ASSERT_TRUE(sessions);
    // Three messages match, but their session is listed once.
    EXPECT_EQ(sessions->items.size(), 1u);
    // Ends the first pass with a complete index, so the second repeats the same checks against it.
    ASSERT_TRUE(svc.WaitSearchIndexForTesting());
  }
  EXPECT_EQ(unheld(), 0);
}

// Stores indexed by earlier clients, whose indexes held each content again: the first that
// indexed each message as it was written (finished or not), and the one that indexed later ones
// in steps. Each is built anew on opening (a row only the old index had is gone) and searched
// as the rule says meanwhile and after.
TEST_F(SearchTest, AnEarlierFormOfTheIndexIsBuiltAnew) {
  const std::string positional =
      "CREATE VIRTUAL TABLE diagnosis_history_messages_fts USING fts5(content, "
      "content_blocks_json, content='', tokenize='trigram case_sensitive 1')";
  // This index is not among the things dropped between the forms below, so it may already exist
  // when the next form creates it.
  const std::string order =
      "CREATE INDEX IF NOT EXISTS idx_diag_hist_msg_search_order ON "
      "diagnosis_history_messages (created_at DESC, session_id ASC, seq DESC)";
  const std::string indexed =
      "LOWER(printf('%s', new.content)), LOWER(printf('%s', "
      "new.content_blocks_json))";
  // The rowid up to which messages are indexed. The insert triggers of the two forms differ around
  // such a mark: the first indexes a new row above "upto" at once, the second only a row at or
  // below "done" and leaves the rest to later steps.
  const std::string held = "(SELECT done FROM diagnosis_history_messages_fts_progress)";
  // Indexed as each message was written.
  const std::vector<std::string> written = {
      positional,
      std::string("CREATE TABLE diagnosis_history_messages_fts_progress (id INTEGER PRIMARY ") +
          "KEY, done INTEGER NOT NULL, upto INTEGER NOT NULL)",
      "CREATE TRIGGER diagnosis_history_messages_fts_ai2 AFTER INSERT ON "
      "diagnosis_history_messages WHEN new.rowid > (SELECT upto FROM "
      "diagnosis_history_messages_fts_progress) BEGIN INSERT INTO "
      "diagnosis_history_messages_fts(rowid, content, content_blocks_json) VALUES (new.rowid, " +
          indexed + "); END",
      std::string("CREATE TRIGGER diagnosis_history_messages_fts_ad2 AFTER DELETE ON ") +
          "diagnosis_history_messages BEGIN SELECT 1; END",
      std::string("CREATE TRIGGER diagnosis_history_messages_fts_au2 AFTER UPDATE ON ") +
          "diagnosis_history_messages BEGIN SELECT 1; END",
      order};
  // Indexed in steps.
  const std::vector<std::string> steps = {
      positional,
      std::string("CREATE TABLE diagnosis_history_messages_fts_progress (id INTEGER PRIMARY ") +
          "KEY CHECK (id = 1), done INTEGER NOT NULL)",
      "CREATE TRIGGER diagnosis_history_messages_fts_ai3 AFTER INSERT ON "
      "diagnosis_history_messages WHEN new.rowid <= " +
          held +
          " BEGIN INSERT INTO diagnosis_history_messages_fts(rowid, content, "
          "content_blocks_json) VALUES (new.rowid, " +
          indexed + "); END",
      "CREATE TRIGGER diagnosis_history_messages_fts_ad3 AFTER DELETE ON "
      "diagnosis_history_messages WHEN old.rowid <= " +
          held + " BEGIN SELECT 1; END",
      "CREATE TRIGGER diagnosis_history_messages_fts_au3 AFTER UPDATE OF content, "
      "content_blocks_json ON diagnosis_history_messages WHEN old.rowid <= " +
          held + " BEGIN SELECT 1; END",
      order};
  // One earlier state of a store: the statements that create it and the progress row that goes
  // with it. In the first two forms the row reads id, done, upto, so (1, 1, 1) is a finished build
  // and (1, 0, 1) one with a message still to index.
  struct Form {
    const char* name;
    const std::vector<std::string>* schema;
    const char* progress;    // the progress row once the first message is indexed
    bool over_this = false;  // made by the earlier client over this one's index
  };
  const Form forms[] = {
      {"indexed as written, finished", &written,
       "INSERT INTO diagnosis_history_messages_fts_progress VALUES (1, 1, 1)"},
      {"indexed as written, unfinished", &written,
       "INSERT INTO diagnosis_history_messages_fts_progress VALUES (1, 0, 1)"},
      {"indexed in steps", &steps,
       "INSERT INTO diagnosis_history_messages_fts_progress VALUES (1, 1)"},
      {"indexed in steps, over this index", &steps,
       "INSERT INTO diagnosis_history_messages_fts_progress VALUES (1, 1)", true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    svc_.reset();
    // The list runs in order: messages first, then triggers, then the tables. A trigger that
    // outlived its tables would still fire on changes to the messages.
    for (const char* sql : {"DELETE FROM diagnosis_history_messages",
                            "DROP TRIGGER IF EXISTS diagnosis_history_messages_fts_ai4",
                            "DROP TRIGGER IF EXISTS diagnosis_history_messages_fts_ad4",
                            "DROP TRIGGER IF EXISTS diagnosis_history_messages_fts_au4",
                            "DROP TABLE IF EXISTS diagnosis_history_messages_fts",
                            "DROP TABLE IF EXISTS diagnosis_history_messages_fts_progress"}) {
      ASSERT_TRUE(conn().Exec(sql)) << sql;
    }
    // Sets up the mixed state on purpose: this client's index is started and then only its two
    // tables are dropped. The triggers are not dropped, so the earlier client's tables and
    // triggers are created beside them.
    if (form.over_this) {
      ASSERT_TRUE(internal::StartSearchIndex(conn(), ctx_));
      for (const char* sql : {"DROP TABLE diagnosis_history_messages_fts",
                              "DROP TABLE diagnosis_history_messages_fts_progress"}) {
        ASSERT_TRUE(conn().Exec(sql)) << sql;
      }
    }
    for (const std::string& sql : *form.schema) ASSERT_TRUE(conn().Exec(sql)) << sql;
    svc_ = std::make_unique<Service>(holder_.get());
    Upsert("s", "", "/a");
    // The progress table is still empty here, so the condition in the earlier insert trigger
    // compares with NULL and does not fire. The message is put into the index by hand below, after
    // the progress row is in place.
    PutMessage("before", "s", "printer before", 1, 100);
    ASSERT_TRUE(conn().Exec(form.progress));
    ASSERT_TRUE(
        conn().Exec("INSERT INTO diagnosis_history_messages_fts(rowid, content, "
                    "content_blocks_json) SELECT rowid, LOWER(content), "
                    "LOWER(content_blocks_json) FROM diagnosis_history_messages"));
    PutMessage("after", "s", "printer after", 2, 200);  // indexed by the earlier trigger, if any
    // A row in the index alone, with no message behind it. It can vanish only if the index is made
    // afresh instead of being carried over.
    ASSERT_TRUE(
        conn().Exec("INSERT INTO diagnosis_history_messages_fts(rowid, content, "
                    "content_blocks_json) VALUES (999, 'printer stale', '')"));
    // The first search starts the build.
    EXPECT_EQ(HitIDs("printer"), (std::vector<std::string>{"after", "before"}));
    ASSERT_TRUE(svc_->WaitSearchIndexForTesting());
    // Each underscore in the pattern stands for any one character, so it covers the insert, delete
    // and update triggers with any one-character ending. None but those ending in 4 may be left.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%fts_a__' AND name NOT "
                    "LIKE '%4'"),
              0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%fts_a_4'"), 3);
    Append("s", "printer later");
    ASSERT_TRUE(svc_->CatchUpSearchIndexForTesting());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM diagnosis_history_messages_fts WHERE rowid = 999"), 0);
    // The messages "before" and "after" and the one just appended, each held once.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM diagnosis_history_messages_fts"), 3);
    EXPECT_EQ(HitIDs("printer").size(), 3u);
    EXPECT_EQ(HitIDs("after"), (std::vector<std::string>{"after"}));
  }
}

TEST_F(SearchTest, QueriesAreBoundedAndANulIsText) {
  Upsert("s", "", "/a");
  PutMessage("plain", "s", "nothing special", 1, 100);
  PutMessage("nul", "s", std::string("before\0after", 12), 2, 200);
  // The limit is in bytes and inclusive: 1024 pass and 1025 fail. Both searches must refuse with
  // the same message. A query with a NUL finds the message that holds one, not every message and
  // not an error.
  struct Case {
    std::string query;
    std::string error;                  // empty: the search succeeds
    std::vector<std::string> messages;  // what it finds
  };
  const std::string too_long = "history: search text is too long (at most 1024 bytes)";
  const Case cases[] = {
      {std::string(1, '\0'), "", {"nul"}},       {std::string("e\0a", 3), "", {"nul"}},
      {std::string(1024, 'w'), "", {}},          {std::string(1025, 'w'), too_long, {}},
      {std::string(1 << 20, 'w'), too_long, {}}, {"special", "", {"plain"}},
  };
  for (const auto& c : cases) {
    // Traces the size and not the query, which may be a megabyte long or contain a NUL.
    SCOPED_TRACE(c.query.size());
    auto messages = svc_->SearchMessages(ctx_, {.query = c.query, .page_size = 200});
    auto sessions = svc_->SearchSessions(ctx_, c.query, 1, 50, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(messages);
      ASSERT_FALSE(sessions);
      EXPECT_EQ(messages.error().message(), c.error);
      EXPECT_EQ(sessions.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_TRUE(sessions) << sessions.error().message();
    std::vector<std::string> ids;
    for (const auto& h : messages->items) ids.push_back(h.message_id);
    EXPECT_EQ(ids, c.messages);
    // All messages are in one session, so any number of hits makes one session.
    EXPECT_EQ(sessions->items.size(), c.messages.empty() ? 0u : 1u);
  }

  // A huge answer stored by an older client is found, and its snippet is as short as any.
  PutMessage("huge", "s", "needle " + std::string(size_t{5} << 20, 'h'), 3, 300);
  auto found = svc_->SearchMessages(ctx_, {.query = "needle"});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].highlights, (Ranges{{0, 6}}));
  // The hit is at the very start, so no ellipsis leads and the highlight begins at 0: 240
  // characters and the closing ellipsis make 241.
  EXPECT_EQ(CountCodePoints(found->items[0].snippet), 241u);
}

}  // namespace
}  // namespace fenwyr::historysvc
