/*
 * Passes the interface's calls on to the scheduled-task service and runs due tasks on this client.
 * Start needs a runner injected first and spawns one loop thread, which polls at once and then on
 * every tick or Wake. A poll resends old results, claims due runs, writes them to the journal and
 * executes each on its own thread; the outcome goes to the journal first and then to the service.
 * mu_ guards the loop's state and the runner, and is not held during a session or a call to the
 * service. Stop cancels the loop's context and joins the thread.
 */
#include "internal/services/scheduledsvc/scheduledsvc.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/scheduled.connect.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/connect/code.h"
#include "internal/services/scheduledsvc/journal.h"
#include "internal/services/scheduledsvc/log.h"

namespace fenwyr::scheduledsvc {
namespace {

using Client = v1::fenwyrv1connect::ScheduledTaskServiceClient;
using base::TrimSpace;

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// A reported error text stays readable in the run history, and the journal stays small.
constexpr size_t kMaxErrorBytes = 4000;

// Cuts to at most max bytes without splitting a character, by stepping back while the first
// dropped byte is a continuation byte (10xxxxxx). With max 4000 and a three-byte character
// starting at byte 3999, byte 4000 is a continuation, so cut becomes 3999 and the whole character
// goes.
std::string CutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Fixes the client type and puts the package name before the step, so that callers give only what
// differs. Calls that pass no answer_entries use the default limit; ClaimRPC sets one, because its
// answer decides how much work follows.
template <typename Req, typename Res>
base::Result<Res> Invoke(const svcclient::Resolver& resolver, const base::Context& ctx,
                         std::string_view step, Req msg, svcclient::Method<Client, Req, Res> method,
                         connect::EntryLimit answer_entries = {}) {
  return svcclient::Invoke(resolver, ctx, std::chrono::milliseconds(0),
                           "scheduledsvc: " + std::string(step), std::move(msg), method,
                           answer_entries);
}

// A status without a word here, such as one added to the service later, gives an empty string.
std::string RunStatusWord(v1::RunStatus s) {
  switch (s) {
    case v1::RUN_STATUS_RUNNING:
      return "running";
    case v1::RUN_STATUS_SUCCESS:
      return "success";
    case v1::RUN_STATUS_FAILED:
      return "failed";
    case v1::RUN_STATUS_PENDING:
      return "pending";
    default:
      return "";
  }
}

// The service will never take this report: sending it again cannot help.
bool ReportRefusedForGood(const base::Error& err) {
  switch (connect::CodeOf(err)) {
    case connect::Code::kInvalidArgument:
    case connect::Code::kNotFound:
    case connect::Code::kAlreadyExists:
    case connect::Code::kFailedPrecondition:
      return true;
    default:
      return false;
  }
}

}  // namespace

void to_json(base::Json& j, const ScheduledTask& t) {
  j = base::Json{{"id", t.id},
                 {"name", t.name},
                 {"schedule_kind", t.schedule_kind},
                 {"interval_seconds", t.interval_seconds},
                 {"cron_expr", t.cron_expr},
                 {"project_id", t.project_id},
                 {"project_root", t.project_root},
                 {"user_prompt", t.user_prompt},
                 {"model_family", t.model_family},
                 {"enabled", t.enabled},
                 {"next_run_at_unix_ms", t.next_run_at_unix_ms},
                 {"last_run_at_unix_ms", t.last_run_at_unix_ms},
                 {"created_at_unix_ms", t.created_at_unix_ms},
                 {"updated_at_unix_ms", t.updated_at_unix_ms}};
}

// Missing keys give empty strings, zero or false, so a new task can be sent without an id or
// times.
void from_json(const base::Json& j, ScheduledTask& t) {
  t.id = j.value("id", "");
  t.name = j.value("name", "");
  t.schedule_kind = j.value("schedule_kind", "");
  t.interval_seconds = j.value("interval_seconds", int64_t{0});
  t.cron_expr = j.value("cron_expr", "");
  t.project_id = j.value("project_id", "");
  t.project_root = j.value("project_root", "");
  t.user_prompt = j.value("user_prompt", "");
  t.model_family = j.value("model_family", "");
  t.enabled = j.value("enabled", false);
  t.next_run_at_unix_ms = j.value("next_run_at_unix_ms", int64_t{0});
  t.last_run_at_unix_ms = j.value("last_run_at_unix_ms", int64_t{0});
  t.created_at_unix_ms = j.value("created_at_unix_ms", int64_t{0});
  t.updated_at_unix_ms = j.value("updated_at_unix_ms", int64_t{0});
}

void to_json(base::Json& j, const ScheduledTaskRun& r) {
  j = base::Json{{"id", r.id},
                 {"task_id", r.task_id},
                 {"status", r.status},
                 {"session_id", r.session_id},
                 {"error", r.error},
                 {"started_at_unix_ms", r.started_at_unix_ms},
                 {"finished_at_unix_ms", r.finished_at_unix_ms},
                 {"triggered_manually", r.triggered_manually}};
}

void to_json(base::Json& j, const RunsPage& p) {
  j = base::Json{{"runs", p.runs}, {"total", p.total}};
}

void to_json(base::Json& j, const UpsertResult& r) {
  j = base::Json{{"id", r.id}, {"next_run_at_unix_ms", r.next_run_at_unix_ms}};
}

void to_json(base::Json& j, const SetEnabledResult& r) {
  j = base::Json{{"next_run_at_unix_ms", r.next_run_at_unix_ms}};
}

// Builds what an upsert sends. The next-run, last-run, created and updated times are left unset,
// so edits to them on this side do not reach the service. Text fields are trimmed except the
// prompt, which goes as written. " Cron " is read as cron; any other kind, an empty one included,
// becomes interval.
v1::ScheduledTask TaskToProto(const ScheduledTask& t) {
  v1::ScheduledTask out;
  out.set_id(Trim(t.id));
  out.set_name(Trim(t.name));
  out.set_schedule_kind(base::ToLowerASCII(TrimSpace(t.schedule_kind)) == "cron"
                            ? v1::SCHEDULE_KIND_CRON
                            : v1::SCHEDULE_KIND_INTERVAL);
  out.set_interval_seconds(t.interval_seconds);
  out.set_cron_expr(Trim(t.cron_expr));
  out.set_project_id(Trim(t.project_id));
  out.set_project_root(Trim(t.project_root));
  out.set_user_prompt(t.user_prompt);
  out.set_model_family(Trim(t.model_family));
  out.set_enabled(t.enabled);
  return out;
}

// The reverse of TaskToProto, with the four times filled in. A kind other than cron reads as
// interval here too.
ScheduledTask TaskFromProto(const v1::ScheduledTask& t) {
  return ScheduledTask{
      .id = t.id(),
      .name = t.name(),
      .schedule_kind = t.schedule_kind() == v1::SCHEDULE_KIND_CRON ? "cron" : "interval",
      .interval_seconds = t.interval_seconds(),
      .cron_expr = t.cron_expr(),
      .project_id = t.project_id(),
      .project_root = t.project_root(),
      .user_prompt = t.user_prompt(),
      .model_family = t.model_family(),
      .enabled = t.enabled(),
      .next_run_at_unix_ms = t.next_run_at_unix_ms(),
      .last_run_at_unix_ms = t.last_run_at_unix_ms(),
      .created_at_unix_ms = t.created_at_unix_ms(),
      .updated_at_unix_ms = t.updated_at_unix_ms()};
}

ScheduledTaskRun RunFromProto(const v1::ScheduledTaskRun& r) {
  return ScheduledTaskRun{.id = r.id(),
                          .task_id = r.task_id(),
                          .status = RunStatusWord(r.status()),
                          .session_id = r.session_id(),
                          .error = r.error(),
                          .started_at_unix_ms = r.started_at_unix_ms(),
                          .finished_at_unix_ms = r.finished_at_unix_ms(),
                          .triggered_manually = r.triggered_manually()};
}

ClaimedRun ClaimedFromProto(const v1::ClaimedRun& r) {
  return ClaimedRun{.run_id = r.run_id(),
                    .task_id = r.task_id(),
                    .project_id = r.project_id(),
                    .project_root = r.project_root(),
                    .user_prompt = r.user_prompt(),
                    .model_family = r.model_family()};
}

// Neither reads the journal file nor starts a thread; both wait for Start.
Service::Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url,
                 Options options)
    : resolver_("scheduledsvc", std::move(tokens), configured_url),
      options_(std::move(options)),
      journal_(std::make_shared<RunJournal>(options_.journal_path)) {}

// The loop thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so the thread has to be joined first.
Service::~Service() { Stop(); }

// May be called while the poller runs: RunGuarded takes its own copy of the pointer under the same
// lock, so a session under way keeps the old runner and later ones get the new. A null runner
// makes Start fail, and makes runs claimed by a running poller fail with kRunnerMissing.
void InjectSessionRunner(Service* svc, std::shared_ptr<SessionRunner> runner) {
  if (svc == nullptr) return;
  base::MutexLock lock(svc->mu_);
  svc->runner_ = std::move(runner);
}

// ---- the calls bound to the interface ----

base::Result<std::vector<ScheduledTask>> Service::ListScheduledTasks() {
  auto r = Invoke(resolver_, base::Context::Background(), "list scheduled tasks",
                  v1::ListScheduledTasksRequest{}, &Client::ListScheduledTasks);
  if (!r) {
    Log().Warn("ListScheduledTasks RPC failed", {logx::Err(r.error())});
    return base::Fail(r.error());
  }
  std::vector<ScheduledTask> out;
  out.reserve(r->tasks_size());
  for (const auto& t : r->tasks()) out.push_back(TaskFromProto(t));
  return out;
}

base::Result<UpsertResult> Service::UpsertScheduledTask(const ScheduledTask& task) {
  v1::UpsertScheduledTaskRequest req;
  *req.mutable_task() = TaskToProto(task);
  auto r = Invoke(resolver_, base::Context::Background(), "upsert scheduled task", std::move(req),
                  &Client::UpsertScheduledTask);
  if (!r) return base::Fail(r.error());
  return UpsertResult{r->id(), r->next_run_at_unix_ms()};
}

base::Status Service::DeleteScheduledTask(const std::string& id) {
  v1::DeleteScheduledTaskRequest req;
  req.set_id(Trim(id));
  auto r = Invoke(resolver_, base::Context::Background(), "delete scheduled task", std::move(req),
                  &Client::DeleteScheduledTask);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<SetEnabledResult> Service::SetScheduledTaskEnabled(const std::string& id,
                                                                bool enabled) {
  v1::SetScheduledTaskEnabledRequest req;
  req.set_id(Trim(id));
  req.set_enabled(enabled);
  auto r = Invoke(resolver_, base::Context::Background(), "set scheduled task enabled",
                  std::move(req), &Client::SetScheduledTaskEnabled);
  if (!r) return base::Fail(r.error());
  return SetEnabledResult{r->next_run_at_unix_ms()};
}

base::Result<ScheduledTaskRun> Service::RunScheduledTaskNow(const std::string& id) {
  v1::RunScheduledTaskNowRequest req;
  req.set_id(Trim(id));
  auto r = Invoke(resolver_, base::Context::Background(), "run scheduled task now", std::move(req),
                  &Client::RunScheduledTaskNow);
  if (!r) return base::Fail(r.error());
  // The new run waits at the service to be claimed. Waking the poller picks it up without waiting
  // for the next tick; if the poller is not started, this does nothing.
  Wake();
  return RunFromProto(r->run());
}

base::Result<RunsPage> Service::ListScheduledTaskRuns(const std::string& task_id, int32_t page,
                                                      int32_t page_size) {
  v1::ListScheduledTaskRunsRequest req;
  req.set_task_id(Trim(task_id));
  req.set_page(page);
  req.set_page_size(page_size);
  auto r = Invoke(resolver_, base::Context::Background(), "list scheduled task runs",
                  std::move(req), &Client::ListScheduledTaskRuns);
  if (!r) return base::Fail(r.error());
  RunsPage out;
  out.total = r->total();
  out.runs.reserve(r->runs_size());
  for (const auto& run : r->runs()) out.runs.push_back(RunFromProto(run));
  return out;
}

// ---- the poller's calls ----

base::Result<std::vector<ClaimedRun>> Service::ClaimRPC(const base::Context& ctx, int32_t max) {
  v1::ClaimDueRunsRequest req;
  req.set_max(max);
  // The limit caps the number of entries in the answer's runs field, whatever max asked for.
  // PollOnce relies on it to bound how many surplus runs it has to report.
  auto r = Invoke(resolver_, ctx, "claim due runs", std::move(req), &Client::ClaimDueRuns,
                  {v1::ClaimDueRunsResponse::kRunsFieldNumber, kMaxAnsweredRuns});
  if (!r) return base::Fail(r.error());
  std::vector<ClaimedRun> out;
  out.reserve(r->runs_size());
  for (const auto& run : r->runs()) out.push_back(ClaimedFromProto(run));
  return out;
}

base::Status Service::ReportRPC(const base::Context& ctx, const RunReport& report) {
  v1::ReportRunResultRequest req;
  req.set_run_id(report.run_id);
  req.set_success(report.success);
  req.set_session_id(report.session_id);
  req.set_error(report.error);
  auto r = Invoke(resolver_, ctx, "report run result", std::move(req), &Client::ReportRunResult);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- the poller ----

void Service::SetRestartGate(std::shared_ptr<restartgate::Gate> gate) { gate_ = std::move(gate); }

// A second call while started changes nothing and succeeds; after Stop the poller can be started
// again. The loop reads gate_ without taking mu_, so the gate has to be set before this call.
base::Status Service::Start() {
  base::MutexLock lock(mu_);
  if (started_) return base::Ok();
  if (runner_ == nullptr) return base::Fail("scheduledsvc: session runner is not injected");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  started_ = true;
  wake_pending_ = false;
  cancel_.emplace(std::move(cancel));
  loop_ctx_ = ctx;
  // The thread gets its own copy of the context, because the local one is gone when Start returns.
  loop_ = std::thread([this, ctx = ctx] { Loop(ctx); });
  return base::Ok();
}

void Service::Stop() {
  std::optional<base::CancelFunc> cancel;
  std::thread loop;
  {
    // The handles are moved out under the lock and used after it is released. Joining with mu_
    // held would deadlock: the loop, RunGuarded and the cancel callback all take it.
    base::MutexLock lock(mu_);
    if (!started_) return;
    started_ = false;
    wake_pending_ = false;
    cancel = std::move(cancel_);
    cancel_.reset();
    loop = std::move(loop_);
  }
  if (cancel) (*cancel)();
  {
    // The loop may be between its check and its wait.
    base::MutexLock lock(mu_);
    wake_cv_.NotifyAll();
  }
  if (loop.joinable()) loop.join();
}

// The flag outlasts the notification, so a wake that comes during a poll starts another one
// straight after it. Several wakes during one poll add up to a single extra poll.
void Service::Wake() {
  base::MutexLock lock(mu_);
  if (!started_) return;
  wake_pending_ = true;
  wake_cv_.NotifyAll();
}

void Service::Loop(const base::Context& ctx) {
  // Loaded here rather than at construction: a service that is never started touches nothing.
  journal_->Load();
  // The wait below looks at ctx only when it is notified or the tick falls due, so a cancel has to
  // notify it.
  auto on_done = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    wake_cv_.NotifyAll();
  });
  // At least one millisecond, so that a zero or negative interval does not make every tick due at
  // once.
  const auto period = std::max(options_.poll_interval, std::chrono::milliseconds(1));
  auto next_tick = base::DeadlineAfter(period);
  for (;;) {
    PollOnce(ctx);
    // Ticks that fell due during the poll count as one: it starts the next poll at once. A clock
    // that leapt (a wake from suspend) gives one tick, not the ones it skipped.
    const auto now = base::Clock::now();
    bool tick_due = false;
    // With a period of 30 s, a poll that starts at 0 and ends at 95 s finds the tick of 30 s
    // overdue: one poll follows at once and the next tick is at 125 s, not at 60 s or 90 s.
    if (now >= next_tick) {
      tick_due = true;
      next_tick = base::AddSaturating(now, period);
    }
    base::MutexLock lock(mu_);
    while (!tick_due && !wake_pending_ && !ctx.Done()) {
      // The clock is checked again after a timeout, and a wake-up with neither a tick, a wake nor
      // a cancel goes back to waiting.
      if (!wake_cv_.WaitUntil(mu_, next_tick) && base::Clock::now() >= next_tick) {
        tick_due = true;
        next_tick = base::AddSaturating(base::Clock::now(), period);
      }
    }
    if (ctx.Done()) break;
    // Cleared under the same lock that Wake takes and before the poll begins. A tick and a wake
    // that fall together share one poll, and a wake after this point is kept for the next.
    wake_pending_ = false;
  }
}

void Service::PollOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  // Goes before the check on the journal's size, since each result the service accepts makes room.
  // Runs from earlier polls are all finished by now, so what still counts afterwards is results
  // that were not accepted.
  RetryPendingReports(ctx);
  if (ctx.Done()) return;
  // The service is not taking results: new runs would only add to those it does not know about.
  if (journal_->Unreported() >= kMaxUnreported) {
    Log().Warn("未回填的定时任务运行过多，暂停领取新任务",
               {{"count", static_cast<int64_t>(journal_->Unreported())}});
    return;
  }
  // Counted from before the claim, so that a restart never falls between a claim and its runs.
  if (!restartgate::Admit(gate_.get(), [this] {
        active_.fetch_add(1);
        return base::Ok();
      })) {
    return;
  }
  // Made only after the gate has admitted the poll, so a refused poll takes nothing off the count.
  // It is destroyed on every return below, after the run threads have been joined, so active_
  // stays raised until the runs are over.
  struct Done {
    std::atomic<int>& active;
    ~Done() { active.fetch_sub(1); }
  } done{active_};
  // A deadline of its own rather than the poller's context: runs the service hands out while the
  // client stops are still taken down and reported, not left claimed by nobody.
  auto [claim_ctx, release] =
      base::Context::WithTimeout(base::Context::Background(), options_.report_timeout);
  auto claimed =
      options_.claim ? options_.claim(claim_ctx, kMaxClaim) : ClaimRPC(claim_ctx, kMaxClaim);
  if (!claimed) {
    Log().Warn("领取待执行定时任务失败，下个周期重试", {logx::Err(claimed.error())});
    return;
  }
  if (claimed->empty()) return;
  // Every run the journal holds costs writes of its own. Runs past what it would ever hold are
  // not written down; the service has marked them claimed all the same, so each is reported as not
  // run (the answer's size is bounded by the claim's entry limit).
  std::vector<ClaimedRun> beyond;
  // An answer of 40 runs leaves the first 32 for the journal and puts the other 8 in beyond.
  if (claimed->size() > kMaxUnreported) {
    Log().Warn("服务端返回的定时任务远多于请求数量，超出部分不执行",
               {{"count", static_cast<int64_t>(claimed->size())}});
    beyond.assign(claimed->begin() + kMaxUnreported, claimed->end());
    claimed->resize(kMaxUnreported);
  }

  // Must come before any run starts: the record on disk is what lets the next process report a run
  // that a crash cut off.
  RunJournal::Taken taken = journal_->Claim(*claimed);
  // More than asked for is the service's mistake. The extra runs are claimed all the same, so
  // they are reported rather than left running there; none of them starts.
  std::vector<ClaimedRun> extra;
  if (taken.fresh.size() > static_cast<size_t>(kMaxClaim)) {
    Log().Warn("服务端返回的定时任务多于请求数量，多出的部分不执行",
               {{"count", static_cast<int64_t>(claimed->size())}});
    extra.assign(taken.fresh.begin() + kMaxClaim, taken.fresh.end());
    taken.fresh.resize(kMaxClaim);
  }
  for (const auto& run : extra) {
    RunReport report{run.run_id, run.task_id, false, "", std::string(kTooMany)};
    journal_->Finish(report);
    Report(report);
  }
  // Runs in beyond get no journal entry, so an id repeated among them would not be known if its
  // first report failed. This set catches the repeat; Known catches ids the journal already holds
  // or has seen reported.
  std::unordered_set<std::string> seen;
  for (const auto& run : beyond) {
    if (journal_->Known(run.run_id) || !seen.insert(run.run_id).second) continue;
    Report({run.run_id, run.task_id, false, "", std::string(kTooMany)});
  }
  // Nothing is sent for these: a run with an entry is reported through that entry, and one already
  // reported needs no second result.
  for (const auto& run : taken.known) {
    Log().Warn("服务端再次下发已领取过的定时任务运行，不重复执行",
               {{"run_id", run.run_id}, {"task_id", run.task_id}});
  }
  if (!taken.unstored.empty()) {
    // Without a record a crash could leave the run unreported: nothing starts.
    for (const auto& run : taken.fresh) {
      RunReport report{run.run_id, run.task_id, false, "",
                       "本机无法记录定时任务运行状态，未执行: " + taken.unstored.message()};
      journal_->Finish(report);
      Report(report);
    }
    return;
  }
  // Side by side; the next poll comes once every one of them has been reported.
  std::vector<std::thread> runs;
  runs.reserve(taken.fresh.size());
  for (const auto& run : taken.fresh) {
    // Each thread copies the run and the context. The context is the poller's, so Stop reaches
    // sessions under way, unlike the claim above.
    runs.emplace_back([this, ctx, run] { Execute(ctx, run); });
  }
  for (auto& t : runs) t.join();
}

// Runs one session under the run limit and turns a missing runner, an exception or a timeout into
// an error in the outcome, so that Execute has something to report in each case.
RunOutcome Service::RunGuarded(const base::Context& ctx, const ClaimedRun& run) {
  std::shared_ptr<SessionRunner> runner;
  {
    base::MutexLock lock(mu_);
    // A copy keeps the runner alive for the whole session without holding mu_, which Wake and Stop
    // need in the meantime.
    runner = runner_;
  }
  if (runner == nullptr) return {"", base::Error::New(std::string(kRunnerMissing))};
  auto [run_ctx, release] = base::Context::WithTimeout(ctx, options_.run_limit);
  Log().Info(
      "开始执行定时任务",
      {{"run_id", run.run_id}, {"task_id", run.task_id}, {"project_root", run.project_root}});
  RunOutcome out;
  // This is called on a run's own thread, where an escaping exception would end the process.
  try {
    out = runner->RunSession(run_ctx, run.project_root, run.user_prompt, run.model_family);
  } catch (const std::exception& e) {
    out.error = base::Error::New(std::string("执行定时任务时发生 panic: ") + e.what());
    Log().Error("执行定时任务 panic",
                {{"run_id", run.run_id}, {"task_id", run.task_id}, {"panic", e.what()}});
  } catch (...) {
    out.error = base::Error::New("执行定时任务时发生 panic: unknown exception");
    Log().Error("执行定时任务 panic",
                {{"run_id", run.run_id}, {"task_id", run.task_id}, {"panic", "unknown"}});
  }
  // The limit is named as the cause only if the session failed, its own deadline has passed and
  // the poller was not cancelled. A session that succeeded just as the limit ran out stays a
  // success, and one cut short by Stop keeps the runner's error.
  if (!out.error.empty() && base::Is(run_ctx.Err(), base::kDeadlineExceeded) && !ctx.Done()) {
    // The runner stops the session before it returns, so nothing of it acts after the report.
    out.error =
        base::Error::WithCause("执行超过 " + base::FormatDuration(options_.run_limit) +
                                   " 上限被中止（会话及其工具已停止）: " + out.error.message(),
                               out.error);
  }
  return out;
}

void Service::Execute(const base::Context& ctx, const ClaimedRun& run) {
  RunReport report{.run_id = run.run_id, .task_id = run.task_id};
  // The client began to stop after the run was claimed. The run is reported as failed without a
  // session, since the service already counts it as claimed.
  if (ctx.Done()) {
    report.error = std::string(kClientExiting);
  } else {
    RunOutcome out = RunGuarded(ctx, run);
    // Kept for a failed run too, so that the report can still point to the session it had.
    report.session_id = std::move(out.session_id);
    report.success = out.error.empty();
    if (!report.success) report.error = CutUTF8(out.error.message(), kMaxErrorBytes);
  }
  // Finish has to come first. A successful Report removes the entry, and a Finish after that would
  // add the run again and have its result sent once more.
  journal_->Finish(report);
  Report(report);
}

// Sends one result and settles its entry. Accepted, or refused for good, the entry is removed and
// the id remembered; after any other error the entry stays and the next poll sends it again. The
// run threads call this side by side, so a function set in options_.report must allow concurrent
// calls.
void Service::Report(const RunReport& report) {
  // Its own deadline, not the poller's: results are still sent while the client shuts down.
  auto [ctx, release] =
      base::Context::WithTimeout(base::Context::Background(), options_.report_timeout);
  auto st = options_.report ? options_.report(ctx, report) : ReportRPC(ctx, report);
  if (!st) {
    if (ReportRefusedForGood(st.error())) {
      Log().Error("服务端拒绝了定时任务执行结果，不再重试",
                  {{"run_id", report.run_id}, {"task_id", report.task_id}, logx::Err(st.error())});
      // Without this a result the service keeps refusing would be sent on every poll and take up
      // one of the journal's 32 places.
      journal_->Reported(report.run_id);
      return;
    }
    Log().Error("回填定时任务执行结果失败，该运行可能停留在执行中状态",
                {{"run_id", report.run_id},
                 {"task_id", report.task_id},
                 {"success", report.success},
                 logx::Err(st.error())});
    return;
  }
  journal_->Reported(report.run_id);
  if (!report.success) {
    Log().Warn("定时任务执行失败",
               {{"run_id", report.run_id}, {"task_id", report.task_id}, {"err", report.error}});
  } else {
    Log().Info("定时任务执行完成", {{"run_id", report.run_id},
                                    {"task_id", report.task_id},
                                    {"session_id", report.session_id}});
  }
}

// Also sends the crash results that Load made. The loop goes over a copy of the list, because
// Report removes entries from the journal as it proceeds.
void Service::RetryPendingReports(const base::Context& ctx) {
  for (const auto& report : journal_->PendingReports()) {
    // Each report may take as long as report_timeout, so a stop is checked between them. Results
    // not sent stay in the journal.
    if (ctx.Done()) return;
    Report(report);
  }
}

}  // namespace fenwyr::scheduledsvc
