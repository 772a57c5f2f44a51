#include <benchmark/benchmark.h>

#include <string>

#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/danger/detector_testing.h"

namespace fenwyr::agentsvc::danger {
namespace {

// One everyday command, as the gate and the summary judge each call.
void BM_AnalyzeDirect(benchmark::State& state) {
  const std::string args = testing::RunCommand("git", {"push", "origin", "main"});
  const DangerDetector d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Analyze("run_command", args));
}
BENCHMARK(BM_AnalyzeDirect);

// A wrapped shell script of `range` chained commands with substitutions: the cost grows with
// the script, and nesting stops at its bound.
void BM_AnalyzeChainedScript(benchmark::State& state) {
  std::string script;
  for (int64_t i = 0; i < state.range(0); ++i) {
    script += "sudo env A=1 nice -n 5 rm -rf \"build/$(date +%s)\" && echo `whoami` | tee log; ";
  }
  const std::string args = testing::RunCommand("bash", {"-c", script});
  const DangerDetector d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Analyze("run_command", args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_AnalyzeChainedScript)->Arg(1)->Arg(16)->Arg(256);

// An interpreter's inline script of `range` statements, each handing a command to the system:
// every call's command is read and judged, up to the bound on calls.
void BM_AnalyzeInlineScript(benchmark::State& state) {
  std::string script = "import os, subprocess\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    script += "subprocess.run(['make', 'all'], check=True); os.system('rm -rf \"build\"' + x)\n";
  }
  const std::string args = testing::RunCommand("python3", {"-c", script});
  const DangerDetector d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Analyze("run_command", args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_AnalyzeInlineScript)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
}  // namespace fenwyr::agentsvc::danger
