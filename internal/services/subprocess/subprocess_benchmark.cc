// A command that prints 1 GB: the synchronous run (runner, line budget, head and ring) against
// the same command piped to `cat > /dev/null`. Reports throughput and how far the resident memory
// of this process grew during the run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "internal/services/subprocess/subprocess.h"

extern char** environ;

namespace fenwyr::subprocess {
namespace {

constexpr int64_t kBytes = 1000000000;
const std::string kPrint = "yes \"$(printf '%0079d' 7)\" | head -c " + std::to_string(kBytes);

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

void BM_PipedToCat(benchmark::State& state) {
  const std::string script = kPrint + " | cat > /dev/null";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PipedToCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RunSync(benchmark::State& state) {
  Service svc(nullptr, nullptr);
  double growth = 0;
  for (auto _ : state) {
    RssWatch watch;
    auto r = svc.RunSync({}, {"sh", {"-c", kPrint}, ""});
    growth = std::max(growth, watch.GrowthMiB());
    if (!r || r->output.size() > (5 << 20)) state.SkipWithError("run");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["rss_growth_MiB"] = growth;
}
BENCHMARK(BM_RunSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace fenwyr::subprocess
