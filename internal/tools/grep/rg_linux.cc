// ripgrep as a child process: argv only, its own process group, killed with the group when its
// time is up or when this process dies, standard output read line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/tools/grep/rg.h"

// Searches PATH for an executable rg and, separately, runs a program the caller names, so the two
// functions share no state. A run goes from pipe to spawn, then through a poll and read loop that
// cuts the output into lines, and ends with a wait for the exit status. Lines reach the callback
// while the child is still running, so a run that fails with a timeout may already have delivered
// some.
extern char** environ;

namespace fenwyr::grep {
namespace {

struct Found {
  bool found = false;
  std::string path;
};

Found Lookup() {
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return {};
  for (const std::string& dir : base::Split(path_env, ':')) {
    // An empty entry would otherwise give the candidate "/rg", in the root directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/rg";
    if (::access(candidate.c_str(), X_OK) == 0) return {true, candidate};
  }
  return {};
}

}  // namespace

const std::string* RgPath() {
  // Initialised once, even with concurrent callers, so the returned pointer stays valid and later
  // changes to PATH go unseen.
  static const Found found = Lookup();
  return found.found ? &found.path : nullptr;
}

base::Result<RgRun> RunRg(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, std::chrono::milliseconds limit,
                          const std::function<void(std::string_view)>& on_line) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("rg: pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::Fail(base::ErrnoError("rg: start " + program, rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the limit; truncation makes a
    // remainder of 0.9 ms count as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {pipe_fds[0], POLLIN, 0};
    // The cap keeps a long limit within poll's int; a poll that returns 0 just loops back to the
    // deadline check.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // With "ab\ncd" pending, "ab" is delivered, start becomes 3, and "cd" stays for the next read
    // to complete. The view points into pending, so it holds only during the callback.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(line);
    }
    pending.erase(0, start);
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  // Output may end without a line feed; after a timeout the remainder may be a cut line and is
  // dropped.
  if (!timed_out && !pending.empty()) on_line(pending);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::Fail("rg: timed out");
  return RgRun{.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace fenwyr::grep
