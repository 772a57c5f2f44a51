#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "internal/auth/opener.h"
#include "internal/utils/logx/logx.h"

extern char** environ;

namespace fenwyr::auth {

base::Status LaunchSystemBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser must not inherit our sockets (the sign-in listener among them).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the browser outlives us and is not hit by signals to our group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("auth: start xdg-open", rc));

  // xdg-open may wait for the browser; reap it without holding up the caller.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      logx::For("auth").Warn("xdg-open failed", {{"status", status}});
    }
  }).detach();
  return base::Ok();
}

}  // namespace fenwyr::auth
