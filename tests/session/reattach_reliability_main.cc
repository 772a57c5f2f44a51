// The reattach reliability figure: whole sessions against the fake service, each broken once at
// a random point, and how they ended.
//
//   fenwyr_reattach_reliability [--sessions 100] [--seed N] [--units 8] [--verbose 1]
//
// Prints every violation (an event lost or applied twice, a history record that disagrees, an
// ending other than completed or interrupted), then the figures and the time per session.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "tests/session/reattach_reliability.h"

using fenwyr::agentsvc::reliability::BreakName;
using fenwyr::agentsvc::reliability::Describe;
using fenwyr::agentsvc::reliability::Outcome;
using fenwyr::agentsvc::reliability::Plan;
using fenwyr::agentsvc::reliability::RandomPlan;
using fenwyr::agentsvc::reliability::Runner;

int main(int argc, char** argv) {
  int sessions = 100;
  int units = 8;
  uint64_t seed = std::random_device{}();
  bool verbose = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) {
      sessions = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--units") == 0) {
      units = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr, "usage: %s [--sessions N] [--seed N] [--units N] [--verbose 0|1]\n", argv[0]);
      return 2;
    }
  }
  if (sessions < 1 || units < 1) {
    std::fprintf(stderr, "sessions and units must be positive\n");
    return 2;
  }
  std::printf("seed %llu, %d sessions of %d units\n", static_cast<unsigned long long>(seed),
              sessions, units);
  auto runner = Runner::Start();
  if (!runner) {
    std::fprintf(stderr, "cannot start: %s\n", runner.error().message().c_str());
    return 1;
  }
  std::mt19937_64 rng(seed);
  int completed = 0, interrupted = 0, attempted = 0, violating = 0;
  std::map<std::string, std::pair<int, int>> by_kind;  // kind -> completed, interrupted
  std::vector<double> ms;
  for (int i = 0; i < sessions; ++i) {
    const Plan plan = RandomPlan(rng, units);
    const Outcome out = (*runner)->Run(plan);
    ms.push_back(std::chrono::duration<double, std::milli>(out.elapsed).count());
    completed += out.ending == "completed";
    interrupted += out.ending == "interrupted";
    attempted += out.reattach_attempted;
    auto& k = by_kind[std::string(BreakName(plan.kind))];
    (out.ending == "completed" ? k.first : k.second)++;
    if (verbose) {
      std::printf("session %d (%s): %s%s %s\n", i, Describe(plan).c_str(), out.ending.c_str(),
                  out.reattach_attempted ? " after a reattach" : "", out.error.c_str());
    }
    if (!out.violations.empty()) {
      ++violating;
      for (const auto& v : out.violations) {
        std::printf("session %d (%s): %s\n", i, Describe(plan).c_str(), v.c_str());
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double m : ms) total += m;
  std::printf("sessions %d, completed %d, interrupted %d, reattach attempted %d, violations %d\n",
              sessions, completed, interrupted, attempted, violating);
  for (const auto& [kind, n] : by_kind) {
    std::printf("  %-16s completed %d, interrupted %d\n", kind.c_str(), n.first, n.second);
  }
  std::printf("time per session: mean %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms\n",
              total / ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return violating == 0 ? 0 : 1;
}
