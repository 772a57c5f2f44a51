/*
 * Runs the scheduled-task poller against an in-process fake service and a fake session runner, and
 * checks the conversions between tasks, messages and JSON. A poller test queues batches of due
 * runs, starts the service, and waits for a condition on what the fake has seen. Claims and
 * reports reach the fake through the two callbacks in Options, while a run's prompt tells the
 * runner how its session ends. The fake keeps its state under one mutex and condition variable, so
 * tests wait on events and not on elapsed time. Stop joins the poller, after which the recorded
 * vectors can be read directly.
 */
#include "internal/services/scheduledsvc/scheduledsvc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "internal/connect/code.h"
#include "internal/services/scheduledsvc/journal.h"

namespace fenwyr::scheduledsvc {

// Service names this struct as a friend, which is how the tests reach its private members. The
// getters take the service's own mutex because the poller thread works on the same state, and they
// return copies, so a test can wait on the context without holding that lock.
struct ServiceTestAccess {
  static void Wake(Service& s) { s.Wake(); }
  static bool AwaitingSignIn(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.awaiting_sign_in_;
  }
  // The poller's context as its last Start made it.
  static base::Context LoopContext(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.loop_ctx_;
  }
};

namespace {

using namespace std::chrono_literals;

// Every wait in these tests is for a condition; the bound only turns a hang into a failure.
constexpr auto kPatience = 60s;

// The word is compared trimmed and without regard to case, but as a whole: " CRON " is cron, while
// "cron job" falls back to interval like other unknown words and the empty string.
TEST(ConversionTest, ScheduleKindGoesOutAsCronOnlyForTheWordCron) {
  struct Case {
    std::string kind;
    v1::ScheduleKind want;
  };
  const Case cases[] = {
      {"cron", v1::SCHEDULE_KIND_CRON},        {" CRON ", v1::SCHEDULE_KIND_CRON},
      {"Cron\t", v1::SCHEDULE_KIND_CRON},      {"interval", v1::SCHEDULE_KIND_INTERVAL},
      {"daily", v1::SCHEDULE_KIND_INTERVAL},   {"", v1::SCHEDULE_KIND_INTERVAL},
      {"cron job", v1::SCHEDULE_KIND_INTERVAL}};
  for (const auto& c : cases) {
    EXPECT_EQ(TaskToProto({.schedule_kind = c.kind}).schedule_kind(), c.want) << c.kind;
  }
}

// The four times are set to 1 to 4 here so that the zeros expected below prove they were left out,
// not merely unset in the source task.
TEST(ConversionTest, TaskGoesOutTrimmedExceptThePromptAndWithoutItsTimes) {
  const ScheduledTask t{.id = " t1 ",
                        .name = " nightly ",
                        .schedule_kind = "interval",
                        .interval_seconds = 3600,
                        .cron_expr = " 0 9 * * * ",
                        .project_id = " p1\n",
                        .project_root = " /srv/app ",
                        .user_prompt = "  check the logs \n",
                        .model_family = " standard ",
                        .enabled = true,
                        .next_run_at_unix_ms = 1,
                        .last_run_at_unix_ms = 2,
                        .created_at_unix_ms = 3,
                        .updated_at_unix_ms = 4};
  const v1::ScheduledTask p = TaskToProto(t);
  EXPECT_EQ(p.id(), "t1");
  EXPECT_EQ(p.name(), "nightly");
  EXPECT_EQ(p.interval_seconds(), 3600);
  // Both are sent whatever the kind.
  EXPECT_EQ(p.cron_expr(), "0 9 * * *");
  EXPECT_EQ(p.project_id(), "p1");
  EXPECT_EQ(p.project_root(), "/srv/app");
  EXPECT_EQ(p.user_prompt(), "  check the logs \n");
  EXPECT_EQ(p.model_family(), "standard");
  EXPECT_TRUE(p.enabled());
  EXPECT_EQ(p.next_run_at_unix_ms(), 0);
  EXPECT_EQ(p.last_run_at_unix_ms(), 0);
  EXPECT_EQ(p.created_at_unix_ms(), 0);
  EXPECT_EQ(p.updated_at_unix_ms(), 0);
}

// Protobuf keeps enum numbers it has no name for, so 7 and 9 stand for values this client does not
// know. An unknown kind reads as "interval", but an unknown status reads as empty, so it is not
// taken for a real state.
TEST(ConversionTest, WordsReadBack) {
  const std::pair<int, std::string> kinds[] = {
      {0, "interval"}, {1, "interval"}, {2, "cron"}, {7, "interval"}};
  for (const auto& [n, want] : kinds) {
    v1::ScheduledTask p;
    p.set_schedule_kind(static_cast<v1::ScheduleKind>(n));
    EXPECT_EQ(TaskFromProto(p).schedule_kind, want) << n;
  }
  const std::pair<int, std::string> statuses[] = {{0, ""},       {1, "running"}, {2, "success"},
                                                  {3, "failed"}, {4, "pending"}, {9, ""}};
  for (const auto& [n, want] : statuses) {
    v1::ScheduledTaskRun p;
    p.set_status(static_cast<v1::RunStatus>(n));
    EXPECT_EQ(RunFromProto(p).status, want) << n;
  }
}

// A missing schedule_kind stays empty here; the fallback to interval belongs to the message
// conversion, not to JSON. The 14 keys match the fields of ScheduledTask, so a key added to the
// JSON must change this count.
TEST(ConversionTest, TaskJsonKeepsItsKeysAndReadsMissingOnesAsEmpty) {
  const ScheduledTask t =
      base::Json{{"name", "n"}, {"interval_seconds", 60}, {"enabled", true}}.get<ScheduledTask>();
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.interval_seconds, 60);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.schedule_kind, "");
  const base::Json j = t;
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["next_run_at_unix_ms"], 0);
}

// The service's side of the poller: batches of due runs handed out in order, and what it was
// told. Every claim notes how many runs of this client were still under way.
class FakeService {
 public:
  // One batch answers one claim, in the order queued. Once the batches run out, claims are
  // answered with an empty list and do not wait for more.
  void Queue(std::vector<ClaimedRun> batch) {
    base::MutexLock lock(mu_);
    batches_.push_back(std::move(batch));
  }
  // Report attempts answered with these errors first, in order.
  void FailReports(std::vector<base::Error> errs) {
    base::MutexLock lock(mu_);
    // Replaces whatever failures were still queued; one is used up per attempt, and after the last
    // the reports are accepted.
    report_failures_.assign(errs.begin(), errs.end());
  }
  // Claims fail as the resolver does when no credentials are stored.
  void SignOut(bool out) {
    base::MutexLock lock(mu_);
    signed_out_ = out;
  }
  // While held, a claim is recorded but gets no answer, which lets a test act in the middle of a
  // poll. Releasing must notify, because the claim sleeps on the condition variable.
  void HoldClaims(bool hold) {
    base::MutexLock lock(mu_);
    hold_claims_ = hold;
    cv_.NotifyAll();
  }

  base::Result<std::vector<ClaimedRun>> Claim(const base::Context& ctx, int32_t max) {
    base::MutexLock lock(mu_);
    // Recorded before the hold below, so a test can see that a claim has arrived while it is still
    // unanswered. The end of the context does not signal this condition variable, so a held claim
    // returns when something notifies it, and it then still hands out its batch.
    claims_.push_back({max, in_flight_});
    cv_.NotifyAll();
    while (hold_claims_ && !ctx.Done()) cv_.Wait(mu_);
    // Checked before a batch is taken, so a claim made while signed out does not use up queued
    // runs.
    if (signed_out_) {
      return base::Fail(
          base::Error::WithCause("scheduledsvc: not logged in", authsvc::ErrNotLoggedIn()));
    }
    if (batches_.empty()) return std::vector<ClaimedRun>{};
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    return batch;
  }
  base::Status Report(const base::Context&, const RunReport& r) {
    base::MutexLock lock(mu_);
    // An attempt is counted whether or not it is accepted, while reports_ gets the accepted ones.
    // Comparing the two shows how often a report was sent again.
    attempts_.push_back(r);
    // The waiter needs the mutex, which is held until this method returns, so it sees the attempt
    // and its result together although the notification comes first.
    cv_.NotifyAll();
    if (!report_failures_.empty()) {
      auto err = report_failures_.front();
      report_failures_.pop_front();
      return base::Fail(err);
    }
    reports_.push_back(r);
    return base::Ok();
  }

  void RunStarted() {
    base::MutexLock lock(mu_);
    ++in_flight_;
    ++started_;
    cv_.NotifyAll();
  }
  void RunEnded() {
    base::MutexLock lock(mu_);
    --in_flight_;
    cv_.NotifyAll();
  }

  // The in_flight value is taken at the moment the claim arrives, so a value above zero means the
  // poller claimed before its earlier runs had ended.
  struct ClaimSeen {
    int32_t max;
    int in_flight;
  };
  // Waits until `pred` holds of the service's state.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // One deadline covers the whole wait, so a stream of notifications cannot extend it.
    const auto deadline = base::DeadlineAfter(kPatience);
    base::MutexLock lock(mu_);
    while (!pred(*this)) {
      // After a timeout the predicate is tried once more, since the state may have become right
      // just as the wait ran out.
      if (!cv_.WaitUntil(mu_, deadline) && !pred(*this)) return false;
    }
    return true;
  }
  void Notify() {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  // Read only inside WaitFor's predicate or once the poller has stopped.
  std::vector<ClaimSeen> claims_;
  std::vector<RunReport> reports_;
  std::vector<RunReport> attempts_;
  int in_flight_ = 0;
  int started_ = 0;

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<ClaimedRun>> batches_;
  std::deque<base::Error> report_failures_;
  bool hold_claims_ = false;
  bool signed_out_ = false;
};

// Runs a session by what its prompt says: "ok:<session id>", "fail:<error>", "throw", "block"
// (until the context ends, as a session that waits for something), "gate" (until Open).
class FakeRunner : public SessionRunner {
 public:
  explicit FakeRunner(FakeService& svc) : svc_(svc) {}
  RunOutcome RunSession(const base::Context& ctx, const std::string& root,
                        const std::string& prompt, const std::string&,
                        const std::string& title) override {
    svc_.RunStarted();
    // The destructor lowers the in-flight count on every way out, including the throw. It runs
    // before RunSession has returned, so the count is already down when the poller reports the
    // run.
    struct Ended {
      FakeService& svc;
      ~Ended() { svc.RunEnded(); }
    } ended{svc_};
    {
      // The inner scope drops the lock before the session goes on: the gate branch takes the same
      // mutex again, and parallel sessions must be able to record themselves while others wait.
      base::MutexLock lock(mu_);
      roots_.push_back(root);
      titles_.push_back(title);
    }
    if (prompt.starts_with("ok:")) return {prompt.substr(3), {}};
    // The number after the colon becomes the third field of the outcome, the count of refused
    // steps: "refused:2" gives 2 with no error, so the run still counts as a success.
    if (prompt.starts_with("refused:")) return {"sess-r", {}, std::stoi(prompt.substr(8))};
    if (prompt.starts_with("fail:")) return {"", base::Error::New(prompt.substr(5))};
    if (prompt == "throw") throw std::runtime_error("boom");
    if (prompt == "gate") {
      // Waits in slices of 10 ms because the end of the context does not signal cv_. If the gate
      // is open the session succeeds even when the context has ended too; otherwise it falls
      // through to the aborted result.
      base::MutexLock lock(mu_);
      while (!open_ && !ctx.Done()) cv_.WaitFor(mu_, 10ms);
      if (open_) return {"sess-gate", {}};
    } else {
      // Reached by "block" and by prompts that match none of the forms above, so a mistyped prompt
      // hangs until the run limit or Stop ends its context.
      ctx.Wait();
    }
    // An aborted session returns both an id and an error, which lets the tests check that the id
    // survives into the report. The text ends with the context's own message, which tells a
    // deadline from a cancellation.
    return {"sess-aborted",
            base::Error::WithCause("等待会话结束被中止: " + ctx.Err().message(), ctx.Err())};
  }
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  std::vector<std::string> Roots() {
    base::MutexLock lock(mu_);
    return roots_;
  }
  std::vector<std::string> Titles() {
    base::MutexLock lock(mu_);
    return titles_;
  }

 private:
  FakeService& svc_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<std::string> roots_ GUARDED_BY(mu_);
  std::vector<std::string> titles_ GUARDED_BY(mu_);
};

// Every run built here belongs to "task-1" unless the test changes it, which matters where titles
// are looked up by task id.
ClaimedRun Due(std::string id, std::string prompt, std::string root = "/srv/app") {
  return {.run_id = std::move(id),
          .task_id = "task-1",
          .project_root = std::move(root),
          .user_prompt = std::move(prompt),
          .model_family = "standard"};
}

class PollerTest : public ::testing::Test {
 protected:
  // Replaces the claim and report callbacks of the given options and keeps the rest, so the null
  // token source is not needed for either call. The callbacks capture the fixture, so the service
  // must be destroyed first; as a local of the test body it is.
  std::unique_ptr<Service> Make(Options o = {}) {
    o.claim = [this](const base::Context& ctx, int32_t max) { return fake_.Claim(ctx, max); };
    o.report = [this](const base::Context& ctx, const RunReport& r) {
      return fake_.Report(ctx, r);
    };
    auto svc = std::make_unique<Service>(nullptr, "", std::move(o));
    InjectSessionRunner(svc.get(), runner_);
    return svc;
  }
  std::string JournalPath() { return (dir_ / "scheduled-runs.json").string(); }
  // Counts accepted reports, not attempts, so a refused report does not satisfy it.
  bool Reported(size_t n) {
    return fake_.WaitFor([n](const FakeService& f) { return f.reports_.size() >= n; });
  }

  void SetUp() override {
    // The process id and test name keep tests running in parallel out of one another's journals.
    // Removing the directory first clears what a killed process with the same id may have left,
    // which the poller would otherwise read as unreported runs.
    dir_ = std::filesystem::temp_directory_path() /
           ("scheduledsvc-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // Declared before runner_, which holds a reference to it, so that it is destroyed after the
  // runner.
  FakeService fake_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>(fake_);
};

TEST_F(PollerTest, StartNeedsARunnerAndASecondStartDoesNothing) {
  Service bare(nullptr);
  auto st = bare.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scheduledsvc: session runner is not injected");
  bare.Stop();  // not started: returns at once

  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() >= 1; }));
  svc->Stop();
  svc->Stop();
  // The first poll comes at once, so a second loop would have added a second claim. The default
  // interval of 30 seconds keeps ticks out of the count.
  EXPECT_EQ(fake_.claims_.size(), 1u) << "one poller, one first poll";
  // Started again, it polls at once again.
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() >= 2; }));
  svc->Stop();
}

TEST_F(PollerTest, DueRunsRunSideBySideAndTheNextClaimWaitsForTheirReports) {
  fake_.Queue({Due("r1", "gate"), Due("r2", "gate"), Due("r3", "gate")});
  fake_.Queue({Due("r4", "ok:sess-4")});
  auto svc = Make({.poll_interval = 10ms});
  ASSERT_TRUE(svc->Start());
  // All three are under way at once: were they run one after another, the first would never end.
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.in_flight_ == 3; }));
  // Woken while three runs are held at the gate, and with ticks every 10 ms, a poller that did not
  // wait for its reports would claim now and record three runs in flight.
  ServiceTestAccess::Wake(*svc);
  ServiceTestAccess::Wake(*svc);
  runner_->Open();
  ASSERT_TRUE(Reported(4));
  svc->Stop();

  ASSERT_GE(fake_.claims_.size(), 2u);
  for (const auto& c : fake_.claims_) {
    EXPECT_EQ(c.max, kMaxClaim);
    EXPECT_EQ(c.in_flight, 0) << "a claim came while runs were under way";
  }
  std::map<std::string, RunReport> by_id;
  for (const auto& r : fake_.reports_) by_id[r.run_id] = r;
  ASSERT_EQ(by_id.size(), 4u);
  // The map would hide a run reported twice, so the length of the list is checked as well.
  EXPECT_EQ(fake_.reports_.size(), 4u);
  EXPECT_TRUE(by_id["r1"].success);
  EXPECT_EQ(by_id["r1"].session_id, "sess-gate");
  EXPECT_EQ(by_id["r4"].session_id, "sess-4");
  EXPECT_EQ(by_id["r4"].error, "");
}

TEST_F(PollerTest, WakeUpsDuringAPollMergeIntoOneFurtherPoll) {
  // Long enough that no tick comes during the test.
  auto svc = Make({.poll_interval = std::chrono::hours(1)});
  // Holding the first claim keeps its poll open, so the five wake-ups below fall inside it.
  fake_.HoldClaims(true);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 1; }));
  for (int i = 0; i < 5; ++i) ServiceTestAccess::Wake(*svc);
  fake_.HoldClaims(false);
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 2; }));
  // A later wake-up polls once more: the count shows the five above made one poll.
  ServiceTestAccess::Wake(*svc);
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 3; }));
  svc->Stop();
  // One first poll, one for the five merged wake-ups and one for the last make 3; without merging
  // there would be at least 6.
  EXPECT_EQ(fake_.claims_.size(), 3u);
}

TEST_F(PollerTest, NobodySignedInStopsThePollingUntilSomeoneSignsIn) {
  // A tick every millisecond: were ticks polling while nobody is signed in, claims would pile up.
  auto svc = Make({.poll_interval = 1ms});
  fake_.SignOut(true);
  ASSERT_TRUE(svc->Start());
  // The flag belongs to the service and the fake is not notified when it changes, so it is polled
  // here instead of through WaitFor.
  const auto deadline = base::DeadlineAfter(kPatience);
  while (!ServiceTestAccess::AwaitingSignIn(*svc) && base::Clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(ServiceTestAccess::AwaitingSignIn(*svc));
  EXPECT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 1; }));

  // Credentials and the batch are put in place before SignedIn, so that the poll it sets off finds
  // both.
  fake_.SignOut(false);
  fake_.Queue({Due("r1", "ok:sess-1")});
  svc->SignedIn();
  ASSERT_TRUE(Reported(1));
  // Signed in, the ticks poll again.
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() >= 4; }));
  svc->Stop();
  EXPECT_EQ(fake_.reports_[0].session_id, "sess-1");
}

TEST_F(PollerTest, ARunIsNamedAfterItsTaskAndItsRefusedStepsAreCounted) {
  Options o{.poll_interval = std::chrono::hours(1)};
  // The matching task is listed second, so a lookup by position would give the wrong name. The
  // name is trimmed on its way to the title, and a run whose task is not in the list still runs,
  // with an empty title.
  o.list_tasks = [](const base::Context&) -> base::Result<std::vector<ScheduledTask>> {
    return std::vector<ScheduledTask>{{.id = "task-2", .name = "other"},
                                      {.id = "task-1", .name = " Nightly check "}};
  };
  auto r1 = Due("r1", "refused:2");
  auto r2 = Due("r2", "ok:sess-2");
  r2.task_id = "task-gone";
  fake_.Queue({r1, r2});
  auto svc = Make(o);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Reported(2));
  svc->Stop();
  std::map<std::string, RunReport> by_id;
  for (const auto& r : fake_.reports_) by_id[r.run_id] = r;
  EXPECT_TRUE(by_id["r1"].success);
  EXPECT_EQ(by_id["r1"].session_id, "sess-r");
  // A successful run may carry text in its error field: here the note on the two steps that were
  // refused.
  EXPECT_EQ(by_id["r1"].error, RefusedStepsNote(2));
  EXPECT_TRUE(by_id["r1"].error.starts_with("2 "));
  EXPECT_EQ(by_id["r2"].error, "");
  auto titles = runner_->Titles();
  // The two runs are side by side and may start in either order, so the titles are sorted before
  // comparing.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"", "Nightly check"}));
}

TEST_F(PollerTest, EveryOutcomeIsReportedOnceWithItsText) {
  fake_.Queue({Due("ok", "ok:sess-1"), Due("fail", "fail:会话被取消"), Due("crash", "throw"),
               Due("extra", "ok:never")});
  auto svc = Make({.poll_interval = std::chrono::hours(1)});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Reported(4));
  svc->Stop();

  ASSERT_EQ(fake_.reports_.size(), 4u);
  std::map<std::string, RunReport> by_id;
  for (const auto& r : fake_.reports_) by_id[r.run_id] = r;
  EXPECT_TRUE(by_id["ok"].success);
  EXPECT_EQ(by_id["ok"].session_id, "sess-1");
  EXPECT_FALSE(by_id["fail"].success);
  EXPECT_EQ(by_id["fail"].error, "会话被取消");
  EXPECT_FALSE(by_id["crash"].success);
  // An exception from the runner becomes the error of its own run; the other runs of the batch and
  // the poller carry on.
  EXPECT_EQ(by_id["crash"].error, "执行定时任务时发生 panic: boom");
  // A fourth run in one claim is the service's mistake: reported, never started.
  EXPECT_FALSE(by_id["extra"].success);
  EXPECT_EQ(by_id["extra"].error, kTooMany);
  // A root is recorded as soon as a session starts, so three roots for four runs show that the
  // extra one never reached the runner.
  EXPECT_EQ(runner_->Roots().size(), 3u);
}

TEST_F(PollerTest, EveryRunOfAnAnswerFarPastTheLimitIsReportedOnce) {
  // An answer may hold up to the claim's entry limit; the journal keeps only the first of them,
  // but the service has marked every one claimed.
  std::vector<ClaimedRun> flood;
  flood.reserve(1000);
  for (int i = 0; i < 1000; ++i) flood.push_back(Due("r" + std::to_string(i), "ok:sess"));
  // The batch holds 1002 entries but 1000 distinct ids. One duplicate lies in the part that is
  // turned away and one among the three that run, so both paths must drop repeats.
  flood.push_back(Due("r40", "ok:sess"));  // named twice
  flood.push_back(Due("r1", "ok:sess"));   // named twice, among those that run
  fake_.Queue(std::move(flood));
  auto svc = Make({.poll_interval = 10ms, .journal_path = JournalPath()});
  ASSERT_TRUE(svc->Start());
  // The next claim waits for the reports of the one before, so a second claim means the whole
  // batch is dealt with. Waiting for 1000 reports would stop too early to notice a duplicate sent
  // after them.
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() >= 2; }));
  svc->Stop();

  // Three run, every other one is reported as not run; each once.
  ASSERT_EQ(fake_.reports_.size(), 1000u);
  std::map<std::string, RunReport> by_id;
  for (const auto& r : fake_.reports_) by_id[r.run_id] = r;
  ASSERT_EQ(by_id.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) {
    const auto it = by_id.find("r" + std::to_string(i));
    ASSERT_NE(it, by_id.end()) << i;
    EXPECT_EQ(it->second.success, i < static_cast<size_t>(kMaxClaim)) << i;
    if (i >= static_cast<size_t>(kMaxClaim)) {
      EXPECT_EQ(it->second.error, kTooMany) << i;
    }
  }
  EXPECT_EQ(runner_->Roots().size(), static_cast<size_t>(kMaxClaim));
}

TEST_F(PollerTest, ARunPastItsLimitIsStoppedThenReported) {
  fake_.Queue({Due("slow", "block")});
  auto svc = Make({.poll_interval = std::chrono::hours(1), .run_limit = 50ms});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Reported(1));
  // The report came after the runner had returned, that is after it stopped the session.
  EXPECT_EQ(fake_.in_flight_, 0);
  svc->Stop();
  const RunReport& r = fake_.reports_.at(0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.session_id, "sess-aborted");
  // The poller puts the limit in front of the runner's own error and keeps that error whole, down
  // to the context's message.
  EXPECT_EQ(r.error,
            "执行超过 50ms 上限被中止（会话及其工具已停止）: 等待会话结束被中止: context "
            "deadline exceeded");
}

TEST_F(PollerTest, StopEndsTheRunsUnderWayAndReportsThem) {
  fake_.Queue({Due("a", "block"), Due("b", "block")});
  auto svc = Make({.poll_interval = std::chrono::hours(1)});
  ASSERT_TRUE(svc->Start());
  // Both sessions must have started before Stop; a run caught earlier would be reported as not
  // executed and not as aborted.
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.in_flight_ == 2; }));
  svc->Stop();
  // Stop returned after both were reported.
  ASSERT_EQ(fake_.reports_.size(), 2u);
  for (const auto& r : fake_.reports_) {
    EXPECT_FALSE(r.success);
    // The context was canceled and did not run out of time, so the text about the run limit is
    // absent.
    EXPECT_EQ(r.error, "等待会话结束被中止: context canceled") << r.run_id;
  }
}

TEST_F(PollerTest, RunsHandedOutWhileTheClientStopsAreReportedNotLeftClaimed) {
  fake_.Queue({Due("late", "ok:never")});
  fake_.HoldClaims(true);
  auto svc = Make({.poll_interval = std::chrono::hours(1)});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 1; }));
  // Stop returns once the loop has ended, and the loop is still inside the held claim, so it needs
  // a thread of its own.
  std::thread stopping([&] { svc->Stop(); });
  // Waiting until the loop's context has ended makes sure the batch arrives after the stop began,
  // not just before it.
  ServiceTestAccess::LoopContext(*svc).Wait();
  // The claim the service was answering when the client began to stop comes back now.
  fake_.HoldClaims(false);
  stopping.join();
  EXPECT_TRUE(runner_->Roots().empty());
  ASSERT_EQ(fake_.reports_.size(), 1u);
  EXPECT_EQ(fake_.reports_[0].run_id, "late");
  EXPECT_FALSE(fake_.reports_[0].success);
  EXPECT_EQ(fake_.reports_[0].error, kClientExiting);
}

TEST_F(PollerTest, AReportTheServiceDidNotTakeIsSentAgainUntilItIs) {
  // Both errors count as passing troubles: the service cannot be reached, or nobody is signed in.
  // The report stays pending and goes out again with a later poll.
  fake_.FailReports({connect::NewError(connect::Code::kUnavailable, "down"),
                     base::Error::New("scheduledsvc: not logged in")});
  fake_.Queue({Due("r1", "ok:sess-1")});
  auto svc = Make({.poll_interval = 10ms});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Reported(1));
  // One more poll: nothing is sent a fourth time.
  const size_t claims = fake_.claims_.size();
  ASSERT_TRUE(fake_.WaitFor([claims](const FakeService& f) { return f.claims_.size() > claims; }));
  svc->Stop();
  // Two failed attempts and one accepted make 3.
  EXPECT_EQ(fake_.attempts_.size(), 3u);
  EXPECT_EQ(fake_.reports_.size(), 1u);
  EXPECT_EQ(fake_.reports_[0].session_id, "sess-1");
}

TEST_F(PollerTest, AReportTheServiceRefusesForGoodIsNotSentAgain) {
  // This code says the service will not take the report however often it is sent, so the run is
  // dropped after one attempt.
  fake_.FailReports(
      {connect::NewError(connect::Code::kFailedPrecondition, "run already finished")});
  fake_.Queue({Due("r1", "ok:sess-1")});
  auto svc = Make({.poll_interval = 10ms});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.attempts_.size() == 1; }));
  const size_t claims = fake_.claims_.size();
  // Pending reports are sent before a claim, so two further claims leave room for at least one
  // complete poll in which a second attempt would have shown.
  ASSERT_TRUE(
      fake_.WaitFor([claims](const FakeService& f) { return f.claims_.size() > claims + 1; }));
  svc->Stop();
  EXPECT_EQ(fake_.attempts_.size(), 1u);
}

TEST_F(PollerTest, RunsClaimedBeforeACrashAreReportedFailedAfterTheRestartAndNeverRunAgain) {
  {
    // What a killed client left: one run under way, one finished but not reported.
    RunJournal before(JournalPath());
    before.Load();
    auto taken = before.Claim({Due("was-running", "ok:x"), Due("was-done", "ok:y")});
    // An empty unstored list means both entries were written to the file, which is what the
    // service started below reads.
    ASSERT_TRUE(taken.unstored.empty());
    before.Finish(
        {.run_id = "was-done", .task_id = "task-1", .success = true, .session_id = "s-y"});
  }
  // The service hands the first one out again (as one whose claim lapsed would be).
  fake_.Queue({Due("was-running", "ok:again"), Due("new", "ok:sess-new")});
  auto svc = Make({.poll_interval = std::chrono::hours(1), .journal_path = JournalPath()});
  ASSERT_TRUE(svc->Start());
  // The three are "was-running" as crashed, "was-done" with its stored result, and "new" after it
  // ran. The repeated hand-out of "was-running" adds neither a run nor a report.
  ASSERT_TRUE(Reported(3));
  svc->Stop();

  EXPECT_EQ(runner_->Roots().size(), 1u) << "only the new run ran";
  ASSERT_EQ(fake_.reports_.size(), 3u);
  std::map<std::string, RunReport> by_id;
  for (const auto& r : fake_.reports_) by_id[r.run_id] = r;
  EXPECT_FALSE(by_id["was-running"].success);
  EXPECT_EQ(by_id["was-running"].error, kClientCrashed);
  EXPECT_EQ(by_id["was-running"].session_id, "");
  EXPECT_TRUE(by_id["was-done"].success);
  EXPECT_EQ(by_id["was-done"].session_id, "s-y");
  EXPECT_EQ(by_id["new"].session_id, "sess-new");
  // The leftovers went out before the first claim.
  EXPECT_EQ(fake_.reports_[0].run_id, "was-running");
  EXPECT_EQ(fake_.reports_[1].run_id, "was-done");

  // Nothing is left for a third process.
  RunJournal after(JournalPath());
  after.Load();
  EXPECT_EQ(after.Unreported(), 0u);
}

// A damaged journal costs at most what it no longer says; reading it never ends the process.
TEST_F(PollerTest, AJournalWithValuesOfTheWrongKindIsReadAsFarAsItGoes) {
  // A value of the wrong kind reads as if it were missing. In the first case finished is 1 and not
  // true, so the run counts as interrupted and gets the crash text; in the second it is finished,
  // but "yes" is no boolean and 7 no text, which leaves a failure with an empty error. A runs
  // value that is not an array, or a document that is not an object, yields no runs.
  struct Case {
    const char* text;
    size_t unreported;
    const char* error;  // of the first pending report
  } cases[] = {
      {R"({"runs":[{"run_id":"r1","finished":1,"claimed_at_unix_ms":"soon"}]})", 1,
       kClientCrashed.data()},
      {R"({"runs":[{"run_id":"r1","finished":true,"success":"yes","error":7,"session_id":[]}]})", 1,
       ""},
      {R"({"runs":[{"run_id":"r1","claimed_at_unix_ms":1e300}],"reported":[1,null]})", 1,
       kClientCrashed.data()},
      {R"({"runs":{"run_id":"r1"},"reported":"r0"})", 0, nullptr},
      {R"([1,2])", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::FILE* f = std::fopen(JournalPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.text, f);
    std::fclose(f);
    RunJournal journal(JournalPath());
    journal.Load();
    EXPECT_EQ(journal.Unreported(), c.unreported);
    auto pending = journal.PendingReports();
    ASSERT_EQ(pending.size(), c.unreported);
    if (c.unreported == 0) continue;
    EXPECT_EQ(pending[0].run_id, "r1");
    EXPECT_FALSE(pending[0].success);
    EXPECT_EQ(pending[0].error, c.error);
    // Claimed before: the service handing it out again does not run it.
    EXPECT_TRUE(journal.Claim({Due("r1", "ok:x")}).fresh.empty());
  }
}

// A run without a journal entry could not be recognised after a crash and might run twice, so it
// is reported as failed instead of started.
TEST_F(PollerTest, ARunThatCannotBeWrittenDownDoesNotStart) {
  // A journal under a regular file can never be written.
  const std::string blocker = (dir_ / "file").string();
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr) << blocker;
  std::fclose(f);
  fake_.Queue({Due("r1", "ok:sess-1")});
  auto svc = Make({.poll_interval = std::chrono::hours(1), .journal_path = blocker + "/journal"});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Reported(1));
  svc->Stop();
  EXPECT_TRUE(runner_->Roots().empty());
  EXPECT_FALSE(fake_.reports_[0].success);
  EXPECT_TRUE(fake_.reports_[0].error.starts_with("本机无法记录定时任务运行状态，未执行: "))
      << fake_.reports_[0].error;
}

// An update restart never falls between a claim and the report of its runs: the run counts from
// before its claim, and once a restart has begun nothing more is claimed.
TEST_F(PollerTest, ARestartWaitsForAClaimsRunsAndStopsNewClaims) {
  auto gate = std::make_shared<restartgate::Gate>();
  fake_.Queue({Due("r1", "gate")});
  auto svc = Make({.poll_interval = std::chrono::hours(1)});
  svc->SetRestartGate(gate);
  // Begin is handed the check itself and returns false while it does not hold.
  auto idle = [&] { return !svc->HasActiveRuns(); };
  EXPECT_TRUE(idle());
  fake_.HoldClaims(true);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 1; }));
  EXPECT_FALSE(gate->Begin(idle)) << "a claim under way";
  fake_.HoldClaims(false);
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.in_flight_ == 1; }));
  EXPECT_FALSE(gate->Begin(idle)) << "its run under way";
  runner_->Open();
  ASSERT_TRUE(Reported(1));
  // The fake has the report slightly before the service lowers its active count, so the test waits
  // for the count and does not assume it.
  const auto bound = base::DeadlineAfter(kPatience);
  while (!idle() && base::Clock::now() < bound) std::this_thread::yield();
  ASSERT_TRUE(gate->Begin(idle)) << "reported: nothing runs";
  ServiceTestAccess::Wake(*svc);
  svc->Stop();
  EXPECT_EQ(fake_.claims_.size(), 1u) << "no claim once the restart has begun";
  // Cancelling the restart opens the gate again, and the poll that Start makes at once brings the
  // second claim.
  gate->Cancel();
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(fake_.WaitFor([](const FakeService& f) { return f.claims_.size() == 2; }));
  svc->Stop();
}

}  // namespace
}  // namespace fenwyr::scheduledsvc
