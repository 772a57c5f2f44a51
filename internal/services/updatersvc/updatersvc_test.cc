// The update coordinator with a fake clock, updater, directive and probes, over a real database.

#include "internal/services/updatersvc/updatersvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/storage/models.h"
#include "tests/support/support.h"

namespace fenwyr::updatersvc {

// Reads and writes private state of a service whose own threads may be running, so each accessor
// takes the service's mutex for that state first. It stands outside the unnamed namespace below,
// where a declaration in another file can name it.
struct ServiceTestAccess {
  static std::chrono::nanoseconds CheckInterval(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.check_interval_;
  }
  static std::chrono::nanoseconds IdleDelay(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.idle_restart_delay_;
  }
  static std::pair<bool, bool> ServerAuto(Service& s) {
    base::MutexLock lock(s.mu_);
    return {s.server_auto_download_, s.server_auto_restart_};
  }
  static bool DownloadAllowed(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.download_allowed_;
  }
  // The map of running checks is keyed by a bool, and manual checks sit under `true`. With no
  // manual check running there is no entry, which reads as 0. This state has its own mutex,
  // `flight_mu_`, not `mu_`.
  static int ManualParticipants(Service& s) {
    base::MutexLock lock(s.flight_mu_);
    auto it = s.flights_.find(true);
    return it == s.flights_.end() ? 0 : it->second->participants;
  }
  // Writes the raw code past the service's own methods, so a test can see what GetStatus makes of
  // a code the service would not set itself.
  static void SetLastError(Service& s, std::string code) {
    base::MutexLock lock(s.mu_);
    s.status_.last_error = std::move(code);
  }
};

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A wait that must end; a bound against a hung test, never a measurement.
constexpr auto kBound = seconds(20);

// Time stands still until a test calls Advance, so the service's sleeps end exactly when the test
// says so. Threads sleeping in the service and the test thread meet on one mutex and one condition
// variable.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns true once the fake time has reached the deadline, and false when the context ended
  // first. If both hold on waking, the deadline wins.
  bool Sleep(const base::Context& ctx, nanoseconds d) override {
    // Registered before the mutex is taken, because the callback locks the same mutex and would
    // deadlock if it ran on this thread with the lock held. It locks before notifying so that the
    // wake-up cannot fall between the test of the condition and the wait.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The deadline is fixed and the sleep counted under one lock. A test that has seen the count
    // through WaitForSleep therefore knows that its next Advance counts in full towards this
    // sleep.
    const auto until = now_ + d;
    started_[d.count()]++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    return now_ >= until;
  }
  void Advance(nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Until the `n`th sleep of exactly `d` has begun.
  bool WaitForSleep(nanoseconds d, int n = 1) {
    // The count covers the whole life of the clock, not the time since this call. A test that runs
    // several services on one clock reads Sleeps first and waits for that number plus one.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return started_[d.count()] >= n; });
  }
  int Sleeps(nanoseconds d) {
    std::lock_guard lock(mu_);
    return started_[d.count()];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
  std::map<int64_t, int> started_;
};

// Holds callers at a point until the test lets them go.
class Latch {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Arrivals are counted whether the latch is armed or not, and the count is not reset. A test
  // that waits for the first arrival must arm the latch before anything has passed it.
  void Pass() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int entered_ = 0;
};

// Answers with whatever `directive` or `error` holds when the call is let go, with a non-empty
// `error` taking precedence. The call is counted on entry, so a held call is already in `calls`.
class FakeDirectives : public DirectiveClient {
 public:
  base::Result<Directive> Fetch(const base::Context& ctx, const std::string& version,
                                const std::string& platform, const std::string& arch) override {
    calls++;
    {
      std::lock_guard lock(mu);
      last_request = {version, platform, arch};
    }
    // Held without `mu`, so a test can still read the request while the fetch waits. The answer is
    // read after the latch opens.
    hold.Pass();
    std::lock_guard lock(mu);
    if (!error.empty()) return base::Fail(error);
    return directive;
  }
  std::mutex mu;
  Directive directive;
  std::string error;
  std::vector<std::string> last_request;
  std::atomic<int> calls{0};
  Latch hold;
};

// Stands in for the updater with a small state machine: a good download moves `state` to "ready"
// and sets `path`, and the service sees both through State and DownloadedPath. The object belongs
// to the fixture and outlives each service, so tests that build several services put its state
// back by hand.
class FakeRuntime : public UpdateRuntime {
 public:
  base::Result<std::optional<ReleaseInfo>> Check(const base::Context&) override {
    checks++;
    std::lock_guard lock(mu);
    if (!check_error.empty()) return base::Fail(check_error);
    return release;
  }
  std::string CurrentVersion() override { return "1.0.0"; }
  base::Status DownloadAndInstall(const base::Context& ctx) override {
    downloads++;
    if (hold_download) {
      // A download that only ends with its context, as one from a server that trickles does.
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    std::lock_guard lock(mu);
    if (!download_error.empty()) {
      // Models an updater that throws away the earlier staged file when a new download fails.
      // Without the flag a failure leaves `state` and `path` as they were, so an earlier release
      // stays staged.
      if (lose_staged) {
        state = "available";
        path.clear();
      }
      return base::Fail(download_error);
    }
    state = "ready";
    path = "/install/fenwyr.new";
    return base::Ok();
  }
  std::string DownloadedPath() override {
    std::lock_guard lock(mu);
    return path;
  }
  // Counts the attempt before it can fail, so `restarts` includes failed ones. Success simply
  // returns, which lets a test go on and look at the service after a restart.
  base::Status Restart(const base::Context&) override {
    restarts++;
    std::lock_guard lock(mu);
    if (!restart_error.empty()) return base::Fail(restart_error);
    return base::Ok();
  }
  void SkipVersion(const std::string& v) override {
    std::lock_guard lock(mu);
    skipped = v;
  }
  std::string State() override {
    std::lock_guard lock(mu);
    return state;
  }

  std::mutex mu;
  std::optional<ReleaseInfo> release;
  base::Error check_error, download_error, restart_error;
  std::string state = "idle", path, skipped;
  std::atomic<int> checks{0}, downloads{0}, restarts{0};
  std::atomic<bool> hold_download{false};
  bool lose_staged = false;  // a failed download takes what was staged with it
};

// Keeps each status the service sends, in order, so that a test can wait for one sent from another
// thread.
class RecordingApp : public App {
 public:
  explicit RecordingApp(UpdateRuntime* runtime) : runtime_(runtime) {}
  UpdateRuntime* Updater() override { return runtime_; }
  void EmitStatus(const events::UpdateStatus& s) override {
    std::lock_guard lock(mu_);
    events_.push_back(s);
    cv_.notify_all();
  }
  // Until a status that `pred` accepts has been sent.
  bool WaitFor(const std::function<bool(const events::UpdateStatus&)>& pred) {
    // Looks through everything recorded since the last Clear, so a status sent before the call
    // also matches. A test that needs a new one must call Clear first. `pred` runs with the mutex
    // held and must not call back into this object.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound,
                        [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  std::vector<events::UpdateStatus> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  UpdateRuntime* runtime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::UpdateStatus> events_;
};

// Loads the defaults without error, so the service can start, and then fails each save.
class FailingSettingsStore : public SettingsStore {
 public:
  base::Result<Settings> Load(const base::Context&) override { return Settings{}; }
  base::Status Save(const base::Context&, const Settings&) override {
    return base::Fail("disk full");
  }
};

// A directive with each automatic step allowed. The revision stays at 1000 unless given, which is
// enough for several offers in one test, because an equal revision is accepted again.
Directive Offer(std::string target, int64_t revision = 1000) {
  Directive d;
  d.enabled = true;
  d.update_available = true;
  d.target_version = std::move(target);
  d.auto_download = true;
  d.auto_restart_when_idle = true;
  d.revision_unix_ms = revision;
  return d;
}

// The size of 4096 and the resumable flag come back in the status as `progress_total` and
// `resumable` once a check has approved the release.
ReleaseInfo Release(std::string version) { return {std::move(version), 4096, true}; }

// The lambda keeps a view, not a copy, so the text must outlive it. The callers here pass string
// literals.
auto StateIs(std::string_view state) {
  return [state](const events::UpdateStatus& s) { return s.state == state; };
}

// Holds the fakes and at most one service, over a database in a temporary directory. The usual
// order is to set the fakes, call Started, and then drive the service either by its manual calls
// or by advancing the clock.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(tmp_.path() + "/fenwyr.db");
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
  }
  // The service goes while the clock, the fakes and the flags that its threads read still exist.
  void TearDown() override { svc_.reset(); }

  // A coordinator attached to the fake updater, not started.
  Service& Make(const std::function<void(Options&)>& adjust = nullptr) {
    Options o;
    o.holder = holder_;
    // The spaces are deliberate: the status and the directive request are both expected to say
    // "1.0.0".
    o.build_version = " 1.0.0 ";
    o.clock = clock_;
    o.directives = directives_;
    o.preflight = [this] { return preflight_; };
    o.set_release_target = [this](std::string_view v) {
      std::lock_guard lock(target_mu_);
      targets_.emplace_back(v);
    };
    // These callbacks are called from the service's own threads as well as the test's, so the
    // flags are atomics and the idle time has a mutex. They read the fixture at each call, so a
    // test can change the answer while a restart is waiting.
    o.busy.agent_running = [this] { return agent_.load(); };
    o.busy.scheduled_running = [this] { return scheduled_.load(); };
    o.busy.processes_running = [this] { return processes_.load(); };
    o.busy.system_idle_for = [this] {
      std::lock_guard lock(idle_mu_);
      return system_idle_;
    };
    o.busy.restart_gate = gate_;
    // Runs after the defaults are set, so a test can replace any option.
    if (adjust) adjust(o);
    // The new service is built before the assignment destroys the one from an earlier call. A
    // reference returned by that earlier call dangles from here on.
    svc_ = std::make_unique<Service>(std::move(o));
    svc_->AttachApp(&app_);
    return *svc_;
  }
  // Started, its loop waiting out the first second: the periodic check runs at the next
  // advance of the clock by a second or more.
  Service& Started(const std::function<void(Options&)>& adjust = nullptr) {
    // Sleeps of one second from earlier services are still in the count, so the wait below asks
    // for one more than there were. In a loop that starts a second service the count is already 1
    // and the wait is for 2.
    const int sleeps = clock_->Sleeps(seconds(1));
    Service& s = Make(adjust);
    auto st = s.Start();
    EXPECT_TRUE(st) << st.error().message();
    // Returning before the loop sleeps would let a test advance the clock too early: the loop
    // would then set its deadline from the later time, and the periodic check would not come.
    EXPECT_TRUE(clock_->WaitForSleep(seconds(1), sleeps + 1));
    return s;
  }
  void SetIdle(IdleTime t) {
    std::lock_guard lock(idle_mu_);
    system_idle_ = t;
  }
  // A key with no row reads as an empty string, the same as a row with an empty value. A failed
  // read also marks the test as failed.
  std::string StoredRow(std::string_view key) {
    auto v = storage::GetPreference(holder_->Current()->conn(), key);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : "";
  }
  void Store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(storage::UpsertPreference(holder_->Current()->conn(), key, value));
  }
  // Stages the offered release by a manual check and download.
  void Stage(Service& s, const std::string& version) {
    // Manual calls are used because they do not start a restart by themselves, so a test gets a
    // staged release with nothing waiting. The assertions return from this helper alone, and the
    // test that called it goes on.
    directives_->directive = Offer(version);
    runtime_.release = Release(version);
    ASSERT_TRUE(s.CheckNow());
    auto d = s.DownloadNow();
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->state, "ready");
  }
  // The loop's first (periodic) check, `idle` after the start.
  void RunPeriodicCheck(nanoseconds idle = seconds(1)) { clock_->Advance(idle); }

  testsupport::TempDir tmp_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeDirectives> directives_ = std::make_shared<FakeDirectives>();
  FakeRuntime runtime_;
  RecordingApp app_{&runtime_};
  PreflightResult preflight_{true, ""};
  // One gate serves all the services of a test. A successful restart leaves it closed, so a test
  // that goes on with another service after one may have to reopen it.
  std::shared_ptr<restartgate::Gate> gate_ = std::make_shared<restartgate::Gate>();
  std::atomic<bool> agent_{false}, scheduled_{false}, processes_{false};
  std::mutex idle_mu_;
  // An hour of idle time by default, so that the keyboard does not hold a restart back unless a
  // test says so.
  IdleTime system_idle_{hours(1), true};
  std::mutex target_mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<Service> svc_;
};

// ---- Versions and settings ---------------------------------------------------------------------

TEST(VersionTest, ReleaseVersionRule) {
  struct Case {
    const char* v;
    bool release;
  };
  // The rule as the cases show it: three numeric parts, spaces allowed outside, and at most one
  // lower-case "v" in front. A suffix may follow "-" or "+", but "1.2.3-rc.1+build" with both is
  // refused. Leading zeros pass, which strict semantic versioning would not allow.
  const Case cases[] = {
      {"1.2.3", true},      {" 1.2.3 ", true},       {"v2.0.0", true},
      {"01.2.3", true},     {"1.2.3+patch.2", true}, {"1.2.3-rc.1", true},
      {"1.2.3-rc-1", true}, {"V1.2.3", false},       {"1.2", false},
      {"1.2.3.4", false},   {"1.2.3-", false},       {"1.2.3-rc.1+build", false},
      {"1.2.3+a_b", false}, {"dev", false},          {"DEV", false},
      {"Snapshot", false},  {"dirty", false},        {"development", false},
      {"", false},          {"  ", false},           {"vv1.2.3", false},
      {"1..3", false},      {"1.2.x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReleaseVersion(c.v), c.release) << '"' << c.v << '"';
  }
  EXPECT_EQ(CanonicalVersion(" v1.2.3 "), "1.2.3");
  // One "v" is taken off, not all of them, which is why "vv1.2.3" is still no release above.
  EXPECT_EQ(CanonicalVersion("vv1"), "v1");
  EXPECT_EQ(CanonicalVersion("V1.2.3"), "V1.2.3");
}

TEST_F(CoordinatorTest, SettingsRowsLoadOverTheDefaults) {
  Store(kSettingsKey, R"({"autoDownload":false})");
  Service& s = Started();
  // A field missing from the row keeps its default: the row names `autoDownload` alone, and the
  // automatic restart stays on.
  EXPECT_EQ(*s.GetSettings(), (Settings{false, true, ""}));

  Store(kSettingsKey, R"({"skippedVersion":"  v1.2.3  ","autoRestartWhenIdle":false})");
  // A new store reads the row that was just written. It trims the spaces of the skipped version
  // but keeps its "v".
  auto loaded = NewPreferenceSettingsStore(holder_)->Load({});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Settings{true, false, "v1.2.3"}));

  // A row that cannot be decoded is an error and does not fall back to the defaults. The same goes
  // below for a value of the wrong type.
  Store(kSettingsKey, "{not json");
  loaded = NewPreferenceSettingsStore(holder_)->Load({});
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), HasSubstr("decode update settings: "));
  Store(kSettingsKey, R"({"autoDownload":"yes"})");
  EXPECT_FALSE(NewPreferenceSettingsStore(holder_)->Load({}));
}

TEST_F(CoordinatorTest, AStoredSkippedVersionThatIsNoReleaseFailsTheStart) {
  // "latest" is valid JSON and a valid string, so the row decodes. It is the version rule that
  // refuses it, and the status can still be read after the failed start.
  Store(kSettingsKey, R"({"skippedVersion":"latest"})");
  Service& s = Make();
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "updatersvc: skippedVersion must be empty or a semantic release version");
  EXPECT_EQ(s.GetStatus().state, "error");
  EXPECT_EQ(s.GetStatus().last_error, "update_settings_failed");
}

TEST_F(CoordinatorTest, SetSettingsValidatesSavesAndPassesTheSkippedVersionOn) {
  Service& s = Started();
  // Drops what the start has sent, so that the empty list below proves that the refused call sent
  // nothing.
  app_.Clear();
  auto bad = s.SetSettings({true, true, "1.2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "updatersvc: skippedVersion must be empty or a semantic release version");
  EXPECT_TRUE(app_.Events().empty()) << "a refused value changes nothing";

  // The spaces are gone from the answer, from the stored row and from what the updater is told.
  // The row holds all three fields, including the one left at its default.
  auto saved = s.SetSettings({false, true, " 1.4.0 "});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->skipped_version, "1.4.0");
  EXPECT_EQ(StoredRow(kSettingsKey),
            R"({"autoDownload":false,"autoRestartWhenIdle":true,"skippedVersion":"1.4.0"})");
  EXPECT_EQ(runtime_.skipped, "1.4.0");
  EXPECT_FALSE(app_.Events().empty());
}

TEST_F(CoordinatorTest, ASettingsSaveThatFailsKeepsTheSettingsAndShowsTheError) {
  Service& s = Started([](Options& o) { o.store = std::make_shared<FailingSettingsStore>(); });
  auto r = s.SetSettings({false, false, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The settings in memory must not run ahead of the stored ones: after the failed save both
  // automatic steps are still on.
  EXPECT_EQ(*s.GetSettings(), Settings{});
  EXPECT_EQ(s.GetStatus().state, "error");
  EXPECT_EQ(s.GetStatus().last_error, "update_settings_failed");
}

TEST_F(CoordinatorTest, TheLastCheckIsRestoredAtStartWithWhatIsReadable) {
  struct Case {
    const char* row;
    const char* checked_at;
    const char* target;
  };
  // Each field is judged on its own, so a bad time does not cost the target version. A readable
  // time comes back exactly as written, with its fraction or offset. 30 February has the right
  // shape but is no date, so it is dropped.
  const Case cases[] = {
      {R"({"checkedAt":"2024-05-06T07:08:09.5Z","targetVersion":" 1.1.0 "})",
       "2024-05-06T07:08:09.5Z", "1.1.0"},
      {R"({"checkedAt":"yesterday","targetVersion":"1.1.0"})", "", "1.1.0"},
      {R"({"checkedAt":"2024-02-30T00:00:00Z","targetVersion":""})", "", ""},
      {R"({"checkedAt":"2024-05-06T07:08:09+02:00"})", "2024-05-06T07:08:09+02:00", ""},
      {"not json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Store(kLastCheckKey, c.row);
    // The row is read at the start, so each case needs a new service. Started also expects the
    // start to succeed, so even "not json" must not stop it.
    Service& s = Started();
    EXPECT_EQ(s.GetStatus().last_checked_at, c.checked_at);
    EXPECT_EQ(s.GetStatus().target_version, c.target);
    svc_.reset();
  }
}

// ---- Start -------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, StartNeedsTheUpdaterAndRunsOnce) {
  // Built by hand and without AttachApp, because Make would attach the fake updater. No build
  // version is given either, hence the empty `current_version` below.
  Options o;
  o.holder = holder_;
  o.clock = clock_;
  o.directives = directives_;
  Service bare(std::move(o));
  auto st = bare.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "updatersvc: updater runtime is not attached");
  EXPECT_EQ(bare.GetStatus().state, "disabled");
  EXPECT_EQ(bare.GetStatus().auto_apply_blocked_reason, "updater_not_configured");
  EXPECT_EQ(bare.GetStatus().current_version, "");

  Service& s = Started();
  // A second start of a running service succeeds.
  EXPECT_TRUE(s.Start());
  const auto status = s.GetStatus();
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.current_version, "1.0.0");
  EXPECT_TRUE(status.can_auto_apply);
  EXPECT_EQ(status.auto_apply_blocked_reason, "");
}

TEST_F(CoordinatorTest, AnInstallThatCannotBeWrittenIsNeverDownloadedInto) {
  // Set before the start, since the status is expected to show the reason right after it.
  preflight_ = {false, "installation_directory_not_writable"};
  Service& s = Started();
  EXPECT_FALSE(s.GetStatus().can_auto_apply);
  EXPECT_EQ(s.GetStatus().auto_apply_blocked_reason, "installation_directory_not_writable");
  directives_->directive = Offer("1.1.0");
  runtime_.release = Release("1.1.0");
  // Checking needs no write access, so the release is still found and approved. The refusal comes
  // at the download, before the updater is asked, as the count of 0 shows.
  ASSERT_TRUE(s.CheckNow());
  auto d = s.DownloadNow();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "updatersvc: update cannot be applied: installation_directory_not_writable");
  EXPECT_EQ(s.GetStatus().last_error, "update_download_failed");
  EXPECT_EQ(runtime_.downloads, 0);

  // The periodic check does not try either.
  RunPeriodicCheck();
  ASSERT_TRUE(app_.WaitFor([](const auto& st) { return st.state == "update-available"; }));
  EXPECT_EQ(runtime_.downloads, 0);
}

TEST_F(CoordinatorTest, ADeclinedBootstrapStillAnswersAManualCheck) {
  Service& s = Make();  // never started
  directives_->directive.enabled = true;
  auto r = s.CheckNow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "up-to-date");
  EXPECT_EQ(directives_->calls, 1);

  directives_->directive = Offer("1.1.0");
  // The directive now offers a release, so the check goes on to the updater, whose failure becomes
  // the code "update_check_failed". The first check above ended at the directive.
  runtime_.check_error = base::Error::New("updater is not initialised");
  r = s.CheckNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(s.GetStatus().state, "error");
  EXPECT_EQ(s.GetStatus().last_error, "update_check_failed");
}

// ---- Directive ---------------------------------------------------------------------------------

TEST_F(CoordinatorTest, TheDirectiveRequestSaysLinuxAndThisMachine) {
  Service& s = Started();
  ASSERT_TRUE(s.CheckNow());
  std::lock_guard lock(directives_->mu);
  ASSERT_EQ(directives_->last_request.size(), 3u);
  EXPECT_EQ(directives_->last_request[0], "1.0.0");
  EXPECT_EQ(directives_->last_request[1], "linux");
#if defined(__x86_64__)
  // The request uses its own names for the machine: amd64 where the compiler says x86_64, and
  // arm64 for aarch64. On other architectures the third element is not tested.
  EXPECT_EQ(directives_->last_request[2], "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(directives_->last_request[2], "arm64");
#endif
}

TEST_F(CoordinatorTest, DirectiveRevisionsOnlyGrow) {
  Service& s = Started();
  struct Step {
    int64_t revision;
    bool accepted;
  };
  // Any revision is taken while none is; afterwards equal and later ones only.
  const Step steps[] = {{0, true},     {1000, true}, {1000, true}, {2000, true},
                        {1500, false}, {0, false},   {2001, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.revision);
    Directive d = Offer("1.1.0", step.revision);
    // The message differs from step to step, so the status shows which directive it was taken
    // from.
    d.message = "rev " + std::to_string(step.revision);
    directives_->directive = d;
    runtime_.release = Release("1.1.0");
    auto r = s.CheckNow();
    EXPECT_EQ(r.has_value(), step.accepted);
    const auto status = s.GetStatus();
    if (step.accepted) {
      EXPECT_EQ(status.policy_revision_unix_ms, step.revision);
      EXPECT_EQ(status.policy_message, d.message);
    } else {
      EXPECT_EQ(r.error().message(), "updatersvc: stale directive revision " +
                                         std::to_string(step.revision) + " is older than 2000");
      // The policy that was last accepted stays on show, but the automatic steps it had allowed
      // are switched off. After a stale directive nothing is downloaded or restarted without the
      // user.
      EXPECT_EQ(status.policy_revision_unix_ms, 2000);
      EXPECT_EQ(status.last_error, "update_check_failed");
      EXPECT_EQ(ServiceTestAccess::ServerAuto(s), std::make_pair(false, false));
      EXPECT_FALSE(ServiceTestAccess::DownloadAllowed(s));
    }
  }
}

TEST_F(CoordinatorTest, DirectiveNumbersAreClamped) {
  struct Case {
    int32_t interval_minutes;
    nanoseconds interval;
    int32_t delay_seconds;
    nanoseconds delay;
  };
  // The interval is held between 15 minutes and 24 hours, the delay between 300 and 86400 seconds.
  // Zero and negative numbers count as not given and become 6 hours and 300 seconds. So 10 minutes
  // becomes 15 and 2000 becomes 24 hours, while 90 is taken as it is.
  const Case cases[] = {
      {10, minutes(15), 120, seconds(300)},   {2000, hours(24), 100000, seconds(86400)},
      {0, hours(6), 0, seconds(300)},         {-5, hours(6), -1, seconds(300)},
      {15, minutes(15), 300, seconds(300)},   {1440, hours(24), 86400, seconds(86400)},
      {90, minutes(90), 3600, seconds(3600)},
  };
  Service& s = Started();
  int64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_minutes);
    Directive d;  // disabled: the numbers are taken all the same
    d.check_interval_minutes = c.interval_minutes;
    d.idle_restart_delay_seconds = c.delay_seconds;
    d.revision_unix_ms = revision++;
    directives_->directive = d;
    ASSERT_TRUE(s.CheckNow());
    EXPECT_EQ(ServiceTestAccess::CheckInterval(s), c.interval);
    EXPECT_EQ(ServiceTestAccess::IdleDelay(s), c.delay);
  }
}

// A shorter idle minimum (a test build's) is the delay when the directive names none, the floor of
// the one it names, and how often a held restart looks again.
TEST_F(CoordinatorTest, AShorterIdleMinimumIsTheDefaultTheFloorAndTheRecheck) {
  agent_ = true;
  Service& s = Started([](Options& o) { o.idle_restart_minimum = seconds(5); });
  EXPECT_EQ(ServiceTestAccess::IdleDelay(s), seconds(5));
  // With a floor of 5 s, a delay of 120 s stands, where the usual floor would have raised it to
  // 300. A delay of 2 s is raised to 5, and 0 gives the default, also 5.
  const std::pair<int32_t, nanoseconds> cases[] = {
      {120, seconds(120)}, {2, seconds(5)}, {0, seconds(5)}};
  int64_t revision = 1;
  for (const auto& [asked, delay] : cases) {
    SCOPED_TRACE(asked);
    Directive d;
    d.idle_restart_delay_seconds = asked;
    d.revision_unix_ms = revision++;
    directives_->directive = d;
    ASSERT_TRUE(s.CheckNow());
    EXPECT_EQ(ServiceTestAccess::IdleDelay(s), delay);
  }
  directives_->directive = Offer("1.1.0", revision++);
  runtime_.release = Release("1.1.0");
  ASSERT_TRUE(s.CheckNow());
  ASSERT_TRUE(s.DownloadNow());
  RunPeriodicCheck(minutes(10));
  ASSERT_TRUE(clock_->WaitForSleep(seconds(5))) << "the session holds it, looked at every 5 s";
  EXPECT_EQ(runtime_.restarts, 0);
  // Cleared while the waiter sleeps, so its next look, 5 s later, finds nothing running.
  agent_ = false;
  clock_->Advance(seconds(5));
  ASSERT_TRUE(app_.WaitFor(StateIs("restarting")));
  // Destroying the service joins the waiter. The "restarting" status may be seen while the call to
  // the updater is still on its way, so the count is read after this.
  svc_.reset();
  EXPECT_EQ(runtime_.restarts, 1);
}

TEST_F(CoordinatorTest, ADirectiveThatOffersNothingTurnsAutomaticStepsOff) {
  Service& s = Started();
  struct Case {
    const char* what;
    bool enabled;
    bool available;
  };
  // One flag is off in each case, with everything else offered, so either flag alone must be
  // enough to end the check.
  const Case cases[] = {{"disabled", false, true}, {"no update", true, false}};
  int64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Directive d = Offer(" 1.1.0 ", revision++);
    d.enabled = c.enabled;
    d.update_available = c.available;
    d.message = " maintenance ";
    d.release_notes = "notes";
    directives_->directive = d;
    runtime_.release = Release("1.1.0");
    // The counter runs on across the cases, so it is compared with its value just before the
    // check.
    const int checks = runtime_.checks;
    auto r = s.CheckNow();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "up-to-date");
    EXPECT_EQ(r->target_version, "1.1.0");
    EXPECT_EQ(r->policy_message, " maintenance ") << "the directive client trims, not the policy";
    EXPECT_EQ(r->release_notes, "notes");
    EXPECT_EQ(runtime_.checks, checks) << "the updater is not asked";
    EXPECT_EQ(ServiceTestAccess::ServerAuto(s), std::make_pair(false, false));
  }
}

TEST_F(CoordinatorTest, TheDirectivePinsTheTargetAndTheReleaseMustMatchIt) {
  Service& s = Started();
  // The two spellings match because the "v" is ignored in the comparison. The status then shows
  // the release's own spelling, while the updater was given the directive's.
  directives_->directive = Offer("1.2.3");
  runtime_.release = Release("v1.2.3");
  auto r = s.CheckNow();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "update-available");
  EXPECT_EQ(r->target_version, "v1.2.3");
  EXPECT_EQ(r->progress_total, 4096);
  EXPECT_TRUE(r->resumable);
  {
    std::lock_guard lock(target_mu_);
    EXPECT_EQ(targets_, std::vector<std::string>{"1.2.3"});
  }

  // A mismatch also withdraws the approval of 1.2.3 from the check before. Otherwise the download
  // below could start on a release that the last check had refused.
  runtime_.release = Release("1.2.4");
  r = s.CheckNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(updatersvc: release version "1.2.4" does not match directive target "1.2.3")");
  EXPECT_EQ(s.GetStatus().target_version, "1.2.4");
  EXPECT_EQ(s.GetStatus().state, "error");
  auto d = s.DownloadNow();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "updatersvc: no release approved for download");

  directives_->directive = Offer("latest");
  r = s.CheckNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updatersvc: directive target version is invalid");

  // With a valid directive but no release from the updater the check succeeds, and the target of
  // the earlier checks is cleared.
  directives_->directive = Offer("1.2.3");
  runtime_.release.reset();
  r = s.CheckNow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "up-to-date");
  EXPECT_EQ(r->target_version, "");
}

TEST_F(CoordinatorTest, AFailedDirectiveKeepsThePolicyAndMarksTheCheck) {
  Service& s = Started();
  Directive d = Offer("1.1.0", 500);
  d.message = "kept";
  directives_->directive = d;
  runtime_.release = Release("1.1.0");
  ASSERT_TRUE(s.CheckNow());
  // Set after a good check, so there is a policy to lose. The message and revision 500 must
  // survive a fetch that fails.
  directives_->error = "context deadline exceeded";
  auto r = s.CheckNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updatersvc: fetch update directive: context deadline exceeded");
  const auto status = s.GetStatus();
  EXPECT_EQ(status.last_error, "update_check_failed");
  EXPECT_EQ(status.policy_message, "kept");
  EXPECT_EQ(status.policy_revision_unix_ms, 500);
  EXPECT_NE(status.last_checked_at, "");
  EXPECT_THAT(StoredRow(kLastCheckKey), HasSubstr(R"("targetVersion":"1.1.0")"));
}

// ---- Single flight -----------------------------------------------------------------------------

TEST_F(CoordinatorTest, ConcurrentManualChecksShareOne) {
  Service& s = Started();
  directives_->hold.Arm();
  // Each result is written by one thread and read after that thread has been joined.
  base::Result<events::UpdateStatus> a, b;
  std::thread first([&] { a = s.CheckNow(); });
  ASSERT_TRUE(directives_->hold.WaitEntered(1));
  std::thread second([&] { b = s.CheckNow(); });
  // The second caller joins the running check (it would otherwise wait for the flow lock and
  // fetch the directive again).
  const auto bound = std::chrono::steady_clock::now() + kBound;
  // The latch may open only once both callers are in the same check. If it opened sooner, the
  // first check could end before the second caller arrived, and the directive would be fetched
  // twice.
  while (ServiceTestAccess::ManualParticipants(s) < 2 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ServiceTestAccess::ManualParticipants(s), 2);
  directives_->hold.Open();
  first.join();
  second.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(directives_->calls, 1);
}

TEST_F(CoordinatorTest, AManualCheckDuringAPeriodicOneWaitsAndRunsItsOwn) {
  Service& s = Started();
  // Armed while the loop is still in its first second, so the periodic check is the first caller
  // held.
  directives_->hold.Arm();
  RunPeriodicCheck();
  ASSERT_TRUE(directives_->hold.WaitEntered(1));
  EXPECT_EQ(s.GetStatus().state, "checking-directive");
  std::atomic<bool> done{false};
  std::thread manual([&] {
    auto r = s.CheckNow();
    EXPECT_TRUE(r);
    done = true;
  });
  // Cannot be true yet: the manual check either waits for the periodic one or is held at the latch
  // itself. The two calls counted at the end show that it fetched the directive for itself and did
  // not take the periodic result.
  EXPECT_FALSE(done);
  directives_->hold.Open();
  manual.join();
  EXPECT_EQ(directives_->calls, 2);
  EXPECT_TRUE(app_.WaitFor(StateIs("checking")));
}

// ---- Download and progress ---------------------------------------------------------------------

TEST_F(CoordinatorTest, DownloadNeedsAnApprovedRelease) {
  Service& s = Started();
  auto d = s.DownloadNow();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "updatersvc: no release approved for download");
  EXPECT_EQ(s.GetStatus().state, "error");
  EXPECT_EQ(s.GetStatus().last_error, "update_download_failed");

  directives_->directive = Offer("1.1.0");
  runtime_.release = Release("1.1.0");
  ASSERT_TRUE(s.CheckNow());
  runtime_.download_error = base::Error::New("selfupdate: chunk digest mismatch");
  d = s.DownloadNow();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "updatersvc: download and install: selfupdate: chunk digest mismatch");
  EXPECT_EQ(s.GetStatus().last_error, "update_download_failed");

  // No new check is made here: the approval outlives the failed download, and a second try works
  // at once.
  runtime_.download_error = {};
  d = s.DownloadNow();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "ready");
  EXPECT_EQ(d->staged_version, "1.1.0");
  EXPECT_TRUE(d->ready);
  EXPECT_EQ(runtime_.restarts, 0) << "a manual download never restarts";
}

// A download that does not end by itself: a check answers meanwhile, the user can cancel it, and
// Stop (the shutdown hook) ends it.
TEST_F(CoordinatorTest, AManualDownloadThatHangsIsAnsweredCanceledAndStopped) {
  Service& s = Started();
  directives_->directive = Offer("1.1.0");
  runtime_.release = Release("1.1.0");
  ASSERT_TRUE(s.CheckNow());
  runtime_.hold_download = true;
  // Cancel comes first because the service still works after it, and the second round downloads
  // the same approved release. After Stop a download fails.
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped" : "canceled");
    // Without this the second round would find the "downloading" status of the first and go on
    // before its own download had begun.
    app_.Clear();
    auto download = std::async(std::launch::async, [&s] { return s.DownloadNow(); });
    ASSERT_TRUE(app_.WaitFor(StateIs("downloading")));
    auto check = std::async(std::launch::async, [&s] { return s.CheckNow(); });
    ASSERT_EQ(check.wait_for(kBound), std::future_status::ready)
        << "a check waits for the download";
    auto checked = check.get();
    ASSERT_TRUE(checked);
    // The check reports the download in progress and does not replace its state.
    EXPECT_EQ(checked->state, "downloading");
    if (by_stop) {
      s.Stop();
    } else {
      s.CancelDownload();
    }
    ASSERT_EQ(download.wait_for(kBound), std::future_status::ready) << "the download goes on";
    auto done = download.get();
    if (by_stop) {
      EXPECT_FALSE(done);
      // A download asked for while the client quits ends at once too.
      auto late = std::async(std::launch::async, [&s] { return s.DownloadNow(); });
      ASSERT_EQ(late.wait_for(kBound), std::future_status::ready) << "a late download goes on";
      EXPECT_FALSE(late.get());
    } else {
      // Canceling is the user's choice and not a failure: the call succeeds, the release is on
      // offer again and no error is shown.
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(done->state, "update-available");
      EXPECT_EQ(done->last_error, "");
    }
  }
}

// A download of the staged release again that fails: ready only while the updater still has it.
TEST_F(CoordinatorTest, AFailedDownloadLeavesReadyOnlyWithAStagedRelease) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the staged release went" : "the staged release stayed");
    Service& s = Started();
    Stage(s, "1.1.0");
    // Set after Stage, so that the first download succeeds and the second one fails.
    runtime_.download_error = base::Error::New("selfupdate: chunk digest mismatch");
    runtime_.lose_staged = lost;
    ASSERT_FALSE(s.DownloadNow());
    const auto st = s.GetStatus();
    EXPECT_EQ(st.ready, !lost);
    EXPECT_EQ(st.staged_version, lost ? "" : "1.1.0");
    // The restart must agree with the `ready` flag: it works while the updater holds the file and
    // is refused once the file has gone.
    auto restart = s.RestartNow();
    EXPECT_EQ(static_cast<bool>(restart), !lost);
    runtime_.download_error = {};
    runtime_.state = "idle";
    runtime_.path.clear();
  }
}

TEST_F(CoordinatorTest, ProgressIsThrottledButChangesAndEndsPassAtOnce) {
  Service& s = Started();
  auto progress = s.ProgressCallback();
  app_.Clear();
  // The callback sends on the calling thread, so the count can be read right after each report
  // without waiting.
  auto sent = [&] { return app_.Events().size(); };
  progress({.stage = "downloading", .percent = 10, .current = 10, .total = 100});
  EXPECT_EQ(sent(), 1u);
  // The two advances in this test add up to 250 ms. That is less than the loop's first second, so
  // no periodic check runs and adds statuses of its own.
  clock_->Advance(milliseconds(50));
  progress({.stage = "downloading", .percent = 20, .current = 20, .total = 100});
  EXPECT_EQ(sent(), 1u) << "same stage and total within 125 ms";
  progress({.stage = "downloading", .percent = 20, .current = 20, .total = 200});
  EXPECT_EQ(sent(), 2u) << "a new total";
  progress({.stage = "reconstructing", .current = 1, .total = 200});
  EXPECT_EQ(sent(), 3u) << "a new stage";
  progress({.stage = "reconstructing", .percent = 100, .current = 200, .total = 200});
  EXPECT_EQ(sent(), 4u) << "the final report";
  // Neither of these is sent, one for a negative count and the other for a negative percentage.
  progress({.stage = "reconstructing", .current = -1, .total = 200});
  progress({.stage = "reconstructing", .percent = -3});
  EXPECT_EQ(sent(), 4u);
  clock_->Advance(milliseconds(200));
  progress({.stage = "reconstructing",
            .percent = 50,
            .current = 100,
            .total = 200,
            .reused_bytes = 7,
            .downloaded_bytes = 8,
            .network_total_bytes = 9,
            .payload_written_bytes = 10,
            .payload_total_bytes = 11,
            .resumable = true});
  ASSERT_EQ(sent(), 5u) << "after 125 ms";
  const auto last = app_.Events().back();
  EXPECT_EQ(last.progress_current, 100);
  EXPECT_EQ(last.reused_bytes, 7);
  EXPECT_EQ(last.payload_total_bytes, 11);
  EXPECT_TRUE(last.resumable);
  EXPECT_EQ(last.state, "idle") << "progress never changes the state";
}

TEST_F(CoordinatorTest, AnUnknownErrorCodeIsReportedAsUpdateFailed) {
  Service& s = Started();
  // The code is mapped when the status is read: spaces are trimmed, a known code passes, an
  // unknown one becomes "update_failed", and an empty one stays empty.
  ServiceTestAccess::SetLastError(s, "something_else");
  EXPECT_EQ(s.GetStatus().last_error, "update_failed");
  ServiceTestAccess::SetLastError(s, " update_check_failed ");
  EXPECT_EQ(s.GetStatus().last_error, "update_check_failed");
  ServiceTestAccess::SetLastError(s, "");
  EXPECT_EQ(s.GetStatus().last_error, "");
}

// ---- The automatic path ------------------------------------------------------------------------

TEST_F(CoordinatorTest, APeriodicCheckDownloadsAndRestartsWhenIdle) {
  Started();
  directives_->directive = Offer("1.1.0");
  runtime_.release = Release("1.1.0");
  // One advance does two things: it ends the loop's first sleep, and it makes the user idle for
  // longer than the delay of 300 s. The restart therefore needs no further wait.
  RunPeriodicCheck(minutes(10));  // the user left 10 minutes ago
  ASSERT_TRUE(app_.WaitFor(StateIs("restarting")));
  EXPECT_EQ(runtime_.downloads, 1);
  svc_.reset();  // joins the waiter
  EXPECT_EQ(runtime_.restarts, 1);
  // After a successful restart call no new work may be admitted, since the process is about to be
  // replaced.
  EXPECT_FALSE(gate_->Admit([] { return base::Ok(); })) << "the gate stays closed";
}

TEST_F(CoordinatorTest, AManualCheckFindingTheStagedReleaseStartsNothing) {
  Service& s = Started();
  Stage(s, "1.1.0");
  auto r = s.CheckNow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "ready");
  EXPECT_EQ(runtime_.downloads, 1);
  EXPECT_EQ(runtime_.restarts, 0);
  // The periodic one finds it ready and restarts.
  RunPeriodicCheck(minutes(10));
  ASSERT_TRUE(app_.WaitFor(StateIs("restarting")));
  EXPECT_EQ(runtime_.downloads, 1);
}

// Whatever the directive allows, nothing restarts under running work, each kind on its own.
TEST_F(CoordinatorTest, NoRestartWhileWorkRuns) {
  struct Case {
    const char* what;
    std::atomic<bool>* flag;
    const char* reason;
  };
  const Case cases[] = {{"a diagnosis session", &agent_, "diagnosis_session_running"},
                        {"a scheduled run", &scheduled_, "diagnosis_session_running"},
                        {"a subprocess or terminal", &processes_, "subprocess_running"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.Clear();
    // The updater is shared by the cases, so the count starts again for each.
    runtime_.restarts = 0;
    *c.flag = true;
    Service& s = Started();
    Stage(s, "1.1.0");
    // Earlier cases have slept for 30 s too, so the waits below are counted from here.
    const int waits = clock_->Sleeps(seconds(30));
    RunPeriodicCheck(minutes(10));
    ASSERT_TRUE(app_.WaitFor([&](const auto& st) {
      return st.state == "waiting-for-idle" && st.auto_apply_blocked_reason == c.reason;
    }));
    // The user's own restart is refused for the same reason. Running work blocks both paths.
    auto manual = s.RestartNow();
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message(), std::string("updatersvc: restart blocked: ") + c.reason);
    // The waiter looks again every 30 s.
    ASSERT_TRUE(clock_->WaitForSleep(seconds(30), waits + 1));
    clock_->Advance(seconds(30));
    // A second sleep shows that the waiter has looked again, found the work still running and gone
    // back to waiting.
    ASSERT_TRUE(clock_->WaitForSleep(seconds(30), waits + 2));
    EXPECT_EQ(runtime_.restarts, 0);
    *c.flag = false;
    clock_->Advance(seconds(30));
    ASSERT_TRUE(app_.WaitFor(StateIs("restarting")));
    svc_.reset();
    EXPECT_EQ(runtime_.restarts, 1);
    // The successful restart has left the shared gate closed. It is reopened for the next case,
    // whose restart must get through it.
    gate_->Cancel();
  }
}

// Each periodic check that finds the release ready while work runs would add a waiter, and every
// one of them looks at the same things every 30 s for as long as the work runs.
TEST_F(CoordinatorTest, OneWaiterWaitsHoweverManyChecksFindTheReleaseReady) {
  processes_ = true;
  Service& s = Started();
  Stage(s, "1.1.0");
  RunPeriodicCheck(minutes(10));
  for (int check = 1; check <= 3; ++check) {
    // The loop sleeps for 6 hours after each check, so the nth such sleep means that n checks are
    // complete. Each has found the release ready with the subprocess still running, and the number
    // of tasks stays at 1.
    ASSERT_TRUE(clock_->WaitForSleep(hours(6), check)) << "check " << check << " has run";
    EXPECT_EQ(s.TasksRunningForTesting(), 1u) << "after check " << check;
    clock_->Advance(hours(6));
  }
  EXPECT_EQ(runtime_.restarts, 0);
}

TEST_F(CoordinatorTest, WorkAdmittedInTheLastMomentStopsTheRestart) {
  // The work starts just as the gate closes: the busy test under the gate sees it.
  std::atomic<bool> armed{false};
  std::atomic<int> asked{0};
  Service& s =
      Started([&](Options& o) { o.busy.processes_running = [&] { return armed && ++asked > 1; }; });
  Stage(s, "1.1.0");
  armed = true;
  auto r = s.RestartNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updatersvc: restart blocked by newly admitted work");
  EXPECT_EQ(runtime_.restarts, 0);
  EXPECT_TRUE(gate_->Admit([] { return base::Ok(); })) << "the gate opens again";
  // The callback refers to locals of this test, which are gone before TearDown runs. The service
  // must end here.
  svc_.reset();
}

TEST_F(CoordinatorTest, TheUserMustBeIdleForTheDelay) {
  Service& s = Started();
  Stage(s, "1.1.0");
  // Active in the interface 10 minutes ago, at the keyboard elsewhere 2 minutes ago.
  s.NotifyUserActivity();
  // The shorter of the two idle times decides: 120 s at the keyboard against 600 s in the
  // interface. Of the 300 s asked for, 180 are left.
  SetIdle({minutes(2), true});
  RunPeriodicCheck(minutes(10));
  ASSERT_TRUE(app_.WaitFor([](const auto& st) {
    return st.state == "waiting-for-idle" && st.auto_apply_blocked_reason == "user_active";
  }));
  // 180 s are left; the waiter looks again after 30.
  ASSERT_TRUE(clock_->WaitForSleep(seconds(30)));
  EXPECT_EQ(runtime_.restarts, 0);
  // Set before the clock moves, since the waiter reads it as soon as it wakes. With 295 s idle
  // just 5 s are missing, so it sleeps for those and not for another 30.
  SetIdle({minutes(4) + seconds(55), true});
  clock_->Advance(seconds(30));
  ASSERT_TRUE(clock_->WaitForSleep(seconds(5))) << "the rest of the delay";
  // Exactly the delay, 300 s, is enough.
  SetIdle({minutes(5), true});
  clock_->Advance(seconds(5));
  ASSERT_TRUE(app_.WaitFor(StateIs("restarting")));
}

TEST_F(CoordinatorTest, WithoutAnIdleReadingTheWaiterStopsAndTheUserRestarts) {
  Service& s = Started();
  Stage(s, "1.1.0");
  // The `false` says that there is no reading, so the zero does not count as an active user. The
  // waiter gives up and the state goes back to "ready", because without a reading it could not
  // tell when to restart.
  SetIdle({milliseconds(0), false});
  RunPeriodicCheck(minutes(10));
  ASSERT_TRUE(app_.WaitFor([](const auto& st) {
    return st.state == "ready" && st.auto_apply_blocked_reason == "system_idle_unavailable";
  }));
  EXPECT_EQ(runtime_.restarts, 0);
  // The user's own restart does not depend on the idle time.
  auto r = s.RestartNow();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "restarting");
  EXPECT_EQ(runtime_.restarts, 1);
  EXPECT_TRUE(s.RestartNow()) << "a later restart does nothing";
  EXPECT_EQ(runtime_.restarts, 1);
}

TEST_F(CoordinatorTest, SettingsAndDirectiveCanKeepTheRestartManual) {
  struct Case {
    const char* what;
    bool local;
    bool server;
    const char* reason;
  };
  // Either side alone can forbid the restart, and the reason names which one did. The download
  // stays allowed by both, so the release is still fetched and staged.
  const Case cases[] = {{"local setting off", false, true, "local_auto_restart_disabled"},
                        {"directive says no", true, false, "server_auto_restart_disabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.Clear();
    Service& s = Started();
    ASSERT_TRUE(s.SetSettings({true, c.local, ""}));
    directives_->directive = Offer("1.1.0");
    directives_->directive.auto_restart_when_idle = c.server;
    runtime_.release = Release("1.1.0");
    RunPeriodicCheck(minutes(10));
    ASSERT_TRUE(app_.WaitFor(StateIs("ready")));
    EXPECT_EQ(s.GetStatus().auto_apply_blocked_reason, c.reason);
    EXPECT_EQ(runtime_.restarts, 0);
    svc_.reset();
    // The updater outlives the service. Left at "ready", it would let the next case find a staged
    // release without downloading one.
    runtime_.state = "idle";
  }
}

TEST_F(CoordinatorTest, RestartNeedsAStagedUpdate) {
  Service& s = Started();
  auto r = s.RestartNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updatersvc: update is not ready");
  // A refusal must leave the gate as it was, or ordinary work would be locked out by a restart
  // that did not happen.
  EXPECT_TRUE(gate_->Admit([] { return base::Ok(); })) << "the gate is open";
}

TEST_F(CoordinatorTest, RestartFailuresAreShownAndReopenTheGate) {
  struct Case {
    const char* what;
    base::Error err;
    const char* state;
    const char* last_error;
    const char* reason;
  };
  // An ordinary failure is an error. Its reason is "user_active" because the clock has not moved
  // since the service started, whatever the keyboard says. A helper that did not start is
  // recognized inside the wrapped error and leaves the update "ready" without an error code, so
  // that the reason alone explains it.
  const Case cases[] = {
      {"the swap failed", base::Error::New("rename: permission denied"), "error",
       "update_restart_failed", "user_active"},
      {"the helper did not start", base::Error::Wrap("relaunch", kHelperStartFailed), "ready", "",
       "updater_helper_start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service& s = Started();
    Stage(s, "1.1.0");
    runtime_.restart_error = c.err;
    auto r = s.RestartNow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "updatersvc: restart: " + c.err.message());
    const auto status = s.GetStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.last_error, c.last_error);
    EXPECT_EQ(status.auto_apply_blocked_reason, c.reason);
    EXPECT_TRUE(gate_->Admit([] { return base::Ok(); }));
    svc_.reset();
    runtime_.state = "idle";
  }
}

TEST_F(CoordinatorTest, StopEndsTheLoopAndAStartAfterItRunsAgain) {
  Service& s = Started();
  s.Stop();
  // A second stop in a row does no harm.
  s.Stop();
  EXPECT_EQ(directives_->calls, 0);
  EXPECT_TRUE(s.Start());
  // The first service loop already slept once for a second, so the second such sleep belongs to
  // the new loop. Advancing the clock before it would not bring the check.
  ASSERT_TRUE(clock_->WaitForSleep(seconds(1), 2));
  RunPeriodicCheck();
  ASSERT_TRUE(app_.WaitFor(StateIs("up-to-date")));
  EXPECT_EQ(directives_->calls, 1);
}

}  // namespace
}  // namespace fenwyr::updatersvc
