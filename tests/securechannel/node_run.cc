/*
 * Runs node to its end with its standard output and standard error sent to two temporary files,
 * then reads both back. Files let the child write any amount while the parent merely waits; a full
 * pipe would block it.
 */
#include "tests/securechannel/node_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fenwyr::securechannel_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::string> RunNode(const std::vector<std::string>& args) {
  char out_tmpl[] = "/tmp/node-out-XXXXXX";
  char err_tmpl[] = "/tmp/node-err-XXXXXX";
  int out_fd = ::mkstemp(out_tmpl);
  int err_fd = ::mkstemp(err_tmpl);
  if (out_fd < 0 || err_fd < 0) return base::Fail(base::ErrnoError("mkstemp", errno));

  std::vector<std::string> argv_s = {"node"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // The pointers refer into argv_s, which must stay unchanged until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so rc carries it to the check
  // below.
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  if (rc == 0 && ::waitpid(pid, &status, 0) < 0) rc = errno;
  // Both files are read and removed before any result is judged, so failures leave none behind
  // either.
  std::string out = ReadAll(out_tmpl), err = ReadAll(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  if (rc != 0) return base::Fail(base::ErrnoError("spawn node", rc));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("node failed: " + err);
  return out;
}

}  // namespace fenwyr::securechannel_test
