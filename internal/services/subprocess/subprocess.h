#pragma once

// The one place the client starts programs for the interface and for the agent's command and
// terminal tools. The interface runs rows of a fixed whitelist (Run: background, lines and exit
// as events, listed and stoppable); the agent's run_command waits for a program (RunSync: the
// output as one bounded text); the terminal tool keeps one running with a writable input
// (StartManaged). Every start passes the restart gate and is counted while it runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/restartgate/restartgate.h"
#include "internal/storage/db.h"
#include "internal/utils/logx/logx.h"
#include "internal/utils/procx/procx.h"

namespace fenwyr::subprocess {

// What the service emits events through.
class App {
 public:
  virtual ~App() = default;
  virtual base::Status Emit(std::string_view name, const base::Json& data) = 0;
};

struct RunSpec {
  std::string name;
  std::vector<std::string> args;
  std::string cwd;
};
void from_json(const base::Json& j, RunSpec& s);

struct RunResult {
  uint64_t id = 0;
  int pid = 0;
};
void to_json(base::Json& j, const RunResult& r);

struct Item {
  uint64_t id = 0;
  std::string name;
  int pid = 0;
};
void to_json(base::Json& j, const Item& i);

struct AvailableCommand {
  std::string name;
  std::string description;
};
void to_json(base::Json& j, const AvailableCommand& c);

// What RunSync gives back: the output text, and how the program ended (empty for status 0,
// otherwise "exit status N" or "signal: <name>"), which callers decide about.
struct SyncResult {
  std::string output;
  base::Status exit;
};

struct ManagedProcess {
  uint64_t id = 0;
  int pid = 0;
  std::function<void()> stop;
  // Ends with its context: a program that takes no more input holds it only that long.
  std::function<base::Status(const base::Context&, std::string_view)> write_stdin;
};
// Stream "stdout" or "stderr", and the line.
using ManagedLineHandler = std::function<void(std::string_view stream, std::string_view line)>;
// How the program ended: empty for success.
using ManagedExitHandler = std::function<void(const base::Status& exit)>;

// The first 1 MiB and the last 3 MiB of a stream, with a marker for what lies between.
class BoundedOutput {
 public:
  static constexpr size_t kHead = 1 << 20;
  static constexpr size_t kRing = 3 << 20;
  void Write(std::string_view data);
  std::string String() const;
  // Every byte ever written.
  int64_t Len() const { return static_cast<int64_t>(head_.size() + tail_len_) + omitted_; }
  bool Truncated() const { return omitted_ > 0; }

 private:
  std::string head_;
  std::string ring_;  // sized kRing when the head first overflows
  size_t tail_start_ = 0;
  size_t tail_len_ = 0;
  int64_t omitted_ = 0;
};

class Service {
 public:
  Service(App* app, std::shared_ptr<storage::Holder> holder);
  ~Service();

  // Waits for an event being emitted through the previous handle, so a caller may drop it after.
  void AttachApp(App* app) EXCLUDES(app_mu_);
  void SetRestartGate(std::shared_ptr<restartgate::Gate> gate);

  // Bound to the interface.
  std::vector<AvailableCommand> AvailableCommands(const base::Context& ctx) const;
  base::Result<RunResult> Run(const base::Context& ctx, const RunSpec& spec) EXCLUDES(mu_);
  void Stop(const base::Context& ctx, uint64_t id) EXCLUDES(mu_);
  std::vector<Item> List(const base::Context& ctx) EXCLUDES(mu_);
  bool HasRunningProcesses() const { return running_.load() > 0; }
  std::string EventNamePrefix() const { return "subprocess"; }
  // How the runs' processes are kept together on this machine: "cgroup" or "process group".
  std::string Containment(const base::Context& ctx) const;

  // For the agent's tools, reached only through the authorization chain.
  base::Result<SyncResult> RunSync(const base::Context& ctx, const RunSpec& spec);
  base::Result<ManagedProcess> StartManaged(const base::Context& ctx, const RunSpec& spec,
                                            ManagedLineHandler on_line, ManagedExitHandler on_exit)
      EXCLUDES(mu_);

 private:
  struct Tracked {
    uint64_t id = 0;
    std::string name;
    std::shared_ptr<procx::Process> proc;
  };
  enum class Caller { kInterface, kAgent };
  base::Result<procx::StartOptions> Prepare(const RunSpec& spec, Caller caller) const;
  base::Result<std::shared_ptr<procx::Process>> StartProcess(const base::Context& ctx,
                                                             procx::StartOptions opts);
  void Emit(const std::string& name, const base::Json& data) EXCLUDES(app_mu_);
  void Watch(std::function<void()> fn) EXCLUDES(watch_mu_);

  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<restartgate::Gate> gate_;
  logx::Logger log_;
  base::Mutex app_mu_;  // held while an event goes out
  App* app_ GUARDED_BY(app_mu_) = nullptr;
  base::Mutex mu_;
  std::map<uint64_t, Tracked> procs_ GUARDED_BY(mu_);
  std::atomic<uint64_t> next_id_{0};
  std::atomic<int64_t> running_{0};

  // Exit watchers; joined when the service goes.
  struct Watchers;
  base::Mutex watch_mu_;
  std::unique_ptr<Watchers> watchers_ GUARDED_BY(watch_mu_);
};

}  // namespace fenwyr::subprocess
