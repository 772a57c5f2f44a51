#include "internal/services/agentsvc/live/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace fenwyr::agentsvc::live {
namespace {

// A worker whose session ends when the test says so.
class ScriptedWorker : public Worker {
 public:
  base::Status Run(const base::Context& ctx, const RunArgs& args) override {
    auto woken = ctx.OnDone([this] {
      if (!ignores_cancel) End();
    });
    base::MutexLock lock(mu_);
    run_ = args;
    while (!done_) cv_.Wait(mu_);
    if (ctx.Done()) return base::Fail(base::Error::Wrap("agentsvc", base::kCanceled));
    return base::Ok();
  }
  void End() {
    base::MutexLock lock(mu_);
    done_ = true;
    cv_.NotifyAll();
  }
  base::Status Steer(const std::string& message, const std::string&, bool,
                     const std::vector<std::string>&) override {
    base::MutexLock lock(mu_);
    steered_.push_back(message);
    return base::Ok();
  }
  base::Status UpdateConfig(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status Cancel(const std::string&) override {
    return base::Fail("agentsvc: no active session to cancel");
  }
  base::Status AuthzRespondLocal(const std::string& call_id, bool, const std::string&) override {
    return base::Fail("authz: unknown or expired call_id " + call_id);
  }
  base::Status AskRespondLocal(const std::string& call_id, const std::string&) override {
    base::MutexLock lock(mu_);
    answered_.push_back(call_id);
    return base::Ok();
  }
  bool ShouldQueueOfflineControl() override { return false; }
  void Quitting() override { quitting = true; }
  base::Status EnqueueOfflineControl(
      const std::string&, const std::string&, const base::Json&,
      std::optional<std::chrono::system_clock::time_point>) override {
    return base::Ok();
  }
  std::vector<std::string> answered() {
    base::MutexLock lock(mu_);
    return answered_;
  }
  RunArgs run() {
    base::MutexLock lock(mu_);
    return run_;
  }
  // Set before the session starts: a worker that goes on after its context ended.
  std::atomic<bool> ignores_cancel{false};
  std::atomic<bool> quitting{false};

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  RunArgs run_ GUARDED_BY(mu_);
  std::vector<std::string> steered_ GUARDED_BY(mu_);
  std::vector<std::string> answered_ GUARDED_BY(mu_);
};

class LiveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerHooks hooks;
    hooks.new_worker = [this](const std::shared_ptr<Session>&) {
      auto w = std::make_shared<ScriptedWorker>();
      workers_.push_back(w);
      return w;
    };
    hooks.admit = [this](const std::function<base::Status()>& step) -> base::Status {
      if (restart_pending_) return base::Fail("application restart is pending");
      return step();
    };
    // Tasks run on threads the test joins.
    hooks.spawn = [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); };
    m_ = Manager::New(std::move(hooks));
  }
  void TearDown() override {
    for (auto& w : workers_) w->End();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  SessionHandle Start(const std::string& prompt = "p", const std::string& title = "") {
    auto h = m_->Start({.project_root = "/p", .prompt = prompt, .title = title});
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : SessionHandle{};
  }
  // Ends session `i` and waits until its record says so; end times are whole milliseconds, so
  // the next end waits for the clock to move on.
  void End(size_t i, const std::string& id) {
    const int64_t before = base::NowUnixMs();
    while (base::NowUnixMs() == before) std::this_thread::yield();
    workers_[i]->End();
    // The task ends after the record has ended and pruned: joining it sees both.
    threads_[i].join();
    EXPECT_TRUE(m_->Get(id) == nullptr || !m_->Get(id)->Running());
  }

  bool restart_pending_ = false;
  std::vector<std::shared_ptr<ScriptedWorker>> workers_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Manager> m_;
};

TEST_F(LiveManagerTest, StartChecksItsInputAndRegistersTheSession) {
  struct Case {
    StartArgs args;
    const char* error;
  };
  const Case cases[] = {
      {{.project_root = "/p", .prompt = "p", .title = std::string(513, 'x')},
       "agentsvc: session title too long"},
      {{.project_root = "/p", .prompt = " ", .attachment_paths = {" ", ""}},
       "agentsvc: prompt is empty"},
      {{.project_root = " ", .prompt = "p"}, "agentsvc: project root is empty"},
  };
  for (const auto& c : cases) {
    auto h = m_->Start(c.args);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
  }
  restart_pending_ = true;
  auto refused = m_->Start({.project_root = "/p", .prompt = "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agentsvc: application restart is pending");
  EXPECT_TRUE(m_->List().empty());
  restart_pending_ = false;

  auto h = m_->Start({.project_root = " /p ",
                      .prompt = "",
                      .resume_source = "src",
                      .mode = " compressed ",
                      .reasoning_effort = "Minimal",
                      .title = std::string(512, 'x') + "\xc3\xa9" + "  ",
                      .attachment_paths = {"/a"}});
  ASSERT_FALSE(h) << "513 characters";
  h = m_->Start({.project_root = " /p ",
                 .prompt = "",
                 .resume_source = "src",
                 .mode = " compressed ",
                 .reasoning_effort = "Minimal",
                 .title = std::string(511, 'x') + "\xc3\xa9",
                 .attachment_paths = {"/a"}});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, "connecting");
  EXPECT_TRUE(h->title_locked);
  EXPECT_EQ(h->project_root, "/p");
  EXPECT_EQ(h->reasoning_effort, "low");
  EXPECT_EQ(h->client_session_id.size(), 32u);
  EXPECT_EQ(m_->List().size(), 1u);
  EXPECT_TRUE(m_->HasRunningSessions());
  while (workers_[0]->run().project_root.empty()) std::this_thread::yield();
  EXPECT_EQ(workers_[0]->run().mode, "compressed");
  // A viewed id is taken as given; a steered one is trimmed; an empty one is the active one.
  EXPECT_FALSE(m_->Snapshot(" " + h->client_session_id));
  EXPECT_TRUE(m_->Steer(" " + h->client_session_id, "more", "back", false, {}));
  EXPECT_TRUE(m_->Steer("", "more", "back", false, {}));
  EXPECT_EQ(m_->Steer("nope", "m", "", false, {}).error().message(),
            "agentsvc: live session nope not found");
}

// A run that continues a saved session names it in its handle, its snapshot and the list, so a
// list that shows saved sessions shows the run as that session, before the service names it.
TEST_F(LiveManagerTest, AResumedRunNamesTheSessionItContinues) {
  auto fresh = Start();
  auto resumed = m_->Start({.project_root = "/p", .prompt = "again", .resume_source = " saved-1 "});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->resumed_from, "saved-1");
  EXPECT_EQ(resumed->server_session_id, "") << "the service has not named it yet";
  EXPECT_EQ(HandleJSON(*resumed).value("resumed_from", ""), "saved-1");
  EXPECT_FALSE(HandleJSON(fresh).contains("resumed_from"));
  auto snap = m_->Snapshot(resumed->client_session_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(SnapshotJSON(*snap).value("resumed_from", ""), "saved-1");
  int listed = 0;
  for (const auto& h : m_->List()) {
    if (h.client_session_id == resumed->client_session_id) {
      EXPECT_EQ(h.resumed_from, "saved-1");
      ++listed;
    }
  }
  EXPECT_EQ(listed, 1);
}

TEST_F(LiveManagerTest, CancelEndsTheSessionAtOnceEvenWhenTheRequestCannotBeSent) {
  auto h = Start();
  auto st = m_->Cancel("", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentsvc: no active session to cancel");
  auto snap = m_->Snapshot(h.client_session_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->handle.status, "canceled");
  EXPECT_FALSE(snap->handle.running);
  const int64_t ended = snap->handle.ended_at;
  // The task's own end keeps the first end time; cancelling again is a no-op.
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(m_->Snapshot(h.client_session_id)->handle.ended_at, ended);
  EXPECT_EQ(m_->Snapshot(h.client_session_id)->handle.status, "canceled");
  EXPECT_TRUE(m_->Cancel(h.client_session_id, "again"));
}

// At quit every running session is cancelled and waited for, at most as long as allowed; a
// session that does not end in time is reported, and none starts any more.
TEST_F(LiveManagerTest, ShutdownCancelsTheSessionsAndWaitsForThemBounded) {
  auto polite = Start("polite");
  auto stubborn = Start("stubborn");
  workers_[1]->ignores_cancel = true;
  EXPECT_FALSE(m_->Shutdown(std::chrono::milliseconds(20)));
  EXPECT_TRUE(workers_[0]->quitting);
  EXPECT_TRUE(workers_[1]->quitting);
  threads_[0].join();  // the polite one ended on its own
  EXPECT_FALSE(m_->Get(polite.client_session_id)->Running());
  auto refused = m_->Start({.project_root = "/p", .prompt = "late"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agentsvc: the client is quitting");
  workers_[1]->End();
  EXPECT_TRUE(m_->Shutdown(std::chrono::seconds(30)));
  EXPECT_FALSE(m_->HasRunningSessions());
}

TEST_F(LiveManagerTest, AnUnattendedRunIsMarkedAndItsReturnIsAnnouncedAfterItsRecordEnded) {
  auto watched = Start("watched");
  std::atomic<int> returned{0};
  bool running_at_return = true;
  std::shared_ptr<Session> record;
  auto h = m_->Start({.project_root = "/p", .prompt = "p", .unattended = true, .run_returned = [&] {
                        running_at_return = record->Running();
                        ++returned;
                      }});
  ASSERT_TRUE(h);
  record = m_->Get(h->client_session_id);
  ASSERT_NE(record, nullptr);
  // The user's controls still act on the session the user watches.
  EXPECT_EQ(m_->Resolve("")->ClientID(), watched.client_session_id);
  // Cancelled, the record ends at once; the run's return comes only when its task lets go.
  // The scripted worker cannot tell the service; the local cancel happens all the same.
  EXPECT_FALSE(m_->Cancel(h->client_session_id, "stop"));
  EXPECT_EQ(m_->Resolve("")->ClientID(), watched.client_session_id);
  EXPECT_FALSE(record->Running());
  threads_.at(1).join();
  EXPECT_EQ(returned.load(), 1);
  EXPECT_FALSE(running_at_return);
  EXPECT_TRUE(workers_.at(1)->run().unattended);
}

TEST_F(LiveManagerTest, PruningKeepsSixteenEndedSessionsAndTheActiveOne) {
  std::vector<std::string> ids;
  ids.reserve(18);
  for (int i = 0; i < 18; ++i) ids.push_back(Start().client_session_id);
  // The oldest ended session is the active one.
  End(0, ids[0]);
  ASSERT_TRUE(m_->Steer(ids[0], "hi", "", false, {}));
  for (size_t i = 1; i < 17; ++i) End(i, ids[i]);
  // 17 ended: the oldest that is not active goes.
  EXPECT_NE(m_->Get(ids[0]), nullptr);
  EXPECT_EQ(m_->Get(ids[1]), nullptr);
  EXPECT_NE(m_->Get(ids[2]), nullptr);
  EXPECT_NE(m_->Get(ids[17]), nullptr) << "running sessions never go";
  EXPECT_EQ(m_->List().size(), 17u);
  ASSERT_TRUE(m_->ActiveSnapshot());
  EXPECT_EQ(m_->ActiveSnapshot()->handle.client_session_id, ids[0]);
}

TEST_F(LiveManagerTest, AnswersReachTheSessionThatAsked) {
  auto a = Start("a");
  auto b = Start("b");  // b is active
  m_->Get(a.client_session_id)->RecordEvent("diag:ask", R"({"call_id":"ask-a"})");
  ASSERT_TRUE(m_->AskRespond("", "ask-a", "{}"));
  EXPECT_EQ(workers_[0]->answered(), std::vector<std::string>{"ask-a"});
  EXPECT_TRUE(workers_[1]->answered().empty());
  EXPECT_EQ(m_->ActiveSnapshot()->handle.client_session_id, a.client_session_id);
  EXPECT_EQ(m_->AskRespond(b.client_session_id, "ask-x", "{}").error().message(),
            "ask: unknown or expired call_id ask-x");
  EXPECT_EQ(m_->AuthzRespond("", "c1", true, "once").error().message(),
            "authz: unknown or expired call_id c1");
}

TEST_F(LiveManagerTest, AResumedSessionContinuesTheThreadOfTheLiveSessionItResumes) {
  auto a = Start();
  m_->Get(a.client_session_id)
      ->RecordEvent("diag:status", R"({"session_id":"srv-a","thread_id":"t","branch_id":"b"})");
  auto from_server_id =
      m_->Start({.project_root = "/p", .prompt = "p", .resume_source = " srv-a "});
  ASSERT_TRUE(from_server_id);
  EXPECT_EQ(from_server_id->thread_id, "t");
  EXPECT_EQ(from_server_id->branch_id, "b");
  auto other = m_->Start({.project_root = "/p", .prompt = "p", .resume_source = "elsewhere"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->thread_id, "");
}

}  // namespace
}  // namespace fenwyr::agentsvc::live
