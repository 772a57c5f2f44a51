// Start to exit of /bin/true through the runner against a bare posix_spawn and waitpid.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "internal/utils/procx/procx.h"

extern char** environ;

namespace fenwyr::procx {
namespace {

void BM_SpawnWaitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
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

}  // namespace
}  // namespace fenwyr::procx
