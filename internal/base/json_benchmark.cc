// Building and reading an object keyed by many file paths: base::Json (insertion order, indexed)
// against nlohmann::json (sorted std::map) and nlohmann::ordered_json (insertion order, scanned).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace fenwyr::base {
namespace {

std::vector<std::string> Paths(int64_t n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back("/home/user/projects/app/src/module" + std::to_string(i % 97) + "/file" +
                  std::to_string(i) + ".cc");
  }
  return out;
}

template <class J>
void BM_BuildObject(benchmark::State& state) {
  const auto paths = Paths(state.range(0));
  for (auto _ : state) {
    J obj = J::object();
    for (const auto& p : paths) obj[p] = p.size();
    benchmark::DoNotOptimize(obj);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class J>
void BM_LookupAll(benchmark::State& state) {
  const auto paths = Paths(state.range(0));
  J obj = J::object();
  for (const auto& p : paths) obj[p] = p.size();
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& p : paths) sum += obj.find(p)->template get<size_t>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BuildObject<Json>)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildObject<nlohmann::json>)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildObject<nlohmann::ordered_json>)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupAll<Json>)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupAll<nlohmann::json>)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwyr::base
