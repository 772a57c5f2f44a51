// The grep tool against ripgrep over a large tree (warm cache): a literal, a regular expression
// and a pattern that matches nothing, counting matching lines per file. BM_GrepTool is the tool as
// sessions run it (the application's directory policies installed over a fresh store: the
// built-in engine, every file through the path guard, the user's access policy and redaction;
// second argument 1: a policy hook that allows everything, for the policies' share);
// BM_GrepToolContent the same showing lines; BM_EngineUnguarded the same engine without the guard;
// BM_GrepToolRg the tool without a path policy (ripgrep through the tool); BM_Ripgrep ripgrep
// alone on the same folders. The tree is /usr/share and /usr/include unless FENWYR_GREP_BENCH_ROOT
// names another.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/directory_hooks.h"
#include "internal/storage/db.h"
#include "internal/tools/grep/engine.h"
#include "internal/tools/grep/grep.h"
#include "internal/tools/pathguard/pathguard.h"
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

// CPU seconds of this process and of its waited-for children, for a view of the cost that the
// machine's other load does not blur.
struct Cpu {
  double self = 0;
  double children = 0;
};
Cpu CpuNow() {
  auto secs = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  struct rusage self;
  struct rusage children;
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {secs(self.ru_utime) + secs(self.ru_stime),
          secs(children.ru_utime) + secs(children.ru_stime)};
}
void ReportCpu(benchmark::State& state, const Cpu& before) {
  const Cpu after = CpuNow();
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["self_cpu_ms"] = (after.self - before.self) * 1000 / n;
  state.counters["rg_cpu_ms"] = (after.children - before.children) * 1000 / n;
}

// Reads the whole tree once before a benchmark measures it. With builds competing for memory the
// tree falls out of the page cache between runs, and a cold run costs several times the CPU of a
// warm one (the kernel fills the cache), which would be charged to whichever benchmark ran first.
void WarmUp(const Tree& tree) {
  std::vector<std::string> dirs;
  if (tree.tops.empty()) dirs.push_back(tree.root);
  for (const std::string& t : tree.tops) dirs.push_back(tree.root + "/" + t);
  for (const std::string& d : dirs) {
    (void)testsupport::RunProgram({"rg", "-uu", "-c", "--", kPatterns[2], "."}, d);
  }
}

void BM_EngineUnguarded(benchmark::State& state) {
  const Tree tree = BenchTree();
  auto engine = Engine::Compile({.pattern = kPatterns[state.range(0)], .mode = Mode::kCount});
  Hooks hooks;
  hooks.enter_dir = [&](std::string_view rel, std::string_view name) {
    if (name == ".git" || name == "node_modules" || name == ".task") return false;
    if (tree.tops.empty() || rel.empty() || rel.find('/') != std::string_view::npos) return true;
    for (const std::string& t : tree.tops) {
      if (rel == t) return true;
    }
    return false;
  };
  hooks.admit_file = [&](std::string_view rel) {
    return !tree.tops.empty() ? rel.find('/') != std::string_view::npos : true;
  };
  hooks.open_file = [](const walk::FileEntry& e, struct stat* st) {
    return walk::OpenRegularFileAt(e.dir_fd, e.name, st);
  };
  hooks.display_path = [](std::string_view rel) { return std::string(rel); };
  hooks.display_text = [](std::string_view, std::string_view t) { return std::string(t); };
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  size_t files = 0;
  WarmUp(tree);
  const Cpu before = CpuNow();
  for (auto _ : state) {
    auto found = engine->Search(tree.root, ".", threads, hooks);
    files = found->size();
  }
  ReportCpu(state, before);
  state.counters["lines"] = static_cast<double>(files);
}

// The directory policies as the application installs them, over the agent service of a fresh
// store (the default access policy), or a hook that allows everything; removed again at the end.
class Policies {
 public:
  explicit Policies(bool application) {
    if (!application) {
      pathguard::SetDirectoryPolicy([](const std::string&) { return base::Ok(); });
      return;
    }
    auto db = storage::Open(dir_.path() + "/fenwyr.db");
    if (!db) return;
    holder_ = std::make_shared<storage::Holder>(*db);
    agent_ = agentsvc::Service::New("", holder_);
    agentsvc::InstallDirectoryPolicies(agent_);
  }
  ~Policies() {
    pathguard::SetDirectoryPolicy(nullptr);
    pathguard::SetDirectoryTraversalPolicy(nullptr);
    if (holder_ != nullptr) (void)holder_->Current()->Close();
  }
  bool ok() const { return pathguard::DirectoryPolicyInstalled(); }

 private:
  testsupport::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<agentsvc::Service> agent_;
};

// The tool over each searched folder of the tree; the number of output lines.
size_t RunTool(const Tree& tree, int pattern, const char* mode = "count") {
  size_t lines = 0;
  auto count = [&](const std::string& path) {
    base::Json args = {{"output_mode", mode}, {"pattern", kPatterns[pattern]}};
    if (std::string_view(mode) == "content") args["-n"] = true;
    if (!path.empty()) args["path"] = path;
    const tools::ToolResult r = Grep(base::WriteJSON(args), tree.root);
    if (!r.output.empty()) lines += std::count(r.output.begin(), r.output.end(), '\n') + 1;
  };
  if (tree.tops.empty()) count("");
  for (const std::string& t : tree.tops) count(t);
  return lines;
}

void BM_GrepTool(benchmark::State& state) {
  Policies policies(state.range(1) == 0);
  if (!policies.ok()) {
    state.SkipWithError("no directory policy");
    return;
  }
  const Tree tree = BenchTree();
  size_t lines = 0;
  WarmUp(tree);
  const Cpu before = CpuNow();
  for (auto _ : state) lines = RunTool(tree, static_cast<int>(state.range(0)));
  ReportCpu(state, before);
  state.counters["lines"] = static_cast<double>(lines);
}

// The tool showing matching lines with their numbers, as sessions mostly ask for them.
void BM_GrepToolContent(benchmark::State& state) {
  Policies policies(state.range(1) == 0);
  if (!policies.ok()) {
    state.SkipWithError("no directory policy");
    return;
  }
  const Tree tree = BenchTree();
  size_t lines = 0;
  WarmUp(tree);
  const Cpu before = CpuNow();
  for (auto _ : state) lines = RunTool(tree, static_cast<int>(state.range(0)), "content");
  ReportCpu(state, before);
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_GrepToolRg(benchmark::State& state) {
  const Tree tree = BenchTree();
  size_t lines = 0;
  WarmUp(tree);
  const Cpu before = CpuNow();
  for (auto _ : state) lines = RunTool(tree, static_cast<int>(state.range(0)));
  ReportCpu(state, before);
  state.counters["lines"] = static_cast<double>(lines);
}

// ripgrep alone, run as the tool runs it (one folder at a time, "." in the folder).
void BM_Ripgrep(benchmark::State& state) {
  const Tree tree = BenchTree();
  const std::vector<std::string> argv = {
      "rg", "--color", "never", "-c", "--", kPatterns[state.range(0)], "."};
  std::vector<std::string> dirs;
  if (tree.tops.empty()) dirs.push_back(tree.root);
  for (const std::string& t : tree.tops) dirs.push_back(tree.root + "/" + t);
  size_t lines = 0;
  WarmUp(tree);
  const Cpu before = CpuNow();
  for (auto _ : state) {
    lines = 0;
    for (const std::string& d : dirs) {
      auto run = testsupport::RunProgram(argv, d);
      lines += static_cast<size_t>(std::count(run->out.begin(), run->out.end(), '\n'));
    }
  }
  ReportCpu(state, before);
  state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(BM_GrepTool)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"pattern", "noop_policy"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GrepToolContent)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"pattern", "noop_policy"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EngineUnguarded)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolRg)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenwyr::grep
