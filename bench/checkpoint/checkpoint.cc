// What a command's checkpoint costs beside git's commit of the same tree, in pairs that alternate
// which goes first, so that both meet the same load and the same page cache:
//   first     the first command's checkpoint (no store yet)  vs  add -A, commit in a new repository
//   unchanged a later command's, nothing changed since       vs  add -A, commit --allow-empty
//   changed   a later command's, 10 files edited, 1 added    vs  add -A, commit
// Each command is the checkpoint before it (timed) and the record after it (its finish, timed
// apart); "disk" is what the store or the repository grew by, in allocated bytes. Then a command
// that edits 10 files and adds one is rolled back ("restore": its time and the files it wrote),
// and the next command's checkpoint after the rollback is timed.
//
//   fenwyr_checkpoint_bench [--rounds N] [--tree DIR] [--future 1]
//
// Without --tree a project of 10,000 files and about 100 MB is made under /tmp: 9,900 source
// files of 2 to 8 KB in 100 folders and 100 binaries of 500 KB. With --future every file's
// modification time is first put a day ahead of the clock, as a zip's local-time stamps or a copy
// from a machine whose clock runs ahead leave them.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/agentsvc/snapshots/snapshots.h"
#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/store.h"

extern char** environ;

namespace fenwyr::checkpoint {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Host : public agentsvc::snapshots::SessionHost {
 public:
  agentsvc::snapshots::CheckpointState Checkpoints() override { return state; }
  void SetCheckpoints(agentsvc::snapshots::CheckpointState s) override { state = std::move(s); }
  void AppendToChain(const std::string& id) override {
    if (state.chain) state.chain->Append(id);
  }
  agentsvc::snapshots::SessionIDs CurrentSessionIDs() override { return {"bench", ""}; }
  void Emit(std::string_view, const base::Json&) override {}
  int RetentionDays(const std::string&) override { return 0; }

  agentsvc::snapshots::CheckpointState state;
};

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;  // this process's, or the children's for git
};

double CpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

template <typename F>
Cost Measure(int who, F&& f) {
  const double cpu0 = CpuMs(who);
  const auto t0 = Clock::now();
  f();
  const auto t1 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), CpuMs(who) - cpu0};
}

// Allocated bytes below a folder.
int64_t DiskBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// 10 files edited and one added, different ones each round.
void Change(const std::string& root, int round) {
  for (int i = 0; i < 10; ++i) {
    const int n = (round * 10 + i) * 97 % 9900;
    std::ofstream(root + "/src/m" + std::to_string(n % 100) + "/f" + std::to_string(n) + ".cc",
                  std::ios::app)
        << "// edited in round " << round << "\n";
  }
  Write(root + "/src/new" + std::to_string(round) + ".cc", "int added = 1;\n");
}

struct Side {
  Cost checkpoint;
  Cost finish;  // ours only
  int64_t disk = 0;
  std::string id;  // ours: the command's checkpoint
};

// Every file's modification time a day ahead of the clock.
void StampAhead(const std::string& root) {
  const struct timespec ahead = {::time(nullptr) + 86400, 0};
  const struct timespec times[2] = {ahead, ahead};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    if (it->path().filename() == ".fenwyr") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) ::utimensat(AT_FDCWD, it->path().c_str(), times, 0);
  }
}

class Ours {
 public:
  explicit Ours(std::string root) : root_(std::move(root)) {}
  void Reset() {
    fs::remove_all(root_ + "/.fenwyr");
    agentsvc::snapshots::InitSnapshot(host_, root_);
  }
  // The checkpoint before a command, `during` as the command, and the record after it.
  Side Command(const std::function<void()>& during = {}) {
    Side s;
    const int64_t before = DiskBytes(root_ + "/.fenwyr");
    agentsvc::snapshots::CommandPreparation prep;
    s.checkpoint = Measure(RUSAGE_SELF, [&] {
      prep = agentsvc::snapshots::PrepareCommandChanges(host_, "call", "run_command", root_, {},
                                                        false);
    });
    s.disk = DiskBytes(root_ + "/.fenwyr") - before;
    if (!prep.refusal.empty() || prep.guard == nullptr || prep.guard->snapshot_id.empty() ||
        prep.guard->partial) {
      std::fprintf(stderr, "checkpoint failed: %s\n", prep.refusal.c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
    if (during) during();
    s.finish =
        Measure(RUSAGE_SELF, [&] { agentsvc::snapshots::FinishCommandChanges(host_, prep.guard); });
    s.id = prep.guard->snapshot_id;
    return s;
  }
  // Rolls the project back to checkpoint `id`; the files written or removed.
  int Restore(const std::string& id, Cost* cost) {
    CountOutcome restored;
    *cost = Measure(RUSAGE_SELF, [&] { restored = host_.state.mgr->Restore(root_, id); });
    if (!restored.status) {
      std::fprintf(stderr, "restore failed: %s\n", restored.status.error().message().c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
    return restored.count;
  }

 private:
  std::string root_;
  Host host_;
};

class Git {
 public:
  Git(std::string root, std::string git_dir) : root_(std::move(root)), dir_(std::move(git_dir)) {}
  Side First() {
    fs::remove_all(dir_);
    Ok(Run(With({"init", "-q"})));
    Write(dir_ + "/info/exclude", ".fenwyr/\n");
    Side s;
    s.checkpoint = Measure(RUSAGE_CHILDREN, [&] {
      Ok(Run(With({"add", "-A"})));
      Ok(Run(With({"commit", "-q", "-m", "checkpoint"})));
    });
    s.disk = DiskBytes(dir_);
    return s;
  }
  Side Next() {
    Side s;
    const int64_t before = DiskBytes(dir_);
    s.checkpoint = Measure(RUSAGE_CHILDREN, [&] {
      Ok(Run(With({"add", "-A"})));
      Ok(Run(With({"commit", "-q", "--allow-empty", "-m", "checkpoint"})));
    });
    s.disk = DiskBytes(dir_) - before;
    return s;
  }

 private:
  std::vector<std::string> With(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"git",
                                     "--git-dir=" + dir_,
                                     "--work-tree=" + root_,
                                     "-c",
                                     "user.name=bench",
                                     "-c",
                                     "user.email=bench@example.invalid",
                                     "-c",
                                     "gc.auto=0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static void Ok(bool ran) {
    if (!ran) {
      std::fprintf(stderr, "git failed\n");
      std::fflush(stderr);
      ::_exit(1);
    }
  }
  std::string root_;
  std::string dir_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> ours_ms, ours_cpu, finish_ms, git_ms, git_cpu, ratio, ours_disk, git_disk;
  void Add(const Side& o, const Side& g) {
    ours_ms.push_back(o.checkpoint.wall_ms);
    ours_cpu.push_back(o.checkpoint.cpu_ms);
    finish_ms.push_back(o.finish.wall_ms);
    git_ms.push_back(g.checkpoint.wall_ms);
    git_cpu.push_back(g.checkpoint.cpu_ms);
    ratio.push_back(o.checkpoint.wall_ms / g.checkpoint.wall_ms);
    ours_disk.push_back(static_cast<double>(o.disk));
    git_disk.push_back(static_cast<double>(g.disk));
  }
  void Print(const char* name) const {
    std::printf(
        "%-10s checkpoint %7.1f ms (cpu %7.1f)  finish %6.1f ms  disk %8.2f MB | git %7.1f ms "
        "(cpu %7.1f)  disk %8.2f MB | ours/git %.2f\n",
        name, Median(ours_ms), Median(ours_cpu), Median(finish_ms), Median(ours_disk) / 1e6,
        Median(git_ms), Median(git_cpu), Median(git_disk) / 1e6, Median(ratio));
  }
};

int Main(int argc, char** argv) {
  int rounds = 5;
  std::string tree;
  bool future = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--tree") tree = argv[i + 1];
    if (flag == "--future") future = std::atoi(argv[i + 1]) != 0;
  }
  char scratch_tpl[] = "/tmp/fenwyr-checkpoint-bench-XXXXXX";
  const std::string scratch = ::mkdtemp(scratch_tpl);
  const bool made = tree.empty();
  if (made) {
    tree = scratch + "/project";
    testing::MakeProjectTree(tree);
    // A project is older than the command that runs in it: files written in the last moments are
    // copied again by the next checkpoint, whose file times cannot tell a change in the same tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  Ours ours(tree);
  Git git(tree, scratch + "/repo.git");
  Series first, unchanged, changed;
  std::vector<double> restore_ms, restored_files, after_ms, after_disk;
  for (int r = 0; r < rounds; ++r) {
    const bool git_first = r % 2 == 0;
    Side o, g;
    // Each round afresh: a rollback that rewrites the files gives them the clock's time.
    if (future) StampAhead(tree);
    ours.Reset();
    if (git_first) g = git.First();
    o = ours.Command();
    if (!git_first) g = git.First();
    first.Add(o, g);

    if (git_first) g = git.Next();
    o = ours.Command();
    if (!git_first) g = git.Next();
    unchanged.Add(o, g);

    Change(tree, r);
    if (git_first) g = git.Next();
    o = ours.Command();
    if (!git_first) g = git.Next();
    changed.Add(o, g);

    // A command that edits 10 files and adds one, rolled back.
    o = ours.Command([&] { Change(tree, rounds + r); });
    Cost restore;
    restored_files.push_back(ours.Restore(o.id, &restore));
    restore_ms.push_back(restore.wall_ms);
    o = ours.Command();
    after_ms.push_back(o.checkpoint.wall_ms);
    after_disk.push_back(static_cast<double>(o.disk));
  }
  first.Print("first");
  unchanged.Print("unchanged");
  changed.Print("changed");
  std::printf("restore    %7.1f ms, %.0f files written | next checkpoint %7.1f ms  disk %8.2f MB\n",
              Median(restore_ms), Median(restored_files), Median(after_ms),
              Median(after_disk) / 1e6);
  fs::remove_all(made ? scratch : scratch + "/repo.git");
  if (!made) fs::remove_all(tree + "/.fenwyr");
  return 0;
}

}  // namespace
}  // namespace fenwyr::checkpoint

int main(int argc, char** argv) { return fenwyr::checkpoint::Main(argc, argv); }
