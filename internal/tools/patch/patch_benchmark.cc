// Patches of many small hunks: the time per hunk should not grow with the number of hunks. Each
// hunk changes one line of a file and adds one, so every hunk moves the rest of the file.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/tools/patch/patch.h"

namespace fenwyr::patch {
namespace {

// A file of 4n lines and a patch whose n hunks (one line of context either side) each replace one
// line with two, as diff writes them.
void BM_ManyHunks(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string file;
  std::string diff = "--- a/f\n+++ b/f\n";
  for (int64_t i = 0; i < 4 * n; ++i) file += "line " + std::to_string(i) + "\n";
  for (int64_t h = 0; h < n; ++h) {
    const int64_t first = 4 * h + 2;  // the hunk's first old line, counted from 1
    diff += "@@ -" + std::to_string(first) + ",3 +" + std::to_string(first + h) + ",4 @@\n";
    diff += " line " + std::to_string(first - 1) + "\n";
    diff += "-line " + std::to_string(first) + "\n";
    diff += "+new " + std::to_string(first) + "\n+more " + std::to_string(first) + "\n";
    diff += " line " + std::to_string(first + 1) + "\n";
  }
  for (auto _ : state) {
    auto out = Apply(file, diff);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ManyHunks)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwyr::patch
