// The computer-status aggregate on this machine: wall time and this process's CPU time per run,
// beside the same figures of reference system-information programs run as children in the same
// session. bench/probes/run.sh builds and runs it.
//
//   fenwyr_probes_aggregate [--runs N] [--root DIR] [--reference "prog args..."]...
//                           [--per-probe yes] [--budget WALL_MS,CPU_MS]
//   fenwyr_probes_aggregate --document
//
// --per-probe times each probe alone as well; --budget says whether the aggregate's p50 stays
// within it. --document prints the first call's document and nothing else.

#include "internal/tools/probes/aggregate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/strings.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

double CpuMs(const rusage& u) { return Ms(u.ru_utime) + Ms(u.ru_stime); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p / 100 * v.size())));
  return v[std::min(rank, v.size()) - 1];
}

void Report(const std::string& what, const std::vector<double>& wall,
            const std::vector<double>& cpu) {
  std::printf(
      "%-36s runs %2zu  wall p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms  cpu p50 %7.2f ms  p95 "
      "%7.2f ms\n",
      what.c_str(), wall.size(), Percentile(wall, 50), Percentile(wall, 95),
      *std::max_element(wall.begin(), wall.end()), Percentile(cpu, 50), Percentile(cpu, 95));
}

// Runs a program to its end with its output discarded; its wall and CPU time.
bool RunChild(const std::vector<std::string>& argv, double* wall_ms, double* cpu_ms) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return false;
  *wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *cpu_ms = CpuMs(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string root = ".";
  std::vector<std::string> references;
  bool per_probe = false;
  double budget_wall = 0;
  double budget_cpu = 0;
  if (argc == 2 && std::string_view(argv[1]) == "--document") {
    std::printf("%s\n", fenwyr::probes::ComputerStatusSnapshot("", root).output.c_str());
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--root") root = argv[i + 1];
    if (flag == "--reference") references.emplace_back(argv[i + 1]);
    if (flag == "--per-probe") per_probe = std::string_view(argv[i + 1]) == "yes";
    if (flag == "--budget") std::sscanf(argv[i + 1], "%lf,%lf", &budget_wall, &budget_cpu);
  }

  std::vector<double> wall;
  std::vector<double> cpu;
  double cold_wall = 0;
  double cold_cpu = 0;
  std::string first;
  for (int i = 0; i <= runs; ++i) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const fenwyr::tools::ToolResult r = fenwyr::probes::ComputerStatusSnapshot("", root);
    const double w = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    const double c = CpuMs(after) - CpuMs(before);
    if (!r.ok) {
      std::fprintf(stderr, "aggregate failed: %s\n", r.output.c_str());
      return 1;
    }
    // The first call of the process also builds the sanitizer's and redaction's patterns.
    if (i == 0) {
      cold_wall = w;
      cold_cpu = c;
      first = r.output;
      continue;
    }
    wall.push_back(w);
    cpu.push_back(c);
  }
  std::printf("first call of the process: wall %.1f ms, cpu %.1f ms; document %zu bytes\n",
              cold_wall, cold_cpu, first.size());
  Report("computer_status_snapshot", wall, cpu);
  if (budget_wall > 0) {
    const double w = Percentile(wall, 50);
    const double c = Percentile(cpu, 50);
    std::printf("budget %.0f ms wall, %.0f ms cpu: %s\n", budget_wall, budget_cpu,
                w <= budget_wall && c <= budget_cpu ? "within" : "OVER");
  }

  for (const std::string& ref : references) {
    std::vector<std::string> ref_argv;
    for (std::string& w : fenwyr::base::Split(ref, ' ')) {
      if (!w.empty()) ref_argv.push_back(std::move(w));
    }
    std::vector<double> rw;
    std::vector<double> rc;
    for (int i = 0; i < runs; ++i) {
      double w = 0;
      double c = 0;
      if (!RunChild(ref_argv, &w, &c)) {
        std::printf("%-36s could not be run\n", ref.c_str());
        rw.clear();
        break;
      }
      rw.push_back(w);
      rc.push_back(c);
    }
    if (!rw.empty()) Report(ref, rw, rc);
  }

  if (per_probe) {
    // One probe at a time on this thread, with nothing else running.
    const fenwyr::probes::Readers& readers = *fenwyr::probes::SystemReaders();
    for (const fenwyr::probes::Runner& row : fenwyr::probes::RunnerTable()) {
      std::vector<double> rw;
      std::vector<double> rc;
      for (int i = 0; i < runs; ++i) {
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_THREAD, &before);
        const auto start = Clock::now();
        (void)row.run(readers, "", root);
        rw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        getrusage(RUSAGE_THREAD, &after);
        rc.push_back(CpuMs(after) - CpuMs(before));
      }
      Report("  " + std::string(row.name), rw, rc);
    }
  }
  return 0;
}
