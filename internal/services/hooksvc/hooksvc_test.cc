#include "internal/services/hooksvc/hooksvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::hooksvc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stands in for the executor: records what it is given and, while closed, holds every run until
// its context ends.
class FakeRuns {
 public:
  RunFunc Func() {
    return [this](const base::Context& ctx, const hooks::Hook& hook, const hooks::Event& event) {
      auto woken = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      calls_.push_back({hook.id, event.type, event.payload, event.at});
      ++running_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || ctx.Done(); });
      --running_;
      return hooks::ExecutionResult{.hook_id = hook.id,
                                    .hook_name = hook.name,
                                    .event = hook.event,
                                    .action = hook.action,
                                    .started_at = hooks::NowUnixMs(),
                                    .success = true,
                                    .output_summary = "ran"};
    };
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `n` runs are held at once.
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ >= n; });
  }
  struct Call {
    std::string hook_id, type;
    json payload;
    int64_t at;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int running_ = 0;
  std::vector<Call> calls_;
};

class HooksServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
  }
  void TearDown() override {
    svc_.reset();
    if (auto db = holder_->Current()) (void)db->Close();
  }
  Service& Svc(Options o = {}) {
    svc_ = std::make_unique<Service>(holder_, std::move(o));
    return *svc_;
  }
  Service& Faked(size_t max_pending = kDefaultMaxPending) {
    return Svc({.run = fake_.Func(), .max_pending = max_pending});
  }
  storage::Conn& Conn() { return holder_->Current()->conn(); }
  int64_t Count(const std::string& sql) {
    auto v = Conn().QueryValue(sql);
    return v && *v ? std::get<int64_t>(**v) : -1;
  }
  HookDTO Create(const std::string& name, const std::string& event, const std::string& command,
                 bool enable = true) {
    auto made = svc_->CreateHook(
        ctx_, {.name = name, .event = event, .action = "command", .command = command});
    EXPECT_TRUE(made) << made.error().message();
    if (enable) {
      EXPECT_TRUE(svc_->SetEnabled(ctx_, made->id, true));
    }
    return *made;
  }
  void WaitIdle() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), 60s);
    ASSERT_TRUE(svc_->WaitIdleForTesting(ctx));
  }
  std::vector<ExecutionDTO> Log(const std::string& hook_id = "", int64_t limit = 500) {
    auto rows = svc_->ListExecutions(ctx_, hook_id, limit);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ExecutionDTO>{};
  }
  // Log rows straight into the table.
  void SeedExecutions(int n, const std::function<int64_t(int)>& created_at) {
    ASSERT_TRUE(Conn().Transaction([&](storage::Tx& tx) -> base::Status {
      for (int i = 0; i < n; ++i) {
        HookExecutionModel row{.id = "seed-" + std::to_string(i),
                               .hook_id = "seeded",
                               .started_at = i,
                               .created_at = created_at(i)};
        if (auto st = storage::Insert(tx, row); !st) return st;
      }
      return base::Ok();
    }));
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
  FakeRuns fake_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

TEST_F(HooksServiceTest, CreateAndUpdateCheckAndClamp) {
  Faked();
  struct Case {
    HookDTO in;
    std::string error;
  };
  const Case bad[] = {
      {{.name = " ", .event = "error", .action = "command", .command = "x"}, "钩子名称不能为空"},
      {{.name = "a", .event = "Error", .action = "command", .command = "x"},
       "非法的触发事件：Error"},
      {{.name = "a", .event = "error", .action = "mail", .command = "x"}, "非法的动作类型：mail"},
      {{.name = "a", .event = "error", .action = "command"}, "命令类钩子必须提供命令"},
      {{.name = "a", .event = "error", .action = "webhook", .url = "ftp://x"},
       "webhook 钩子必须提供 http(s) URL"},
  };
  for (const Case& c : bad) {
    auto r = svc_->CreateHook(ctx_, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  auto a = svc_->CreateHook(ctx_, {.id = "mine",
                                   .name = "  first  ",
                                   .event = " session_start ",
                                   .action = " command ",
                                   .command = " echo hi ",
                                   .enabled = true,
                                   .timeout_ms = -1});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(a->id, "mine");
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(a->name, "first");
  EXPECT_EQ(a->event, "session_start");
  EXPECT_EQ(a->action, "command");
  EXPECT_EQ(a->command, "echo hi");
  EXPECT_FALSE(a->enabled);  // new hooks start switched off
  EXPECT_EQ(a->timeout_ms, 0);
  EXPECT_GT(a->created_at, 0);
  auto b = svc_->CreateHook(ctx_, {.name = "second",
                                   .event = "error",
                                   .action = "webhook",
                                   .url = "https://x.example/h",
                                   .timeout_ms = 90000});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->timeout_ms, 60000);

  auto list = svc_->ListHooks(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a->id);
  EXPECT_EQ((*list)[1].id, b->id);

  ASSERT_TRUE(svc_->SetEnabled(ctx_, a->id, true));
  EXPECT_TRUE(svc_->ListHooks(ctx_)->front().enabled);

  HookDTO change = *b;
  change.name = "renamed";
  change.enabled = true;
  change.timeout_ms = 1500;
  change.created_at = 1;
  auto updated = svc_->UpdateHook(ctx_, change);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_TRUE(updated->enabled);
  EXPECT_EQ(updated->timeout_ms, 1500);
  EXPECT_EQ(updated->created_at, b->created_at);
  EXPECT_GE(updated->updated_at, b->updated_at);
  change.event = "Session_End";
  EXPECT_EQ(svc_->UpdateHook(ctx_, change).error().message(), "非法的触发事件：Session_End");
}

TEST_F(HooksServiceTest, IDsAndMissingHooks) {
  Faked();
  const std::string blank = " \t";
  EXPECT_EQ(svc_->UpdateHook(ctx_, {.id = blank}).error().message(), "hooksvc: id 不能为空");
  EXPECT_EQ(svc_->SetEnabled(ctx_, blank, true).error().message(), "hooksvc: id 不能为空");
  EXPECT_EQ(svc_->DeleteHook(ctx_, blank).error().message(), "hooksvc: id 不能为空");

  HookDTO ghost{.id = "ghost", .name = "g", .event = "error", .action = "command", .command = "x"};
  EXPECT_THAT(svc_->UpdateHook(ctx_, ghost).error().message(), StartsWith("hooksvc: 钩子不存在: "));
  EXPECT_EQ(svc_->SetEnabled(ctx_, "ghost", true).error().message(), "hooksvc: 钩子不存在");
  EXPECT_TRUE(svc_->DeleteHook(ctx_, "ghost"));
  EXPECT_THAT(svc_->TestHook(ctx_, "ghost").error().message(), StartsWith("hooksvc: 钩子不存在: "));

  // Deleting a hook keeps its log.
  HookDTO h = Create("h", "error", "true", false);
  ASSERT_TRUE(svc_->TestHook(ctx_, h.id));
  ASSERT_TRUE(svc_->DeleteHook(ctx_, h.id));
  EXPECT_TRUE(svc_->ListHooks(ctx_)->empty());
  EXPECT_EQ(Log(h.id).size(), 1u);
}

TEST_F(HooksServiceTest, WithoutStorage) {
  for (const auto& holder :
       {std::shared_ptr<storage::Holder>(), std::make_shared<storage::Holder>(nullptr)}) {
    Service svc(holder, {.run = fake_.Func()});
    EXPECT_EQ(svc.ListHooks(ctx_).error().message(), "hooksvc: storage unavailable");
    EXPECT_EQ(
        svc.CreateHook(ctx_, {.name = "a", .event = "error", .action = "command", .command = "x"})
            .error()
            .message(),
        "hooksvc: storage unavailable");
    EXPECT_EQ(svc.ListExecutions(ctx_, "", 10).error().message(), "hooksvc: storage unavailable");
    EXPECT_EQ(svc.TestHook(ctx_, "x").error().message(), "hooksvc: storage unavailable");
    svc.Dispatch("error", json::object());  // only logged
    EXPECT_TRUE(fake_.Calls().empty());
  }
}

TEST_F(HooksServiceTest, TestRunsADisabledHookAndLogsIt) {
  Faked();
  HookDTO h = Create("t", "pre_tool_call", "true", false);
  auto r = svc_->TestHook(ctx_, h.id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->manual);
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->created_at, 0);
  EXPECT_EQ(r->hook_id, h.id);
  EXPECT_EQ(r->event, "pre_tool_call");
  EXPECT_EQ(r->output_summary, "ran");
  ASSERT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(fake_.Calls()[0].type, "pre_tool_call");
  EXPECT_EQ(fake_.Calls()[0].payload,
            json({{"test", true}, {"hook_id", h.id}, {"note", "手动测试触发"}}));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id.size(), 36u);
  EXPECT_TRUE(log[0].manual);
  EXPECT_GT(log[0].created_at, 0);
}

// At quit the interface's calls are cancelled, then waited for: a test run ends with its caller
// rather than holding the quit until the hook's time-out.
TEST_F(HooksServiceTest, ATestRunEndsWhenItsCallerGoesAway) {
  Faked();
  HookDTO h = Create("held", "session_end", "true", false);
  fake_.Close();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::promise<void> returned;
  std::atomic<bool> held{false};
  std::jthread caller_goes([&, end = &cancel, done = returned.get_future()] {
    fake_.WaitRunning(1);
    (*end)();
    // Only bounds a run that does not end, which is the fault.
    if (done.wait_for(30s) == std::future_status::timeout) {
      held = true;
      fake_.Open();
    }
  });
  auto r = svc_->TestHook(ctx, h.id);
  returned.set_value();
  caller_goes.join();
  EXPECT_FALSE(held) << "the test run outlived its caller";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Log(h.id).size(), 1u);
}

// Through the real executor: a command that sleeps past its time-out, its child with it.
TEST_F(HooksServiceTest, ASleepingHookIsStoppedAndLoggedTimedOut) {
  Svc();
  auto h = svc_->CreateHook(ctx_, {.name = "slow",
                                   .event = "session_end",
                                   .action = "command",
                                   .command = "sleep 30 & sleep 30",
                                   .timeout_ms = 300});
  ASSERT_TRUE(h) << h.error().message();
  auto r = svc_->TestHook(ctx_, h->id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error_message, "执行超时（300ms）已被终止");
  auto log = Log(h->id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].timed_out);
  EXPECT_FALSE(log[0].success);
  EXPECT_EQ(log[0].error_message, r->error_message);
  EXPECT_GE(log[0].duration_ms, 300);
}

TEST_F(HooksServiceTest, DispatchRunsTheEnabledHooksOfTheEventOnly) {
  Faked();
  HookDTO a = Create("a", "post_tool_call", "true");
  HookDTO b = Create("b", "post_tool_call", "true");
  Create("off", "post_tool_call", "true", false);
  Create("other", "pre_tool_call", "true");
  for (const char* wrong : {"session-start", "Error", "post_tool_call ", ""}) {
    svc_->Dispatch(wrong, json::object());
  }
  svc_->Dispatch("post_tool_call", {{"tool", "read_file"}, {"apiKey", "k"}});
  WaitIdle();
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> ids;
  for (const auto& c : calls) {
    ids.insert(c.hook_id);
    EXPECT_EQ(c.type, "post_tool_call");
    EXPECT_EQ(c.payload, json({{"apiKey", "[REDACTED]"}, {"tool", "read_file"}}));
    EXPECT_GT(c.at, 0);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a.id, b.id}));
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& row : log) EXPECT_FALSE(row.manual);
  // A switched-off hook is not run any more.
  ASSERT_TRUE(svc_->SetEnabled(ctx_, a.id, false));
  svc_->Dispatch("post_tool_call", json::object());
  WaitIdle();
  EXPECT_EQ(fake_.Calls().size(), 3u);
  EXPECT_EQ(fake_.Calls().back().hook_id, b.id);
}

// The agent builds an event only for what a hook listens to: exactly the events of enabled hooks.
TEST_F(HooksServiceTest, WantsTheEventsOfEnabledHooksOnly) {
  Faked();
  HookDTO post = Create("post", "post_tool_call", "true");
  Create("off", "pre_tool_call", "true", false);
  EXPECT_TRUE(svc_->Wants("post_tool_call"));
  EXPECT_FALSE(svc_->Wants("pre_tool_call"));
  EXPECT_FALSE(svc_->Wants("no_such_event"));
  ASSERT_TRUE(svc_->SetEnabled(ctx_, post.id, false));
  EXPECT_FALSE(svc_->Wants("post_tool_call"));
}

// Deliveries that wait for a run while every run is held: those of a hook switched off or
// deleted meanwhile never run, those of one still on do.
TEST_F(HooksServiceTest, ASwitchedOffHookRunsNoneOfItsWaitingDeliveries) {
  Faked();
  fake_.Close();
  HookDTO off = Create("off", "post_tool_call", "true");
  HookDTO gone = Create("gone", "post_tool_call", "true");
  HookDTO on = Create("on", "post_tool_call", "true");
  for (int i = 0; i < 4; ++i) svc_->Dispatch("post_tool_call", json::object());
  fake_.WaitRunning(8);
  ASSERT_TRUE(svc_->SetEnabled(ctx_, off.id, false));
  ASSERT_TRUE(svc_->DeleteHook(ctx_, gone.id));
  fake_.Open();
  WaitIdle();
  std::map<std::string, int> runs;
  for (const auto& c : fake_.Calls()) ++runs[c.hook_id];
  // Of the twelve, the first eight were running: three of each hook, two of the last one's.
  EXPECT_EQ(runs, (std::map<std::string, int>{{off.id, 3}, {gone.id, 3}, {on.id, 4}}));
  EXPECT_EQ(Log().size(), 10u);
}

// Each event through the real executor to a command that keeps what it was given.
TEST_F(HooksServiceTest, EachEventReachesItsHooksWithCredentialsRemoved) {
  Svc();
  const json payloads[] = {
      {{"session_id", "s1"}, {"access_token", "eyJhbGciOiJIUzI1NiJ9.e30.c2VjcmV0c2VjcmV0"}},
      {{"session_id", "s1"}, {"status", "completed"}, {"auth", {{"password", "hunter2"}}}},
      {{"tool", "run_command"},
       {"args",
        R"({"command":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345'"})"}},
      {{"tool", "read_file"},
       {"output", "AWS key AKIAIOSFODNN7EXAMPLE"},
       {"headers", json::array({{{"X-Api-Key", "k-1"}}})}},
      {{"tool", "write_file"}, {"summary", "write .env"}, {"client_secret", "cs-1"}},
      {{"code", "AUTH"}, {"message", "login for user bob failed"}, {"privateKey", "pk"}},
  };
  const char* secrets[] = {"eyJhbGciOiJIUzI1NiJ9",
                           "hunter2",
                           "abcdefghijklmnopqrstuvwxyz012345",
                           "AKIAIOSFODNN7EXAMPLE",
                           "k-1",
                           "cs-1",
                           "pk\""};
  for (std::string_view event : hooks::kEventTypes) {
    const std::string out = dir_.Join(std::string(event) + ".json");
    Create(std::string(event), std::string(event),
           "printf %s \"$FENWYR_HOOK_EVENT\" > '" + out + "'");
  }
  for (size_t i = 0; i < std::size(hooks::kEventTypes); ++i) {
    svc_->Dispatch(std::string(hooks::kEventTypes[i]), payloads[i]);
  }
  WaitIdle();
  for (size_t i = 0; i < std::size(hooks::kEventTypes); ++i) {
    const std::string event(hooks::kEventTypes[i]);
    std::ifstream in(dir_.Join(event + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(event);
    ASSERT_FALSE(text.str().empty());
    json got = json::parse(text.str());
    EXPECT_EQ(got["type"], event);
    for (const char* s : secrets) EXPECT_THAT(text.str(), Not(HasSubstr(s)));
  }
  EXPECT_THAT(Log(), ::testing::Each(::testing::Field(&ExecutionDTO::success, true)));
  EXPECT_EQ(Log().size(), 6u);
}

TEST_F(HooksServiceTest, NinthRunWaitsForAPermit) {
  Faked();
  fake_.Close();
  std::vector<HookDTO> hooks;
  hooks.reserve(9);
  for (int i = 0; i < 9; ++i) hooks.push_back(Create("h" + std::to_string(i), "error", "true"));
  svc_->Dispatch("error", json::object());
  fake_.WaitRunning(8);
  auto counts = svc_->CountsForTesting();
  EXPECT_EQ(counts.running, 8);
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(counts.workers, 8);
  EXPECT_EQ(fake_.Calls().size(), 8u);
  // A test run from the interface waits for a permit too.
  std::jthread test_run([&] { EXPECT_TRUE(svc_->TestHook(ctx_, hooks[0].id)); });
  fake_.Open();
  test_run.join();
  WaitIdle();
  EXPECT_EQ(fake_.Calls().size(), 10u);
}

// A client that quits during a burst still tells what the burst dropped: the tally is written
// at shutdown, not only once the queue has room.
TEST_F(HooksServiceTest, DropsTalliedAtShutdownAreLogged) {
  constexpr size_t kPending = 4;
  Faked(kPending);
  const HookDTO hook = Create("slow", "post_tool_call", "sleep 10");
  fake_.Close();
  for (int i = 0; i < 100; ++i) {
    svc_->Dispatch("post_tool_call", {{"call_id", "c" + std::to_string(i)}, {"ok", true}});
  }
  ASSERT_TRUE(svc_->WaitDispatchedForTesting(base::Context()));
  fake_.WaitRunning(1);
  const auto counts = svc_->CountsForTesting();
  svc_->Shutdown();
  int64_t dropped = 0;
  auto told =
      Conn().QueryValue(R"(SELECT GROUP_CONCAT("error_message", char(10)) FROM "hook_executions" )"
                        R"(WHERE "hook_id" = ? AND "error_message" LIKE '%已丢弃最早的%')",
                        {hook.id});
  ASSERT_TRUE(told) << told.error().message();
  ASSERT_TRUE(*told && std::holds_alternative<std::string>(**told)) << "no drop was told";
  std::istringstream lines(std::get<std::string>(**told));
  for (std::string text; std::getline(lines, text);) {
    dropped += std::stoll(text.substr(text.find("最早的 ") + std::string("最早的 ").size()));
  }
  // Every delivery either ran (the held ones), waited when the service stopped, or was dropped.
  EXPECT_EQ(dropped,
            100 - static_cast<int64_t>(counts.running) - static_cast<int64_t>(counts.pending));
}

TEST_F(HooksServiceTest, ABurstStaysBoundedAndDropsAreLogged) {
  constexpr size_t kPending = 32;
  Faked(kPending);
  for (int i = 0; i < 3; ++i) Create("slow" + std::to_string(i), "post_tool_call", "sleep 10");
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // 1,000 tool calls while every run is held: none of these calls may wait for one. Then the
  // same again, once the first burst has made every task the service (and the test) keeps.
  int after_first = 0;
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    const size_t calls_before = fake_.Calls().size();
    fake_.Close();
    for (int i = 0; i < 1000; ++i) {
      svc_->Dispatch("post_tool_call", {{"call_id", "c" + std::to_string(i)}, {"ok", true}});
    }
    // Without a deadline: its timer would be one more thread.
    ASSERT_TRUE(svc_->WaitDispatchedForTesting(base::Context()));
    fake_.WaitRunning(8);
    // A worker may take its delivery only after the burst, from the newest that wait.
    auto counts = svc_->CountsForTesting();
    EXPECT_LE(counts.pending, kPending);
    EXPECT_GE(counts.pending, kPending - 8);
    EXPECT_EQ(counts.running, 8);
    EXPECT_EQ(counts.workers, 8);
    if (burst == 1) {
      EXPECT_LE(threads(), after_first);
    }
    fake_.Open();
    WaitIdle();
    if (burst == 0) after_first = threads();

    auto log = Log();
    int64_t dropped = 0;
    size_t ran = 0;
    for (const auto& row : log) {
      if (row.success) {
        ++ran;
        continue;
      }
      EXPECT_THAT(row.error_message, HasSubstr("已丢弃最早的"));
      dropped += std::stoll(row.error_message.substr(row.error_message.find("最早的 ") +
                                                     std::string("最早的 ").size()));
    }
    EXPECT_EQ(ran, 8 + counts.pending);
    EXPECT_EQ(dropped, 3000 - static_cast<int64_t>(ran));
    // Told in a row or two a hook, not in a row each time a worker woke: those would push the
    // runs' own rows out of the kept history.
    EXPECT_LE(log.size() - ran, 6u);
    EXPECT_EQ(fake_.Calls().size() - calls_before, ran);
    // What gave way were the oldest deliveries: the newest ran.
    bool newest_ran = false;
    for (size_t i = calls_before; i < fake_.Calls().size(); ++i) {
      newest_ran = newest_ran || fake_.Calls()[i].payload["call_id"] == "c999";
    }
    EXPECT_TRUE(newest_ran);
    ASSERT_TRUE(svc_->ClearExecutions(ctx_, ""));
  }
}

TEST_F(HooksServiceTest, LogKeepsTheNewestThousandAndLists) {
  Faked();
  HookDTO h = Create("h", "error", "true", false);
  SeedExecutions(1000, [](int i) { return int64_t{1} + i; });
  ASSERT_TRUE(svc_->TestHook(ctx_, h.id));
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "hook_executions")"), 1000);
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "hook_executions" WHERE "created_at" = 1)"), 0);

  struct Case {
    int64_t limit;
    size_t want;
  };
  for (Case c : {Case{0, 100}, Case{501, 100}, Case{-3, 100}, Case{500, 500}, Case{1, 1}}) {
    EXPECT_EQ(Log("", c.limit).size(), c.want) << c.limit;
  }
  auto mine = Log(h.id);
  ASSERT_EQ(mine.size(), 1u);
  // Newest start first.
  auto all = Log("", 3);
  EXPECT_EQ(all[0].hook_id, h.id);
  EXPECT_EQ(all[1].started_at, 999);
  EXPECT_EQ(all[2].started_at, 998);

  ASSERT_TRUE(svc_->ClearExecutions(ctx_, h.id));
  EXPECT_TRUE(Log(h.id).empty());
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "hook_executions")"), 999);
  ASSERT_TRUE(svc_->ClearExecutions(ctx_, ""));
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "hook_executions")"), 0);

  // Rows that share the cut-off time all stay.
  SeedExecutions(1000, [](int) { return int64_t{5}; });
  ASSERT_TRUE(svc_->TestHook(ctx_, h.id));
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM "hook_executions")"), 1001);
}

TEST_F(HooksServiceTest, TablesAreCompletedInAnOlderDatabase) {
  // A table from an older client without the later columns and indexes.
  ASSERT_TRUE(Conn().Exec(R"(CREATE TABLE "hooks" ("id" text PRIMARY KEY, "name" text NOT NULL,
                             "event" text NOT NULL, "action" text NOT NULL, "command" text))"));
  ASSERT_TRUE(Conn().Exec(R"(INSERT INTO "hooks" ("id","name","event","action","command")
                             VALUES ('old','old','error','command','true'))"));
  Faked();
  auto list = svc_->ListHooks(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].enabled);
  EXPECT_EQ(Count(R"(SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name =
                     'idx_hooks_event')"),
            1);
}

// Two changes at once: the hooks the dispatcher matches are those stored after both, never
// those read between them (a hook switched off would go on running).
TEST_F(HooksServiceTest, ChangesAtOnceLeaveTheDispatchedHooksCurrent) {
  Faked();
  // Hooks of another event make each read of the list take a little longer.
  for (int i = 0; i < 100; ++i) Create("idle" + std::to_string(i), "session_end", "true", false);
  const HookDTO a = Create("a", "error", "true", false);
  const HookDTO b = Create("b", "error", "true", false);
  int stale = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(svc_->SetEnabled(ctx_, a.id, true));
    ASSERT_TRUE(svc_->SetEnabled(ctx_, b.id, true));
    std::atomic<int> ready{0};
    auto off = [&](const std::string& id) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(svc_->SetEnabled(ctx_, id, false));
    };
    std::thread ta(off, a.id), tb(off, b.id);
    ta.join();
    tb.join();
    const size_t before = fake_.Calls().size();
    svc_->Dispatch("error", json::object());
    WaitIdle();
    if (fake_.Calls().size() != before) ++stale;
  }
  EXPECT_EQ(stale, 0) << "rounds in which a hook switched off still ran";
}

}  // namespace
}  // namespace fenwyr::hooksvc
