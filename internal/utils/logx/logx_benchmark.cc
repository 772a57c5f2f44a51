/*
 * Measures one JSON record going through a logger into a rotating file, on one, two and four
 * threads, and the making of a component logger.
 */
#include <benchmark/benchmark.h>

#include "internal/utils/logx/handlers.h"
#include "internal/utils/logx/testutil.h"

namespace fenwyr::logx {
namespace {

void BM_JSONRecordToFile(benchmark::State& state) {
  testing::TempDir dir;
  // Each benchmark thread runs this function itself, so each has its own directory and rotator and
  // they share no file.
  auto rotator = std::make_shared<FileRotator>(dir / "app.log", 8 << 20, 3);
  if (!rotator->Open()) state.SkipWithError("open");
  Logger log = Logger(std::make_shared<LineHandler>(Format::kJSON, rotator, HandlerOptions{}))
                   .With({{"component", "agentsvc"}});
  for (auto _ : state) {
    log.Info(
        "tool call finished",
        {{"session_id", "0123456789abcdef0123456789abcdef"}, {"tool", "read_file"}, {"count", 42}});
  }
}
BENCHMARK(BM_JSONRecordToFile)->ThreadRange(1, 4);

void BM_ComponentLogger(benchmark::State& state) {
  // Nothing here calls Init, so For builds a fallback handler each time.
  for (auto _ : state) benchmark::DoNotOptimize(For("agentsvc.transcript"));
}
BENCHMARK(BM_ComponentLogger);

}  // namespace
}  // namespace fenwyr::logx
