// read_file of a large sparse file with a small max_bytes: time and memory stay those of a small
// file. The argument is the file's size in MiB; the file holds text up front and a hole after.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal/tools/files/files.h"
#include "tests/support/support.h"

namespace fenwyr::files {
namespace {

void BM_ReadFileSmallMaxBytes(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/big.log";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out << "line " << i << " of the log\n";
  }
  if (::truncate(path.c_str(), state.range(0) << 20) != 0) state.SkipWithError("truncate");
  struct rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  size_t bytes = 0;
  for (auto _ : state) {
    const tools::ToolResult r = ReadFile(R"({"path":"big.log","max_bytes":4096})", dir.path());
    bytes = r.output.size();
  }
  struct rusage after;
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["max_rss_growth_kib"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
}

BENCHMARK(BM_ReadFileSmallMaxBytes)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenwyr::files
