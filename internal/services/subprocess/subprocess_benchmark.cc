// A command that prints 1 GB of 80-byte lines: the synchronous run (runner, line budget, head and
// ring) against the same command piped to `cat > /dev/null`. Reports throughput and how far the
// resident memory of this process grew during the run. Two producers: `yes | head -c` (argument
// 0), whose head copies in small pieces and so runs slower than the runner reads, and a fast one
// (argument 1: perl writing 1 MB blocks), which shows what the runner itself costs.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/subprocess/subprocess.h"

extern char** environ;

namespace fenwyr::subprocess {
namespace {

constexpr int64_t kBytes = 1000000000;
const std::string kProducers[] = {
    "yes \"$(printf '%0079d' 7)\" | head -c " + std::to_string(kBytes),
    // 12,500 lines of 80 bytes per write, 1,000 writes.
    "perl -e '$b = (\"0\" x 79) . \"\\n\"; $b x= 12500; "
    "for (1..1000) { syswrite(STDOUT, $b) == length($b) or die }'",
};

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t v = 0;
      in >> v;
      return v;
    }
    std::getline(in, key);
  }
  return 0;
}

// The highest resident size seen while it lives, sampled every millisecond.
class RssWatch {
 public:
  RssWatch() : base_(RssKiB()), peak_(base_) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        const int64_t now = RssKiB();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~RssWatch() { Stop(); }
  double GrowthMiB() {
    Stop();
    return static_cast<double>(peak_.load() - base_) / 1024.0;
  }

 private:
  void Stop() {
    stop_.store(true);
    if (t_.joinable()) t_.join();
  }
  int64_t base_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void PipeToCat(const std::string& producer) {
  const std::string script = producer + " | cat > /dev/null";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_PipedToCat(benchmark::State& state) {
  for (auto _ : state) PipeToCat(kProducers[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PipedToCat)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fast")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_RunSync(benchmark::State& state) {
  Service svc(nullptr, nullptr);
  double growth = 0;
  for (auto _ : state) {
    RssWatch watch;
    auto r = svc.RunSync({}, {"sh", {"-c", kProducers[state.range(0)]}, ""});
    growth = std::max(growth, watch.GrowthMiB());
    if (!r || r->output.size() > (5 << 20)) state.SkipWithError("run");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["rss_growth_MiB"] = growth;
}
BENCHMARK(BM_RunSync)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fast")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The two side by side, in alternating pairs, so that both meet the same load: the time of each
// pair's cat run over its runner run ("cat_over_runner", the median pair; 1 means the runner keeps
// up with cat), and the processor time of this process per runner run.
void BM_RunnerAgainstCat(benchmark::State& state) {
  Service svc(nullptr, nullptr);
  const std::string& producer = kProducers[state.range(0)];
  std::vector<double> ratios;
  double runner_cpu_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    PipeToCat(producer);
    const auto t1 = std::chrono::steady_clock::now();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = svc.RunSync({}, {"sh", {"-c", producer}, ""});
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto t2 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError("run");
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    runner_cpu_ms +=
        ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["cat_over_runner"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["runner_cpu_ms"] =
      runner_cpu_ms / static_cast<double>(std::max<size_t>(1, ratios.size()));
}
BENCHMARK(BM_RunnerAgainstCat)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fast")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

}  // namespace
}  // namespace fenwyr::subprocess
