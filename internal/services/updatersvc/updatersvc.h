#pragma once

// The update coordinator: decides when the client looks for an update, whether it downloads one
// and when it restarts into it, and keeps the one status record the interface shows
// ("client:update:status"). The transfer itself is the updater's (UpdateRuntime); the coordinator
// asks the service for its update directive before every check, keeps the user's update settings
// and the last check in the preferences table, and restarts only when the user is idle and
// nothing runs, closing the restart gate first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/events/update_status.h"
#include "internal/services/restartgate/restartgate.h"
#include "internal/storage/db.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::updatersvc {

inline constexpr std::string_view kSettingsKey = "client.update.settings";
inline constexpr std::string_view kLastCheckKey = "client.update.lastcheck";

// ---- Settings, last check, directive -------------------------------------------------------

// The user's choice ("autoDownload", "autoRestartWhenIdle", "skippedVersion", always all three,
// in this order).
struct Settings {
  bool auto_download = true;
  bool auto_restart_when_idle = true;
  std::string skipped_version;  // empty, or a release version

  friend bool operator==(const Settings&, const Settings&) = default;
};
void to_json(base::Json& j, const Settings& s);
// Over the defaults: a key that is absent keeps its default; a value of another type is an error.
void from_json(const base::Json& j, Settings& s);

// The skipped version trimmed; it must be empty or a release version.
base::Status ValidateSettings(Settings& s);

// The last check ("checkedAt", "targetVersion").
struct LastCheckSnapshot {
  std::string checked_at;  // UTC, RFC 3339 with nanoseconds, or empty
  std::string target_version;

  friend bool operator==(const LastCheckSnapshot&, const LastCheckSnapshot&) = default;
};
// Both texts trimmed; a checked-at that is not an RFC 3339 time becomes empty.
LastCheckSnapshot NormalizeLastCheck(LastCheckSnapshot s);

// The service's update directive as the coordinator uses it (texts trimmed).
struct Directive {
  bool enabled = false;
  bool update_available = false;
  std::string target_version;
  bool auto_download = false;
  bool auto_restart_when_idle = false;
  int32_t check_interval_minutes = 0;
  int32_t idle_restart_delay_seconds = 0;
  std::string message;
  int64_t revision_unix_ms = 0;
  std::string release_notes;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual base::Result<Settings> Load(const base::Context& ctx) = 0;
  virtual base::Status Save(const base::Context& ctx, const Settings& s) = 0;
};

class LastCheckStore {
 public:
  virtual ~LastCheckStore() = default;
  virtual base::Result<LastCheckSnapshot> Load(const base::Context& ctx) = 0;
  virtual base::Status Save(const base::Context& ctx, const LastCheckSnapshot& s) = 0;
};

class DirectiveClient {
 public:
  virtual ~DirectiveClient() = default;
  virtual base::Result<Directive> Fetch(const base::Context& ctx,
                                        const std::string& current_version,
                                        const std::string& platform, const std::string& arch) = 0;
};

// The preference rows, read from the holder's current database on every call.
std::shared_ptr<SettingsStore> NewPreferenceSettingsStore(std::shared_ptr<storage::Holder> holder);
std::shared_ptr<LastCheckStore> NewPreferenceLastCheckStore(
    std::shared_ptr<storage::Holder> holder);
// AccountService.GetClientUpdateDirective at `server_url`, without a bearer token (the directive
// is asked before anyone signs in), under a 10 s deadline.
std::shared_ptr<DirectiveClient> NewRPCDirectiveClient(std::string server_url);
inline constexpr std::chrono::seconds kDirectiveTimeout{10};

// ---- Versions --------------------------------------------------------------------------------

// Trimmed, not "dev", "dirty", "snapshot" or "development" in any letter case, and as a whole an
// optional lower-case "v", three dot-separated runs of digits and at most one "+" or "-" suffix of
// letters, digits, dots and hyphens.
bool IsReleaseVersion(std::string_view version);
// Trimmed, one leading lower-case "v" removed.
std::string CanonicalVersion(std::string_view version);

// ---- What the coordinator drives -------------------------------------------------------------

// What the coordinator reads of a release the updater found.
struct ReleaseInfo {
  std::string version;
  int64_t artifact_size = 0;
  bool has_provider_metadata = false;
};

// The updater that checks, downloads, stages and swaps (the platform's part).
class UpdateRuntime {
 public:
  virtual ~UpdateRuntime() = default;
  virtual base::Result<std::optional<ReleaseInfo>> Check(const base::Context& ctx) = 0;
  virtual std::string CurrentVersion() = 0;
  // Downloads and stages the release of the last Check.
  virtual base::Status DownloadAndInstall(const base::Context& ctx) = 0;
  virtual std::string DownloadedPath() = 0;
  // Hands over to the staged release; this process ends afterwards.
  virtual base::Status Restart(const base::Context& ctx) = 0;
  virtual void SkipVersion(const std::string& version) = 0;
  // "ready" while a staged release exists.
  virtual std::string State() = 0;
};

// Restart failures that leave the update safely blocked rather than failed.
extern const base::Error kHelperJobRestricted;
extern const base::Error kHelperStartFailed;

// The application as the coordinator sees it.
class App {
 public:
  virtual ~App() = default;
  // Null when the application has no updater.
  virtual UpdateRuntime* Updater() = 0;
  virtual void EmitStatus(const events::UpdateStatus& status) = 0;
};

class ProviderControl {
 public:
  virtual ~ProviderControl() = default;
  // The version the next check must find exactly; it never allows an older one.
  virtual void SetTargetVersion(std::string_view version) = 0;
};

// One progress report of a download.
struct Progress {
  std::string stage;
  double percent = 0;
  int64_t current = 0;
  int64_t total = 0;
  int64_t reused_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t network_total_bytes = 0;
  int64_t payload_written_bytes = 0;
  int64_t payload_total_bytes = 0;
  bool resumable = false;
};

struct IdleTime {
  std::chrono::milliseconds duration{0};
  bool known = false;
};

// What else runs. An absent probe counts as not busy; without the idle probe only the
// interface's activity reports count.
struct BusyChecks {
  std::function<bool()> agent_running;      // a diagnosis session (direct or live)
  std::function<bool()> scheduled_running;  // a scheduled run, from its claim to its report
  std::function<bool()> processes_running;  // a subprocess or terminal
  std::function<IdleTime()> system_idle_for;
  std::shared_ptr<restartgate::Gate> restart_gate;
};

// Time and waits, so that tests can drive them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<Clock> RealClock();

struct PreflightResult {
  bool ok = false;
  std::string reason;  // empty when ok
};
// Whether the running executable's folder takes a new file: a test file there, created, closed
// and deleted.
PreflightResult ExecutableDirectoryWritable();
PreflightResult DirectoryWritable(const std::string& dir);

// The shortest time the user must have been idle before the coordinator restarts by itself.
inline constexpr std::chrono::seconds kIdleRestartMinimum{300};

struct Options {
  std::shared_ptr<storage::Holder> holder;
  std::string server_url;
  std::string build_version;
  BusyChecks busy;
  // The provider's SetTargetVersion; AttachProvider sets it later when absent.
  std::function<void(std::string_view)> set_release_target;
  // The idle time a restart of its own waits for when the directive names none, and the floor
  // of the one it names; not positive: kIdleRestartMinimum.
  std::chrono::seconds idle_restart_minimum = kIdleRestartMinimum;

  // Left empty, the real ones.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DirectiveClient> directives;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<LastCheckStore> last_check;
  std::function<PreflightResult()> preflight;
  // The platform and architecture words sent with the directive request; empty: this build's.
  std::string platform;
  std::string arch;
};

// The status a new coordinator starts with: "disabled", "updater_not_configured".
inline constexpr std::string_view kReasonNotConfigured = "updater_not_configured";

// One check or one download at a time; a wait for it ends with its context.
class CAPABILITY("mutex") FlowLock {
 public:
  bool Acquire(const base::Context& ctx) TRY_ACQUIRE(true) EXCLUDES(mu_);
  void Release() RELEASE() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

class Service {
 public:
  explicit Service(Options options);
  // Stops the loop and waits for every task the coordinator started.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Wiring, in this order.
  void AttachApp(App* app) EXCLUDES(mu_);
  std::function<void(const Progress&)> ProgressCallback();
  void AttachProvider(ProviderControl* control) EXCLUDES(mu_);
  base::Status Start() EXCLUDES(mu_, flow_);
  void Stop() EXCLUDES(mu_);

  // Bound to the interface.
  events::UpdateStatus GetStatus() EXCLUDES(mu_);
  base::Result<Settings> GetSettings() EXCLUDES(mu_);
  base::Result<Settings> SetSettings(Settings settings) EXCLUDES(mu_);
  base::Result<events::UpdateStatus> CheckNow() EXCLUDES(mu_, flight_mu_, flow_);
  base::Result<events::UpdateStatus> DownloadNow() EXCLUDES(mu_, flow_);
  base::Result<events::UpdateStatus> RestartNow() EXCLUDES(mu_, restart_mu_);
  // Ends the download that runs, if one does; it ends with the release still approved.
  events::UpdateStatus CancelDownload() EXCLUDES(mu_);
  events::UpdateStatus NotifyUserActivity() EXCLUDES(mu_);

  // The tasks of Spawn that have not ended.
  size_t TasksRunningForTesting() EXCLUDES(tasks_mu_);

 private:
  friend struct ServiceTestAccess;

  struct CheckFlight {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    int participants = 1;
    events::UpdateStatus status GUARDED_BY(mu);
    base::Error err GUARDED_BY(mu);
  };
  struct BlockReason {
    std::string reason;
    std::chrono::nanoseconds wait{0};
  };

  base::Result<events::UpdateStatus> RunCheck(bool manual, const base::Context& ctx)
      EXCLUDES(mu_, flight_mu_, flow_);
  base::Status ExecuteCheck(bool manual, const base::Context& ctx) REQUIRES(flow_) EXCLUDES(mu_);
  void FinishNoUpdate(const std::string& target) EXCLUDES(mu_);
  void MarkCheck() EXCLUDES(mu_);
  base::Status Download(bool automatic, const base::Context& ctx) REQUIRES(flow_) EXCLUDES(mu_);
  BlockReason AutoRestartBlock() EXCLUDES(mu_);
  std::string BusyReason();
  base::Status WaitForIdleAndRestart(const base::Context& ctx) EXCLUDES(mu_);
  base::Status Restart(bool automatic, const base::Context& ctx) EXCLUDES(mu_, restart_mu_);
  void RefreshBlockedReasonLocked() REQUIRES(mu_);
  void HandleProgress(const Progress& p) EXCLUDES(mu_);
  base::Status ApplyDirectivePolicyLocked(const Directive& d) REQUIRES(mu_);
  void PersistLastCheck() EXCLUDES(mu_);
  void RestoreLastCheck(const base::Context& ctx) EXCLUDES(mu_);
  void Loop(const base::Context& ctx);
  void RenewManualLocked() REQUIRES(mu_);
  base::Context ManualContext() EXCLUDES(mu_);
  void Emit() EXCLUDES(mu_);
  void Fail(std::string_view stage, const base::Error& err) EXCLUDES(mu_);
  events::UpdateStatus ReportedLocked() const REQUIRES(mu_);
  bool ReadyLocked(UpdateRuntime* runtime) const REQUIRES(mu_);
  // Runs `fn` on a thread of its own, joined by Stop or the destructor.
  void Spawn(std::function<void()> fn) EXCLUDES(tasks_mu_);
  // The idle-restart waiter of the loop that runs, unless one waits already.
  void StartWaiter(const base::Context& ctx) EXCLUDES(mu_, tasks_mu_);

  const logx::Logger log_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<DirectiveClient> directives_;
  const std::shared_ptr<SettingsStore> store_;
  const std::shared_ptr<LastCheckStore> last_check_;
  const std::function<PreflightResult()> preflight_;
  const BusyChecks busy_;
  const std::string platform_;
  const std::string arch_;
  const std::chrono::nanoseconds idle_restart_minimum_;
  // How often a waiting restart looks again; never less often than the user can become idle.
  const std::chrono::nanoseconds waiter_recheck_;

  base::Mutex mu_ ACQUIRED_AFTER(flow_, restart_mu_);
  const std::string build_version_;
  UpdateRuntime* runtime_ GUARDED_BY(mu_) = nullptr;
  App* app_ GUARDED_BY(mu_) = nullptr;
  std::function<void(std::string_view)> set_release_target_ GUARDED_BY(mu_);
  Settings settings_ GUARDED_BY(mu_);
  events::UpdateStatus status_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point last_user_activity_ GUARDED_BY(mu_);
  std::chrono::nanoseconds check_interval_ GUARDED_BY(mu_);
  std::chrono::nanoseconds idle_restart_delay_ GUARDED_BY(mu_);
  bool server_auto_download_ GUARDED_BY(mu_) = true;
  bool server_auto_restart_ GUARDED_BY(mu_) = true;
  bool download_allowed_ GUARDED_BY(mu_) = false;
  std::string staged_version_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> progress_emitted_at_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t loop_number_ GUARDED_BY(mu_) = 0;             // counts the loops started
  std::optional<uint64_t> waiter_loop_ GUARDED_BY(mu_);  // the loop whose waiter waits
  std::optional<base::CancelFunc> cancel_ GUARDED_BY(mu_);
  std::thread loop_ GUARDED_BY(mu_);
  // What the manual operations run under; Stop ends it, and a Start after it makes a new one.
  base::Context manual_ GUARDED_BY(mu_);
  base::CancelFunc end_manual_ GUARDED_BY(mu_);
  bool downloading_ GUARDED_BY(mu_) = false;
  bool download_canceled_ GUARDED_BY(mu_) = false;
  std::optional<base::CancelFunc> cancel_download_ GUARDED_BY(mu_);

  base::Mutex flight_mu_;
  std::map<bool, std::shared_ptr<CheckFlight>> flights_ GUARDED_BY(flight_mu_);

  FlowLock flow_;
  base::Mutex restart_mu_;
  bool restarted_ GUARDED_BY(restart_mu_) = false;

  // Cancelled by the destructor: what the manual context and the waiters run under.
  base::Context lifetime_;
  base::CancelFunc end_lifetime_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  base::Mutex tasks_mu_;
  std::vector<Task> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace fenwyr::updatersvc
