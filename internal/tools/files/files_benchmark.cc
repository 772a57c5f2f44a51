// read_file of a large sparse file with a small max_bytes: time and memory stay those of a small
// file. The argument is the file's size in MiB; the file holds text up front and a hole after.
//
// read with an offset and a limit of 5 lines on a 100 MB log, against `sed -n 'A,Bp;Bq'` printing
// the same lines: BM_ReadWindow and BM_SedWindow, the window at the start, in the middle and at
// the end of the log (the argument: per mille of its lines). Wall time per call (sed's includes
// starting it), CPU time, and the peak memory the call adds (for sed, that of the sed process).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

constexpr int64_t kLogLines = 1'200'000;  // some 100 MB

// The log, written once for every benchmark of this program and removed when it ends.
const std::string& LogDir() {
  static testsupport::TempDir dir;
  static const bool written = [] {
    std::ofstream out(dir.path() + "/app.log", std::ios::binary);
    for (int64_t i = 1; i <= kLogLines; ++i) {
      out << "2026-12-19T06:31:24.176Z level=INFO msg=\"request handled\" id=" << i
          << " path=/api/v1/items/" << i * 7 << " status=200\n";
    }
    return true;
  }();
  (void)written;
  return dir.path();
}

int64_t WindowStart(const benchmark::State& state) {
  return std::max<int64_t>(1, kLogLines * state.range(0) / 1000 - 5);
}

long PeakKiB(int who) {
  struct rusage u;
  ::getrusage(who, &u);
  return u.ru_maxrss;
}

double CpuMs(int who) {
  struct rusage u;
  ::getrusage(who, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) /
         1e3;
}

void BM_ReadWindow(benchmark::State& state) {
  const std::string& dir = LogDir();
  const std::string args =
      R"({"path":"app.log","offset":)" + std::to_string(WindowStart(state)) + R"(,"limit":5})";
  const long before = PeakKiB(RUSAGE_SELF);
  const double cpu = CpuMs(RUSAGE_SELF);
  size_t bytes = 0;
  for (auto _ : state) {
    const tools::ToolResult r = ReadLines(args, dir);
    if (!r.ok) state.SkipWithError(r.output.c_str());
    bytes = r.output.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms"] = (CpuMs(RUSAGE_SELF) - cpu) / static_cast<double>(state.iterations());
  state.counters["peak_growth_kib"] = static_cast<double>(PeakKiB(RUSAGE_SELF) - before);
}

void BM_SedWindow(benchmark::State& state) {
  const std::string path = LogDir() + "/app.log";
  const int64_t from = WindowStart(state);
  const std::string script =
      std::to_string(from) + "," + std::to_string(from + 4) + "p;" + std::to_string(from + 4) + "q";
  const double cpu = CpuMs(RUSAGE_CHILDREN);
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::freopen("/dev/null", "w", stdout);
      ::execlp("sed", "sed", "-n", script.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sed failed");
  }
  state.counters["cpu_ms"] =
      (CpuMs(RUSAGE_CHILDREN) - cpu) / static_cast<double>(state.iterations());
  state.counters["peak_kib"] = static_cast<double>(PeakKiB(RUSAGE_CHILDREN));
}

BENCHMARK(BM_ReadWindow)->Arg(0)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SedWindow)->Arg(0)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenwyr::files
