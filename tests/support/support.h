#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::testsupport {

// The repository's tests/peer folder (the npm package of the test peers).
std::string PeerDir();
// The build tree's folder of JavaScript generated from .proto files (gen/es); it has the peer's
// node_modules linked in, so generated modules import the same npm packages as the peer.
std::string GenESDir();

// Runs `body` in a forked child whose address space may grow only `room` bytes past what it
// holds at the fork, and returns how the child ended: its exit code (body's result; 3 and 4 when
// the limit could not be set, 6 when std::bad_alloc was thrown), or -N when signal N ended it. A
// bound on memory shown by the outcome rather than measured; meaningless under a sanitizer, whose
// reserved shadow the limit counts.
int RunUnderAddressLimit(size_t room, const std::function<int()>& body);

// A node script running as a child process for the length of a test.
//
//   auto peer = NodeProcess::Start("connect-echo.mjs", {GenESDir()});
//   ASSERT_TRUE(peer) << peer.error().message();
//   std::string url = "http://127.0.0.1:" + std::to_string((*peer)->Port());
//
// The script must print its ready line on standard output once it serves (by convention
// "PORT <n>" for a server on 127.0.0.1:<n>). Its further output goes to this process's standard
// error; its standard error is inherited. The child runs in its own process group, dies with the
// test process, and is killed (the whole group) when the NodeProcess is destroyed.
class NodeProcess {
 public:
  // Starts `node <script> <args...>`; a relative `script` is taken from PeerDir(). Waits for the
  // first output line starting with `ready_prefix`, at most `timeout`; an exit or a timeout first
  // is an error that carries what the child printed.
  static base::Result<std::unique_ptr<NodeProcess>> Start(
      const std::string& script, const std::vector<std::string>& args,
      std::string_view ready_prefix = "PORT ",
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The ready line, without its line end.
  const std::string& ready_line() const { return ready_line_; }
  // The number after the ready prefix ("PORT 41234" gives 41234); 0 when there is none.
  int Port() const;
  pid_t pid() const { return pid_; }

 private:
  NodeProcess() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string ready_prefix_;
  std::string ready_line_;
  std::thread drain_;
};

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for "localhost" and 127.0.0.1 (EC P-256, one day), made with the
// openssl command in `dir`; it is its own CA, so clients trust it through a CA-file option.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
base::Result<TestCert> MakeTestCert(const std::string& dir);

// What a program run to its end left: its exit status (-1 when a signal ended it) and its output.
struct RunOutput {
  int exit_status = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (looked up on the search path, no shell) in `dir` (empty: the current folder) and
// waits for it. Fails only when the program cannot be started.
base::Result<RunOutput> RunProgram(const std::vector<std::string>& argv,
                                   const std::string& dir = "");

// A plain HTTP/1.1 server on 127.0.0.1 that reads each request whole and then answers it or
// drops the connection without a byte of answer, as `answer` decides; it counts what arrived.
// Connections are served one after another on one thread, so a client's second request on a kept
// connection arrives on the same one.
class RawHTTPServer {
 public:
  struct Arrival {
    int conn = 0;   // 0 for the first connection accepted
    int index = 0;  // 0 for the first request on its connection
    std::string method;
    std::string path;
    std::string body;
  };
  // The whole answer (status line, fields and body) to send, or nullopt to close the connection.
  using AnswerFunc = std::function<std::optional<std::string>(const Arrival&)>;

  static base::Result<std::unique_ptr<RawHTTPServer>> Start(AnswerFunc answer);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const;
  std::vector<Arrival> Arrivals() const;
  // Arrivals whose body holds `needle`.
  int Count(std::string_view needle) const;

  // A 200 answer with a JSON body, kept open.
  static std::string OK(std::string_view json_body);

 private:
  RawHTTPServer() = default;
  void Serve();
  void ServeConnection(int fd, int conn);

  AnswerFunc answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;  // guarded by mu_
  int conn_fd_ = -1;               // guarded by mu_: the connection being served
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;
};

}  // namespace fenwyr::testsupport
