// The client of the crash trials (ledger_crash.h): one agent session against the fake service,
// over the database at --db. Its tool chain is a test one with one tool, "append_line", which
// appends {"line"} and a line end to the file {"path"}; or, with --tools real, the agent's own
// gate chain, whose run_command runs programs through the subprocess service and waits for the
// user's approval. Each approval asked is reported as "asked CALL_ID" on --status-fd; with
// --approve wait the user approves once "approve" arrives on the standard input, with auto at
// once. Exits 0 when the session ended normally.
//
//   ledger_crash_client --url URL --token ACCESS_TOKEN --db FILE --project DIR
//       [--tools append|real] [--approve wait|auto] [--status-fd N]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/subprocess/subprocess.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/tools/command/command.h"
#include "tests/session/recording_app.h"

namespace fenwyr::agentsvc {
namespace {

// The tool takes a while on either side of its write, so that a kill can fall inside it.
constexpr auto kWorkTime = std::chrono::milliseconds(20);

class AppendLineChain : public ToolExecutor {
 public:
  std::pair<ToolResult, ToolFinalizer> ExecuteToolForSend(const base::Context&,
                                                          const base::Context&,
                                                          const v1::ToolCall& call,
                                                          const std::string&) override {
    if (call.tool() != "append_line") return {UnavailableToolResult(call.tool()), nullptr};
    auto args = base::ParseJSON(call.args_json());
    if (!args || !args->is_object() || !(*args)["path"].is_string() ||
        !(*args)["line"].is_string()) {
      return {ToolResult{.ok = false,
                         .output = "append_line: bad arguments",
                         .error_code = "INVALID_ARGUMENT"},
              nullptr};
    }
    const std::string path = (*args)["path"];
    const std::string line = (*args)["line"].get<std::string>() + "\n";
    std::this_thread::sleep_for(kWorkTime);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      if (fd >= 0) ::close(fd);
      return {ToolResult{.ok = false,
                         .output = "append_line: write failed",
                         .error_code = "TOOL:EXECUTION_FAILED"},
              nullptr};
    }
    ::close(fd);
    std::this_thread::sleep_for(kWorkTime);
    return {ToolResult{.ok = true, .output = "appended " + (*args)["line"].get<std::string>()},
            nullptr};
  }
  base::Result<AuthDecision> RequestServerAuthzContext(const base::Context&,
                                                       const v1::AuthzRequired&) override {
    return base::Fail("authz: not in this client");
  }
};

// The user: each approval asked is reported on `status_fd` (-1: nowhere) and approved once, at
// once or when the word comes on the standard input.
void AnswerApprovals(testpeer::RecordingApp& app, Service& svc, int status_fd, bool wait) {
  app.on_event = [&svc, status_fd, wait](std::string_view name, const base::Json& prompt) {
    if (name != "diag:authz") return;
    const std::string call_id = prompt.value("call_id", "");
    if (status_fd >= 0) {
      const std::string line = "asked " + call_id + "\n";
      (void)!::write(status_fd, line.data(), line.size());
    }
    if (wait) {
      std::string word;
      for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) word.push_back(c);
      if (word != "approve") return;
    }
    (void)svc.AuthzRespond(call_id, true, "once");
  };
}

}  // namespace
}  // namespace fenwyr::agentsvc

int main(int argc, char** argv) try {
  using namespace fenwyr;
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* need : {"--url", "--token", "--db", "--project"}) {
    if (!flags.contains(need)) {
      std::fprintf(stderr, "usage: %s --url URL --token TOKEN --db FILE --project DIR\n", argv[0]);
      return 2;
    }
  }
  auto db = storage::Open(flags["--db"]);
  if (!db) {
    std::fprintf(stderr, "open database: %s\n", db.error().message().c_str());
    return 1;
  }
  // Sessions run only in registered projects; a restarted client finds its row already there.
  storage::Project project{.id = "p1", .name = "p", .path = flags["--project"]};
  if (auto found = storage::Select<storage::Project>((*db)->conn(), R"(WHERE "id" = ?)", {"p1"});
      !found || found->empty()) {
    if (auto st = storage::Insert((*db)->conn(), project); !st) {
      std::fprintf(stderr, "register project: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  auto holder = std::make_shared<storage::Holder>(*db);
  auto svc = agentsvc::Service::New(flags["--url"], holder);
  agentsvc::InjectAuthService(svc.get(),
                              std::make_shared<agentsvc::testpeer::TokenSource>(flags["--token"]));
  agentsvc::testpeer::RecordingApp app;
  svc->AttachApp(&app);
  const int status_fd =
      flags.contains("--status-fd") ? std::atoi(flags["--status-fd"].c_str()) : -1;
  // The programs the session runs do not hold the test's pipe open.
  if (status_fd >= 0) (void)::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  agentsvc::AnswerApprovals(app, *svc, status_fd, flags["--approve"] == "wait");
  std::shared_ptr<subprocess::Service> programs;
  if (flags["--tools"] == "real") {
    // The agent's own chain runs the call, and its programs run as the client runs them.
    programs = std::make_shared<subprocess::Service>(nullptr, holder);
    command::SetRunCommandRunner(
        [programs](const base::Context& ctx, const std::string& name,
                   const std::vector<std::string>& args,
                   const std::string& dir) -> base::Result<command::CommandOutput> {
          auto r = programs->RunSync(ctx, {name, args, dir});
          if (!r) return base::Fail(r.error());
          return command::CommandOutput{std::move(r->output), r->exit};
        });
  } else {
    agentsvc::InjectToolExecutor(svc.get(), std::make_shared<agentsvc::AppendLineChain>());
  }
  auto st = svc->StartSession(base::Context(), flags["--project"], "Append the line, please.");
  command::SetRunCommandRunner(nullptr);
  svc->AttachApp(nullptr);
  if (!st) {
    std::fprintf(stderr, "session: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
} catch (const std::exception& e) {
  // The test that runs this client reads a crash as the ledger's fault; say what it was.
  std::fprintf(stderr, "ledger crash client: %s\n", e.what());
  return 1;
} catch (...) {
  return 1;
}
