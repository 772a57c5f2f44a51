#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "internal/auth/opener.h"
#include "internal/base/mutex.h"
#include "internal/base/timeutil.h"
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

  // xdg-open hands the address on and ends, or fails at once when it finds no browser; it may
  // also wait for the browser to close. Its exit within a short wait is the answer; still
  // running by then counts as opened, and it is reaped without holding up the caller.
  struct Exit {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    int status GUARDED_BY(mu) = 0;
  };
  auto exit = std::make_shared<Exit>();
  std::thread([pid, exit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      logx::For("auth").Warn("xdg-open failed", {{"status", status}});
    }
    base::MutexLock lock(exit->mu);
    exit->done = true;
    exit->status = status;
    exit->cv.NotifyAll();
  }).detach();
  base::MutexLock lock(exit->mu);
  const auto deadline = base::DeadlineAfter(kOpenerVerdictWait);
  while (!exit->done && exit->cv.WaitUntil(exit->mu, deadline)) {
  }
  if (exit->done && (!WIFEXITED(exit->status) || WEXITSTATUS(exit->status) != 0)) {
    return base::Fail("auth: xdg-open could not open a browser (status " +
                      std::to_string(WIFEXITED(exit->status) ? WEXITSTATUS(exit->status) : -1) +
                      ")");
  }
  return base::Ok();
}

}  // namespace fenwyr::auth
