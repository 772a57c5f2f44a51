#pragma once

// Scheduled tasks live on the service. This package is the interface's client of them, and the
// poller that claims the runs the service says are due, runs each one on this computer as an
// unattended agent session (through a SessionRunner), and reports the outcome back.
//
// Every claimed run is kept in a small journal beside the client's data until the service has
// its result, so a run claimed before a crash is reported after the restart, never run again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fenwyr/v1/scheduled.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/services/restartgate/restartgate.h"
#include "internal/services/svcclient/svcclient.h"

namespace fenwyr::scheduledsvc {

class RunJournal;

// At most this many runs are claimed by one poll, and they run side by side.
inline constexpr int32_t kMaxClaim = 3;
// A claim's answer with more runs than this is refused before it is parsed: one answer of empty
// runs could make the client hold gigabytes. Below it, every run received is reported.
inline constexpr size_t kMaxAnsweredRuns = 1024;
inline constexpr std::chrono::milliseconds kPollInterval{30'000};
inline constexpr std::chrono::milliseconds kRunLimit{30 * 60'000};
inline constexpr std::chrono::milliseconds kReportTimeout{15'000};

// The texts a run is reported with when it did not get to run to its end.
inline constexpr std::string_view kClientExiting = "客户端退出，本次未执行";
inline constexpr std::string_view kRunnerMissing = "会话执行能力未注入";
inline constexpr std::string_view kTooMany = "服务端一次下发的运行超过 3 个，本次未执行";
inline constexpr std::string_view kClientCrashed =
    "客户端在执行期间异常退出（崩溃或被强制结束），本次运行已中止，不会重复执行";

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string schedule_kind;  // "interval" or "cron"
  int64_t interval_seconds = 0;
  std::string cron_expr;
  std::string project_id;
  std::string project_root;
  std::string user_prompt;
  std::string model_family;
  bool enabled = false;
  int64_t next_run_at_unix_ms = 0;
  int64_t last_run_at_unix_ms = 0;
  int64_t created_at_unix_ms = 0;
  int64_t updated_at_unix_ms = 0;
};
void to_json(base::Json& j, const ScheduledTask& t);
// Missing keys read as empty.
void from_json(const base::Json& j, ScheduledTask& t);

struct ScheduledTaskRun {
  std::string id;
  std::string task_id;
  std::string status;  // "running", "success", "failed", "pending", or empty
  std::string session_id;
  std::string error;
  int64_t started_at_unix_ms = 0;
  int64_t finished_at_unix_ms = 0;
  bool triggered_manually = false;
};
void to_json(base::Json& j, const ScheduledTaskRun& r);

struct RunsPage {
  std::vector<ScheduledTaskRun> runs;
  int32_t total = 0;
};
void to_json(base::Json& j, const RunsPage& p);

struct UpsertResult {
  std::string id;
  int64_t next_run_at_unix_ms = 0;
};
void to_json(base::Json& j, const UpsertResult& r);

struct SetEnabledResult {
  int64_t next_run_at_unix_ms = 0;
};
void to_json(base::Json& j, const SetEnabledResult& r);

// A due run handed to this client.
struct ClaimedRun {
  std::string run_id;
  std::string task_id;
  std::string project_id;
  std::string project_root;
  std::string user_prompt;
  std::string model_family;
};

// What the service is told of one run.
struct RunReport {
  std::string run_id;
  std::string task_id;  // for the log only
  bool success = false;
  std::string session_id;
  std::string error;
};

// The messages of the service and back. Texts going out are trimmed, except the prompt.
v1::ScheduledTask TaskToProto(const ScheduledTask& t);
ScheduledTask TaskFromProto(const v1::ScheduledTask& t);
ScheduledTaskRun RunFromProto(const v1::ScheduledTaskRun& r);
ClaimedRun ClaimedFromProto(const v1::ClaimedRun& r);

// The result of one unattended session: the service's session id when one is known, and why it
// failed (empty when it succeeded).
struct RunOutcome {
  std::string session_id;
  base::Error error;
};

// Runs one unattended session and returns when it has ended. When `ctx` ends first, the session
// is stopped (with its tools) before RunSession returns.
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  virtual RunOutcome RunSession(const base::Context& ctx, const std::string& project_root,
                                const std::string& user_prompt,
                                const std::string& model_family) = 0;
};

struct Options {
  std::chrono::milliseconds poll_interval = kPollInterval;
  std::chrono::milliseconds run_limit = kRunLimit;
  std::chrono::milliseconds report_timeout = kReportTimeout;
  // Where claimed runs are kept until reported; empty keeps them in memory only.
  std::string journal_path;
  // The poller's two calls to the service; the RPCs when empty.
  std::function<base::Result<std::vector<ClaimedRun>>(const base::Context& ctx, int32_t max)> claim;
  std::function<base::Status(const base::Context& ctx, const RunReport& report)> report;
};

class Service {
 public:
  // `tokens` may be null; the configured URL is trimmed and may be empty (then the signed-in
  // user's stored URL is used).
  explicit Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url = "",
                   Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Bound to the interface. Each makes one call without a deadline of its own.
  base::Result<std::vector<ScheduledTask>> ListScheduledTasks();
  base::Result<UpsertResult> UpsertScheduledTask(const ScheduledTask& task);
  base::Status DeleteScheduledTask(const std::string& id);
  base::Result<SetEnabledResult> SetScheduledTaskEnabled(const std::string& id, bool enabled);
  // On success the poller is woken, so the new run is claimed at once.
  base::Result<ScheduledTaskRun> RunScheduledTaskNow(const std::string& id);
  base::Result<RunsPage> ListScheduledTaskRuns(const std::string& task_id, int32_t page,
                                               int32_t page_size);

  // Starts the poller: a poll at once, then every poll interval or when woken. Fails without a
  // runner; does nothing when started.
  base::Status Start() EXCLUDES(mu_);
  // Stops the runs under way (each is reported) and the poller, and returns once its loop has
  // ended. Does nothing when not started; Start may be called again afterwards.
  void Stop() EXCLUDES(mu_);

  // A claim passes the restart gate: once an update restart has begun nothing more is claimed,
  // and a restart waits until the runs of a claim are reported. Set before Start.
  void SetRestartGate(std::shared_ptr<restartgate::Gate> gate);
  // From a claim until the runs it brought are reported.
  bool HasActiveRuns() const { return active_.load() > 0; }

 private:
  friend void InjectSessionRunner(Service* svc, std::shared_ptr<SessionRunner> runner);
  friend struct ServiceTestAccess;

  void Loop(const base::Context& ctx);
  void PollOnce(const base::Context& ctx);
  // Runs one claimed run to its report.
  void Execute(const base::Context& ctx, const ClaimedRun& run);
  RunOutcome RunGuarded(const base::Context& ctx, const ClaimedRun& run);
  // Tells the service; a report it did not take stays in the journal for the next poll.
  void Report(const RunReport& report);
  void RetryPendingReports(const base::Context& ctx);
  void Wake() EXCLUDES(mu_);

  base::Result<std::vector<ClaimedRun>> ClaimRPC(const base::Context& ctx, int32_t max);
  base::Status ReportRPC(const base::Context& ctx, const RunReport& report);

  svcclient::Resolver resolver_;
  const Options options_;
  std::shared_ptr<restartgate::Gate> gate_;
  std::atomic<int> active_{0};
  const std::shared_ptr<RunJournal> journal_;

  base::Mutex mu_;
  base::CondVar wake_cv_;
  std::shared_ptr<SessionRunner> runner_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  // Room for one pending wake-up: further ones merge into it.
  bool wake_pending_ GUARDED_BY(mu_) = false;
  std::optional<base::CancelFunc> cancel_ GUARDED_BY(mu_);
  base::Context loop_ctx_ GUARDED_BY(mu_);
  std::thread loop_ GUARDED_BY(mu_);
};

// Sets the runner; does nothing for a null service.
void InjectSessionRunner(Service* svc, std::shared_ptr<SessionRunner> runner);

}  // namespace fenwyr::scheduledsvc
