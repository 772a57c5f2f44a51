/*
 * Coordinates self-updates: a background loop asks the service for a directive, checks the feed
 * for the version it names, downloads it and restarts once the user is idle. Checks and downloads
 * run one at a time under flow_, while mu_ guards the status and settings and is released before
 * calls to the network, the stores or the app. Methods ending in Locked need mu_ held by the
 * caller. AttachApp has to come before Start, which fails without a runtime. The staged version
 * and the policy flags pass from checks to downloads and on to restarts, and Emit pushes the
 * status to the app.
 */
#include "internal/services/updatersvc/updatersvc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::updatersvc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultCheckInterval = std::chrono::hours(6);
constexpr nanoseconds kFirstCheckDelay = seconds(1);
// Longest time a waiter sleeps between two looks; the constructor lowers it to the idle minimum
// when that is shorter.
constexpr nanoseconds kWaiterRecheck = seconds(30);
constexpr auto kProgressInterval = milliseconds(125);

constexpr std::string_view kStateDisabled = "disabled";
constexpr std::string_view kStateIdle = "idle";
constexpr std::string_view kStateChecking = "checking";
constexpr std::string_view kStateCheckingDirective = "checking-directive";
constexpr std::string_view kStateUpToDate = "up-to-date";
constexpr std::string_view kStateAvailable = "update-available";
constexpr std::string_view kStateDownloading = "downloading";
// Also compared with what runtime->State() returns, so this text has to stay the same as the
// runtime's.
constexpr std::string_view kStateReady = "ready";
constexpr std::string_view kStateWaiting = "waiting-for-idle";
constexpr std::string_view kStateRestarting = "restarting";
constexpr std::string_view kStateError = "error";

constexpr std::string_view kReasonNotWritable = "installation_directory_not_writable";
constexpr std::string_view kReasonPathUnavailable = "executable_path_unavailable";
constexpr std::string_view kReasonSession = "diagnosis_session_running";
constexpr std::string_view kReasonSubprocess = "subprocess_running";
constexpr std::string_view kReasonLocalRestartOff = "local_auto_restart_disabled";
constexpr std::string_view kReasonServerRestartOff = "server_auto_restart_disabled";
constexpr std::string_view kReasonUserActive = "user_active";
constexpr std::string_view kReasonIdleUnavailable = "system_idle_unavailable";
constexpr std::string_view kReasonNotReady = "update_not_ready";
constexpr std::string_view kReasonJobRestricted = "updater_helper_job_restricted";
constexpr std::string_view kReasonHelperStart = "updater_helper_start_failed";

// Reasons a waiter stops at: nothing will change them while it waits.
bool IsFinalReason(std::string_view r) {
  // Running sessions, running subprocesses and an active user are not in the list: these can end
  // by themselves, so the waiter keeps looking.
  static constexpr std::array<std::string_view, 9> kFinal = {
      kReasonNotReady,         kReasonNotConfigured,   kReasonIdleUnavailable,
      kReasonPathUnavailable,  kReasonLocalRestartOff, kReasonHelperStart,
      kReasonServerRestartOff, kReasonJobRestricted,   kReasonNotWritable};
  return std::find(kFinal.begin(), kFinal.end(), r) != kFinal.end();
}

std::string ErrorCodeForStage(std::string_view stage) {
  stage = base::TrimSpace(stage);
  if (stage == "check" || stage == "directive" || stage == "version_mismatch") {
    return "update_check_failed";
  }
  if (stage == "download" || stage == "preflight") return "update_download_failed";
  if (stage == "restart") return "update_restart_failed";
  if (stage == "load_settings" || stage == "save_settings") return "update_settings_failed";
  return "update_failed";
}

// Stages whose failure counts as a check and sets a new last_checked_at. version_mismatch is left
// out because ExecuteCheck has already called MarkCheck by then.
bool StageMarksCheck(std::string_view stage) {
  return stage == "check" || stage == "directive" || stage == "download";
}

void ClearProgress(events::UpdateStatus& s) {
  s.progress_stage.clear();
  s.progress_percent = 0;
  s.progress_current = 0;
  s.progress_total = 0;
  s.reused_bytes = 0;
  s.downloaded_bytes = 0;
  s.network_total_bytes = 0;
  s.payload_written_bytes = 0;
  s.payload_total_bytes = 0;
  s.resumable = false;
}

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  // False means that ctx ended before the time was up; Loop and the waiter take it as their signal
  // to stop.
  bool Sleep(const base::Context& ctx, nanoseconds d) override {
    return !ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  }
};

}  // namespace

// Restart recognises these two with base::Is and puts the status back to ready with a reason,
// where other restart errors end in the error state.
const base::Error kHelperJobRestricted =
    base::Error::Sentinel("updater helper cannot leave the parent's job");
const base::Error kHelperStartFailed =
    base::Error::Sentinel("updater helper did not signal readiness");

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// Creates and deletes a real file in dir. The template has to end in six X characters, which
// mkostemp overwrites in tmpl, so unlink then gets the actual name.
PreflightResult DirectoryWritable(const std::string& dir) {
  std::string tmpl = dir + "/.fenwyr-update-write-test-XXXXXX";
  // mkstemp makes the random part unique and the file owner-only.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return {false, std::string(kReasonNotWritable)};
  // Both steps run before either result is tested, so a failed close still removes the file.
  const bool closed = ::close(fd) == 0;
  const bool removed = ::unlink(tmpl.c_str()) == 0;
  if (!closed || !removed) return {false, std::string(kReasonNotWritable)};
  return {true, ""};
}

PreflightResult ExecutableDirectoryWritable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {false, std::string(kReasonPathUnavailable)};
  // If the path no longer resolves, the link text is used. Linux adds " (deleted)" to the name of
  // a replaced executable, which leaves the parent directory the same.
  auto resolved = std::filesystem::canonical(exe, ec);
  if (!ec) exe = resolved;
  return DirectoryWritable(exe.lexically_normal().parent_path().string());
}

// Waits until the flow is free or ctx ends. A free flow is taken even when ctx has already ended,
// and each true has to be paired with one Release.
bool FlowLock::Acquire(const base::Context& ctx) {
  // Notifying under mu_ keeps the signal from falling between a waiter's test of ctx and its wait,
  // where it would be lost.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  while (held_ && !ctx.Done()) cv_.Wait(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void FlowLock::Release() {
  base::MutexLock lock(mu_);
  held_ = false;
  cv_.NotifyAll();
}

// ---- Construction and wiring -------------------------------------------------------------------

Service::Service(Options o)
    : log_(logx::For("updatersvc")),
      clock_(o.clock ? o.clock : RealClock()),
      directives_(o.directives ? o.directives
                               : NewRPCDirectiveClient(std::string(base::TrimSpace(o.server_url)))),
      store_(o.store ? o.store : NewPreferenceSettingsStore(o.holder)),
      last_check_(o.last_check ? o.last_check : NewPreferenceLastCheckStore(o.holder)),
      preflight_(o.preflight ? o.preflight : ExecutableDirectoryWritable),
      busy_(std::move(o.busy)),
      platform_(o.platform.empty() ? std::string(updatefeed::kClientPlatform) : o.platform),
      arch_(o.arch.empty() ? std::string(updatefeed::kClientArch) : o.arch),
      idle_restart_minimum_(o.idle_restart_minimum > seconds(0) ? o.idle_restart_minimum
                                                                : kIdleRestartMinimum),
      waiter_recheck_(std::min<nanoseconds>(kWaiterRecheck, idle_restart_minimum_)),
      build_version_(base::TrimSpace(o.build_version)) {
  // manual_ is derived from lifetime_, so lifetime_ is set before RenewManualLocked. In the list
  // above, waiter_recheck_ reads idle_restart_minimum_, and members are initialised in the order
  // the class declares them, so that field must be declared first.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  lifetime_ = ctx;
  end_lifetime_ = std::move(cancel);
  base::MutexLock lock(mu_);
  RenewManualLocked();
  set_release_target_ = std::move(o.set_release_target);
  status_.state = kStateDisabled;
  status_.current_version = build_version_;
  status_.auto_apply_blocked_reason = kReasonNotConfigured;
  last_user_activity_ = clock_->Now();
  check_interval_ = kDefaultCheckInterval;
  idle_restart_delay_ = idle_restart_minimum_;
}

// Stop ends and joins the loop, and end_lifetime_ then ends what still hangs on lifetime_. The
// tasks are joined last and outside tasks_mu_, because a joinable std::thread that is destroyed
// terminates the process.
Service::~Service() {
  Stop();
  end_lifetime_();
  std::vector<Task> tasks;
  {
    base::MutexLock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

// finished is shared by the thread and the list, so it outlives whichever goes first. It is set
// after fn returns, so the join in the sweep waits only for the thread to leave.
void Service::Spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(tasks_mu_);
  // Threads that have ended are joined here, so the list holds only those still running.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back({std::thread([fn = std::move(fn), finished] {
                      fn();
                      finished->store(true);
                    }),
                    finished});
}

size_t Service::TasksRunningForTesting() {
  base::MutexLock lock(tasks_mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                           [](const Task& t) { return !t.finished->load(); }));
}

// Keeps plain pointers to app and its updater, so both must outlive their use here. Start fails
// until this has been called.
void Service::AttachApp(App* app) {
  if (app == nullptr) return;
  base::MutexLock lock(mu_);
  app_ = app;
  runtime_ = app->Updater();
}

// The callback holds a bare this, so it must not be called after the Service is gone.
std::function<void(const Progress&)> Service::ProgressCallback() {
  return [this](const Progress& p) { HandleProgress(p); };
}

void Service::AttachProvider(ProviderControl* control) {
  if (control == nullptr) return;
  base::MutexLock lock(mu_);
  set_release_target_ = [control](std::string_view v) { control->SetTargetVersion(v); };
}

// Loads the settings and runs the preflight without mu_, then takes it and tests started_ again,
// as another Start may have won in between. A second Start while running is a no-op. A failure to
// load or validate the settings leaves the service stopped, and Start can be tried again.
base::Status Service::Start() {
  {
    base::MutexLock lock(mu_);
    if (started_) return base::Ok();
    if (runtime_ == nullptr) return base::Fail("updatersvc: updater runtime is not attached");
  }
  auto settings = store_->Load(base::Context::Background());
  if (!settings) {
    Fail("load_settings", base::Error::Wrap("updatersvc: load settings", settings.error()));
    return base::Fail(settings.error());
  }
  if (auto st = ValidateSettings(*settings); !st) {
    Fail("load_settings", st.error());
    return st;
  }
  const PreflightResult preflight = preflight_();

  auto [ctx, cancel] = base::Context::WithCancel(lifetime_);
  {
    base::MutexLock lock(mu_);
    if (started_) return base::Ok();  // the new context is cancelled on the way out
    settings_ = *settings;
    runtime_->SkipVersion(settings_.skipped_version);
    status_.current_version = runtime_->CurrentVersion();
    status_.state = kStateIdle;
    status_.last_error.clear();
    status_.can_auto_apply = preflight.ok;
    status_.auto_apply_blocked_reason = preflight.ok ? "" : preflight.reason;
    started_ = true;
    // Tells StartWaiter that a waiter left from an earlier loop is not this loop's.
    ++loop_number_;
    // Stop ended the manual context; without a new one, manual calls after the service starts
    // again would end at once.
    if (manual_.Done()) RenewManualLocked();
    cancel_ = std::move(cancel);
  }
  Emit();
  RestoreLastCheck(ctx);
  // joinable is tested because assigning to a std::thread that still has a thread terminates the
  // process.
  base::MutexLock lock(mu_);
  // A Stop meanwhile (and a Start after it) leaves this loop unstarted.
  if (started_ && !loop_.joinable()) loop_ = std::thread([this, ctx = ctx] { Loop(ctx); });
  return base::Ok();
}

void Service::RenewManualLocked() {
  auto [ctx, cancel] = base::Context::WithCancel(lifetime_);
  manual_ = ctx;
  end_manual_ = std::move(cancel);
}

base::Context Service::ManualContext() {
  base::MutexLock lock(mu_);
  return manual_;
}

// Moves the handles out under mu_ and then cancels and joins without it, since Loop needs mu_ to
// finish. It must not run on the loop's own thread, which cannot join itself. Waiters are
// cancelled but joined only in the destructor or by a later Spawn.
void Service::Stop() {
  std::optional<base::CancelFunc> cancel;
  base::CancelFunc end_manual;
  std::thread loop;
  {
    base::MutexLock lock(mu_);
    cancel = std::move(cancel_);
    cancel_.reset();
    loop = std::move(loop_);
    started_ = false;
    // The manual checks, downloads and restarts that run end too, and those asked for later (a
    // call that comes in while the client quits) end at once: a quit does not wait for them.
    end_manual = std::move(end_manual_);
  }
  if (cancel) (*cancel)();
  end_manual();
  if (loop.joinable()) loop.join();
}

void Service::Loop(const base::Context& ctx) {
  if (!clock_->Sleep(ctx, kFirstCheckDelay)) return;
  for (;;) {
    // A failure is already in the status; the loop goes on.
    (void)RunCheck(false, ctx);
    nanoseconds interval;
    {
      base::MutexLock lock(mu_);
      interval = check_interval_;
    }
    if (!clock_->Sleep(ctx, interval)) return;
  }
}

// ---- Status ------------------------------------------------------------------------------------

events::UpdateStatus Service::ReportedLocked() const {
  return events::ReportedUpdateStatus(status_);
}

// Copies the status under mu_ and calls the app without it, so EmitStatus may call back into the
// service. Callers must have released mu_.
void Service::Emit() {
  events::UpdateStatus s;
  App* app = nullptr;
  {
    base::MutexLock lock(mu_);
    s = ReportedLocked();
    app = app_;
  }
  if (app != nullptr) app->EmitStatus(s);
}

events::UpdateStatus Service::GetStatus() {
  base::MutexLock lock(mu_);
  return ReportedLocked();
}

// Common end of failed steps: logs, sets the error state, emits and, for stages that count as a
// check, saves the time. It takes mu_, which is why callers unlock first. An empty error changes
// nothing.
void Service::Fail(std::string_view stage, const base::Error& err) {
  if (err.empty()) return;
  log_.Error("update coordinator failed", {{"stage", std::string(stage)}, logx::Err(err)});
  const std::string s(base::TrimSpace(stage));
  {
    base::MutexLock lock(mu_);
    status_.state = kStateError;
    status_.last_error = ErrorCodeForStage(s);
    if (StageMarksCheck(s)) status_.last_checked_at = base::FormatRFC3339UTC(clock_->Now());
    RefreshBlockedReasonLocked();
  }
  Emit();
  if (StageMarksCheck(s)) PersistLastCheck();
}

std::string Service::BusyReason() {
  if (busy_.agent_running && busy_.agent_running()) return std::string(kReasonSession);
  if (busy_.scheduled_running && busy_.scheduled_running()) return std::string(kReasonSession);
  if (busy_.processes_running && busy_.processes_running()) return std::string(kReasonSubprocess);
  return "";
}

// Works out why an automatic restart is held back. The two helper reasons are kept until another
// step overwrites them. The busy callbacks run here with mu_ held, so they must not call back into
// methods that take it.
void Service::RefreshBlockedReasonLocked() {
  std::string& reason = status_.auto_apply_blocked_reason;
  if (reason == kReasonJobRestricted || reason == kReasonHelperStart) return;
  if (!status_.can_auto_apply) {
    if (reason.empty()) reason = kReasonNotWritable;
    return;
  }
  reason = BusyReason();
  // Without a ready release, only running work is reported; the switches and the idle time matter
  // once there is something to restart into.
  if (!reason.empty() || !status_.ready) return;
  if (!settings_.auto_restart_when_idle) {
    reason = kReasonLocalRestartOff;
  } else if (!server_auto_restart_) {
    reason = kReasonServerRestartOff;
  } else if (clock_->Now() - last_user_activity_ < idle_restart_delay_) {
    reason = kReasonUserActive;
  }
}

// ---- Settings and activity --------------------------------------------------------------------

base::Result<Settings> Service::GetSettings() {
  base::MutexLock lock(mu_);
  return settings_;
}

// Saves before changing memory, so a failed save leaves the settings in force as they were. The
// returned copy has skipped_version trimmed by ValidateSettings.
base::Result<Settings> Service::SetSettings(Settings settings) {
  if (auto st = ValidateSettings(settings); !st) return base::Fail(st.error());
  if (auto st = store_->Save(base::Context::Background(), settings); !st) {
    Fail("save_settings", base::Error::Wrap("updatersvc: save settings", st.error()));
    return base::Fail(st.error());
  }
  {
    base::MutexLock lock(mu_);
    settings_ = settings;
    RefreshBlockedReasonLocked();
    if (runtime_ != nullptr) runtime_->SkipVersion(settings_.skipped_version);
  }
  Emit();
  return settings;
}

events::UpdateStatus Service::NotifyUserActivity() {
  events::UpdateStatus s;
  {
    base::MutexLock lock(mu_);
    last_user_activity_ = clock_->Now();
    RefreshBlockedReasonLocked();
    s = ReportedLocked();
  }
  Emit();
  return s;
}

// ---- Checks ------------------------------------------------------------------------------------

base::Result<events::UpdateStatus> Service::CheckNow() {
  {
    // A download holds the flow for as long as it runs: the status says how far it is.
    base::MutexLock lock(mu_);
    if (downloading_) return ReportedLocked();
  }
  return RunCheck(true, ManualContext());
}

// Runs one check of each kind at a time. A manual and an automatic check do not share a flight,
// because only the automatic one goes on to download or restart; flow_ makes them run one after
// the other.
base::Result<events::UpdateStatus> Service::RunCheck(bool manual, const base::Context& ctx) {
  std::shared_ptr<CheckFlight> flight;
  {
    base::MutexLock lock(flight_mu_);
    auto it = flights_.find(manual);
    if (it != flights_.end()) {
      // Shares the check that runs: its status and error are this caller's too.
      std::shared_ptr<CheckFlight> running = it->second;
      running->participants++;
      lock.Unlock();
      auto wake = ctx.OnDone([running] {
        base::MutexLock l(running->mu);
        running->cv.NotifyAll();
      });
      base::MutexLock l(running->mu);
      while (!running->done && !ctx.Done()) running->cv.Wait(running->mu);
      if (!running->done) return base::Fail(ctx.Err());
      if (!running->err.empty()) return base::Fail(running->err);
      return running->status;
    }
    flight = std::make_shared<CheckFlight>();
    flights_[manual] = flight;
  }

  base::Error err;
  events::UpdateStatus status;
  if (flow_.Acquire(ctx)) {
    if (auto st = ExecuteCheck(manual, ctx); !st) err = st.error();
    flow_.Release();
    status = GetStatus();
  } else {
    // ctx ended while another check or download held the flow. The flight still gets the error
    // below, or those waiting on it would sit until their own contexts end.
    err = ctx.Err();
  }
  {
    // The flight leaves the map before it is marked done, so a caller that comes now starts a new
    // check, while those that hold the flight still get its result.
    base::MutexLock lock(flight_mu_);
    auto it = flights_.find(manual);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  {
    base::MutexLock l(flight->mu);
    flight->status = status;
    flight->err = err;
    flight->done = true;
    flight->cv.NotifyAll();
  }
  if (!err.empty()) return base::Fail(err);
  return status;
}

bool Service::ReadyLocked(UpdateRuntime* runtime) const {
  return !staged_version_.empty() && runtime != nullptr && runtime->State() == kStateReady;
}

void Service::MarkCheck() {
  {
    base::MutexLock lock(mu_);
    status_.last_checked_at = base::FormatRFC3339UTC(clock_->Now());
  }
  PersistLastCheck();
}

// Needs flow_ held by the caller. Asks for the directive, applies it, looks up the named version
// in the feed and then decides between no update, ready, available and an automatic download. A
// manual check stops at showing the result.
base::Status Service::ExecuteCheck(bool manual, const base::Context& ctx) {
  UpdateRuntime* runtime = nullptr;
  {
    base::MutexLock lock(mu_);
    runtime = runtime_;
  }
  if (runtime == nullptr) {
    auto err = base::Error::New("updatersvc: updater runtime is unavailable");
    Fail("check", err);
    return base::Fail(err);
  }
  {
    base::MutexLock lock(mu_);
    status_.state = manual ? kStateChecking : kStateCheckingDirective;
    status_.last_error.clear();
    // An already staged release stays ready while the check runs, and also when fetching the
    // directive fails.
    status_.ready = ReadyLocked(runtime);
  }
  Emit();
  if (directives_ == nullptr) {
    auto err = base::Error::New("updatersvc: directive client is unavailable");
    Fail("directive", err);
    return base::Fail(err);
  }
  auto directive = directives_->Fetch(ctx, build_version_, platform_, arch_);
  if (!directive) {
    auto err = base::Error::Wrap("updatersvc: fetch update directive", directive.error());
    Fail("directive", err);
    return base::Fail(err);
  }
  {
    base::MutexLock lock(mu_);
    if (auto st = ApplyDirectivePolicyLocked(*directive); !st) {
      lock.Unlock();
      Fail("directive", st.error());
      return st;
    }
  }
  if (!directive->enabled || !directive->update_available) {
    FinishNoUpdate(directive->target_version);
    return base::Ok();
  }
  const std::string& target = directive->target_version;
  if (!IsReleaseVersion(target)) {
    auto err = base::Error::New("updatersvc: directive target version is invalid");
    Fail("directive", err);
    return base::Fail(err);
  }
  std::function<void(std::string_view)> set_target;
  {
    base::MutexLock lock(mu_);
    set_target = set_release_target_;
  }
  if (set_target) set_target(target);

  auto release = runtime->Check(ctx);
  // Before the error test, so a failed lookup is recorded as a check too.
  MarkCheck();
  if (!release) {
    auto err = base::Error::Wrap("updatersvc: check release", release.error());
    Fail("check", err);
    return base::Fail(err);
  }
  if (!release->has_value()) {
    FinishNoUpdate("");
    return base::Ok();
  }
  const ReleaseInfo& found = **release;
  // The directive approves one version only, so another one from the feed is not allowed to
  // download. "v1.4.0" and "1.4.0" count as the same.
  if (CanonicalVersion(found.version) != CanonicalVersion(target)) {
    {
      base::MutexLock lock(mu_);
      download_allowed_ = false;
      status_.target_version = found.version;
    }
    auto err = base::Error::New("updatersvc: release version " + base::Quote(found.version) +
                                " does not match directive target " + base::Quote(target));
    Fail("version_mismatch", err);
    return base::Fail(err);
  }

  bool auto_restart = false;
  bool auto_download = false;
  {
    base::MutexLock lock(mu_);
    download_allowed_ = true;
    status_.target_version = found.version;
    status_.progress_stage.clear();
    status_.progress_percent = 0;
    status_.progress_current = 0;
    status_.progress_total = found.artifact_size;
    status_.network_total_bytes = found.artifact_size;
    status_.payload_total_bytes = found.artifact_size;
    status_.reused_bytes = 0;
    status_.downloaded_bytes = 0;
    status_.payload_written_bytes = 0;
    status_.resumable = found.has_provider_metadata;
    progress_emitted_at_.reset();

    // Ready needs the staged version to be the one just found, and the updater to still have the
    // file. With 1.4.0 staged and 1.5.0 found it is false, and the new release is shown as
    // available instead.
    const bool ready = CanonicalVersion(staged_version_) == CanonicalVersion(found.version) &&
                       runtime->State() == kStateReady && !runtime->DownloadedPath().empty();
    status_.ready = ready;
    status_.staged_version = staged_version_;
    status_.state = ready ? kStateReady : kStateAvailable;
    status_.last_error.clear();
    auto_restart = ready && !manual && settings_.auto_restart_when_idle && server_auto_restart_;
    auto_download = !ready && !manual && settings_.auto_download && server_auto_download_ &&
                    status_.can_auto_apply;
    RefreshBlockedReasonLocked();
  }
  Emit();
  if (auto_restart) {
    StartWaiter(ctx);
    return base::Ok();
  }
  // RunCheck holds flow_ already, so this calls Download and not DownloadNow, which would wait for
  // itself.
  if (auto_download) return Download(true, ctx);
  return base::Ok();
}

// staged_version_ is kept although ready turns false, so a later check that finds the same version
// can use it again without a download.
void Service::FinishNoUpdate(const std::string& target) {
  {
    base::MutexLock lock(mu_);
    download_allowed_ = false;
    status_.target_version = std::string(base::TrimSpace(target));
    status_.staged_version = staged_version_;
    status_.state = kStateUpToDate;
    status_.last_error.clear();
    status_.ready = false;
    ClearProgress(status_);
    RefreshBlockedReasonLocked();
  }
  MarkCheck();
  Emit();
}

// ---- Downloads ---------------------------------------------------------------------------------

base::Result<events::UpdateStatus> Service::DownloadNow() {
  const base::Context ctx = ManualContext();
  if (!flow_.Acquire(ctx)) return base::Fail(ctx.Err());
  auto st = Download(false, ctx);
  flow_.Release();
  if (!st) return base::Fail(st.error());
  return GetStatus();
}

// Needs flow_ held by the caller, which also keeps target_version from changing during the
// download. Only a check that found the approved release sets download_allowed_, so a download
// without one fails.
base::Status Service::Download(bool automatic, const base::Context& ctx) {
  std::string reason;
  UpdateRuntime* runtime = nullptr;
  bool allowed = false;
  bool can_apply = false;
  {
    base::MutexLock lock(mu_);
    reason = status_.auto_apply_blocked_reason;
    runtime = runtime_;
    allowed = download_allowed_;
    can_apply = status_.can_auto_apply;
  }
  if (runtime == nullptr) {
    auto err = base::Error::New("updatersvc: updater runtime is unavailable");
    Fail("download", err);
    return base::Fail(err);
  }
  if (!allowed) {
    auto err = base::Error::New("updatersvc: no release approved for download");
    Fail("download", err);
    return base::Fail(err);
  }
  if (!can_apply) {
    auto err = base::Error::New("updatersvc: update cannot be applied: " +
                                (reason.empty() ? std::string(kReasonNotWritable) : reason));
    Fail("preflight", err);
    return base::Fail(err);
  }
  auto [download_ctx, cancel_download] = base::Context::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    status_.state = kStateDownloading;
    status_.last_error.clear();
    RefreshBlockedReasonLocked();
    downloading_ = true;
    download_canceled_ = false;
    cancel_download_ = std::move(cancel_download);
  }
  Emit();
  // Runs without mu_, because HandleProgress takes it for each report.
  auto downloaded = runtime->DownloadAndInstall(download_ctx);
  bool canceled = false;
  {
    base::MutexLock lock(mu_);
    downloading_ = false;
    // Tells the user's cancel from the end of ctx: when Stop ends the download, it is handled as a
    // failure.
    canceled = download_canceled_ && !ctx.Done();
    cancel_download_.reset();
  }
  if (!downloaded && canceled) {
    // The user's choice, not a failure: the release stays approved, and what arrived stays in
    // the cache for the next download.
    log_.Info("update download canceled");
    {
      base::MutexLock lock(mu_);
      status_.state = kStateAvailable;
      status_.last_error.clear();
      RefreshBlockedReasonLocked();
    }
    Emit();
    return base::Ok();
  }
  if (auto st = downloaded; !st) {
    {
      // Ready stays only with a staged release the updater still has.
      base::MutexLock lock(mu_);
      status_.ready = ReadyLocked(runtime);
      if (!status_.ready) staged_version_.clear();
      status_.staged_version = staged_version_;
    }
    auto err = base::Error::Wrap("updatersvc: download and install", st.error());
    Fail("download", err);
    return base::Fail(err);
  }
  if (runtime->State() != kStateReady || runtime->DownloadedPath().empty()) {
    auto err = base::Error::New("updatersvc: updater did not produce a ready staged release");
    Fail("download", err);
    return base::Fail(err);
  }
  bool auto_restart = false;
  {
    base::MutexLock lock(mu_);
    staged_version_ = status_.target_version;
    status_.staged_version = staged_version_;
    status_.state = kStateReady;
    status_.ready = true;
    status_.last_error.clear();
    RefreshBlockedReasonLocked();
    auto_restart = automatic && settings_.auto_restart_when_idle && server_auto_restart_;
  }
  Emit();
  if (auto_restart) StartWaiter(ctx);
  return base::Ok();
}

// Only asks for the end and returns the status as it is now; Download sets the new state once the
// transfer has returned. Without a running download it does nothing.
events::UpdateStatus Service::CancelDownload() {
  base::MutexLock lock(mu_);
  if (cancel_download_) {
    download_canceled_ = true;
    (*cancel_download_)();
  }
  return ReportedLocked();
}

// Takes reports from the updater during a download. A report with a negative number is dropped
// whole.
void Service::HandleProgress(const Progress& p) {
  if (p.percent < 0 || p.current < 0 || p.total < 0 || p.reused_bytes < 0 ||
      p.downloaded_bytes < 0 || p.network_total_bytes < 0 || p.payload_written_bytes < 0 ||
      p.payload_total_bytes < 0) {
    return;
  }
  const auto now = clock_->Now();
  events::UpdateStatus s;
  App* app = nullptr;
  {
    base::MutexLock lock(mu_);
    // A new stage or total and the final report pass at once; others are at least 125 ms apart.
    // With reports at 0, 100 and 130 ms, the one at 100 is dropped and the status keeps the values
    // from 0. total is tested for being above 0, or 0 of 0 would count as final.
    const bool change = p.stage != status_.progress_stage || p.total != status_.progress_total;
    const bool is_final = (p.total > 0 && p.current >= p.total) || p.percent >= 100;
    if (!is_final && !change && progress_emitted_at_ &&
        now - *progress_emitted_at_ < kProgressInterval) {
      return;
    }
    status_.progress_stage = p.stage;
    status_.progress_percent = p.percent;
    status_.progress_current = p.current;
    status_.progress_total = p.total;
    status_.reused_bytes = p.reused_bytes;
    status_.downloaded_bytes = p.downloaded_bytes;
    status_.network_total_bytes = p.network_total_bytes;
    status_.payload_written_bytes = p.payload_written_bytes;
    status_.payload_total_bytes = p.payload_total_bytes;
    status_.resumable = p.resumable;
    progress_emitted_at_ = now;
    s = ReportedLocked();
    app = app_;
  }
  if (app != nullptr) app->EmitStatus(s);
}

// ---- Restarts ----------------------------------------------------------------------------------

Service::BlockReason Service::AutoRestartBlock() {
  std::string staged, target, blocked;
  std::chrono::system_clock::time_point last_activity;
  nanoseconds delay{0};
  bool ready = false, can_apply = false, local = false, server = false;
  {
    base::MutexLock lock(mu_);
    staged = staged_version_;
    target = status_.target_version;
    blocked = status_.auto_apply_blocked_reason;
    last_activity = last_user_activity_;
    delay = idle_restart_delay_;
    ready = status_.ready;
    can_apply = status_.can_auto_apply;
    local = settings_.auto_restart_when_idle;
    server = server_auto_restart_;
  }
  // A newer target after staging, say 1.4.0 staged and 1.5.0 wanted, means the staged file is out
  // of date.
  if (!ready || staged.empty() || CanonicalVersion(staged) != CanonicalVersion(target)) {
    return {std::string(kReasonNotReady)};
  }
  if (!can_apply) return {blocked.empty() ? std::string(kReasonNotWritable) : blocked};
  if (!local) return {std::string(kReasonLocalRestartOff)};
  if (!server) return {std::string(kReasonServerRestartOff)};
  if (std::string busy = BusyReason(); !busy.empty()) return {busy};
  nanoseconds idle = clock_->Now() - last_activity;
  if (busy_.system_idle_for) {
    const IdleTime system = busy_.system_idle_for();
    if (!system.known || system.duration.count() < 0) {
      return {std::string(kReasonIdleUnavailable)};
    }
    // The smaller value counts, so activity in the app or elsewhere on the system holds the
    // restart. With 700 s since the app's last activity, 200 s on the system and a delay of 600 s,
    // the wait is 400 s.
    idle = std::min<nanoseconds>(idle, system.duration);
  }
  if (idle < delay) return {std::string(kReasonUserActive), delay - idle};
  return {};
}

base::Status Service::WaitForIdleAndRestart(const base::Context& ctx) {
  for (;;) {
    BlockReason block = AutoRestartBlock();
    if (block.reason.empty()) return Restart(true, ctx);
    if (IsFinalReason(block.reason)) {
      {
        base::MutexLock lock(mu_);
        if (status_.ready) status_.state = kStateReady;
        status_.auto_apply_blocked_reason = block.reason;
      }
      Emit();
      return base::Ok();
    }
    {
      base::MutexLock lock(mu_);
      status_.state = kStateWaiting;
      status_.auto_apply_blocked_reason = block.reason;
    }
    Emit();
    // With waiter_recheck_ at 30 s, the waiter sleeps 10 s when 10 s are left, but 30 s when 400 s
    // are left, so a change of settings or target is seen earlier. A busy reason has no wait of
    // its own and also gets waiter_recheck_.
    const nanoseconds wait =
        block.wait > nanoseconds(0) && block.wait < waiter_recheck_ ? block.wait : waiter_recheck_;
    if (!clock_->Sleep(ctx, wait)) return base::Fail(ctx.Err());
  }
}

void Service::StartWaiter(const base::Context& ctx) {
  uint64_t loop = 0;
  {
    base::MutexLock lock(mu_);
    // The waiter looks at everything another one would; a second one would only add a thread,
    // and one a check, for as long as the work that holds the restart runs.
    if (waiter_loop_ == loop_number_) return;
    loop = loop_number_;
    waiter_loop_ = loop;
  }
  Spawn([this, ctx, loop] {
    (void)WaitForIdleAndRestart(ctx);
    base::MutexLock lock(mu_);
    // Clears only its own mark: a waiter of loop 1 that ends late must not erase the mark of loop
    // 2's.
    if (waiter_loop_ == loop) waiter_loop_.reset();
  });
}

base::Result<events::UpdateStatus> Service::RestartNow() {
  auto st = Restart(false, ManualContext());
  if (!st) return base::Fail(st.error());
  return GetStatus();
}

// restart_mu_ is held throughout, so a second caller waits and then finds restarted_ set or tries
// in its turn. It is taken before mu_, and that order has to stay.
base::Status Service::Restart(bool automatic, const base::Context& ctx) {
  base::MutexLock restart_lock(restart_mu_);
  if (restarted_) return base::Ok();
  UpdateRuntime* runtime = nullptr;
  {
    base::MutexLock lock(mu_);
    runtime = runtime_;
  }
  if (runtime == nullptr) {
    auto err = base::Error::New("updatersvc: updater runtime is unavailable");
    Fail("restart", err);
    return base::Fail(err);
  }
  if (automatic) {
    if (BlockReason b = AutoRestartBlock(); !b.reason.empty()) {
      return base::Fail("updatersvc: automatic restart blocked: " + b.reason);
    }
  } else if (std::string busy = BusyReason(); !busy.empty()) {
    {
      base::MutexLock lock(mu_);
      status_.auto_apply_blocked_reason = busy;
    }
    Emit();
    return base::Fail("updatersvc: restart blocked: " + busy);
  }
  restartgate::Gate* gate = busy_.restart_gate.get();
  // The earlier busy test can be outdated by now; the gate is given the test to run again. From
  // here on, each failing return has to cancel the gate, and a successful restart does not cancel
  // it.
  if (gate != nullptr && !gate->Begin([this] { return BusyReason().empty(); })) {
    return base::Fail("updatersvc: restart blocked by newly admitted work");
  }
  // Settings, directive or user activity may have changed since the first look.
  if (automatic) {
    if (BlockReason b = AutoRestartBlock(); !b.reason.empty()) {
      restartgate::Cancel(gate);
      return base::Fail("updatersvc: automatic restart blocked: " + b.reason);
    }
  }
  {
    base::MutexLock lock(mu_);
    // Manual restarts have not been through AutoRestartBlock, so readiness is tested here for both
    // kinds.
    if (!status_.ready || staged_version_.empty() ||
        CanonicalVersion(staged_version_) != CanonicalVersion(status_.target_version)) {
      lock.Unlock();
      restartgate::Cancel(gate);
      return base::Fail("updatersvc: update is not ready");
    }
    status_.state = kStateRestarting;
    status_.auto_apply_blocked_reason.clear();
  }
  Emit();
  // The relaunch marker goes into the new process's environment with the relaunch itself (the
  // runtime's Restart): setting it here would change this process's environment while its other
  // threads may read it.
  if (auto st = runtime->Restart(ctx); !st) {
    restartgate::Cancel(gate);
    auto err = base::Error::Wrap("updatersvc: restart", st.error());
    std::string reason;
    if (base::Is(st.error(), kHelperJobRestricted)) reason = kReasonJobRestricted;
    if (base::Is(st.error(), kHelperStartFailed)) reason = kReasonHelperStart;
    if (reason.empty()) {
      Fail("restart", err);
      return base::Fail(err);
    }
    log_.Error("update restart safely blocked", {{"reason", reason}, logx::Err(err)});
    {
      base::MutexLock lock(mu_);
      status_.state = kStateReady;
      status_.last_error.clear();
      status_.auto_apply_blocked_reason = reason;
    }
    Emit();
    return base::Fail(err);
  }
  // Later calls return Ok without a second relaunch; a failed attempt leaves the flag unset, so it
  // can be tried again.
  restarted_ = true;
  return base::Ok();
}

}  // namespace fenwyr::updatersvc
