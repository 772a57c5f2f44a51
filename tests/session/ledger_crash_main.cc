// The crash reliability figure: trials of ledger_crash.h, each killing the client with SIGKILL
// at a seeded random moment around a tool call, and what the restarted client told the service.
// With --restart 1 the trials are restart trials around an approved run_command.
//
//   fenwyr_ledger_crash --client PATH [--trials 100] [--seed N] [--verbose 1] [--restart 1]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "tests/session/ledger_crash.h"

using fenwyr::agentsvc::crash::Describe;
using fenwyr::agentsvc::crash::Outcome;
using fenwyr::agentsvc::crash::Plan;
using fenwyr::agentsvc::crash::RandomPlan;
using fenwyr::agentsvc::crash::RestartPlanFor;
using fenwyr::agentsvc::crash::Runner;

// Parses flags in pairs, starts one runner, and plays the trials on it one after another, drawing
// each plan from a single generator. The outcomes are tallied on the way, and the exit code is 0
// when no trial violated a rule or stopped, 1 when one did or the runner could not start, and 2
// for bad arguments.
int main(int argc, char** argv) {
  int trials = 100;
  uint64_t seed = std::random_device{}();
  bool verbose = false;
  bool restart = false;
  std::string client;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trials") == 0) {
      trials = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--client") == 0) {
      client = argv[i + 1];
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = std::atoi(argv[i + 1]) != 0;
    } else if (std::strcmp(argv[i], "--restart") == 0) {
      restart = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr,
                   "usage: %s --client PATH [--trials N] [--seed N] [--verbose 0|1] "
                   "[--restart 0|1]\n",
                   argv[0]);
      return 2;
    }
  }
  if (client.empty() || trials < 1) {
    std::fprintf(stderr, "--client is required and trials must be positive\n");
    return 2;
  }
  // The seed is printed before anything can fail, so that even a run that cannot start can be
  // repeated with --seed.
  std::printf("seed %llu, %d trials\n", static_cast<unsigned long long>(seed), trials);
  auto runner = Runner::Start(client);
  if (!runner) {
    std::fprintf(stderr, "cannot start: %s\n", runner.error().message().c_str());
    return 1;
  }
  // One generator feeds the plans in order, so a trial depends on the draws before it. Repeating
  // trial 57 takes the same seed, the same --restart and at least 58 trials.
  std::mt19937_64 rng(seed);
  std::map<std::string, int> answers;
  int violating = 0, written = 0, first_answered = 0;
  int double_runs = 0;
  for (int i = 0; i < trials; ++i) {
    std::string described;
    Outcome out;
    if (restart) {
      const auto plan = RestartPlanFor(i, rng);
      described = Describe(plan);
      out = (*runner)->Restart(plan);
      // The key is the part of the description before " + ", joined with the answer. Without that
      // separator find gives npos and substr keeps the whole description.
      ++answers[described.substr(0, described.find(" + ")) + ": " + out.answer];
    } else {
      const Plan plan = RandomPlan(rng);
      described = Describe(plan);
      out = (*runner)->Run(plan);
      ++answers[out.answer.empty() ? "none" : out.answer];
    }
    written += out.lines == 1;
    double_runs += out.lines > 1;
    first_answered += out.first_answered;
    if (verbose) {
      std::printf("trial %d (%s): lines %d, first client answered %s, restarted client: %s\n", i,
                  described.c_str(), out.lines, out.first_answered ? "yes" : "no",
                  out.answer.c_str());
    }
    // A stopped trial counts as violating even when it lists no violations, so the exit code is 1
    // for it too.
    if (!out.violations.empty() || !out.stopped.empty()) {
      ++violating;
      for (const auto& v : out.violations) {
        std::printf("trial %d (%s): %s\n", i, described.c_str(), v.c_str());
      }
    }
    if (!out.stopped.empty()) {
      std::printf("trial %d (%s): stopped: %s\n", i, described.c_str(), out.stopped.c_str());
      // The totals must cover only the trials that ran: a stop at i = 6 makes this 7, and with 5
      // written once and no double runs the summary says never 2.
      trials = i + 1;
      break;
    }
  }
  std::printf(
      "trials %d, violations %d, double runs %d, line written once %d, never %d, "
      "killed client had answered %d\n",
      trials, violating, double_runs, written, trials - written - double_runs, first_answered);
  for (const auto& [answer, n] : answers) std::printf("  %-56s %d\n", answer.c_str(), n);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return violating == 0 ? 0 : 1;
}
