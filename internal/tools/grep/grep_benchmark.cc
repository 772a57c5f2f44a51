// The grep tool's built-in engine against ripgrep over a large tree (warm cache): a literal, a
// regular expression and a pattern that matches nothing, counting matching lines per file. The
// tree is /usr/share and /usr/include unless FENWYR_GREP_BENCH_ROOT names another.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/tools/grep/engine.h"
#include "internal/tools/walk/walk.h"
#include "tests/support/support.h"

namespace fenwyr::grep {
namespace {

const char* kPatterns[] = {"return", "[A-Z]+_MAX\\b", "zzqq[0-9]xyzzy"};

struct Tree {
  std::string root;
  std::vector<std::string> tops;  // folders below the root searched together
};

Tree BenchTree() {
  if (const char* r = std::getenv("FENWYR_GREP_BENCH_ROOT")) return {r, {}};
  return {"/usr", {"share", "include"}};
}

void BM_Engine(benchmark::State& state) {
  const Tree tree = BenchTree();
  auto engine = Engine::Compile({.pattern = kPatterns[state.range(0)], .mode = Mode::kCount});
  Hooks hooks;
  hooks.enter_dir = [&](std::string_view rel, std::string_view name) {
    if (name.starts_with('.') && name != ".") return false;
    if (tree.tops.empty() || rel.empty() || rel.find('/') != std::string_view::npos) return true;
    for (const std::string& t : tree.tops) {
      if (rel == t) return true;
    }
    return false;
  };
  hooks.admit_file = [&](std::string_view rel) {
    return !tree.tops.empty() ? rel.find('/') != std::string_view::npos : true;
  };
  hooks.open_file = [](int dir_fd, std::string_view name, std::string_view) {
    struct stat st;
    return walk::OpenRegularFileAt(dir_fd, name, &st);
  };
  hooks.display_path = [](std::string_view rel) { return std::string(rel); };
  hooks.display_text = [](std::string_view, std::string_view t) { return std::string(t); };
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  size_t files = 0;
  for (auto _ : state) {
    auto found = engine->Search(tree.root, ".", threads, hooks);
    files = found->size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_Ripgrep(benchmark::State& state) {
  const Tree tree = BenchTree();
  std::vector<std::string> argv = {"rg", "--no-config", "-c", "--", kPatterns[state.range(0)]};
  if (tree.tops.empty()) argv.push_back(tree.root);
  for (const std::string& t : tree.tops) argv.push_back(tree.root + "/" + t);
  size_t lines = 0;
  for (auto _ : state) {
    auto run = testsupport::RunProgram(argv);
    lines = static_cast<size_t>(std::count(run->out.begin(), run->out.end(), '\n'));
  }
  state.counters["files"] = static_cast<double>(lines);
}

BENCHMARK(BM_Engine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenwyr::grep
