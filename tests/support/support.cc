/*
 * Gives tests real child processes, temporary files and an HTTP server whose answers the test
 * decides. NodeProcess reads a script's output until its ready line, then leaves the pipe to a
 * drain thread; its destructor kills the group, reaps the child, joins the thread and closes the
 * pipe, in that order. RawHTTPServer serves connections in turn on its own thread and shares the
 * arrivals, the current connection and the stop flag with the test under one mutex. Most failures
 * come back as results that the caller must check.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "internal/base/strings.h"

// POSIX leaves this declaration to the program; RunProgram passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace fenwyr::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of args, which must outlive the result and stay unchanged.
// The closing null is what execv needs to find the end.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a command to its end with its output discarded; its exit status must be 0.
base::Status Run(std::vector<std::string> args) {
  // Built before the fork, because allocating memory in the child of a multithreaded process can
  // deadlock.
  auto argv = Argv(args);
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The number in the message is the raw wait status, not the exit code: a command that exits with
  // 1 is reported as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(args[0] + " failed with status " + std::to_string(status));
  }
  return base::Ok();
}

}  // namespace

std::string PeerDir() { return std::string(FENWYR_SOURCE_DIR) + "/tests/peer"; }

std::string GenESDir() { return FENWYR_GEN_ES_DIR; }

base::Result<std::unique_ptr<NodeProcess>> NodeProcess::Start(const std::string& script,
                                                              const std::vector<std::string>& args,
                                                              std::string_view ready_prefix,
                                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> argv_s = {FENWYR_NODE,
                                     script.starts_with("/") ? script : PeerDir() + "/" + script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = Argv(argv_s);

  int fds[2];
  // Close-on-exec keeps the pipe out of other programs the test starts, where a stray write end
  // would hold back the end of output. The copy that dup2 makes for the script's standard output
  // does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved because the close calls may overwrite errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::ErrnoError("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come. The changed parent
    // id reveals that, and the child quits.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);

  // From here on an early return destroys p, which kills and reaps the child and closes the read
  // end. Both processes called setpgid above, so the group exists whichever of them ran first.
  std::unique_ptr<NodeProcess> p(new NodeProcess());
  p->pid_ = pid;
  p->stdout_fd_ = fds[0];
  p->ready_prefix_ = std::string(ready_prefix);

  // Read lines until the ready line, the child's exit or the time limit.
  std::string seen;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl;
    bool ready = false;
    // With "warn\nPORT 41234\nmore" in seen, "warn" goes to standard error, "PORT 41234" becomes
    // the ready line and "more" stays for the drain thread.
    while ((nl = seen.find('\n')) != std::string::npos) {
      std::string line = seen.substr(0, nl);
      seen.erase(0, nl + 1);
      if (line.starts_with(p->ready_prefix_)) {
        p->ready_line_ = line;
        ready = true;
        break;
      }
      std::fprintf(stderr, "[%s] %s\n", script.c_str(), line.c_str());
    }
    if (ready) break;
    // Worked out anew each round, so a script that keeps printing other lines cannot stretch the
    // time limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail("node " + script + ": no ready line in time");
    pollfd pfd{p->stdout_fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p->stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that no write end is open any more, which can only happen because the
    // parent closed its own copy after the fork.
    if (n <= 0) {
      std::string text = "node " + script;
      text += ": exited before its ready line: ";
      return base::Fail(text + seen);
    }
    seen.append(buf, static_cast<size_t>(n));
  }

  // Keep the pipe drained so the child never blocks on a full pipe.
  int fd = p->stdout_fd_;
  // The thread gets copies and never touches the NodeProcess, so it needs no lock.
  p->drain_ = std::thread([fd, script, rest = seen] {
    if (!rest.empty()) std::fprintf(stderr, "[%s] %s", script.c_str(), rest.c_str());
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
  });
  return p;
}

NodeProcess::~NodeProcess() {
  // Without this check an unset pid_ of -1 would turn the kill below into one aimed at process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The group is gone, so the pipe's writers are too: the drain thread sees the end.
  if (drain_.joinable()) drain_.join();
  // Closed only after the join, so that the thread cannot read from a descriptor number already
  // reused elsewhere.
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int NodeProcess::Port() const {
  if (!ready_line_.starts_with(ready_prefix_)) return 0;
  // atoi stops at the first character that is not a digit, so "PORT 41234 ready" also gives 41234.
  return std::atoi(ready_line_.c_str() + ready_prefix_.size());
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place. If it fails, path_ stays
  // empty and the destructor removes nothing.
  char tmpl[] = "/tmp/fenwyr-test-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

base::Result<TestCert> MakeTestCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  // Run uses execv, which does not search PATH, so the openssl macro must hold a path. The -nodes
  // option leaves the key unencrypted, so the server can load it without a passphrase.
  auto st = Run({FENWYR_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c.key_file,
                 "-out", c.cert_file});
  if (!st) return base::Fail(base::Error::Wrap("make test certificate", st.error()));
  return c;
}

base::Result<RunOutput> RunProgram(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) return base::Fail("run: empty argv");
  // Output goes to files, not pipes, so a talkative program cannot block while the parent only
  // waits. The folder lasts until the return statement has read both files.
  TempDir capture;
  const std::string out_path = capture.path() + "/out";
  const std::string err_path = capture.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Fail(base::ErrnoError("run " + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return RunOutput{.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   .out = slurp(out_path),
                   .err = slurp(err_path)};
}

int RunUnderAddressLimit(size_t room, const std::function<int()>& body) {
  // The child has only the calling thread, so body must not wait for work done by others.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    long pages = 0;
    // The first field of statm is the total virtual size in pages, the same quantity that
    // RLIMIT_AS bounds. With 50000 pages of 4096 bytes the limit becomes 204800000 plus room.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) ::_exit(3);
    const rlimit lim{.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + room,
                     .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(4);
    // Leaving through _exit skips the test program's exit handlers and does not flush stdio
    // buffers copied from the parent a second time.
    try {
      ::_exit(body());
    } catch (const std::bad_alloc&) {
      ::_exit(6);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by signal 11 gives -11.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// ---- RawHTTPServer ---------------------------------------------------------------------------

base::Result<std::unique_ptr<RawHTTPServer>> RawHTTPServer::Start(AnswerFunc answer) {
  std::unique_ptr<RawHTTPServer> s(new RawHTTPServer());
  s->answer_ = std::move(answer);
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 16) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrnoError("listen", errno));
  }
  s->port_ = ntohs(addr.sin_port);
  // Started last, when the answer function, socket and port are set, so the thread reads them
  // without a lock. The raw pointer stays valid because the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

RawHTTPServer::~RawHTTPServer() {
  // Wakes the blocked accept or read and ends the thread.
  {
    // Setting the flag and shutting down the connection under one lock leaves no gap: Serve has
    // either stored its connection, which is shut down here, or will see the flag before it
    // serves.
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RawHTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawHTTPServer::Arrival> RawHTTPServer::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

int RawHTTPServer::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Counts arrivals, not occurrences: a body that holds needle twice adds 1.
  for (const auto& a : arrivals_) n += a.body.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string RawHTTPServer::OK(std::string_view json_body) {
  // The length lets the client find the end of the body without a close: the 11 bytes of
  // {"ok":true} give Content-Length: 11.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json_body.size()) + "\r\n\r\n" + std::string(json_body);
}

void RawHTTPServer::Serve() {
  for (int conn = 0;; ++conn) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // This is the usual way out, since the destructor shuts the listening socket down to make
    // accept fail.
    if (fd < 0) return;
    // A client that neither sends nor closes cannot hold the test past this.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fd_ = fd;
    }
    ServeConnection(fd, conn);
    {
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      std::lock_guard lock(mu_);
      conn_fd_ = -1;
    }
    ::close(fd);
  }
}

void RawHTTPServer::ServeConnection(int fd, int conn) {
  std::string in;
  // Returns false when the client closes, on an error or after the two-second receive limit; the
  // connection is then given up.
  auto fill = [&]() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  for (int index = 0;; ++index) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    Arrival a;
    a.conn = conn;
    a.index = index;
    std::string head = in.substr(0, end);
    // Splitting at '\n' leaves a '\r' on the lines, hence the trimming of each part.
    auto lines = base::Split(head, '\n');
    auto first = base::Split(std::string(base::TrimSpace(lines[0])), ' ');
    if (first.size() >= 2) {
      a.method = first[0];
      a.path = first[1];
    }
    // Stays 0 without a Content-Length field, and the request then counts as having no body.
    size_t length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      if (base::EqualFoldASCII(base::TrimSpace(lines[i].substr(0, colon)), "content-length")) {
        length = std::strtoul(std::string(base::TrimSpace(lines[i].substr(colon + 1))).c_str(),
                              nullptr, 10);
      }
    }
    in.erase(0, end + 4);
    while (in.size() < length) {
      if (!fill()) return;
    }
    // Bytes past the body belong to the client's next request and stay in the buffer for the next
    // round.
    a.body = in.substr(0, length);
    in.erase(0, length);
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request
      // counted. The lock is released before answer_ runs, which may therefore call Arrivals or
      // Count.
      std::lock_guard lock(mu_);
      arrivals_.push_back(a);
    }
    std::optional<std::string> out = answer_(a);
    if (!out) return;
    size_t off = 0;
    while (off < out->size()) {
      // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
      // closed connection into an error instead of a SIGPIPE that would end the test.
      ssize_t n = ::send(fd, out->data() + off, out->size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace fenwyr::testsupport
