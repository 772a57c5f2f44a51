/*
 * Runs the service against real programs, a temporary project database and a recording App, and
 * checks exact error texts, events, output and exit states. The fixture registers one project
 * folder, which most tests use as their working directory. Runs end on other threads, so the tests
 * wait for an event, a flag file or a condition variable instead of sleeping. BoundedOutput is
 * also tested alone, at the exact size where it begins to drop bytes.
 */
#include "internal/services/subprocess/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/storage/storage_testing.h"

namespace fenwyr::subprocess {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Events as the interface would get them; waits for one by name.
class FakeApp : public App {
 public:
  // Called from the service's own threads, hence the lock and the wake-up.
  base::Status Emit(std::string_view name, const base::Json& data) override {
    base::MutexLock lock(mu_);
    events_.emplace_back(std::string(name), data);
    cv_.NotifyAll();
    return base::Ok();
  }
  // Events stay in the list, so one that has already passed is found too and names can be awaited
  // in any order. The first match is returned; a name that never comes blocks the test.
  base::Json WaitFor(const std::string& name) {
    base::MutexLock lock(mu_);
    for (;;) {
      for (const auto& [n, d] : events_) {
        if (n == name) return d;
      }
      cv_.Wait(mu_);
    }
  }
  std::vector<std::string> Names() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::pair<std::string, base::Json>> events_ GUARDED_BY(mu_);
};

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    root_ = dir_.Join("project");
    // The space in the folder name is there for open-in-explorer, whose pattern allows it.
    std::filesystem::create_directories(root_ + "/sub dir");
    std::ofstream(root_ + "/notes.txt") << "one\ntwo\nthree\n";
    // The path must be stored just as the service normalises it, since the lookup is by equality.
    ASSERT_TRUE((*db)->conn().Exec(
        "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p', ?, 0, 0)",
        {root_}));
    svc_ = std::make_unique<Service>(&app_, holder_);
  }

  // Empty when the run was started, otherwise the refusal's text.
  std::string Error(const RunSpec& spec) {
    auto r = svc_->Run({}, spec);
    return r ? "" : r.error().message();
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
  std::string root_;
  FakeApp app_;
  // Declared last so that it is destroyed first: its destructor joins the watchers while app_ and
  // holder_ still exist.
  std::unique_ptr<Service> svc_;
};

TEST_F(SubprocessTest, WhitelistRefusals) {
  // The project's parent folder, which exists but is not registered.
  const std::string other = dir_.path();
  struct Case {
    RunSpec spec;
    std::string err;
  };
  const Case cases[] = {
      {{"CAT", {}, root_}, R"(subprocess: command "CAT" not in whitelist)"},
      {{"head", {"1", "2", "3"}, root_},
       R"(subprocess: command "head" allows at most 2 arguments)"},
      {{"cat", {"/etc/hosts"}, root_},
       R"(subprocess: command "cat" arg #0 "/etc/hosts" rejected by pattern)"},
      {{"cat", {"a/../../x"}, root_}, "subprocess: cat path is outside workspace root"},
      {{"cat", {"notes.txt"}, other}, "subprocess: cwd is not a registered workspace root"},
      {{"cat", {"notes.txt"}, ""}, "subprocess: cat requires workspace root as cwd"},
      {{"open-in-explorer", {".."}, root_}, "subprocess: explorer path is outside workspace root"},
      {{"open-in-explorer", {"sub/../.."}, root_},
       "subprocess: explorer path is outside workspace root"},
      {{"open-in-explorer", {"/etc"}, root_},
       R"(subprocess: command "open-in-explorer" arg #0 "/etc" rejected by pattern)"},
      {{"open-in-explorer", {"."}, other}, "subprocess: cwd is not a registered workspace root"},
  };
  // The texts also pin the order of the checks: "/etc" already fails the pattern, while ".."
  // passes it and is refused by the project check.
  for (const Case& c : cases) EXPECT_EQ(Error(c.spec), c.err) << c.spec.name;
  // A refusal before the checks passed uses up no id.
  EXPECT_TRUE(svc_->List({}).empty());
}

TEST_F(SubprocessTest, RunEmitsLinesAndTheRealExitCode) {
  // Runs as head -n 2 notes.txt, so the lines are "one" and "two".
  auto ok = svc_->Run({}, {"head", {"2", "notes.txt"}, root_});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, 1u);
  EXPECT_EQ(app_.WaitFor("subprocess:exit:1"),
            (base::Json{{"id", 1}, {"exitCode", 0}, {"error", ""}}));
  // Two events carry this name; WaitFor gives the earlier.
  EXPECT_EQ(app_.WaitFor("subprocess:stdout:1")["line"], "one");

  // The checks don't ask whether the file exists, so the run starts and cat itself reports the
  // failure.
  auto bad = svc_->Run({}, {"cat", {"missing.txt"}, root_});
  ASSERT_TRUE(bad);
  const base::Json exit = app_.WaitFor("subprocess:exit:2");
  EXPECT_EQ(exit["exitCode"], 1);
  EXPECT_EQ(exit["error"], "exit status 1");
  EXPECT_THAT(app_.WaitFor("subprocess:stderr:2")["line"].get<std::string>(),
              HasSubstr("missing.txt"));
}

TEST_F(SubprocessTest, OpenInExplorerHandsTheTargetToTheDesktopOpener) {
  // A stand-in opener on PATH that records its arguments and working directory.
  const std::string bin = dir_.Join("bin");
  std::filesystem::create_directories(bin);
  const std::string log = dir_.Join("opened");
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$PWD|$*\" >> '" << log << "'\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  // The empty list comes first and must reach the opener as ".".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"sub dir"}, {"notes.txt"}}) {
    auto r = svc_->Run({}, {"open-in-explorer", args, root_});
    ASSERT_TRUE(r) << r.error().message();
    // Waiting for each exit keeps the log lines in order and lets the script finish before PATH is
    // restored.
    app_.WaitFor("subprocess:exit:" + std::to_string(r->id));
  }
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), root_ + "|.\n" + root_ + "|sub dir\n" + root_ + "|notes.txt\n");
}

TEST_F(SubprocessTest, RunSyncJoinsOutputAndReportsTheExit) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string exit;
  };
  // In the second case the blank line comes from the "\n[stderr]\n" heading, which follows output
  // that already ends in a line feed.
  const Case cases[] = {
      {{"-c", "echo a; echo b"}, "a\nb\n", ""},
      {{"-c", "echo a; echo e >&2"}, "a\n\n[stderr]\ne\n", ""},
      {{"-c", "echo partial; exit 4"}, "partial\n", "exit status 4"},
      // Lines as the runner gives them: no carriage return before a line feed, a last line ended.
      {{"-c", "printf 'a\\r\\nb\\rc\\n\\nlast'"}, "a\nb\rc\n\nlast\n", ""},
      {{"-c", "kill -KILL $$"}, "", "signal: killed"},
  };
  for (const Case& c : cases) {
    // sh is no whitelist row, so the agent's path runs it with these arguments unchecked.
    auto r = svc_->RunSync({}, {"sh", c.args, root_});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->exit ? "" : r->exit.error().message(), c.exit);
  }
  auto missing = svc_->RunSync({}, {"fenwyr-no-such-program", {}, root_});
  // A program that can't be started gives an error result, not an exit status.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "procx: start fenwyr-no-such-program: no such file or directory");
  // Bare commands run any arguments; open-in-explorer is still checked.
  EXPECT_EQ(svc_->RunSync({}, {"open-in-explorer", {".."}, root_}).error().message(),
            "subprocess: explorer path is outside workspace root");
  // Finished runs, the failed spawn and the refusal must all leave the count at 0.
  EXPECT_FALSE(svc_->HasRunningProcesses());
}

TEST_F(SubprocessTest, RunSyncCancelledHalfWayKeepsWhatWasPrinted) {
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::thread canceller;
  // The program tells us it is half-way through by creating a file; we cancel then.
  const std::string flag = dir_.Join("halfway");
  // "first" is printed before the flag file is made, so it has been written by the time of the
  // cancel.
  canceller = std::thread([&, c = std::move(cancel)]() mutable {
    while (!std::filesystem::exists(flag)) std::this_thread::yield();
    EXPECT_TRUE(svc_->HasRunningProcesses());
    c();
  });
  auto r = svc_->RunSync(
      ctx, {"sh", {"-c", "echo first; touch '" + flag + "'; sleep 30; echo never"}, root_});
  // Joined before the assertions, because a failing ASSERT returns and would destroy a joinable
  // thread.
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "first\n");
  // Cancelling is no error of RunSync itself: the result holds the output so far and the signal.
  EXPECT_EQ(r->exit.error().message(), "signal: terminated");
}

TEST_F(SubprocessTest, GigabyteStaysWithinHeadAndRing) {
  // 1 GB of 1000-byte lines.
  auto r =
      svc_->RunSync({}, {"sh", {"-c", "yes \"$(printf '%0999d' 7)\" | head -c 1000000000"}, root_});
  ASSERT_TRUE(r);
  // The format pads 7 to 999 digits, so a line is 998 zeros, the 7 and a line feed.
  const std::string line = std::string(998, '0') + "7\n";
  // 1000000000 - 4194304 = 995805696 bytes fall between head and ring.
  const std::string marker = "\n…[subprocess: 输出超出预算，已省略中间 " +
                             std::to_string(1000000000 - (4 << 20)) + " 字节]\n";
  ASSERT_EQ(r->output.size(), (4u << 20) + marker.size());
  EXPECT_EQ(r->output.substr(0, line.size()), line);
  EXPECT_EQ(r->output.substr(1 << 20, marker.size()), marker);
  // The total is a multiple of 1000, so the stream ends on a whole line.
  EXPECT_EQ(r->output.substr(r->output.size() - line.size()), line);
}

TEST(BoundedOutputTest, KeepsHeadAndTail) {
  const std::string marker1 = "\n…[subprocess: 输出超出预算，已省略中间 1 字节]\n";
  // Exactly head plus ring, 1 MiB + 3 MiB, the largest stream kept whole.
  std::string data(4 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // 8 MiB sends everything in one write and fills the ring at a stroke. 1000 does not divide the
  // head's size, so one write is split, 576 bytes to the head and 424 to the ring. 4096 fills the
  // head exactly at the end of a write.
  for (size_t chunk : {size_t{1} << 23, size_t{1000}, size_t{4096}}) {
    BoundedOutput whole, over;
    for (size_t i = 0; i < data.size(); i += chunk) {
      whole.Write(std::string_view(data).substr(i, chunk));
      over.Write(std::string_view(data).substr(i, chunk));
    }
    EXPECT_EQ(whole.String(), data);
    EXPECT_FALSE(whole.Truncated());
    // One byte more overwrites the oldest in the ring, the one at offset 1 MiB, and makes the tail
    // wrap, so String must join two pieces.
    over.Write("!");
    EXPECT_TRUE(over.Truncated());
    EXPECT_EQ(over.Len(), static_cast<int64_t>(data.size()) + 1);
    EXPECT_EQ(over.String(), data.substr(0, 1 << 20) + marker1 + data.substr((1 << 20) + 1) + "!")
        << chunk;
  }
}

TEST_F(SubprocessTest, PendingRestartRefusesEveryStart) {
  auto gate = std::make_shared<restartgate::Gate>();
  svc_->SetRestartGate(gate);
  ASSERT_TRUE(gate->Begin([] { return true; }));
  const std::string pending = "application restart is pending";
  EXPECT_EQ(Error({"head", {"1", "notes.txt"}, root_}), pending);
  EXPECT_EQ(svc_->RunSync({}, {"true", {}, root_}).error().message(), pending);
  EXPECT_EQ(svc_->StartManaged({}, {"cat", {}, root_}, nullptr, nullptr).error().message(),
            pending);
  gate->Cancel();
  auto r = svc_->Run({}, {"head", {"1", "notes.txt"}, root_});
  ASSERT_TRUE(r);
  // The refused Run and StartManaged took ids 1 and 2; RunSync takes none.
  EXPECT_EQ(r->id, 3u) << "refused starts used up their ids";
}

TEST_F(SubprocessTest, ManagedProcessIsListedStoppedAndWritable) {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> lines;
  std::optional<base::Status> exit;
  // With no arguments cat copies its input back, which makes the written line observable.
  auto m = svc_->StartManaged(
      {}, {"cat", {}, root_},
      [&](std::string_view stream, std::string_view line) {
        base::MutexLock lock(mu);
        lines.push_back(std::string(stream) + ":" + std::string(line));
        cv.NotifyAll();
      },
      [&](const base::Status& st) {
        base::MutexLock lock(mu);
        exit = st;
        cv.NotifyAll();
      });
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->write_stdin(base::Context::Background(), "hi\n"));
  {
    base::MutexLock lock(mu);
    while (lines.empty()) cv.Wait(mu);
    // The handler gets the line without its line feed.
    EXPECT_EQ(lines[0], "stdout:hi");
  }
  auto items = svc_->List({});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].pid, m->pid);
  EXPECT_TRUE(svc_->HasRunningProcesses());
  svc_->Stop({}, 999);  // untracked: nothing
  svc_->Stop({}, m->id);
  // The handlers refer to locals of this test, so it must not return before on_exit has run.
  base::MutexLock lock(mu);
  while (!exit) cv.Wait(mu);
  EXPECT_EQ(exit->error().message(), "signal: terminated");
}

}  // namespace
}  // namespace fenwyr::subprocess
