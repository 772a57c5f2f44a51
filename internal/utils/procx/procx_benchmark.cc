// Start to exit of /bin/true through the runner against a bare posix_spawn and waitpid. Besides
// the time, each reports the processor time per run of this process and its children together
// (cpu_us): under a loaded machine the time mostly measures waiting for a processor.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "internal/utils/procx/procx.h"

extern char** environ;

namespace fenwyr::procx {
namespace {

double CpuMicros() {
  double us = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime}) us += t.tv_sec * 1e6 + t.tv_usec;
  }
  return us;
}

class CpuPerRun {
 public:
  explicit CpuPerRun(benchmark::State& state) : state_(state), start_(CpuMicros()) {}
  ~CpuPerRun() {
    state_.counters["cpu_us"] =
        (CpuMicros() - start_) / static_cast<double>(std::max<int64_t>(1, state_.iterations()));
  }

 private:
  benchmark::State& state_;
  double start_;
};

void BM_SpawnWaitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  CpuPerRun cpu(state);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnWaitpid)->UseRealTime();

void BM_RunnerTrue(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  CpuPerRun cpu(state);
  for (auto _ : state) {
    StartOptions o;
    o.name = "/bin/true";
    o.capture_output = capture;
    if (!Run({}, o)) {
      state.SkipWithError("run");
      return;
    }
  }
}
BENCHMARK(BM_RunnerTrue)->Arg(0)->Arg(1)->ArgName("capture")->UseRealTime();

// The same where no cgroup is made: each run's program starts under a reaper of its own.
void BM_RunnerTrueProcessGroup(benchmark::State& state) {
  UseCgroupsForTesting(false);
  CpuPerRun cpu(state);
  for (auto _ : state) {
    StartOptions o;
    o.name = "/bin/true";
    o.capture_output = true;
    if (!Run({}, o)) {
      state.SkipWithError("run");
      break;
    }
  }
  UseCgroupsForTesting(true);
}
BENCHMARK(BM_RunnerTrueProcessGroup)->UseRealTime();

// The same through StartCtx and Wait, where the run is supervised on a thread of its own.
void BM_StartWaitTrue(benchmark::State& state) {
  CpuPerRun cpu(state);
  for (auto _ : state) {
    StartOptions o;
    o.name = "/bin/true";
    o.capture_output = true;
    auto p = StartCtx({}, o);
    if (!p || !(*p)->Wait()) {
      state.SkipWithError("start");
      return;
    }
  }
}
BENCHMARK(BM_StartWaitTrue)->UseRealTime();

}  // namespace
}  // namespace fenwyr::procx
