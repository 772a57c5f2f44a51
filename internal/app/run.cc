#include "internal/app/run.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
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

// Exit events of children still running stop before the subprocess service's handle goes.
struct DetachSubprocessApp {
  explicit DetachSubprocessApp(subprocess::Service* s) : svc(s) {}
  DetachSubprocessApp(const DetachSubprocessApp&) = delete;
  DetachSubprocessApp& operator=(const DetachSubprocessApp&) = delete;
  ~DetachSubprocessApp() { svc->AttachApp(nullptr); }
  subprocess::Service* svc;
};

// What the client owns while it runs, in the order start-up makes it: members go in reverse at
// exit, users before what they use, and the instance lock only after the database.
struct Running {
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool relaunched = false;
  ClientConfig config;
  std::unique_ptr<storage::ConfigManager> storage_config;
  std::string data_dir;
  std::optional<storage::InstanceLock> instance_lock;
  std::shared_ptr<storage::Holder> holder;
  std::optional<storage::RecoveryNotice> recovery;
  std::shared_ptr<restartgate::Gate> restart_gate;

  std::shared_ptr<subprocess::Service> subprocess;
  std::shared_ptr<authsvc::Service> auth;
  std::shared_ptr<authsvc::TokenBroker> token_broker;
  std::unique_ptr<accountsvc::Service> account;
  std::shared_ptr<agentsvc::Service> agent;
  std::shared_ptr<hooksvc::Service> hooks;
  std::shared_ptr<mcpsvc::Service> mcp;
  std::shared_ptr<routinesvc::Service> routines;
  std::unique_ptr<scheduledsvc::Service> scheduled;
  std::unique_ptr<ChildWindowService> child_windows;
  std::unique_ptr<SystrayService> systray;
  base::Result<updater::Install> install;
  std::unique_ptr<updatersvc::Service> updates;
  std::unique_ptr<preferences::Service> preferences;
  std::unique_ptr<projectsvc::Service> projects;
  std::unique_ptr<historysvc::Service> history;
  std::unique_ptr<appsettings::Service> app_settings;
  std::unique_ptr<storagesvc::Service> storage_svc;
  std::unique_ptr<notifysvc::Service> notifications;
  std::unique_ptr<knowledgesvc::Service> knowledge;
  greet::Service greet;
  Services services;

  std::unique_ptr<shell::Application> app;
  std::unique_ptr<Host> host;
  std::optional<AgentAppHandle> subprocess_app;
  std::optional<DetachSubprocessApp> detach_subprocess_app;
  std::optional<AgentAppHandle> agent_app;
  std::optional<updater::Updater> self_updater;
  std::optional<CoordinatorApp> update_app;
  std::optional<AgentAppHandle> mcp_app;
  std::shared_ptr<updatersvc::ProviderControl> provider_control;

  std::optional<ToolRunners> tool_runners;

  std::shared_ptr<shell::Window> main_window;
  Task recovery_task;
  Task clock_task;
  Task trim_task;
};

base::Status SetUpProcess(const RunInputs& in, Running& r) {
  r.relaunched = ConsumeRelaunchMarker();
  auto config = in.config.Normalized();
  if (!config) return base::Fail(base::Error::Wrap("normalize client config", config.error()));
  // The services that call the cloud service take its URL.
  r.config = std::move(*config);

  InitLogging();
  auto log = logx::For("app");
  for (const auto& arg : in.ignored_args) {
    log.Warn("ignoring unknown command-line argument", {{"arg", arg}});
  }

  httpx::SetUserAgent(in.build_version);
  return {};
}

base::Status OpenStorage(Running& r) {
  auto log = logx::For("app");
  auto storage_config = storage::LoadConfig();
  if (!storage_config) {
    return base::Fail(base::Error::Wrap("load storage config", storage_config.error()));
  }
  r.storage_config = std::move(*storage_config);
  // One process per data directory: a second one could move or recover the database under us.
  auto data_dir = storage::UserDataDir();
  if (!data_dir) return base::Fail(base::Error::Wrap("resolve data dir", data_dir.error()));
  r.data_dir = std::move(*data_dir);
  auto instance_lock = storage::AcquireInstanceLock(r.data_dir);
  if (!instance_lock) return base::Fail(instance_lock.error());
  r.instance_lock.emplace(std::move(*instance_lock));
  // Checkpoints carry a seal of this client's key, kept with its data: an archive a project
  // folder brings along is never taken for one.
  if (auto key = checkpoint::LoadOrCreateSealKey(r.data_dir + "/checkpoint-seal.key")) {
    checkpoint::SetSealKey(std::move(*key));
  } else {
    log.Warn("checkpoint seal key unavailable", {logx::Err(key.error())});
  }
  auto db_path = r.storage_config->EffectiveDBPath();
  if (!db_path) return base::Fail(base::Error::Wrap("resolve db path", db_path.error()));
  auto db = storage::Open(*db_path);
  if (!db) return base::Fail(base::Error::Wrap("open db", db.error()));
  r.holder = std::make_shared<storage::Holder>(*db);
  log.Info("storage opened", {{"path", *db_path}});
  r.recovery = (*db)->recovery();
  db->reset();  // the holder owns the database from here
  return {};
}

// The services, in the order they depend on each other.
void MakeServices(const RunInputs& in, Running& r) {
  const std::string& server_url = r.config.server_url;
  const auto& holder = r.holder;
  authsvc::MigrateLegacyAuthState(holder.get());
  // One restart gate, shared by the subprocess service, the agent service and the update
  // coordinator.
  r.restart_gate = std::make_shared<restartgate::Gate>();

  //  1. subprocess service, with the restart gate
  r.subprocess = std::make_shared<subprocess::Service>(nullptr, holder);
  r.subprocess->SetRestartGate(r.restart_gate);
  r.auth = std::make_shared<authsvc::Service>(holder, server_url);
  r.token_broker = authsvc::NewTokenBroker(r.auth);
  r.account = std::make_unique<accountsvc::Service>(*holder, r.token_broker, server_url);
  //  4. agent service, with the restart gate
  r.agent = agentsvc::Service::New(server_url, holder);
  agentsvc::AttachRestartGate(r.agent.get(), std::make_shared<AgentRestartGate>(r.restart_gate));
  //  5. hooks service
  r.hooks = std::make_shared<hooksvc::Service>(holder);
  //  6. MCP service
  r.mcp = mcpsvc::Service::New(holder);
  //  7. routines service
  r.routines = std::make_shared<routinesvc::Service>(r.token_broker, server_url);
  //  8. scheduled-task service
  r.scheduled = std::make_unique<scheduledsvc::Service>(r.token_broker, server_url,
                                                        ScheduledOptions(r.data_dir));
  r.scheduled->SetRestartGate(r.restart_gate);
  //  9. the agent service's MCP, hook and routine bridges
  agentsvc::InjectMCPBridge(r.agent.get(), std::make_shared<MCPBridgeAdapter>(r.mcp));
  agentsvc::InjectHookBridge(r.agent.get(), std::make_shared<HookBridgeAdapter>(r.hooks));
  agentsvc::InjectRoutineBridge(r.agent.get(), std::make_shared<RoutineBridgeAdapter>(r.routines));
  // 10. child windows, 11. tray
  r.child_windows = std::make_unique<ChildWindowService>();
  r.systray = std::make_unique<SystrayService>(in.tray_icon);
  // 12. update coordinator (busy probe: agent; process probe: subprocess; idle probe; gate)
  r.install = updater::LocateInstall(shell::DesktopModuleCandidates());
  r.updates = std::make_unique<updatersvc::Service>(UpdaterOptions(
      in, holder, server_url, r.install, r.restart_gate, r.agent, r.scheduled.get(), r.subprocess));
  // 13. preferences, projects and history services
  r.preferences = std::make_unique<preferences::Service>(*holder);
  r.projects = std::make_unique<projectsvc::Service>(*holder);
  r.history = std::make_unique<historysvc::Service>(holder.get());
  agentsvc::InjectHistoryService(r.agent.get(), agentsvc::HistoryServiceOver(r.history.get()));
  // 14. history: sessions left active by an earlier run are marked interrupted
  if (auto n = r.history->ReconcileStaleSessions(base::Context::Background()); !n) {
    logx::For("app").Warn("reconcile stale sessions failed", {logx::Err(n.error())});
  } else if (*n > 0) {
    logx::For("app").Info("marked stale sessions interrupted", {{"count", *n}});
  }
  // 15. app settings, storage, notification and knowledge services
  r.app_settings = std::make_unique<appsettings::Service>(*holder);
  r.storage_svc = std::make_unique<storagesvc::Service>(*holder, *r.storage_config);
  r.notifications = std::make_unique<notifysvc::Service>();
  r.knowledge = std::make_unique<knowledgesvc::Service>(r.token_broker, server_url);
}

// The window application, with the interface's events and the services bound to it.
base::Status MakeApplication(const RunInputs& in, Running& r) {
  r.services = Services{.greet = &r.greet,
                        .preferences = r.preferences.get(),
                        .app_settings = r.app_settings.get(),
                        .auth = r.auth.get(),
                        .account = r.account.get(),
                        .projects = r.projects.get(),
                        .history = r.history.get(),
                        .storage = r.storage_svc.get(),
                        .subprocess = r.subprocess.get(),
                        .agent = r.agent.get(),
                        .child_windows = r.child_windows.get(),
                        .systray = r.systray.get(),
                        .notifications = r.notifications.get(),
                        .knowledge = r.knowledge.get(),
                        .hooks = r.hooks.get(),
                        .mcp = r.mcp.get(),
                        .routines = r.routines.get(),
                        .scheduled = r.scheduled.get(),
                        .updates = r.updates.get()};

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
  app_options.port_preferred = in.port_preferred;
  app_options.token = in.bridge_token;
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
  r.app = std::move(*app_result);
  updater::SetRelaunchWithWindows(!r.app->browser_mode());
  if (auto st = RegisterEvents(r.app->events()); !st) {
    return base::Fail(base::Error::Wrap("register events", st.error()));
  }
  if (auto st = BindInterfaceServices(r.app->binder(), r.services); !st) {
    return base::Fail(base::Error::Wrap("bind services", st.error()));
  }
  if (in.test.bind) {
    if (auto st = in.test.bind(r.app->binder()); !st) {
      return base::Fail(base::Error::Wrap("bind test services", st.error()));
    }
  }
  r.host = NewShellHost(*r.app);
  return {};
}

// The application goes to the subprocess service, then the agent service (with the token
// broker), then the child windows and the tray, then the update coordinator, the MCP service.
void AttachApplication(Running& r) {
  Host& host = *r.host;
  r.subprocess_app.emplace(host);
  r.subprocess->AttachApp(&*r.subprocess_app);
  r.detach_subprocess_app.emplace(r.subprocess.get());
  r.agent_app.emplace(host);
  r.agent->AttachApp(&*r.agent_app);
  agentsvc::InjectAuthService(r.agent.get(), r.token_broker);
  r.child_windows->AttachApp(&host);
  r.systray->AttachApp(&host);
  r.systray->AttachAuthService(r.token_broker);
  r.self_updater.emplace(updater::Options{.install = r.install ? *r.install : updater::Install{},
                                          .quit = [a = r.app.get()] { a->Quit(); }});
  r.update_app.emplace(&*r.self_updater, [h = &host](const events::UpdateStatus& status) {
    base::Json j = status;
    (void)h->Emit(events::kUpdateStatusEvent, j);
  });
  r.updates->AttachApp(&*r.update_app);
  r.mcp_app.emplace(host);
  r.mcp->AttachApp(&*r.mcp_app);
}

// Shutdown hook 1: close every MCP connection.
void CloseMCPAtShutdown(Running& r) {
  r.app->OnShutdown([mcp = r.mcp] { mcp->CloseAll(base::Context::Background()); });
}

// The updater bootstrap; when it succeeds the coordinator gets its provider and starts.
void StartSelfUpdate(const RunInputs& in, Running& r) {
  r.provider_control = InitUpdater(&*r.self_updater, in.build_version, r.config.server_url,
                                   in.update_public_key, r.updates->ProgressCallback());
  if (r.provider_control != nullptr) {
    r.updates->AttachProvider(r.provider_control.get());
    if (auto st = r.updates->Start(); !st) {
      logx::For("app").Error("start update coordinator failed", {logx::Err(st.error())});
    }
  }
  // Shutdown hook 2: stop the update coordinator.
  r.app->OnShutdown([u = r.updates.get()] { u->Stop(); });
}

// The tool layer's hooks: command runner and terminal runner (subprocess service), directory
// policies (agent service), terminal and browser event emitters, and the browser window
// factory (BrowserWindowFactory over the host).
void InstallToolHooks(Running& r) {
  r.tool_runners.emplace(r.subprocess, r.host.get());
  agentsvc::InstallDirectoryPolicies(r.agent);
  InstallBrowserTool(r.host.get(), !r.app->browser_mode());
}

// The scheduled-task poller starts only now, once the tool layer's hooks are in place, since
// the runs it claims use them: inject its session runner (over the agent service), start it,
// then register shutdown hook 3: stop the poller, whose runs' sessions stop and are reported.
void StartScheduledRuns(Running& r) {
  scheduledsvc::InjectSessionRunner(r.scheduled.get(),
                                    std::make_shared<ScheduledRunnerAdapter>(r.agent));
  if (auto st = r.scheduled->Start(); !st) {
    logx::For("app").Error("start scheduled task poller failed", {logx::Err(st.error())});
  }
  r.app->OnShutdown([svc = r.scheduled.get()] { svc->Stop(); });
  // Before anyone signs in the poller waits for this rather than asking every interval.
  r.auth->SetSignInListener([svc = r.scheduled.get()] { svc->SignedIn(); });
}

void OpenMainWindow(Running& r) {
  r.main_window = r.app->NewWindow(MainWindowOptions());
  if (r.relaunched) {
    r.main_window->Show();
    r.main_window->Restore();
    r.main_window->Focus();
  }
}

void StartTickers(Running& r) {
  if (r.recovery) {
    r.recovery_task = Task([h = r.host.get(), ctx = r.app->context(), n = *r.recovery] {
      EmitStorageRecovery(h, ctx, n);
    });
  }
  r.clock_task = Task([h = r.host.get(), ctx = r.app->context()] { EmitTimeLoop(h, ctx); });
  r.trim_task = Task([ctx = r.app->context()] {
    if (!ctx.WaitFor(kStartupTrimDelay)) malloc_trim(0);
  });
}

void LogRolledBackUpdate(const RunInputs& in) {
  if (!in.update_entry.rolled_back_version.empty()) {
    logx::For("app").Warn(
        "an update that did not start was rolled back",
        {{"version", in.update_entry.rolled_back_version}, {"err", in.update_entry.error}});
  }
}

// After the loop; what it does not release goes with Running, in reverse.
base::Status ShutDown(Running& r, base::Status result) {
  auto log = logx::For("app");
  // Live sessions run on tasks of their own and use most of what follows (the tools' runners,
  // the history, the database, the event handles): they are cancelled and waited for first.
  if (!r.agent->ShutdownLiveSessions(kLiveSessionsQuitWait)) {
    // Tearing down under them would free what they still use; the database keeps what was
    // committed, and the process ends as it is.
    log.Warn("live sessions still running at quit",
             {{"waited_ms", static_cast<int64_t>(kLiveSessionsQuitWait.count())}});
    logx::Close();
    std::_Exit(result ? 0 : 1);
  }

  // Teardown, users before what they use: tasks and windows, the application, then the services
  // and the database.
  r.recovery_task.Join();
  r.clock_task.Join();
  r.trim_task.Join();
  // Stopped by its shutdown hook; this covers a loop that ended without running the hooks.
  r.auth->SetSignInListener(nullptr);
  r.scheduled->Stop();
  r.agent->AttachApp(nullptr);
  r.mcp->AttachApp(nullptr);
  UninstallBrowserTool();
  r.systray.reset();
  r.child_windows.reset();
  r.main_window.reset();
  r.host.reset();
  r.app.reset();
  // Hook runs still going end now: nothing may write to the database after it is closed.
  r.hooks->Shutdown();
  if (auto db_now = r.holder->Current()) {
    if (auto st = db_now->Close(); !st) {
      log.Warn("close db failed", {logx::Err(st.error())});
    }
  }
  logx::Close();
  return result;
}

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
  Running r;
  if (auto st = SetUpProcess(in, r); !st) return st;
  if (auto st = OpenStorage(r); !st) return st;
  MakeServices(in, r);
  if (auto st = MakeApplication(in, r); !st) return st;
  AttachApplication(r);
  CloseMCPAtShutdown(r);
  StartSelfUpdate(in, r);
  InstallToolHooks(r);
  StartScheduledRuns(r);
  OpenMainWindow(r);
  if (in.test.main_window) in.test.main_window(r.main_window);
  StartTickers(r);
  LogRolledBackUpdate(in);
  // Restarted in browser mode with no page open (an idle restart while nobody looked): no call
  // will come, and the client is as far up as it gets without one.
  if (in.update_entry.trial && in.bridge_without_page && r.app->browser_mode()) {
    updater::CommitStart();
    logx::For("app").Info(
        "update started, with no page open",
        {{"from", in.update_entry.from_version}, {"to", in.update_entry.to_version}});
  }
  base::Status result = r.app->Run();
  if (in.update_entry.trial && r.app->stopped_by_signal()) updater::EndTrialByUserStop();
  if (updater::RelaunchPending()) {
    if (auto bridge = r.app->bridge_address()) updater::SetRelaunchHandOff(HandOffFor(*bridge));
  }
  return ShutDown(r, std::move(result));
}

void ApplyHandOff(std::string_view handed_down, RunInputs* in) {
  if (handed_down.empty()) return;
  auto j = base::ParseJSON(handed_down);
  if (!j || !j->is_object()) return;
  const base::Json bridge = j->value("bridge", base::Json::object());
  if (!bridge.is_object()) return;
  const base::Json port = bridge.value("port", base::Json());
  const base::Json token = bridge.value("token", base::Json());
  if (in->port == 0 && port.is_number_integer()) {
    const auto p = port.get<int64_t>();
    if (p > 0 && p <= 65535) {
      in->port = static_cast<int>(p);
      in->port_preferred = true;
    }
  }
  if (token.is_string()) in->bridge_token = token.get<std::string>();
  in->bridge_without_page = bridge.value("page_open", true) == false;
}

std::string HandOffFor(const shell::BridgeAddress& bridge) {
  return base::WriteJSON(base::Json{
      {"bridge",
       {{"port", bridge.port}, {"token", bridge.token}, {"page_open", bridge.page_open}}}});
}

}  // namespace fenwyr::app
