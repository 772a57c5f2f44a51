// The pre-command checkpoint against a first git commit of the same tree (what other agent clients
// keep as their checkpoints), and the fingerprint scan against find(1) printing the same facts.
//
//   fenwyr_checkpoint_benchmark --benchmark_filter='Checkpoint|Git'
//   fenwyr_checkpoint_benchmark --benchmark_filter='Scan|Find'
//   fenwyr_checkpoint_benchmark --benchmark_filter='Restore'

#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/fingerprint.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// 10,000 files of about 100 MB.
const TempDir& CheckpointTree() {
  // Both statics are set up on the first call, so a run whose filter leaves out the checkpoint
  // benchmarks never builds this tree. Later callers share the same directory, so a benchmark that
  // changed its files would change the input of the ones after it.
  static TempDir tree;
  static const TempDir* dir = [] {
    testing::MakeProjectTree(tree.path());
    return &tree;
  }();
  return *dir;
}

// 20,000 small files in 400 folders, three levels deep.
const TempDir& ScanTree() {
  static TempDir tree;
  static const TempDir* dir = [] {
    TempDir* d = &tree;
    for (int i = 0; i < 20000; ++i) {
      // 400 is a multiple of 20, so the b number fixes the a number and each b folder has one
      // parent: i = 437 gives a17/b37/f437, and i = 37 lands in the same folder. That makes 400 b
      // folders of 50 files.
      WriteFile(d->Join("a" + std::to_string(i % 20) + "/b" + std::to_string(i % 400) + "/f" +
                        std::to_string(i)),
                "x");
    }
    return d;
  }();
  return *dir;
}

// What command change protection does before a command over the whole project; the argument is
// the number of compression threads (0: the store's default).
void BM_PreCommandCheckpoint(benchmark::State& state) {
  const std::string root = CheckpointTree().path();
  auto mgr = NewSnapshotManager(root);
  if (!mgr) {
    state.SkipWithError(mgr.error().message().c_str());
    return;
  }
  // With 0 the manager keeps the compression it was created with. Otherwise only the thread count
  // departs from the default, so level and member size don't blur the comparison.
  if (state.range(0) > 0) {
    CompressionOptions options = SnapshotManager::DefaultCompression();
    options.threads = static_cast<int>(state.range(0));
    (*mgr)->set_compression(options);
  }
  for (auto _ : state) {
    // The scan and the sort are inside the timed part because the path list has to be built before
    // a checkpoint can be made.
    ScanResult scan = ScanFingerprints(root, {"."});
    std::vector<std::string> paths;
    paths.reserve(scan.files.size());
    for (const auto& [p, fp] : scan.files) paths.push_back(p);
    std::sort(paths.begin(), paths.end());
    auto created = (*mgr)->CreateWithStatus(root, paths, "bench");
    if (!created.status) {
      state.SkipWithError(created.status.error().message().c_str());
      return;
    }
    // Reading the archive size and deleting the checkpoint are not timed. The delete lets the next
    // iteration use the id "bench" again.
    state.PauseTiming();
    state.counters["archive_MB"] =
        static_cast<double>(fs::file_size((*mgr)->dir() + "/bench.tar.gz")) / 1e6;
    (void)(*mgr)->Delete("bench");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PreCommandCheckpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Rolling the whole project back to a checkpoint of every file, which ends with a tombstone.
void BM_RestoreWholeProject(benchmark::State& state) {
  const std::string root = CheckpointTree().path();
  auto mgr = NewSnapshotManager(root);
  if (!mgr) {
    state.SkipWithError(mgr.error().message().c_str());
    return;
  }
  ScanResult scan = ScanFingerprints(root, {"."});
  std::vector<std::string> paths;
  paths.reserve(scan.files.size() + 1);
  for (const auto& [p, fp] : scan.files) paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  // Added after the sort so that it stays last, whatever the other names are.
  paths.push_back("made-by-the-command.txt");
  (void)(*mgr)->Delete("restore-bench");
  auto created = (*mgr)->CreateWithStatus(root, paths, "restore-bench");
  if (!created.status) {
    state.SkipWithError(created.status.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // Nothing changes the tree between iterations, so this times a restore over files that still
    // match the checkpoint.
    CountOutcome r = (*mgr)->Restore(root, "restore-bench");
    if (!r.status) {
      state.SkipWithError(r.status.error().message().c_str());
      return;
    }
  }
  (void)(*mgr)->Delete("restore-bench");
}
BENCHMARK(BM_RestoreWholeProject)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration gets an empty repository, so git has to store every file again and cannot reuse
// objects from the previous round.
void BM_GitAddCommitFirst(benchmark::State& state) {
  const std::string root = CheckpointTree().path();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir git_dir;
    // The repository lives outside the work tree, which keeps git's own files out of the tree the
    // other benchmarks share.
    const std::vector<std::string> git = {"git", "--git-dir=" + git_dir.path() + "/repo",
                                          "--work-tree=" + root};
    auto with = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = git;
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    RunProgram(with({"init", "-q"}));
    state.ResumeTiming();
    auto add = RunProgram(with({"add", "-A"}));
    // The identity is passed on the command line so the commit doesn't depend on the machine's git
    // configuration.
    auto commit = RunProgram(with({"-c", "user.name=b", "-c", "user.email=b@example.invalid",
                                   "commit", "-q", "-m", "checkpoint"}));
    if (add.exit_code != 0 || commit.exit_code != 0) {
      state.SkipWithError((add.out + commit.out).c_str());
      return;
    }
  }
}
BENCHMARK(BM_GitAddCommitFirst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FingerprintScan(benchmark::State& state) {
  const std::string root = ScanTree().path();
  for (auto _ : state) {
    ScanResult r = ScanFingerprints(root, {"."});
    benchmark::DoNotOptimize(r.files.size());
  }
}
BENCHMARK(BM_FingerprintScan)->Unit(benchmark::kMillisecond);

void BM_FindPrintf(benchmark::State& state) {
  const std::string root = ScanTree().path();
  for (auto _ : state) {
    // Prints size in bytes, modification time in seconds since the epoch, octal permission bits
    // and path. The time includes starting the process and collecting its output.
    auto r = RunProgram({"find", root, "-printf", "%s %T@ %m %p\n"});
    benchmark::DoNotOptimize(r.out.size());
  }
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwyr::checkpoint
