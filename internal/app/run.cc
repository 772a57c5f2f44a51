#include "internal/app/run.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "internal/app/bindings.h"
#include "internal/app/host.h"
#include "internal/app/mcp_adapter.h"
#include "internal/app/scheduled_runner.h"
#include "internal/app/systray.h"
#include "internal/app/updater_bootstrap.h"
#include "internal/app/windows.h"
#include "internal/auth/opener.h"
#include "internal/base/env.h"
#include "internal/events/registry.h"
#include "internal/services/accountsvc/accountsvc.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/directory_hooks.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/routine_bridge.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/appsettings/appsettings.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/services/authsvc/migrate.h"
#include "internal/services/greet/greet.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/services/hooksvc/hooksvc.h"
#include "internal/services/knowledgesvc/knowledgesvc.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/services/notifysvc/notifysvc.h"
#include "internal/services/preferences/preferences.h"
#include "internal/services/projectsvc/projectsvc.h"
#include "internal/services/restartgate/restartgate.h"
#include "internal/services/routinesvc/routinesvc.h"
#include "internal/services/scheduledsvc/scheduledsvc.h"
#include "internal/services/storagesvc/storagesvc.h"
#include "internal/services/subprocess/subprocess.h"
#include "internal/services/updatersvc/updatersvc.h"
#include "internal/storage/config.h"
#include "internal/storage/db.h"
#include "internal/storage/instance_lock.h"
#include "internal/systemidle/systemidle.h"
#include "internal/tools/checkpoint/seal.h"
#include "internal/tools/command/command.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/terminal/terminal.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

constexpr auto kRecoveryNoticeDelay = std::chrono::seconds(3);
// Start-up's passing allocations (migrations, the interface's first calls) leave free pages in
// malloc's arenas, which it keeps unless asked: about 2 MB, given back once start-up is over.
constexpr auto kStartupTrimDelay = std::chrono::seconds(3);

// Joins on destruction, so a task that emits never outlives the application.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) : t_(std::move(fn)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    Join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Task() { Join(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// The agent, subprocess and MCP services' way to the interface: events through the host.
class AgentAppHandle : public agentsvc::App, public subprocess::App, public mcpsvc::App {
 public:
  explicit AgentAppHandle(Host& host) : host_(host) {}
  base::Status Emit(std::string_view name, const base::Json& data) override {
    return host_.Emit(name, data);
  }

 private:
  Host& host_;
};

// The one restart gate, as the agent service admits its sessions through it.
class AgentRestartGate : public agentsvc::RestartGate {
 public:
  explicit AgentRestartGate(std::shared_ptr<restartgate::Gate> gate) : gate_(std::move(gate)) {}
  base::Status Admit(const std::function<base::Status()>& step) override {
    return gate_->Admit(step);
  }

 private:
  std::shared_ptr<restartgate::Gate> gate_;
};

// The hooks service as the agent service's hook bridge.
class HookBridgeAdapter : public agentsvc::HookBridge {
 public:
  explicit HookBridgeAdapter(std::shared_ptr<hooksvc::Service> svc) : svc_(std::move(svc)) {}
  void Dispatch(const std::string& event_name, base::Json data) override {
    svc_->Dispatch(event_name, std::move(data));
  }
  bool Wants(std::string_view event_name) override { return svc_->Wants(event_name); }

 private:
  std::shared_ptr<hooksvc::Service> svc_;
};

// The routine service as the agent service's source of routine instructions.
class RoutineBridgeAdapter : public agentsvc::RoutineBridge {
 public:
  explicit RoutineBridgeAdapter(std::shared_ptr<routinesvc::Service> svc) : svc_(std::move(svc)) {}
  std::string EnabledRoutineInstructions(const std::string& project_root) override {
    return svc_->EnabledRoutineInstructions(project_root);
  }

 private:
  std::shared_ptr<routinesvc::Service> svc_;
};

// The poller's settings. Tests shorten the run limit and change the poll interval through the
// environment; neither can be set beyond its bounds.
scheduledsvc::Options ScheduledOptions(const std::string& data_dir) {
  scheduledsvc::Options o;
  o.run_limit = std::chrono::milliseconds(base::EnvSettingInt("SCHEDULED_RUN_LIMIT_MS",
                                                              scheduledsvc::kRunLimit.count(), 1000,
                                                              scheduledsvc::kRunLimit.count()));
  o.poll_interval = std::chrono::milliseconds(base::EnvSettingInt(
      "SCHEDULED_POLL_INTERVAL_MS", scheduledsvc::kPollInterval.count(), 100, 3'600'000));
  o.journal_path = data_dir + "/scheduled-runs.json";
  return o;
}

// The coordinator's probes: a restart waits for diagnosis sessions, scheduled runs (from claim
// to report), subprocesses and terminals, and for the user to be away.
updatersvc::Options UpdaterOptions(const RunInputs& in, std::shared_ptr<storage::Holder> holder,
                                   const std::string& server_url,
                                   const base::Result<updater::Install>& install,
                                   std::shared_ptr<restartgate::Gate> gate,
                                   const std::shared_ptr<agentsvc::Service>& agent,
                                   scheduledsvc::Service* scheduled,
                                   const std::shared_ptr<subprocess::Service>& subprocess) {
  updatersvc::Options o;
  o.holder = std::move(holder);
  o.server_url = server_url;
  o.build_version = in.build_version;
  if (in.update_idle_minimum.count() > 0) o.idle_restart_minimum = in.update_idle_minimum;
  o.busy.agent_running = [agent] { return agentsvc::IsRunning(agent.get()); };
  o.busy.scheduled_running = [scheduled] { return scheduled->HasActiveRuns(); };
  o.busy.processes_running = [subprocess] { return subprocess->HasRunningProcesses(); };
  o.busy.system_idle_for = [] {
    auto idle = systemidle::IdleFor();
    return updatersvc::IdleTime{idle.duration, idle.known};
  };
  o.busy.restart_gate = std::move(gate);
  if (!install) {
    o.preflight = [] { return updatersvc::PreflightResult{false, "executable_path_unavailable"}; };
  } else {
    o.preflight = [inst = *install] {
      auto w = updater::InstallWritable(inst);
      return updatersvc::PreflightResult{w.ok, w.reason};
    };
  }
  return o;
}

shell::WindowOptions MainWindowOptions() {
  shell::WindowOptions wo;
  wo.title = "Fenwyr";
  wo.width = 1280;
  wo.height = 800;
  wo.min_width = 960;
  wo.min_height = 600;
  wo.frameless = true;
  wo.url = "/";
  wo.background = shell::Colour{255, 255, 255, 255};
  return wo;
}

base::Status RegisterEvents(shell::EventRegistry& registry) {
  return events::Register([&](std::string_view name, events::EventArgType type) {
    return registry.Register(std::string(name),
                             shell::EventDataType{std::string(events::EventArgTypeName(type)),
                                                  [type](const base::Json& v) {
                                                    return events::ArgumentMatches(type, v);
                                                  }});
  });
}

// Every second, the local time as "time", until the application shuts down.
void EmitTimeLoop(Host* host, const base::Context& ctx) {
  auto next = base::Clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    if (ctx.WaitUntil(next)) return;
    // A refused event is logged where it is refused; the next tick comes a second later.
    (void)host->Emit(events::kTimeEvent, base::Json(FormatClock(std::chrono::system_clock::now())));
  }
}

// Once, a little after start, so the interface is listening when the notice comes.
void EmitStorageRecovery(Host* host, const base::Context& ctx,
                         const storage::RecoveryNotice& notice) {
  if (ctx.WaitFor(kRecoveryNoticeDelay)) return;
  // A refused event is logged where it is refused, and the warning below names the backup.
  (void)host->EmitOnce("app:storage-recovered", base::Json{{"message", notice.message},
                                                           {"backup_path", notice.backup_path}});
  logx::For("app").Warn("数据库损坏已恢复，已通知用户", {{"backup_path", notice.backup_path}});
}

void InitLogging() {
  logx::DebugLogEnv debug = logx::ReadDebugLogEnv();
  logx::LogOptions options;
  options.level = logx::Level::kInfo;
  options.stderr_output = true;
  options.debug_logs = false;  // this build has no debug routing
  logx::ApplyDebugLogEnv(debug, options);
  if (auto st = logx::Init(options); !st) {
    std::printf("warn: logx init failed: %s\n", st.error().message().c_str());
    std::fflush(stdout);
  }
  auto log = logx::For("app");
  if (debug.requested) {
    log.Warn("debug logs requested but binary was not built with debuglogs tag");
  }
  log.Info("debug log mode", {{"compiled_in", false},
                              {"requested", debug.requested},
                              {"enabled", false},
                              {"dir", debug.dir}});
}

// How long a quit waits for the live sessions it cancels; a tool's program gets 5 s to stop.
constexpr std::chrono::milliseconds kLiveSessionsQuitWait{10000};

// The user's directory lists judge every path the tools use or walk into. The checks hold the
// agent service weakly: once it is gone no tool runs, and a late call is refused.
// The command and terminal tools run their programs through the subprocess service, and the
// terminals' events reach the interface through the host. Uninstalled when the returned guard
// goes, before the service and the host do.
// A call that copied a runner keeps the service alive while it runs; one made after the service
// went is refused.
struct ToolRunners {
  ToolRunners(const std::shared_ptr<subprocess::Service>& service, Host* host) {
    std::weak_ptr<subprocess::Service> weak = service;
    auto gone = [] { return base::Error::New("subprocess: the service has stopped"); };
    command::SetRunCommandRunner(
        [weak, gone](const base::Context& ctx, const std::string& name,
                     const std::vector<std::string>& args,
                     const std::string& dir) -> base::Result<command::CommandOutput> {
          auto svc = weak.lock();
          if (svc == nullptr) return base::Fail(gone());
          auto r = svc->RunSync(ctx, {name, args, dir});
          if (!r) return base::Fail(r.error());
          return command::CommandOutput{std::move(r->output), r->exit};
        });
    terminal::Default().SetRunner(
        [weak, gone](const base::Context& ctx, const terminal::RunSpec& spec,
                     terminal::LineCallback on_line,
                     terminal::ExitCallback on_exit) -> base::Result<terminal::Process> {
          auto svc = weak.lock();
          if (svc == nullptr) return base::Fail(gone());
          auto m = svc->StartManaged(ctx, {spec.name, spec.args, spec.cwd}, std::move(on_line),
                                     std::move(on_exit));
          if (!m) return base::Fail(m.error());
          return terminal::Process{m->id, m->pid, std::move(m->stop), std::move(m->write_stdin)};
        });
    terminal::Default().SetEmitter([host](std::string_view name, std::string_view json) {
      (void)host->Emit(name, base::Json(std::string(json)));
    });
  }
  ~ToolRunners() {
    terminal::Default().SetEmitter(nullptr);
    terminal::Default().SetRunner(nullptr);
    command::SetRunCommandRunner(nullptr);
  }
  ToolRunners(const ToolRunners&) = delete;
  ToolRunners& operator=(const ToolRunners&) = delete;
};

}  // namespace

std::string FormatClock(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Names by hand: the C library's would follow the user's locale.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_zone ? tm.tm_zone : "");
  return buf;
}

base::Status Run(const RunInputs& in) {
  const bool relaunched = ConsumeRelaunchMarker();
  auto config = in.config.Normalized();
  if (!config) return base::Fail(base::Error::Wrap("normalize client config", config.error()));
  // The services that call the cloud service take it.
  const std::string& server_url = config->server_url;

  InitLogging();
  auto log = logx::For("app");
  for (const auto& arg : in.ignored_args) {
    log.Warn("ignoring unknown command-line argument", {{"arg", arg}});
  }

  httpx::SetUserAgent(in.build_version);

  auto storage_config = storage::LoadConfig();
  if (!storage_config) {
    return base::Fail(base::Error::Wrap("load storage config", storage_config.error()));
  }
  // One process per data directory: a second one could move or recover the database under us.
  auto data_dir = storage::UserDataDir();
  if (!data_dir) return base::Fail(base::Error::Wrap("resolve data dir", data_dir.error()));
  auto instance_lock = storage::AcquireInstanceLock(*data_dir);
  if (!instance_lock) return base::Fail(instance_lock.error());
  // Checkpoints carry a seal of this client's key, kept with its data: an archive a project
  // folder brings along is never taken for one.
  if (auto key = checkpoint::LoadOrCreateSealKey(*data_dir + "/checkpoint-seal.key")) {
    checkpoint::SetSealKey(std::move(*key));
  } else {
    log.Warn("checkpoint seal key unavailable", {logx::Err(key.error())});
  }
  auto db_path = (*storage_config)->EffectiveDBPath();
  if (!db_path) return base::Fail(base::Error::Wrap("resolve db path", db_path.error()));
  auto db = storage::Open(*db_path);
  if (!db) return base::Fail(base::Error::Wrap("open db", db.error()));
  auto holder = std::make_shared<storage::Holder>(*db);
  log.Info("storage opened", {{"path", *db_path}});
  std::optional<storage::RecoveryNotice> recovery = (*db)->recovery();
  db->reset();  // the holder owns the database from here

  authsvc::MigrateLegacyAuthState(holder.get());
  // One restart gate, shared by the subprocess service, the agent service and the update
  // coordinator.
  auto restart_gate = std::make_shared<restartgate::Gate>();

  // Services, in this order:
  //  1. subprocess service, with the restart gate
  auto subprocess = std::make_shared<subprocess::Service>(nullptr, holder);
  subprocess->SetRestartGate(restart_gate);
  auto auth = std::make_shared<authsvc::Service>(holder, server_url);
  auto token_broker = authsvc::NewTokenBroker(auth);
  auto account = std::make_unique<accountsvc::Service>(*holder, token_broker, server_url);
  //  4. agent service, with the restart gate
  auto agent = agentsvc::Service::New(server_url, holder);
  agentsvc::AttachRestartGate(agent.get(), std::make_shared<AgentRestartGate>(restart_gate));
  //  5. hooks service
  auto hooks = std::make_shared<hooksvc::Service>(holder);
  //  6. MCP service
  auto mcp = mcpsvc::Service::New(holder);
  //  7. routines service
  auto routines = std::make_shared<routinesvc::Service>(token_broker, server_url);
  //  8. scheduled-task service
  auto scheduled = std::make_unique<scheduledsvc::Service>(token_broker, server_url,
                                                           ScheduledOptions(*data_dir));
  scheduled->SetRestartGate(restart_gate);
  //  9. the agent service's MCP, hook and routine bridges
  agentsvc::InjectMCPBridge(agent.get(), std::make_shared<MCPBridgeAdapter>(mcp));
  agentsvc::InjectHookBridge(agent.get(), std::make_shared<HookBridgeAdapter>(hooks));
  agentsvc::InjectRoutineBridge(agent.get(), std::make_shared<RoutineBridgeAdapter>(routines));
  // 10. child windows, 11. tray
  auto child_windows = std::make_unique<ChildWindowService>();
  auto systray = std::make_unique<SystrayService>(in.tray_icon);
  // 12. update coordinator (busy probe: agent; process probe: subprocess; idle probe; gate)
  auto install = updater::LocateInstall(shell::DesktopModuleCandidates());
  auto updates = std::make_unique<updatersvc::Service>(UpdaterOptions(
      in, holder, server_url, install, restart_gate, agent, scheduled.get(), subprocess));
  // 13. preferences, projects and history services
  auto preferences = std::make_unique<preferences::Service>(*holder);
  auto projects = std::make_unique<projectsvc::Service>(*holder);
  auto history = std::make_unique<historysvc::Service>(holder.get());
  agentsvc::InjectHistoryService(agent.get(), agentsvc::HistoryServiceOver(history.get()));
  // 14. history: sessions left active by an earlier run are marked interrupted
  if (auto n = history->ReconcileStaleSessions(base::Context::Background()); !n) {
    log.Warn("reconcile stale sessions failed", {logx::Err(n.error())});
  } else if (*n > 0) {
    log.Info("marked stale sessions interrupted", {{"count", *n}});
  }
  // 15. app settings, storage, notification and knowledge services
  auto app_settings = std::make_unique<appsettings::Service>(*holder);
  auto storage_svc = std::make_unique<storagesvc::Service>(*holder, **storage_config);
  auto notifications = std::make_unique<notifysvc::Service>();
  auto knowledge = std::make_unique<knowledgesvc::Service>(token_broker, server_url);
  greet::Service greet;

  Services services{.greet = &greet,
                    .preferences = preferences.get(),
                    .app_settings = app_settings.get(),
                    .auth = auth.get(),
                    .account = account.get(),
                    .projects = projects.get(),
                    .history = history.get(),
                    .storage = storage_svc.get(),
                    .subprocess = subprocess.get(),
                    .agent = agent.get(),
                    .child_windows = child_windows.get(),
                    .systray = systray.get(),
                    .notifications = notifications.get(),
                    .knowledge = knowledge.get(),
                    .hooks = hooks.get(),
                    .mcp = mcp.get(),
                    .routines = routines.get(),
                    .scheduled = scheduled.get(),
                    .updates = updates.get()};

  shell::AppOptions app_options;
  app_options.name = "Fenwyr";
  app_options.description = "Fenwyr AI Diagnostic Platform";
  app_options.assets = in.assets;
  app_options.backend = in.backend;
  // A new version whose windows cannot open where the version before had them has not come up.
  if (in.update_entry.trial && in.update_entry.windows_expected &&
      in.backend == shell::Backend::kAuto) {
    app_options.backend = shell::Backend::kDesktop;
  }
  app_options.port = in.port;
  // Everything came up once a page runs and calls in: an update swapped in stays (its ".old"
  // files are kept for one rollback).
  if (in.update_entry.trial) {
    app_options.on_first_call = [from = in.update_entry.from_version,
                                 to = in.update_entry.to_version] {
      updater::CommitStart();
      logx::For("app").Info("update started", {{"from", from}, {"to", to}});
    };
  }
  app_options.open_url = [](const std::string& url) { return auth::OpenBrowser(url); };
  auto app_result = shell::Application::New(std::move(app_options));
  if (!app_result) return base::Fail(base::Error::Wrap("create application", app_result.error()));
  std::unique_ptr<shell::Application> app = std::move(*app_result);
  updater::SetRelaunchWithWindows(!app->browser_mode());
  if (auto st = RegisterEvents(app->events()); !st) {
    return base::Fail(base::Error::Wrap("register events", st.error()));
  }
  if (auto st = BindInterfaceServices(app->binder(), services); !st) {
    return base::Fail(base::Error::Wrap("bind services", st.error()));
  }
  auto host = NewShellHost(*app);

  // The application goes to the subprocess service, then the agent service (with the token
  // broker), then:
  AgentAppHandle subprocess_app(*host);
  subprocess->AttachApp(&subprocess_app);
  // Exit events of children still running stop before the handle goes.
  struct DetachSubprocessApp {
    subprocess::Service* svc;
    ~DetachSubprocessApp() { svc->AttachApp(nullptr); }
  } detach_subprocess_app{subprocess.get()};
  AgentAppHandle agent_app(*host);
  agent->AttachApp(&agent_app);
  agentsvc::InjectAuthService(agent.get(), token_broker);
  child_windows->AttachApp(host.get());
  systray->AttachApp(host.get());
  systray->AttachAuthService(token_broker);
  // the update coordinator, the MCP service.
  updater::Updater self_updater(
      {.install = install ? *install : updater::Install{}, .quit = [a = app.get()] { a->Quit(); }});
  CoordinatorApp update_app(&self_updater, [h = host.get()](const events::UpdateStatus& status) {
    base::Json j = status;
    (void)h->Emit(events::kUpdateStatusEvent, j);
  });
  updates->AttachApp(&update_app);
  AgentAppHandle mcp_app(*host);
  mcp->AttachApp(&mcp_app);

  // Shutdown hook 1: close every MCP connection.
  app->OnShutdown([mcp] { mcp->CloseAll(base::Context::Background()); });
  // The updater bootstrap; when it succeeds the coordinator gets its provider and starts.
  auto provider_control = InitUpdater(&self_updater, in.build_version, server_url,
                                      in.update_public_key, updates->ProgressCallback());
  if (provider_control != nullptr) {
    updates->AttachProvider(provider_control.get());
    if (auto st = updates->Start(); !st) {
      log.Error("start update coordinator failed", {logx::Err(st.error())});
    }
  }
  // Shutdown hook 2: stop the update coordinator.
  app->OnShutdown([u = updates.get()] { u->Stop(); });

  // The tool layer's hooks: command runner and terminal runner (subprocess service), directory
  // policies (agent service), terminal and browser event emitters, and the browser window
  // factory (BrowserWindowFactory over the host).
  ToolRunners tool_runners(subprocess, host.get());
  agentsvc::InstallDirectoryPolicies(agent);
  InstallBrowserTool(host.get(), !app->browser_mode());

  // The scheduled-task poller starts only now, once the tool layer's hooks are in place, since
  // the runs it claims use them: inject its session runner (over the agent service), start it,
  // then register shutdown hook 3: stop the poller, whose runs' sessions stop and are reported.
  scheduledsvc::InjectSessionRunner(scheduled.get(),
                                    std::make_shared<ScheduledRunnerAdapter>(agent));
  if (auto st = scheduled->Start(); !st) {
    log.Error("start scheduled task poller failed", {logx::Err(st.error())});
  }
  app->OnShutdown([svc = scheduled.get()] { svc->Stop(); });
  // Before anyone signs in the poller waits for this rather than asking every interval.
  auth->SetSignInListener([svc = scheduled.get()] { svc->SignedIn(); });

  auto main_window = app->NewWindow(MainWindowOptions());
  if (relaunched) {
    main_window->Show();
    main_window->Restore();
    main_window->Focus();
  }
  Task recovery_task;
  if (recovery) {
    recovery_task = Task(
        [h = host.get(), ctx = app->context(), n = *recovery] { EmitStorageRecovery(h, ctx, n); });
  }
  Task clock_task([h = host.get(), ctx = app->context()] { EmitTimeLoop(h, ctx); });
  Task trim_task([ctx = app->context()] {
    if (!ctx.WaitFor(kStartupTrimDelay)) malloc_trim(0);
  });
  if (!in.update_entry.rolled_back_version.empty()) {
    log.Warn("an update that did not start was rolled back",
             {{"version", in.update_entry.rolled_back_version}, {"err", in.update_entry.error}});
  }

  base::Status result = app->Run();

  // Live sessions run on tasks of their own and use most of what follows (the tools' runners,
  // the history, the database, the event handles): they are cancelled and waited for first.
  if (!agent->ShutdownLiveSessions(kLiveSessionsQuitWait)) {
    // Tearing down under them would free what they still use; the database keeps what was
    // committed, and the process ends as it is.
    log.Warn("live sessions still running at quit",
             {{"waited_ms", static_cast<int64_t>(kLiveSessionsQuitWait.count())}});
    logx::Close();
    std::_Exit(result ? 0 : 1);
  }

  // Teardown, users before what they use: tasks and windows, the application, then the services
  // and the database.
  recovery_task.Join();
  clock_task.Join();
  trim_task.Join();
  // Stopped by its shutdown hook; this covers a loop that ended without running the hooks.
  auth->SetSignInListener(nullptr);
  scheduled->Stop();
  agent->AttachApp(nullptr);
  mcp->AttachApp(nullptr);
  UninstallBrowserTool();
  systray.reset();
  child_windows.reset();
  main_window.reset();
  host.reset();
  app.reset();
  // Hook runs still going end now: nothing may write to the database after it is closed.
  hooks->Shutdown();
  if (auto db_now = holder->Current()) {
    if (auto st = db_now->Close(); !st) {
      log.Warn("close db failed", {logx::Err(st.error())});
    }
  }
  logx::Close();
  return result;
}

}  // namespace fenwyr::app
