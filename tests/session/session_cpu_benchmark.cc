// The client's own CPU time for whole live sessions against the fake service (which runs in a
// process of its own, so only the client is counted), as the interface starts them: a registered
// project, the local history recording the transcript, real tools behind the gate chain.
//
// Each iteration runs three sessions one after the other and reads the process's CPU clock
// around each, from the start call until the session's record is no longer running:
//   empty   the service ends the session at once
//   deltas  1,000 streamed text deltas, then the end
//   whole   the same 1,000 deltas in 100 rounds, each round ending with a tool call (read_file of
//           a small file in the project) whose result the client sends and records
// after one unmeasured whole session, and reports
//   us_per_delta      (deltas - empty) / 1,000
//   ms_per_tool_call  (whole - deltas) / 100: the call, its result and the round's recorded turn
//   whole_ms          the whole session's client CPU (also the reported time)
//
// The second run does the same with the history's search index built, as it is in a store whose
// messages were searched once: each recorded message then also goes through the index, which
// takes it in a while later; each measured session ends once the index holds its messages, so
// that this work is counted where it belongs.
//
// BM_DispatchCost is what the agent's thread pays to hand one event to five matching hooks (runs
// that return at once, and a queue that never fills).
//
// BM_ToolCallsWithHooks measures wall time instead: the whole session (1,000 deltas, 100 tool
// calls), once with no hook switched on and once with five command hooks on post_tool_call (each
// reads the event and exits), one after the other in each iteration, and reports both and the
// ratio. The hooks left running when a session ends finish before the next session starts. With
// runs_do_nothing the five hooks' runs return at once: what is left is the hooks service's own
// work (dispatch, queue, log) beside the session, without the processes. With think_ms the
// service waits that long after each result, as a model does before its next call (a real one
// takes seconds): back to back, five processes a call outrun what the runs can take. With
// cgroups 0 the hooks' processes keep to process groups even where the machine would give each
// run a cgroup of its own, which shows what starting a run costs the client in each way.
//
//   fenwyr_session_cpu_benchmark --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/services/hooksvc/hooksvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "internal/utils/procx/procx.h"
#include "tests/fakeservice/fake_service.h"
#include "tests/session/recording_app.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

constexpr int kDeltas = 1000;
constexpr int kToolCalls = 100;

// Counts events and wakes the waiter at a session's end; keeps nothing, so that the interface's
// side costs the client next to nothing.
class EndWatch : public App {
 public:
  base::Status Emit(std::string_view name, const Json&) override {
    if (name == "diag:end") {
      std::lock_guard lock(mu_);
      ++ends_;
      cv_.notify_all();
    }
    return base::Ok();
  }
  bool WaitEnds(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return ends_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
};

// The application's bridge: the agent's events to the hooks service.
class HooksBridge : public HookBridge {
 public:
  explicit HooksBridge(hooksvc::Service* svc) : svc_(svc) {}
  void Dispatch(const std::string& event_name, Json data) override {
    svc_->Dispatch(event_name, std::move(data));
  }
  bool Wants(std::string_view event_name) override { return svc_->Wants(event_name); }

 private:
  hooksvc::Service* svc_;
};

struct Env {
  std::unique_ptr<testsupport::FakeService> fake;
  storage::testing::TempDir tmp;
  std::unique_ptr<storage::testing::ScopedAppData> app_data;
  std::string project;
  std::shared_ptr<storage::Holder> holder;
  std::unique_ptr<historysvc::Service> history;
  std::shared_ptr<Service> agent;
  // Five hooks each: command hooks, and hooks whose runs do nothing (over a store of their own),
  // which leave the service's own work alone to be measured.
  std::unique_ptr<hooksvc::Service> hooks;
  std::shared_ptr<storage::Holder> quiet_holder;
  std::unique_ptr<hooksvc::Service> quiet;
  EndWatch app;
  int sessions = 0;
  bool indexed = false;  // the search index is built

  ~Env() {
    if (agent) agent->AttachApp(nullptr);
  }
};

base::Result<std::unique_ptr<Env>> StartEnv() {
  auto env = std::make_unique<Env>();
  auto fake = testsupport::FakeService::Start();
  if (!fake) return base::Fail(fake.error());
  env->fake = std::move(*fake);
  if (auto st = env->fake->Configure({{"handshake", "ok"}}); !st) return base::Fail(st.error());
  auto session = env->fake->MintSession(3600);
  if (!session) return base::Fail(session.error());
  env->app_data = std::make_unique<storage::testing::ScopedAppData>(env->tmp.Join("appdata"));
  env->project = env->tmp.Join("project");
  std::filesystem::create_directories(env->project);
  std::filesystem::create_directories(env->tmp.Join("data"));
  {
    std::ofstream notes(env->project + "/notes.txt");
    for (int i = 0; i < 20; ++i) notes << "line " << i << ": the disk is nearly full\n";
  }
  auto db = storage::Open(env->tmp.Join("data/fenwyr.db"));
  if (!db) return base::Fail(db.error());
  storage::Project project{.id = "p1", .name = "p", .path = env->project};
  if (auto st = storage::Insert((*db)->conn(), project); !st) return base::Fail(st.error());
  env->holder = std::make_shared<storage::Holder>(*db);
  env->history = std::make_unique<historysvc::Service>(env->holder.get());
  env->agent = Service::New(env->fake->URL(), env->holder);
  InjectAuthService(env->agent.get(), std::make_shared<testpeer::TokenSource>(
                                          (*session)["access_jwt"].get<std::string>()));
  InjectHistoryService(env->agent.get(), HistoryServiceOver(env->history.get()));
  env->agent->AttachApp(&env->app);
  // As the application wires it: the bridge is always there, its hooks switched off until a run
  // switches them on.
  env->hooks = std::make_unique<hooksvc::Service>(env->holder);
  auto quiet_db = storage::Open(env->tmp.Join("data/quiet.db"));
  if (!quiet_db) return base::Fail(quiet_db.error());
  env->quiet_holder = std::make_shared<storage::Holder>(*quiet_db);
  env->quiet = std::make_unique<hooksvc::Service>(
      env->quiet_holder,
      hooksvc::Options{.run = [](const base::Context&, const hooks::Hook& h, const hooks::Event&) {
        return hooks::ExecutionResult{.hook_id = h.id, .event = h.event, .success = true};
      }});
  for (hooksvc::Service* svc : {env->hooks.get(), env->quiet.get()}) {
    for (int i = 0; i < 5; ++i) {
      auto h = svc->CreateHook(base::Context(), {.name = "log " + std::to_string(i),
                                                 .event = "post_tool_call",
                                                 .action = "command",
                                                 .command = "cat > /dev/null"});
      if (!h) return base::Fail(h.error());
    }
  }
  InjectHookBridge(env->agent.get(), std::make_shared<HooksBridge>(env->hooks.get()));
  return env;
}

Env* TheEnv() {
  static Env* env = [] {
    auto e = StartEnv();
    return e ? e->release() : nullptr;
  }();
  return env;
}

// `deltas` text frames spread over `calls` rounds, each ending with a tool call; `think_ms` is
// how long the service waits after each result before the next round, as a model would.
Json Script(int deltas, int calls, int think_ms = 0) {
  Json steps = Json::array({{{"wait", "skill_load"}}});
  const int rounds = calls > 0 ? calls : 1;
  int sent = 0;
  for (int r = 0; r < rounds; ++r) {
    const int upto = deltas * (r + 1) / rounds;
    for (; sent < upto; ++sent) {
      steps.push_back({{"send", {{"text", {{"content", "token " + std::to_string(sent) + " "}}}}}});
    }
    if (r < calls) {
      const std::string id = "call-" + std::to_string(r);
      steps.push_back({{"send",
                        {{"tool_call",
                          {{"call_id", id},
                           {"tool", "read_file"},
                           {"args_json", R"({"path":"notes.txt"})"}}}}}});
      steps.push_back({{"wait", "tool_result"}});
      if (think_ms > 0) steps.push_back({{"delay_ms", think_ms}});
    }
  }
  steps.push_back({{"send", {{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}}});
  steps.push_back({{"end", "ok"}});
  return steps;
}

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One live session with the script queued beforehand; the client's CPU seconds from the start
// call until its record stops running.
base::Result<double> SessionCPU(Env& env, const Json& script) {
  if (auto st = env.fake->QueueSessionScript(script); !st) return base::Fail(st.error());
  const double before = ProcessCPUSeconds();
  auto h = env.agent->Live().StartLiveSession(base::Context(), env.project, "Why is the disk full?",
                                              "", "", "bench");
  if (!h) return base::Fail(h.error());
  if (!env.app.WaitEnds(++env.sessions)) return base::Fail("the session did not end");
  // The worker finishes its record just after the end event; nothing signals that moment.
  while (env.agent->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (env.indexed && !env.history->CatchUpSearchIndexForTesting()) {
    return base::Fail("the search index did not catch up");
  }
  return ProcessCPUSeconds() - before;
}

// The same, in wall-clock seconds.
base::Result<double> SessionWall(Env& env, const Json& script) {
  if (auto st = env.fake->QueueSessionScript(script); !st) return base::Fail(st.error());
  const auto before = std::chrono::steady_clock::now();
  auto h = env.agent->Live().StartLiveSession(base::Context(), env.project, "Why is the disk full?",
                                              "", "", "bench");
  if (!h) return base::Fail(h.error());
  if (!env.app.WaitEnds(++env.sessions)) return base::Fail("the session did not end");
  while (env.agent->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
}

base::Status SwitchHooks(hooksvc::Service& svc, bool on) {
  auto list = svc.ListHooks(base::Context());
  if (!list) return base::Fail(list.error());
  for (const auto& h : *list) {
    if (auto st = svc.SetEnabled(base::Context(), h.id, on); !st) return st;
  }
  return base::Ok();
}

// Every tool call of the last stream was answered with a successful result.
bool ToolCallsSucceeded(Env& env, int calls) {
  auto log = env.fake->SessionLog();
  if (!log || (*log)["streams"].empty()) return false;
  int ok = 0;
  for (const auto& f : (*log)["streams"].back()["frames"]) {
    if (f["kind"] == "tool_result" && f["body"].value("ok", false)) ++ok;
  }
  return ok == calls;
}

void BM_WholeSession(benchmark::State& state) {
  Env* env = TheEnv();
  if (env == nullptr) return state.SkipWithError("cannot start the fake service");
  if (state.range(0) == 1 && !env->history->WaitSearchIndexForTesting()) {
    return state.SkipWithError("cannot build the search index");
  }
  env->indexed = state.range(0) == 1;
  const Json empty = Script(0, 0);
  const Json deltas = Script(kDeltas, 0);
  const Json whole = Script(kDeltas, kToolCalls);
  double per_delta = 0;
  double per_call = 0;
  double whole_total = 0;
  bool checked = false;
  // Costs paid once per process (compiled redaction patterns, the store's first statements) are
  // not costs of a delta or a call: one whole session runs before the measured ones.
  if (auto warm = SessionCPU(*env, whole); !warm)
    return state.SkipWithError(warm.error().message().c_str());
  for (auto _ : state) {
    auto e = SessionCPU(*env, empty);
    auto d = e ? SessionCPU(*env, deltas) : e;
    auto w = d ? SessionCPU(*env, whole) : d;
    if (!w) return state.SkipWithError(w.error().message().c_str());
    if (!checked) {
      checked = ToolCallsSucceeded(*env, kToolCalls);
      if (!checked) return state.SkipWithError("a tool call did not succeed");
    }
    per_delta += (*d - *e) / kDeltas;
    per_call += (*w - *d) / kToolCalls;
    whole_total += *w;
    state.SetIterationTime(*w);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us_per_delta"] = per_delta / n * 1e6;
  state.counters["ms_per_tool_call"] = per_call / n * 1e3;
  state.counters["whole_ms"] = whole_total / n * 1e3;
}

void BM_ToolCallsWithHooks(benchmark::State& state) {
  Env* env = TheEnv();
  if (env == nullptr) return state.SkipWithError("cannot start the fake service");
  hooksvc::Service& svc = state.range(0) == 0 ? *env->hooks : *env->quiet;
  const int think_ms = static_cast<int>(state.range(1));
  procx::UseCgroupsForTesting(state.range(2) != 0);
  // Switched between sessions, while no session runs.
  InjectHookBridge(env->agent.get(), std::make_shared<HooksBridge>(&svc));
  const Json whole = Script(kDeltas, kToolCalls, think_ms);
  double none_total = 0;
  double hooked_total = 0;
  if (auto warm = SessionWall(*env, whole); !warm)
    return state.SkipWithError(warm.error().message().c_str());
  // One session of each kind per iteration, which one first by turns, so that a drift of the
  // machine's load weighs on both alike.
  bool checked = false;
  auto one = [&](bool hooks_on) -> base::Result<double> {
    if (auto st = SwitchHooks(svc, hooks_on); !st) return base::Fail(st.error());
    auto wall = SessionWall(*env, whole);
    if (!wall) return wall;
    // The service's log grows with every session: it is read once.
    if (!checked && !ToolCallsSucceeded(*env, kToolCalls)) {
      return base::Fail("a tool call did not succeed");
    }
    // The runs still queued finish outside the measured sessions.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::minutes(5));
    if (!svc.WaitIdleForTesting(ctx)) return base::Fail("the hooks did not finish");
    return wall;
  };
  int64_t i = 0;
  for (auto _ : state) {
    const bool hooks_first = (i++ % 2) == 1;
    auto first = one(hooks_first);
    auto second = first ? one(!hooks_first) : first;
    if (!second) return state.SkipWithError(second.error().message().c_str());
    checked = true;
    const double hooked = hooks_first ? *first : *second;
    none_total += hooks_first ? *second : *first;
    hooked_total += hooked;
    state.SetIterationTime(hooked);
  }
  if (auto st = SwitchHooks(svc, false); !st) {
    return state.SkipWithError(st.error().message().c_str());
  }
  InjectHookBridge(env->agent.get(), std::make_shared<HooksBridge>(env->hooks.get()));
  const auto n = static_cast<double>(state.iterations());
  state.counters["none_ms"] = none_total / n * 1e3;
  state.counters["five_hooks_ms"] = hooked_total / n * 1e3;
  state.counters["ratio"] = hooked_total / none_total;
  state.counters["extra_ms_per_call"] = (hooked_total - none_total) / n * 1e3 / kToolCalls;
  procx::UseCgroupsForTesting(true);
}

void BM_DispatchCost(benchmark::State& state) {
  storage::testing::TempDir tmp;
  auto db = storage::Open(tmp.Join("fenwyr.db"));
  if (!db) return state.SkipWithError(db.error().message().c_str());
  auto holder = std::make_shared<storage::Holder>(*db);
  const hooksvc::RunFunc ran = [](const base::Context&, const hooks::Hook& h, const hooks::Event&) {
    return hooks::ExecutionResult{.hook_id = h.id, .success = true};
  };
  hooksvc::Service hooks(holder, {.run = ran, .max_pending = size_t{1} << 20});
  for (int i = 0; i < 5; ++i) {
    auto h = hooks.CreateHook(base::Context(), {.name = "h" + std::to_string(i),
                                                .event = "post_tool_call",
                                                .action = "command",
                                                .command = "true"});
    if (!h || !hooks.SetEnabled(base::Context(), h->id, true)) {
      return state.SkipWithError("cannot make the hooks");
    }
  }
  HooksBridge bridge(&hooks);
  v1::ToolCall call;
  call.set_call_id("call-1");
  call.set_tool("read_file");
  call.set_args_json(R"({"path":"notes.txt"})");
  const tools::ToolResult result{.ok = true, .output = std::string(2000, 'x')};
  for (auto _ : state) bridge.Dispatch("post_tool_call", PostToolCallHookData(call, result, 3));
  hooks.Shutdown();
  (void)holder->Current()->Close();
}

BENCHMARK(BM_DispatchCost)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ToolCallsWithHooks)
    ->ArgNames({"runs_do_nothing", "think_ms", "cgroups"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 20, 1})
    ->Args({1, 20, 1})
    ->Args({0, 0, 0})
    ->Args({0, 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

// Without the search index first: once built, it stays.
BENCHMARK(BM_WholeSession)
    ->ArgName("search_index")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace
}  // namespace fenwyr::agentsvc
