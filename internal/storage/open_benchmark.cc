// Opening the store at start-up: an empty store beside one with about 105 MB of history. A clean
// close checks the file, so the next opening does not; after a run that did not close the store
// (a crash) the opening runs the full integrity check, the cost every opening had before. The
// clean close, with its check, is measured too.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::storage {
namespace {

constexpr int kSessions = 1000;
constexpr int kMessagesPerSession = 100;

struct Stores {
  testing::TempDir temp;
  std::string empty, large;
};

std::string Text(std::mt19937_64& rng, size_t size) {
  static const char* const kWords[] = {"disk",   "full",    "service", "restart", "timeout",
                                       "kernel", "printer", "queue",   "denied",  "磁盘",
                                       "日志",   "Drucker", "журнал",  "/var/log"};
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  return out;
}

const Stores& TheStores() {
  static const Stores* stores = [] {
    auto* s = new Stores;
    s->empty = s->temp.Join("empty.db");
    s->large = s->temp.Join("large.db");
    auto empty = Open(s->empty);
    if (!empty || !(*empty)->Close()) std::abort();
    auto db = Open(s->large);
    if (!db) std::abort();
    std::mt19937_64 rng(5);
    auto st = (*db)->conn().Transaction([&](Tx& tx) -> base::Status {
      for (int si = 0; si < kSessions; ++si) {
        DiagnosisHistorySession row;
        row.id = "session-" + std::to_string(si);
        row.title = Text(rng, 40);
        row.prompt = Text(rng, 200);
        row.created_at = row.updated_at = 1'700'000'000'000 + int64_t{si} * 60000;
        if (auto r = Insert(tx, row); !r) return r;
        for (int mi = 0; mi < kMessagesPerSession; ++mi) {
          DiagnosisHistoryMessage m;
          m.id = row.id + "-" + std::to_string(mi + 1);
          m.session_id = row.id;
          m.role = mi % 2 ? "assistant" : "user";
          m.content = Text(rng, 200 + rng() % 1160);
          m.seq = mi + 1;
          m.created_at = row.created_at + mi;
          if (auto r = Insert(tx, m); !r) return r;
        }
      }
      return base::Ok();
    });
    if (!st || !(*db)->Close()) std::abort();
    std::fprintf(stderr, "stores: empty %.2f MB, history %.1f MB\n", *FileSize(s->empty) / 1e6,
                 *FileSize(s->large) / 1e6);
    return s;
  }();
  return *stores;
}

// Arg 0: the empty store or the large one; arg 1: whether the last run closed it cleanly.
void BM_OpenStore(benchmark::State& state) {
  const Stores& s = TheStores();
  const std::string& path = state.range(0) ? s.large : s.empty;
  const bool clean = state.range(1) != 0;
  for (auto _ : state) {
    auto db = Open(path, {.recover = false});
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    state.PauseTiming();
    // The file passed the check when it was made: the note of a clean close is left without
    // running the check again. A run that ends without closing the store leaves no note.
    if (!(*db)->conn().Close()) state.SkipWithError("close");
    if (clean) LeaveCleanMark(path);
    state.ResumeTiming();
  }
  state.SetLabel(std::string(state.range(0) ? "history" : "empty") +
                 (clean ? ", closed cleanly" : ", after a crash"));
}
void BM_CloseStore(benchmark::State& state) {
  const Stores& s = TheStores();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Open(s.large, {.recover = false});
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    if (!(*db)->Close()) state.SkipWithError("close");
  }
  state.SetLabel("history, clean close with its check");
}
BENCHMARK(BM_CloseStore)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK(BM_OpenStore)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
}  // namespace fenwyr::storage
