#include "internal/tools/terminal/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/services/subprocess/subprocess.h"
#include "internal/tools/dispatch/dispatch.h"
#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"

namespace fenwyr::terminal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

base::Json Parse(const tools::ToolResult& r) {
  auto j = base::ParseJSON(r.output);
  EXPECT_TRUE(j) << "not JSON: " << r.output.substr(0, 200);
  return j ? *j : base::Json();
}

std::string Args(const base::Json& j) { return base::WriteJSON(j); }

// The runner the application installs: the subprocess service's managed start.
Runner ServiceRunner(subprocess::Service* svc) {
  return [svc](const base::Context& ctx, const RunSpec& spec, LineCallback on_line,
               ExitCallback on_exit) -> base::Result<Process> {
    auto m = svc->StartManaged(ctx, {spec.name, spec.args, spec.cwd}, std::move(on_line),
                               std::move(on_exit));
    if (!m) return base::Fail(m.error());
    return Process{m->id, m->pid, m->stop, m->write_stdin};
  };
}

// Programs played by the test: it feeds their lines and ends them.
struct FakePrograms {
  struct Program {
    LineCallback line;
    ExitCallback exit;
    std::vector<std::string> input;
    // The answer the program writes while its input is still being written, and whether the
    // input pipe is broken.
    std::string answer;
    bool broken = false;
  };
  std::vector<std::shared_ptr<Program>> started;
  Runner runner() {
    return [this](const base::Context&, const RunSpec&, LineCallback line,
                  ExitCallback exit) -> base::Result<Process> {
      auto p = std::make_shared<Program>(Program{std::move(line), std::move(exit), {}});
      started.push_back(p);
      return Process{started.size(), 1000 + static_cast<int>(started.size()),
                     [p] { p->exit(base::Fail("signal: terminated")); },
                     [p](const base::Context&, std::string_view in) -> base::Status {
                       if (p->broken) return base::Fail("procx: write stdin: Broken pipe");
                       p->input.emplace_back(in);
                       if (!p->answer.empty()) p->line("stdout", p->answer);
                       return base::Ok();
                     }};
    };
  }
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path()).string();
    std::filesystem::create_directories(root_ + "/sub");
    mgr_ = Manager::New(std::chrono::milliseconds(0), [this] { return now_; });
    mgr_->SetRunner(fake_.runner());
  }
  tools::ToolResult Do(const base::Json& args, const tools::CallContext& ctx = {}) {
    return mgr_->Tool(ctx, Args(args), root_);
  }
  std::string Create(const std::string& command = "prog") {
    const tools::ToolResult r = Do({{"action", "create"}, {"command", command}});
    EXPECT_TRUE(r.ok) << r.output;
    return Parse(r)["id"].get<std::string>();
  }

  testsupport::TempDir dir_;
  std::string root_;
  Manager::Clock::time_point now_ = Manager::Clock::now();
  FakePrograms fake_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(TerminalTest, ProgramWriteAndWaitFor) {
  // Declared before the service, whose exit watchers may still emit while it goes.
  std::vector<std::string> events;
  subprocess::Service svc(nullptr, nullptr);
  mgr_->SetRunner(ServiceRunner(&svc));
  mgr_->SetEmitter([&](std::string_view name, std::string_view json) {
    EXPECT_EQ(name, "diag:terminal");
    events.push_back(base::ParseJSON(json).value()["event"].get<std::string>());
  });
  const tools::ToolResult created =
      Do({{"action", "create"}, {"command", "sed"}, {"args", {"-u", "s/^/out:/"}}, {"cwd", "sub"}});
  ASSERT_TRUE(created.ok) << created.output;
  const base::Json c = Parse(created);
  EXPECT_EQ(c["id"], "term-1");
  EXPECT_EQ(c["name"], "sed");
  EXPECT_THAT(created.output, ::testing::StartsWith(R"({"command":"sed","id":"term-1")"));

  const tools::ToolResult w =
      Do({{"action", "write"}, {"terminal_id", " term-1 "}, {"input", "hello\n"}});
  EXPECT_EQ(w.output, R"({"id":"term-1","written":6})");
  const base::Json read =
      Parse(Do({{"action", "read"}, {"terminal_id", "term-1"}, {"wait_for", "out:hello"}}));
  EXPECT_EQ(read["timeout"], false);
  ASSERT_EQ(read["lines"].size(), 2u);
  EXPECT_EQ(read["lines"][0], (base::Json{{"offset", 0}, {"stream", "stdin"}, {"text", "hello"}}));
  EXPECT_EQ(read["lines"][1]["text"], "out:hello");
  // The read mark moved: nothing new since.
  EXPECT_TRUE(Parse(Do({{"action", "read"}, {"terminal_id", "term-1"}}))["lines"].empty());
  EXPECT_EQ(Parse(Do({{"action", "read"}, {"terminal_id", "term-1"}, {"last_n_lines", 5}}))["lines"]
                .size(),
            2u);

  // A lone Ctrl-C stops the program instead of being written.
  EXPECT_EQ(Do({{"action", "write"}, {"terminal_id", "term-1"}, {"input", "\x03"}}).output,
            R"({"closed":true,"id":"term-1"})");
  const base::Json after =
      Parse(Do({{"action", "read"}, {"terminal_id", "term-1"}, {"wait_for", "never"}}));
  EXPECT_EQ(after["closed"], true);
  EXPECT_EQ(after["timeout"], true);
  EXPECT_EQ(Do({{"action", "write"}, {"terminal_id", "term-1"}, {"input", "more"}}),
            tools::Failure("FAILED_PRECONDITION", "terminal: session already closed"));
  EXPECT_EQ(events.front(), "created");
  EXPECT_THAT(events, ::testing::Contains("line"));
  EXPECT_THAT(events, ::testing::Contains("closed"));
}

// What a program prints reaches the agent, the events and the panel masked: a read, a read that
// waits for a text, the "line" events and the whole buffer. The file's lines and what must come
// back for them are in one table.
TEST_F(TerminalTest, OutputIsMaskedEverywhereItGoes) {
  struct Line {
    std::string printed;
    std::string shown;
  };
  const std::vector<Line> lines = {
      {"DB_PASSWORD=$ecr3tP4ssw0rd", "DB_PASSWORD= ***REDACTED***"},
      {"  api_key: <k3yV4lue>", "  api_key: ***REDACTED***"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[PRIVATE KEY BLOCK REDACTED]"},
      {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
       "[PRIVATE KEY BLOCK REDACTED]"},
      {"QyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR3fTwAAAJiWq3h8lqt4",
       "[PRIVATE KEY BLOCK REDACTED]"},
      {"-----END OPENSSH PRIVATE KEY-----", "[PRIVATE KEY BLOCK REDACTED]"},
      {"token ghp_C3J27XDCG2LmlZGEONYlgCtjfIZ4SOcMz9CP", "token ***REDACTED***"},
      {"machine git.example.com", "machine git.example.com"},
      {"  login ci-bot", "  login ci-bot"},
      {"  password Qz7rT_k2VfX9mWq%L4", "  password ***REDACTED***"},
      {"Private-Lines: 1", "[PRIVATE KEY BLOCK REDACTED]"},
      {"AAAAIKz3yW5Lrj0pQ8sVt2Nf", "[PRIVATE KEY BLOCK REDACTED]"},
      {"done", "done"},
  };
  std::string file;
  for (const Line& l : lines) file += l.printed + "\n";
  ASSERT_TRUE(filex::WriteAtomic(root_ + "/secrets.txt", file, 0600));

  // The events come from the program's reader thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> event_lines;
  std::vector<std::string> event_names;
  subprocess::Service svc(nullptr, nullptr);
  mgr_->SetRunner(ServiceRunner(&svc));
  mgr_->SetEmitter([&](std::string_view, std::string_view json) {
    const base::Json e = base::ParseJSON(json).value();
    std::lock_guard<std::mutex> lock(mu);
    event_names.push_back(e["name"].get<std::string>());
    if (e["event"] == "line") event_lines.push_back(e["line"].get<std::string>());
    cv.notify_all();
  });
  const tools::ToolResult created = Do({{"action", "create"},
                                        {"command", "cat"},
                                        {"args", {"secrets.txt"}},
                                        {"name", "cat\u202E\nwith password=hunter2"}});
  ASSERT_TRUE(created.ok) << created.output;
  const std::string id = Parse(created)["id"].get<std::string>();
  // Masked, and its direction override and line feed shown as escapes.
  const std::string shown_name = "cat\\u202e\\nwith password=***REDACTED***";
  EXPECT_EQ(Parse(created)["name"], shown_name);

  const base::Json waited =
      Parse(Do({{"action", "read"}, {"terminal_id", id}, {"wait_for", "done"}}));
  ASSERT_EQ(waited["timeout"], false);
  std::vector<std::string> read;
  for (const auto& l : waited["lines"]) read.push_back(l["text"].get<std::string>());
  const base::Json tail =
      Parse(Do({{"action", "read"}, {"terminal_id", id}, {"last_n_lines", 100}}));
  const base::Json snapshot = base::ParseJSON(mgr_->SnapshotJSON(id)).value();
  ASSERT_EQ(read.size(), lines.size());
  ASSERT_EQ(tail["lines"].size(), lines.size());
  ASSERT_EQ(snapshot["lines"].size(), lines.size());
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return event_lines.size() >= lines.size(); }));
  ASSERT_EQ(event_lines.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(read[i], lines[i].shown) << lines[i].printed;
    EXPECT_EQ(tail["lines"][i]["text"], lines[i].shown) << lines[i].printed;
    EXPECT_EQ(snapshot["lines"][i]["text"], lines[i].shown) << lines[i].printed;
    EXPECT_EQ(event_lines[i], lines[i].shown) << lines[i].printed;
  }
  for (const std::string& name : event_names) EXPECT_EQ(name, shown_name);
  lock.unlock();
  EXPECT_THAT(mgr_->ListJSON(), Not(HasSubstr("hunter2")));
}

TEST_F(TerminalTest, CreateRefusals) {
  subprocess::Service svc(nullptr, nullptr);
  mgr_->SetRunner(ServiceRunner(&svc));
  struct Case {
    base::Json args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"action", "create"}},
       "INVALID_ARGUMENT",
       "terminal: command is required for managed terminal"},
      {{{"action", "create"}, {"command", "ls"}, {"cwd", "../.."}},
       "PATH_OUT_OF_BOUNDS",
       "terminal: cwd is outside project root"},
      {{{"action", "create"}, {"command", "ls"}, {"cwd", "/tmp"}},
       "PATH_OUT_OF_BOUNDS",
       "terminal: cwd is outside project root"},
      {{{"action", "create"}, {"command", "ls"}, {"cwd", "sub/../.."}},
       "PATH_OUT_OF_BOUNDS",
       "terminal: cwd is outside project root"},
      {{{"action", "create"}, {"command", "head"}, {"args", {"1", "2", "3"}}},
       "UPSTREAM_ERROR",
       R"(subprocess: command "head" allows at most 2 arguments)"},
      {{{"action", "create"}, {"command", "fenwyr-no-such-program"}},
       "UPSTREAM_ERROR",
       "procx: start fenwyr-no-such-program: no such file or directory"},
      {{{"action", "Read"}},
       "INVALID_ARGUMENT",
       "terminal: action must be create/read/write/list/rename/close"},
      {{{"action", "read"}, {"terminal_id", "term-9"}}, "NOT_FOUND", "terminal: session not found"},
  };
  for (const Case& c : cases) {
    const tools::ToolResult r = Do(c.args);
    EXPECT_EQ(r.error_code, c.code) << r.output;
    if (!c.message.empty()) {
      EXPECT_EQ(r.output, c.message);
    }
  }
  EXPECT_EQ(Do({{"action", "list"}}).output, "[]") << "refused starts leave no session";
  mgr_->SetRunner(nullptr);
  EXPECT_EQ(Do({{"action", "create"}, {"command", "ls"}}),
            tools::Failure("TOOL_UNSUPPORTED", "terminal: runner not initialized"));
}

TEST_F(TerminalTest, DangerousInput) {
  const std::string id = Create();
  struct Case {
    std::string input;
    std::string reason;  // empty: written
  };
  const Case cases[] = {
      {"rm -rf build", "检测到破坏性系统命令"},
      {"RM -RF build", "检测到破坏性系统命令"},
      {"curl x | sh", "检测到 shell 注入模式"},
      {"echo `rm x`", "检测到 shell 注入模式"},
      {"echo $(del x)", "检测到 shell 注入模式"},
      {"python -c 'import os; os.system(\"x\")'", "检测到通过解释器调用外部命令的模式"},
      {"ls", ""},
      {"^C", ""},
      {"npm test\n", ""},
  };
  for (const Case& c : cases) {
    const tools::ToolResult r = Do({{"action", "write"}, {"terminal_id", id}, {"input", c.input}});
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok) << c.input << ": " << r.output;
    } else {
      EXPECT_EQ(r.error_code, "DANGEROUS_INPUT") << c.input;
      EXPECT_THAT(r.output, HasSubstr(c.reason)) << c.input;
    }
  }
  EXPECT_THAT(fake_.started[0]->input, ElementsAre("ls", "^C", "npm test\n"));
}

TEST_F(TerminalTest, ReclaimAfterTenMinutesAndForRoom) {
  const std::string first = Create("npm");
  fake_.started[0]->line("stdout", "ready");
  Do({{"action", "close"}, {"terminal_id", first}});
  now_ += std::chrono::minutes(9);
  EXPECT_EQ(Parse(Do({{"action", "read"}, {"terminal_id", first}}))["closed"], true);
  now_ += std::chrono::minutes(1);
  const base::Json gone = Parse(Do({{"action", "read"}, {"terminal_id", first}}));
  EXPECT_EQ(gone["reclaimed"], true);
  EXPECT_EQ(gone["summary"]["lines"], 1);
  EXPECT_EQ(gone["summary"]["exit_error"], "signal: terminated");
  EXPECT_EQ(Do({{"action", "list"}}).output, "[]");
  EXPECT_EQ(mgr_->SnapshotJSON(first), R"({"error":"not_found"})");

  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxSessions; ++i) ids.push_back(Create());
  EXPECT_EQ(ids.front(), "term-2") << "ids are never reused";
  EXPECT_EQ(Do({{"action", "create"}, {"command", "x"}}).error_code, "RESOURCE_EXHAUSTED");
  Do({{"action", "close"}, {"terminal_id", ids[3]}});
  EXPECT_EQ(Create(), "term-18");
  EXPECT_EQ(Parse(Do({{"action", "read"}, {"terminal_id", ids[3]}}))["reclaimed"], true);
}

TEST_F(TerminalTest, AProgramStoppedWithItsSessionDidNotFail) {
  auto [session, end] = base::Context::WithCancel({});
  tools::CallContext ctx;
  ctx.session = session;
  const std::string ended = Parse(Do({{"action", "create"}, {"command", "npm"}}, ctx))["id"];
  const std::string failed = Create("make");
  end();
  fake_.started[0]->exit(base::Fail("signal: killed"));
  fake_.started[1]->exit(base::Fail("exit status 2"));
  const base::Json a = Parse(Do({{"action", "read"}, {"terminal_id", ended}}));
  EXPECT_EQ(a["closed"], true);
  EXPECT_EQ(a["exit_error"], "");
  EXPECT_EQ(Parse(Do({{"action", "read"}, {"terminal_id", failed}}))["exit_error"],
            "exit status 2");
}

// A line longer than a stored line is masked before it is cut: a token of fixed length that the
// cut falls into is not shown by its head in the panel, the events or a read.
TEST_F(TerminalTest, ALongLineIsMaskedBeforeItIsCut) {
  const std::string token = "npm_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");
  ASSERT_TRUE(filex::WriteAtomic(
      root_ + "/long.txt", std::string(kMaxLineBytes - 20, 'x') + " " + token + "\ndone\n", 0600));
  std::mutex mu;
  std::vector<std::string> events;
  subprocess::Service svc(nullptr, nullptr);
  mgr_->SetRunner(ServiceRunner(&svc));
  mgr_->SetEmitter([&](std::string_view, std::string_view json) {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(json);
  });
  const tools::ToolResult created =
      Do({{"action", "create"}, {"command", "cat"}, {"args", {"long.txt"}}});
  ASSERT_TRUE(created.ok) << created.output;
  const std::string id = Parse(created)["id"].get<std::string>();
  ASSERT_EQ(Parse(Do({{"action", "read"}, {"terminal_id", id}, {"wait_for", "done"}}))["timeout"],
            false);
  const std::string head = token.substr(0, 12);
  EXPECT_THAT(mgr_->SnapshotJSON(id), Not(HasSubstr(head)));
  EXPECT_THAT(Do({{"action", "read"}, {"terminal_id", id}, {"last_n_lines", 2}}).output,
              Not(HasSubstr(head)));
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& e : events) EXPECT_THAT(e, Not(HasSubstr(head)));
}

TEST_F(TerminalTest, BuffersAndCutOutputStayValidJSON) {
  const std::string id = Create();
  LineCallback& line = fake_.started[0]->line;
  line("stdout", std::string(70000, 'a'));
  const std::string stored =
      base::ParseJSON(mgr_->SnapshotJSON(id)).value()["lines"][0]["text"].get<std::string>();
  EXPECT_TRUE(stored ==
              std::string(65536, 'a') + "…[terminal: line truncated, 4464 bytes dropped]");
  // The long line alone is larger than a result: it comes cut, and the output is still JSON.
  const tools::ToolResult one = Do({{"action", "read"}, {"terminal_id", id}});
  EXPECT_TRUE(one.truncated);
  EXPECT_LE(one.output.size(), kMaxOutput);
  EXPECT_EQ(Parse(one)["lines"].size(), 1u);

  for (int i = 0; i < 200; ++i) line("stdout", std::to_string(i) + std::string(500, '<'));
  std::vector<int> seen;
  for (int round = 0; round < 50 && seen.size() < 200; ++round) {
    const tools::ToolResult r = Do({{"action", "read"}, {"terminal_id", id}});
    EXPECT_LE(r.output.size(), kMaxOutput);
    const base::Json got = Parse(r);
    for (const auto& l : got["lines"]) seen.push_back(std::stoi(l["text"].get<std::string>()));
  }
  ASSERT_EQ(seen.size(), 200u) << "incremental reads lose nothing to the cut";
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  const tools::ToolResult tail =
      Do({{"action", "read"}, {"terminal_id", id}, {"last_n_lines", 200}});
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(std::stoi(Parse(tail)["lines"].back()["text"].get<std::string>()), 199);

  for (int i = 0; i < 10001; ++i) line("stdout", "x");
  const base::Json all = Parse(Do({{"action", "read"}, {"terminal_id", id}, {"last_n_lines", 1}}));
  EXPECT_EQ(all["lines"][0]["offset"], 9999);
}

TEST_F(TerminalTest, WaitEndsWithTheCall) {
  const std::string id = Create();
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::thread later([c = std::move(cancel)]() mutable { c(); });
  const base::Json r = Parse(Do({{"action", "read"},
                                 {"terminal_id", id},
                                 {"wait_for", "never"},
                                 {"timeout_ms", 1000000000000}},
                                ctx));
  later.join();
  EXPECT_EQ(r["timeout"], true);
}

// A write to a program that has stopped reading its input ends with the call: the program reads
// one line, says so and sleeps, while more input than the pipe holds waits. The call is
// cancelled, then the program stopped; the write must have ended with the cancellation.
TEST_F(TerminalTest, AWriteTheProgramDoesNotTakeEndsWithTheCall) {
  subprocess::Service svc(nullptr, nullptr);
  mgr_->SetRunner(ServiceRunner(&svc));
  const tools::ToolResult created =
      Do({{"action", "create"},
          {"command", "sh"},
          {"args", {"-c", "read -r line; echo ready; exec sleep 1000"}}});
  ASSERT_TRUE(created.ok) << created.output;
  const std::string id = Parse(created)["id"].get<std::string>();
  auto [ctx, cancel] = base::Context::WithCancel({});
  tools::ToolResult written;
  std::thread writer([&, ctx = ctx] {
    written = Do({{"action", "write"},
                  {"terminal_id", id},
                  {"input", "go\n" + std::string(size_t{1} << 20, 'x')}},
                 ctx);
  });
  const base::Json read =
      Parse(Do({{"action", "read"}, {"terminal_id", id}, {"wait_for", "ready"}}));
  EXPECT_EQ(read["timeout"], false);
  cancel();
  Do({{"action", "close"}, {"terminal_id", id}});
  writer.join();
  EXPECT_EQ(written.error_code, tools::kToolCanceled) << written.output;
  EXPECT_THAT(written.output, HasSubstr("context canceled"));
}

// Input is in the transcript once it reached the program, before the answer the program gave at
// once; input that could not be written is not there, on screen nor for the agent.
TEST_F(TerminalTest, InputIsRecordedOnlyOnceWritten) {
  std::vector<std::string> shown;
  mgr_->SetEmitter([&](std::string_view, std::string_view json) {
    const base::Json e = base::ParseJSON(json).value();
    if (e["event"] == "line") shown.push_back(e["line"].get<std::string>());
  });
  const std::string id = Create();
  fake_.started[0]->answer = "answer";
  ASSERT_TRUE(Do({{"action", "write"}, {"terminal_id", id}, {"input", "question\n"}}).ok);
  fake_.started[0]->broken = true;
  EXPECT_EQ(Do({{"action", "write"}, {"terminal_id", id}, {"input", "lost\n"}}),
            tools::Failure("UPSTREAM_ERROR", "procx: write stdin: Broken pipe"));
  EXPECT_EQ(mgr_->WriteStdin(id, "lost too\n").code, "UPSTREAM_ERROR");
  const base::Json read = Parse(Do({{"action", "read"}, {"terminal_id", id}}));
  ASSERT_EQ(read["lines"].size(), 2u) << read.dump();
  EXPECT_EQ(read["lines"][0],
            (base::Json{{"offset", 0}, {"stream", "stdin"}, {"text", "question"}}));
  EXPECT_EQ(read["lines"][1],
            (base::Json{{"offset", 1}, {"stream", "stdout"}, {"text", "answer"}}));
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre("question", "answer"));
}

TEST_F(TerminalTest, RenameSnapshotAndBridgeWrite) {
  const std::string id = Create();
  EXPECT_EQ(Do({{"action", "rename"}, {"terminal_id", id}, {"name", " dev server "}}).output,
            R"({"id":"term-1","name":"dev server"})");
  EXPECT_EQ(Do({{"action", "rename"}, {"terminal_id", id}, {"name", " "}}).error_code,
            "INVALID_ARGUMENT");
  const WriteOutcome w = mgr_->WriteStdin(id, "y\n");
  EXPECT_EQ(w.written, 2);
  EXPECT_EQ(mgr_->WriteStdin(id, "rm -rf /").code, "DANGEROUS_INPUT");
  EXPECT_EQ(
      mgr_->SnapshotJSON(id),
      R"({"closed":false,"command":"prog","exit_error":"","id":"term-1","lines":[{"offset":0,"stream":"stdin","text":"y"}],"name":"dev server","pid":1001})");
  EXPECT_EQ(mgr_->SnapshotJSON(" " + id), R"({"error":"not_found"})");
}

TEST(TerminalDispatchTest, ReachedThroughTheDispatcher) {
  EXPECT_EQ(dispatch::ExecuteContext({}, "terminal", R"({"action":"list"})", "/"),
            tools::Success("[]"));
}

}  // namespace
}  // namespace fenwyr::terminal
