// Appending a tool call's message to a session, beside the floor of any such write.
//
// Message search and the session list over a store of 10,000 sessions and 100,000 messages of
// realistic lengths in several languages. Each repetition times one call, so the median and p95
// are those of single queries. The plain LIKE scan (the same statement without the index) is
// measured beside it for comparison.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/services/historysvc/historysvc.h"
#include "internal/services/historysvc/store.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::historysvc {
namespace {

// Times message search, session search, session paging, snippet building and message appends on
// SQLite stores made for the run. The search and listing benchmarks share one large store, which
// TheStore fills and indexes on first use, before the timed loop of whichever benchmark asks
// first. The append benchmarks change their data, so each call gets a small store of its own from
// MakeSessionStore. Rows of the large store go in straight through storage::Insert, those of the
// small one through the service. An error met while building a store aborts the program, while one
// met while measuring marks that benchmark as skipped.
constexpr int kSessions = 10000;
constexpr int kMessagesPerSession = 10;
constexpr char kRareWord[] = "zephyrquartz";  // in 25 messages
constexpr char kCommonWord[] = "error";       // in about 40% of them
// Occurs in none of the word pools and is never planted, so it measures a search that has to come
// back empty.
constexpr char kMissWord[] = "xylophonequux";

// The order of the pools (English, German, Chinese, Japanese, Russian) is tied to the thresholds
// in MakeText, so a pool added here stays unused until those change too. No pool holds one of the
// search words, which leaves it to MakeText alone which messages match.
const std::vector<std::vector<std::string>>& WordPools() {
  static const std::vector<std::vector<std::string>> pools = {
      {"the",        "disk",    "is",     "full",       "and",    "the",   "service",  "keeps",
       "restarting", "after",   "update", "check",      "logs",   "under", "/var/log", "network",
       "timeout",    "printer", "queue",  "permission", "denied", "while", "opening",  "config",
       "file",       "memory",  "usage",  "spikes",     "when",   "build", "runs",     "cache",
       "cleared",    "kernel",  "module", "driver",     "version"},
      {"Der",      "Drucker",    "meldet", "einen",        "Papierstau",   "und",
       "die",      "Festplatte", "ist",    "voll",         "nach",         "dem",
       "Neustart", "fehlt",      "das",    "Netzlaufwerk", "Berechtigung", "verweigert",
       "Größe",    "Übersicht",  "prüfen", "Protokoll"},
      {"磁盘", "空间",   "不足", "服务", "启动",   "失败", "日志", "显示", "网络",   "连接",
       "超时", "打印机", "队列", "权限", "被拒绝", "配置", "文件", "内存", "使用率", "过高"},
      {"ディスク", "容量", "不足", "サービス", "再起動", "ログ", "ネットワーク", "接続",
       "タイムアウト", "プリンター", "権限", "設定", "ファイル", "メモリ"},
      {"Диск", "переполнен", "служба", "перезапускается", "после", "обновления", "журнал", "сеть",
       "тайм-аут", "принтер", "очередь", "доступ", "запрещён", "файл", "память"},
  };
  return pools;
}

// Joins random words of one language until the text reaches a target length. Lengths are counted
// in bytes, so a Chinese text has far fewer characters than an English one of the same target, and
// the last word may carry the text a little past it.
std::string MakeText(std::mt19937_64& rng, bool common, bool rare) {
  std::uniform_real_distribution<double> u(0, 1);
  const double lang = u(rng);
  const auto& pools = WordPools();
  // Half the texts are English, 15% each German and Chinese, 10% each Japanese and Russian: a draw
  // of 0.72 passes 0.5 and 0.65 and stops at 0.8, which is pool 2, Chinese.
  const auto& pool = pools[lang < 0.5 ? 0 : lang < 0.65 ? 1 : lang < 0.8 ? 2 : lang < 0.9 ? 3 : 4];
  const double shape = u(rng);
  // 30% of the texts aim at 50 to 299 bytes, 50% at 300 to 2999 and 20% at 3000 to 7999.
  size_t target = shape < 0.3   ? 50 + rng() % 250
                  : shape < 0.8 ? 300 + rng() % 2700
                                : 3000 + rng() % 5000;
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  // The byte position from which the word may be planted; SIZE_MAX is never reached and so means
  // no planting.
  const size_t common_at = common ? rng() % target : SIZE_MAX;
  const size_t rare_at = rare ? rng() % target : SIZE_MAX;
  while (out.size() < target) {
    // The position is tested first, so the text is searched only once it is long enough; the
    // search then keeps the word from being planted twice.
    if (out.size() >= common_at && out.find(kCommonWord) == std::string::npos) {
      out += kCommonWord;
    } else if (out.size() >= rare_at && out.find(kRareWord) == std::string::npos) {
      out += kRareWord;
    } else {
      out += pool[pick(rng)];
    }
    out += (rng() % 9 == 0) ? ".\n" : " ";
  }
  return out;
}

// Members are destroyed from the last to the first: the service goes before the holder whose
// pointer it was given, and the temporary directory goes after both. Keep this order when adding
// members.
struct Store {
  storage::testing::TempDir temp;
  std::string dir;
  std::unique_ptr<storage::Holder> holder;
  std::unique_ptr<Service> svc;
  // Message text written by this run; it stays 0 when a kept store is reused.
  int64_t bytes = 0;
};

Store& TheStore() {
  // Built once; removed with its directory when the program ends.
  static std::unique_ptr<Store> store = [] {
    auto s = std::make_unique<Store>();
    // FENWYR_HISTORY_BENCH_DIR keeps the store there and reuses it on the next run.
    const char* keep = std::getenv("FENWYR_HISTORY_BENCH_DIR");
    // A variable that is set but empty counts as unset and leads to the temporary directory.
    s->dir = keep != nullptr && *keep != '\0' ? keep : s->temp.path();
    const std::string path = s->dir + "/bench.db";
    // Asked before the open, which may create the file and would make a new store look like a kept
    // one. Nothing but the file's presence is tested, so a kept store must be deleted before a
    // change to the sizes, the seed or the pools can show.
    const bool reuse = keep != nullptr && std::filesystem::exists(path);
    auto db = storage::Open(path);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      std::abort();
    }
    s->holder = std::make_unique<storage::Holder>(*db);
    s->svc = std::make_unique<Service>(s->holder.get());
    base::Context ctx;
    storage::Conn& conn = s->holder->Current()->conn();
    // The fixed seed gives each fresh store of the same build the same texts, so runs can be
    // compared.
    std::mt19937_64 rng(16);
    std::vector<int> rare_slots;
    rare_slots.reserve(25);
    // Slots number the messages across all sessions, from 0 to 99,999. Slot 12345 is the sixth
    // message of session-1234, with the id "session-1234-6".
    for (int i = 0; i < 25; ++i)
      rare_slots.push_back(static_cast<int>(rng() % (uint64_t{kSessions} * kMessagesPerSession)));
    // The binary search in the fill below needs sorted slots.
    std::sort(rare_slots.begin(), rare_slots.end());
    const int64_t t0 = 1'700'000'000'000;
    // One transaction holds all 110,000 rows, which spares a commit for each. These inserts bypass
    // the service, so no indexer is told of them and the index build below finds the whole set
    // still to do.
    auto st = reuse ? base::Ok() : conn.Transaction([&](storage::Tx& tx) -> base::Status {
      // Runs on across sessions, to be compared with rare_slots.
      int n = 0;
      for (int si = 0; si < kSessions; ++si) {
        internal::Row row;
        row.id = "session-" + std::to_string(si);
        row.server_session_id = "srv-" + std::to_string(si);
        row.project_root = "/home/user/project-" + std::to_string(si % 20);
        // Neither title nor prompt gets a planted word, so a session can match one of the search
        // words only through its messages.
        row.title = MakeText(rng, false, false).substr(0, 60);
        row.prompt = MakeText(rng, false, false).substr(0, 200);
        row.status = "completed";
        row.source = "client";
        // Sessions start a minute apart. A session's last message comes 45 seconds after its start
        // and its update time is 50 seconds after it, so sessions do not overlap in time.
        row.created_at = t0 + int64_t{si} * 60000;
        row.updated_at = row.created_at + 50000;
        if (auto r = storage::Insert(tx, row); !r) return r;
        for (int mi = 0; mi < kMessagesPerSession; ++mi, ++n) {
          internal::MsgRow m;
          m.id = row.id + "-" + std::to_string(mi + 1);
          m.session_id = row.id;
          m.role = mi % 2 ? "assistant" : "user";
          const bool rare = std::binary_search(rare_slots.begin(), rare_slots.end(), n);
          m.content = MakeText(rng, rng() % 10 < 4, rare);
          m.seq = mi + 1;
          // User and assistant share a round: messages 4 and 5 are the two sides of round 2, with
          // seq 5 and 6.
          m.round_no = mi / 2;
          m.created_at = row.created_at + int64_t{mi} * 5000;
          s->bytes += static_cast<int64_t>(m.content.size());
          if (auto r = storage::Insert(tx, m); !r) return r;
        }
      }
      return base::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "fill: %s\n", st.error().message().c_str());
      std::abort();
    }
    // The index is built in steps, each its own transaction: the longest step is how long any
    // other call of the database may have to wait for the build.
    {
      auto& conn = s->holder->Current()->conn();
      const auto begin = std::chrono::steady_clock::now();
      double longest_ms = 0;
      if (!internal::StartSearchIndex(conn, ctx)) std::abort();
      bool done = false;
      while (!done) {
        const auto t = std::chrono::steady_clock::now();
        // Run on this thread with a batch of 200, so that each step can be timed by itself; a
        // result of true means nothing is left to index.
        auto step = internal::IndexMessagesStep(conn, ctx, 200);
        if (!step) std::abort();
        done = *step;
        longest_ms =
            std::max(longest_ms,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                         .count());
      }
      std::fprintf(
          stderr, "index build: %.0f ms in all, longest step %.1f ms\n",
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count(),
          longest_ms);
    }
    // Until its indexer reports ready the service searches without the index, and
    // BM_SearchMessages would then time the wrong path.
    if (!s->svc->WaitSearchIndexForTesting()) std::abort();
    auto size = storage::FileSize(s->holder->Current()->path());
    // The session and message numbers are the constants, not counted rows. Message text reads 0.0
    // MB for a reused store, and -1.0 MB on disk stands for a size that could not be read.
    std::fprintf(
        stderr, "store: %d sessions, %d messages, %.1f MB of message text, %.1f MB on disk\n",
        kSessions, kSessions * kMessagesPerSession, s->bytes / 1e6, size ? *size / 1e6 : -1.0);
    return s;
  }();
  return *store;
}

// The statistic the library calls with one value per repetition. It sorts a copy, as the values
// are passed as const, and needs at least one of them.
double P95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  // With 40 repetitions the index is 0.95 * 40 = 38, the 39th smallest value, so a single slower
  // call lies above it.
  return s[std::min(s.size() - 1, static_cast<size_t>(0.95 * s.size()))];
}

// Maps a benchmark argument to its search word; anything but 0 and 1 is the miss. Label repeats
// the same mapping for the report, so the two must change together.
const char* Word(int64_t which) {
  return which == 0 ? kRareWord : which == 1 ? kCommonWord : kMissWord;
}

void Label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "rare" : state.range(0) == 1 ? "common" : "miss");
}

void BM_SearchMessages(benchmark::State& state) {
  Store& s = TheStore();
  base::Context ctx;
  int64_t hits = 0;
  for (auto _ : state) {
    auto r = s.svc->SearchMessages(ctx, {.query = Word(state.range(0)), .page_size = 20});
    if (!r) state.SkipWithError(r.error().message().c_str());
    // A failed call has no value to read, hence the 0. The counter shows total_items, which may be
    // far above the page size of 20.
    hits = r ? r->total_items : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  Label(state);
}

// The same statement as the service's, without the index: what every search cost before.
void BM_SearchMessagesPlainLike(benchmark::State& state) {
  Store& s = TheStore();
  // Made once outside the timing, and bound twice because the statement tests the text and the
  // blocks.
  const std::string pattern = internal::LikePattern(Word(state.range(0)));
  int64_t hits = 0;
  for (auto _ : state) {
    // Preparing is inside the loop and counts towards the time. The LIMIT caps the hits counter at
    // 2001, so for the common word, in some 40,000 messages, it does not show the number of
    // matches.
    auto st = s.holder->Current()->conn().Prepare(
        "SELECT m.\"id\", m.\"content\" FROM \"diagnosis_history_messages\" AS m JOIN "
        "\"diagnosis_history_sessions\" AS ses ON ses.\"id\" = m.\"session_id\" WHERE "
        "(LOWER(m.\"content\") LIKE ? ESCAPE '\\' OR LOWER(m.\"content_blocks_json\") LIKE ? "
        "ESCAPE '\\') ORDER BY m.\"created_at\" DESC, m.\"session_id\" ASC, m.\"seq\" DESC "
        "LIMIT 2001");
    if (!st || !st->Bind({pattern, pattern})) state.SkipWithError("prepare");
    hits = 0;
    while (st && *st->Step()) ++hits;
  }
  state.counters["hits"] = static_cast<double>(hits);
  Label(state);
}

void BM_SearchSessions(benchmark::State& state) {
  Store& s = TheStore();
  base::Context ctx;
  int64_t hits = 0;
  for (auto _ : state) {
    auto r = s.svc->SearchSessions(ctx, Word(state.range(0)), 1, 50, "");
    if (!r) state.SkipWithError(r.error().message().c_str());
    hits = r ? r->total_items : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  Label(state);
}

// The store has 200 full pages of 50 sessions. Page 100 ends at the 5,000th session, which shows
// what a deep page costs beside the first.
void BM_ListSessionsPage(benchmark::State& state) {
  Store& s = TheStore();
  base::Context ctx;
  for (auto _ : state) {
    auto r = s.svc->ListSessions(ctx, static_cast<int>(state.range(0)), 50, "");
    // A short page is an error too, so the time of an incomplete listing is not reported as a good
    // one.
    if (!r || r->items.size() != 50) state.SkipWithError("list");
  }
}

// A snippet of a hit near the end of an answer of 1 MiB.
void BM_BuildSnippet(benchmark::State& state) {
  // The loop adds 33 bytes at a time and so ends at most 32 past its bound; with the 24 bytes of
  // the tail the text stays at least 44 bytes below kMaxMessageTextBytes.
  std::string text;
  while (text.size() < kMaxMessageTextBytes - 100) text += "Der Drucker meldet 磁盘 空间 ";
  text += " zephyrquartz at the end";
  for (auto _ : state) {
    // The term differs from the text in case, so the hit is found only by a match that ignores
    // case.
    auto snip = internal::BuildSnippet(text, {"ZephyrQuartz"});
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(snip);
  }
}

// A store with one session of 200 messages, as a running diagnosis has, and the search index
// built, so each message written also goes through the index's triggers.
struct SessionStore {
  storage::testing::TempDir temp;
  std::unique_ptr<storage::Holder> holder;
  std::unique_ptr<Service> svc;
  // The last sequence number used. Benchmarks raise it before or while they build a message, so
  // each new one lands past the session's highest.
  int64_t seq = 0;
};

// The library may call a benchmark function several times while it settles on an iteration count.
// A new store for each call makes them all start from the same 200 messages.
std::unique_ptr<SessionStore> MakeSessionStore() {
  auto s = std::make_unique<SessionStore>();
  auto db = storage::Open(s->temp.path() + "/session.db");
  if (!db) std::abort();
  s->holder = std::make_unique<storage::Holder>(*db);
  s->svc = std::make_unique<Service>(s->holder.get());
  // Waiting here, with the store still empty, starts the indexer before the first message is
  // written.
  if (!s->svc->WaitSearchIndexForTesting()) std::abort();
  base::Context ctx;
  // The session has to come first: an append fails when there is no session row whose update time
  // it can raise.
  if (!s->svc->UpsertSession(
          ctx, {.id = "session-1", .title = "Disk full", .status = "active", .source = "client"})) {
    std::abort();
  }
  std::mt19937_64 rng(7);
  for (; s->seq < 200; ++s->seq) {
    AppendMessageInput in{.session_id = "session-1",
                          .role = s->seq % 2 ? "assistant" : "user",
                          .content = MakeText(rng, false, false),
                          .round_no = s->seq / 2,
                          .seq = s->seq + 1};
    if (!s->svc->AppendMessage(ctx, in)) std::abort();
  }
  return s;
}

// What the agent's recorder writes for one finished tool call: a system message whose one block
// holds the call as JSON, appended with the next sequence number. With catch_up_every N > 0 the
// search index takes in the new messages after every N (as the indexer does with those written
// meanwhile), so the time is the whole cost of a message; with 0 it is what the writer pays.
void BM_AppendToolCallMessage(benchmark::State& state) {
  auto s = MakeSessionStore();
  base::Context ctx;
  const int64_t every = state.range(0);
  storage::Conn& conn = s->holder->Current()->conn();
  const std::string block =
      R"j({"args_json":"{\"path\":\"/home/user/project/logs/service.log\",\"max_lines\":200})",)j"
      R"j("call_id":"call_01J9","error_code":"","mutating":false,"ok":true,)j"
      R"j("output_preview":"2024-05-01 12:00:03 ERROR disk full on /var (98%)\n...",)j"
      R"j("target_path":"/home/user/project/logs/service.log","tool":"read_file","truncated":false})j";
  for (auto _ : state) {
    ++s->seq;
    // Text and blocks are the same in each iteration, so created_at has to differ. With an equal
    // time and round the append could take the message for a repeat and return the earlier one
    // without inserting.
    AppendMessageInput in{.session_id = "session-1",
                          .role = "system",
                          .content = "[read_file OK]",
                          .content_blocks = std::vector<TranscriptBlock>{{"tool", block, ""}},
                          .round_no = s->seq / 2,
                          .seq = s->seq,
                          .created_at = 1'700'000'000'000 + s->seq};
    auto r = s->svc->AppendMessage(ctx, in);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Goes by seq, not by iterations: the first message here is 201, so with 100 the first
    // catch-up comes at message 300.
    if (every > 0 && s->seq % every == 0) {
      for (;;) {
        // A step takes in one batch at most, so it is repeated until it reports that nothing is
        // left.
        auto done = internal::IndexMessagesStep(conn, ctx, internal::kIndexBatch);
        if (!done) return state.SkipWithError(done.error().message().c_str());
        if (*done) break;
      }
    }
  }
}

// A round as the recorder writes it: the answer (a short text block) and the tool call's
// message, each in a transaction of its own (batched 0) or both in one (batched 1).
void BM_AppendRound(benchmark::State& state) {
  auto s = MakeSessionStore();
  base::Context ctx;
  const bool batched = state.range(0) != 0;
  const std::string block =
      R"j({"args_json":"{\"path\":\"notes.txt\"}","call_id":"call-1","error_code":"",)j"
      R"j("mutating":false,"ok":true,"output_preview":"line 0: the disk is nearly full\n",)j"
      R"j("target_path":"notes.txt","tool":"read_file","truncated":false})j";
  for (auto _ : state) {
    const int64_t at = 1'700'000'000'000 + s->seq;
    // Braced initializers run in order, so each round_no is read before the ++ that follows it.
    // Starting from seq 200, both messages get round 100, with seq 201 and 202, and the next pair
    // gets round 101.
    std::vector<AppendMessageInput> round = {
        {.session_id = "session-1",
         .role = "assistant",
         .content = "token 1 token 2 token 3 ",
         .content_blocks =
             std::vector<TranscriptBlock>{{"content", "token 1 token 2 token 3 ", ""}},
         .round_no = s->seq / 2,
         .seq = ++s->seq,
         .created_at = at},
        {.session_id = "session-1",
         .role = "system",
         .content = "[read_file OK]",
         .content_blocks = std::vector<TranscriptBlock>{{"tool", block, ""}},
         .round_no = s->seq / 2,
         .seq = ++s->seq,
         .created_at = at}};
    // Batched, the session is resolved, its highest seq read and its update time written once for
    // the pair; otherwise each of these happens twice, with a second commit on top.
    if (batched) {
      if (!s->svc->AppendMessages(ctx, round)) return state.SkipWithError("append");
    } else {
      for (const auto& m : round) {
        if (!s->svc->AppendMessage(ctx, m)) return state.SkipWithError("append");
      }
    }
  }
}

// The floor under any history write: the same message row alone, inserted in its own
// transaction by a statement prepared once, straight through SQLite.
void BM_InsertMessageRowFloor(benchmark::State& state) {
  // The same store as for the service's appends, so the index's triggers run for this insert too
  // and the difference is the service's own work.
  auto s = MakeSessionStore();
  sqlite3* db = s->holder->Current()->conn().raw();
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO \"diagnosis_history_messages\" (\"id\", \"session_id\", "
                         "\"role\", \"content\", \"content_blocks_json\", \"round_no\", "
                         "\"seq\", \"created_at\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    std::abort();
  }
  // Bound without a copy below, so it has to outlive the loop.
  const std::string blocks = R"([{"kind":"tool","text":")" + std::string(300, 'x') + R"("}])";
  for (auto _ : state) {
    ++s->seq;
    // Not padded with zeros as the service's default ids are, so "session-1-201" cannot meet an id
    // from the fill such as "session-1-000200".
    const std::string id = "session-1-" + std::to_string(s->seq);
    // Takes the write lock at once rather than at the insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // SQLite copies this one because the string dies with the iteration; the other texts outlive
    // the statement's use and are bound without a copy.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "session-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "system", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "[read_file OK]", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, blocks.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, s->seq / 2);
    sqlite3_bind_int64(insert, 7, s->seq);
    sqlite3_bind_int64(insert, 8, 1'700'000'000'000 + s->seq);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert");
    // Parameters cannot be bound again until the statement is reset.
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Comes before the store is destroyed at the end of the function, since an open statement would
  // keep the connection from closing.
  sqlite3_finalize(insert);
}

// The append benchmarks leave the iteration count to the library, unlike those set up by
// Configure.
BENCHMARK(BM_AppendToolCallMessage)
    ->ArgName("catch_up_every")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendRound)->ArgName("batched")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertMessageRowFloor)->Unit(benchmark::kMicrosecond);

// With more than one iteration a repetition would report a mean, and slow single calls would
// vanish in it. One call in each of 40 repetitions makes the median and p95 describe calls, and
// just these aggregates are reported.
void Configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(40)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p95", P95)
      ->Unit(benchmark::kMillisecond);
}

// The arguments 0, 1 and 2 pick the rare, the common and the missing word through Word.
BENCHMARK(BM_SearchMessages)->Arg(0)->Arg(1)->Arg(2)->Apply(Configure);
BENCHMARK(BM_SearchMessagesPlainLike)->Arg(0)->Arg(1)->Arg(2)->Apply(Configure);
BENCHMARK(BM_SearchSessions)->Arg(0)->Arg(1)->Arg(2)->Apply(Configure);
BENCHMARK(BM_ListSessionsPage)->Arg(1)->Arg(100)->Apply(Configure);
BENCHMARK(BM_BuildSnippet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwyr::historysvc
