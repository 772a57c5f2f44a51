/*
 * Declares which C++ methods the interface may call, and under which names. Each Bind function
 * builds a ServiceDef from a package path and a type name, adds entries that pair a call name with
 * an object and a member or lambda, and moves the finished definition into the binder.
 * BindInterfaceServices runs these functions in a fixed order over the services that exist, stops
 * at the first error and ends with the file functions. The services are passed as plain pointers
 * and are not owned here, so they have to outlive the calls made through their bindings.
 */
#include "internal/app/bindings.h"

#include "internal/app/systray.h"
#include "internal/app/windows.h"
#include "internal/platform/shell/files.h"
#include "internal/services/accountsvc/accountsvc.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/services/appsettings/appsettings.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/services/greet/greet.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/services/hooksvc/hooksvc.h"
#include "internal/services/knowledgesvc/knowledgesvc.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/services/notifysvc/notifysvc.h"
#include "internal/services/preferences/preferences.h"
#include "internal/services/projectsvc/projectsvc.h"
#include "internal/services/routinesvc/routinesvc.h"
#include "internal/services/scheduledsvc/scheduledsvc.h"
#include "internal/services/storagesvc/storagesvc.h"
#include "internal/services/subprocess/subprocess.h"
#include "internal/services/updatersvc/updatersvc.h"

namespace fenwyr::app {
namespace {

// Shared by the child window and tray bindings, whose classes live in this namespace. With the
// same path for both, only the type name given to ServiceDef tells them apart.
constexpr char kAppPackage[] = "fenwyr/internal/app";

// The smallest form of the pattern that the other functions follow: a definition, its entries,
// then the hand-over to the binder, whose status goes back to the caller unchanged.
base::Status BindGreet(shell::Binder& binder, greet::Service* svc) {
  shell::ServiceDef def("fenwyr/internal/services/greet", "Service");
  def.Method("Greet", svc, &greet::Service::Greet);
  // The definition is moved away here, so every entry has to be added before this line.
  return binder.Bind(std::move(def));
}

// The alias only shortens the member pointers below. Each of them must name a member without
// overloads, or the compiler cannot tell from &S::Get which function is meant; an overloaded
// member would need a cast or a lambda.
base::Status BindPreferences(shell::Binder& binder, preferences::Service* svc) {
  using S = preferences::Service;
  shell::ServiceDef def("fenwyr/internal/services/preferences", "Service");
  // The call name and the member pointer are written separately. Renaming a C++ member therefore
  // changes only the pointer, and the string can stay as it is to keep the name the interface
  // uses. A string placed beside the wrong member of the same class still compiles, so check the
  // pairs when editing the list.
  def.Method("Get", svc, &S::Get)
      .Method("Set", svc, &S::Set)
      .Method("List", svc, &S::List)
      .Method("Delete", svc, &S::Delete)
      .Method("Reset", svc, &S::Reset);
  return binder.Bind(std::move(def));
}

base::Status BindAppSettings(shell::Binder& binder, appsettings::Service* svc) {
  using S = appsettings::Service;
  shell::ServiceDef def("fenwyr/internal/services/appsettings", "Service");
  // The preferences service has a Get entry as well. Both definitions use the type name "Service",
  // so it is the package path that separates the two calls.
  def.Method("Get", svc, &S::Get)
      .Method("SetThemeChoice", svc, &S::SetThemeChoice)
      .Method("SetCustomTheme", svc, &S::SetCustomTheme)
      .Method("ResetCustomTheme", svc, &S::ResetCustomTheme)
      .Method("SetLocaleChoice", svc, &S::SetLocaleChoice);
  return binder.Bind(std::move(def));
}

// The sign-in service's type is the lower-case "service"; methods that take text get it as
// std::string from the interface.
base::Status BindAuth(shell::Binder& binder, authsvc::Service* svc) {
  using S = authsvc::Service;
  using Text = const std::string&;
  shell::ServiceDef def("fenwyr/internal/services/authsvc", "service");
  // Members go in directly with Method, while Func takes a lambda that fixes the parameter types
  // as seen by the binder, here const std::string& for text. Arguments named unused are still
  // passed on to the service. The lambdas capture svc by value: the pointer is a parameter of this
  // function and is gone once it returns, so a capture by reference would dangle when a call
  // arrives later.
  def.Method("GetAuthState", svc, &S::GetAuthState)
      .Method("ValidateCachedAuth", svc, &S::ValidateCachedAuth)
      .Func("Logout", [svc](Text unused) { return svc->Logout(unused); })
      .Func("SetServerURL", [svc](Text unused) { return svc->SetServerURL(unused); })
      .Method("CheckConnection", svc, &S::CheckConnection)
      .Func("Login",
            [svc](const base::Context& ctx, Text unused) { return svc->Login(ctx, unused); })
      .Method("StartBrowserLogin", svc, &S::StartBrowserLogin)
      .Method("CompleteBrowserLogin", svc, &S::CompleteBrowserLogin)
      .Func("OpenBrowser", [svc](Text address) { return svc->OpenBrowser(address); })
      .Func("ListSessions", [svc](int32_t page, int32_t size,
                                  Text root) { return svc->ListSessions(page, size, root); })
      .Func("GetSessionDetail", [svc](Text id) { return svc->GetSessionDetail(id); })
      .Func("InterruptSession", [svc](Text id) { return svc->InterruptSession(id); });
  return binder.Bind(std::move(def));
}

base::Status BindAccount(shell::Binder& binder, accountsvc::Service* svc) {
  using S = accountsvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/accountsvc", "Service");
  // No lambdas stand between the binder and these members, so their own signatures are what it is
  // given. Changing a parameter or a return type in the service changes the call itself, with
  // nothing here to adapt it.
  def.Method("GetAccountInfo", svc, &S::GetAccountInfo)
      .Method("GetAnnouncements", svc, &S::GetAnnouncements)
      .Method("ListModelModes", svc, &S::ListModelModes)
      .Method("ListDiagnosisTemplates", svc, &S::ListDiagnosisTemplates)
      .Method("IsDismissed", svc, &S::IsDismissed)
      .Method("DismissAnnouncement", svc, &S::DismissAnnouncement);
  return binder.Bind(std::move(def));
}

base::Status BindHistory(shell::Binder& binder, historysvc::Service* svc) {
  using S = historysvc::Service;
  using Ctx = const base::Context&;
  using Text = const std::string&;
  shell::ServiceDef def("fenwyr/internal/services/historysvc", "Service");
  // Entries go in by member pointer except for LatestContextSummary, whose result has a case,
  // success without a summary, that is turned into JSON by hand. A lambda can stand anywhere in
  // the chain, since Func and Method follow one another freely.
  def.Method("UpsertSession", svc, &S::UpsertSession)
      .Method("DeleteSession", svc, &S::DeleteSession)
      .Method("ReconcileStaleSessions", svc, &S::ReconcileStaleSessions)
      .Method("AdoptServerSessionID", svc, &S::AdoptServerSessionID)
      .Method("AppendMessage", svc, &S::AppendMessage)
      .Method("ImportServerHistory", svc, &S::ImportServerHistory)
      .Method("GetSessionDetail", svc, &S::GetSessionDetail)
      .Method("UpdateSessionTitle", svc, &S::UpdateSessionTitle)
      .Method("SaveContextSummary", svc, &S::SaveContextSummary)
      // No summary yet is null to the interface.
      .Func("LatestContextSummary",
            [svc](Ctx ctx, Text id) -> base::Result<base::Json> {
              // The result has two layers. The outer one says whether the lookup worked, and the
              // inner one whether there is a summary, so three outcomes have to be told apart: an
              // error, nothing stored, and a summary.
              auto s = svc->LatestContextSummary(ctx, id);
              // Has to come before the dereference below, as a failed result holds no value to
              // look into. The service's error is passed on as it is and does not turn into null.
              if (!s) return base::Fail(s.error());
              // *s is the inner optional value and **s the summary itself. Both branches are made
              // base::Json explicitly so that the conditional has a single type: an empty inner
              // value gives JSON null, and a present one gives the summary converted to JSON.
              return *s ? base::Json(**s) : base::Json(nullptr);
            })
      .Method("ListContextSummaries", svc, &S::ListContextSummaries)
      .Method("ListSessions", svc, &S::ListSessions)
      .Method("SearchSessions", svc, &S::SearchSessions)
      .Method("SearchMessages", svc, &S::SearchMessages);
  return binder.Bind(std::move(def));
}

base::Status BindProjects(shell::Binder& binder, projectsvc::Service* svc) {
  using S = projectsvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/projectsvc", "Service");
  // The three kinds of rule are not offered alike: command rules have an update entry, while
  // authorisation rules and sensitive policies have add, remove and list only. An entry for
  // another kind of change needs a member in the service first.
  def.Method("AddProject", svc, &S::AddProject)
      .Method("ListProjects", svc, &S::ListProjects)
      .Method("GetProject", svc, &S::GetProject)
      .Method("UpdateProject", svc, &S::UpdateProject)
      .Method("RemoveProject", svc, &S::RemoveProject)
      .Method("GetWorkspaceConfig", svc, &S::GetWorkspaceConfig)
      .Method("AddAuthRule", svc, &S::AddAuthRule)
      .Method("RemoveAuthRule", svc, &S::RemoveAuthRule)
      .Method("ListAuthRules", svc, &S::ListAuthRules)
      .Method("AddCommandRule", svc, &S::AddCommandRule)
      .Method("RemoveCommandRule", svc, &S::RemoveCommandRule)
      .Method("UpdateCommandRule", svc, &S::UpdateCommandRule)
      .Method("ListCommandRules", svc, &S::ListCommandRules)
      .Method("AddSensitivePolicy", svc, &S::AddSensitivePolicy)
      .Method("RemoveSensitivePolicy", svc, &S::RemoveSensitivePolicy)
      .Method("ListSensitivePolicies", svc, &S::ListSensitivePolicies)
      .Method("ListToolExecutions", svc, &S::ListToolExecutions)
      .Method("ListTimelineEvents", svc, &S::ListTimelineEvents);
  return binder.Bind(std::move(def));
}

base::Status BindStorage(shell::Binder& binder, storagesvc::Service* svc) {
  using S = storagesvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/storagesvc", "Service");
  // The list is the whole of what this function offers. A public member added to the service stays
  // out of the interface's reach until it gets an entry here, and removing an entry withdraws the
  // call without touching the class.
  def.Method("GetStats", svc, &S::GetStats)
      .Method("GetTableStats", svc, &S::GetTableStats)
      .Method("ClearTable", svc, &S::ClearTable)
      .Method("SetCustomPath", svc, &S::SetCustomPath)
      .Method("ResetPath", svc, &S::ResetPath);
  return binder.Bind(std::move(def));
}

base::Status BindNotifications(shell::Binder& binder, notifysvc::Service* svc) {
  using S = notifysvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/notifysvc", "Service");
  // The two calls are independent in this binding: nothing makes the page ask about availability
  // before it sends, and the answer to the first is not handed to the second.
  def.Method("IsDesktopNotificationAvailable", svc, &S::IsDesktopNotificationAvailable)
      .Method("SendDesktopNotification", svc, &S::SendDesktopNotification);
  return binder.Bind(std::move(def));
}

base::Status BindAgent(shell::Binder& binder, agentsvc::Service* svc) {
  using S = agentsvc::Service;
  using Settings = agentsvc::UserSettings;
  using Custom = agentsvc::UserCustomisations;
  using Live = agentsvc::LiveSessions;
  // One interface type over the record and the owners it binds beside itself.
  Settings* settings = &svc->Settings();
  // Addresses are taken once, at binding time, and stored with the entries. The service therefore
  // has to keep the same owner objects for as long as calls can arrive; replacing one later would
  // leave its entries pointing at the old object.
  Custom* custom = &svc->Customisations();
  Live* live = &svc->Live();
  // All four objects, the service and its three owners, go into this one definition and reach the
  // binder in one Bind call. To the interface they are a single service, so a call name must be
  // unique across the four classes and not just within one. StartSession on the service and
  // StartLiveSession on the live owner show how the names are kept apart.
  shell::ServiceDef def("fenwyr/internal/services/agentsvc", "Service");
  // Each entry needs the object that matches its member pointer: svc with S, settings with
  // Settings, custom with Custom, live with Live. When a method moves from one owner to another,
  // change both arguments and leave the string alone, and the interface's call stays the same. The
  // entries are not grouped strictly by owner, so look at the second argument and not at the
  // neighbours.
  def.Method("IsRunning", svc, &S::IsRunning)
      .Method("ReloadAuthzPolicy", settings, &Settings::ReloadAuthzPolicy)
      .Method("StartSession", svc, &S::StartSession)
      .Method("StartSessionWithAttachments", svc, &S::StartSessionWithAttachments)
      .Method("ResumeSession", svc, &S::ResumeSession)
      .Method("ResumeSessionWithAttachments", svc, &S::ResumeSessionWithAttachments)
      .Method("ForkSession", svc, &S::ForkSession)
      .Method("SteerSession", svc, &S::SteerSession)
      .Method("SteerSessionWithAttachments", svc, &S::SteerSessionWithAttachments)
      .Method("StartLiveSession", live, &Live::StartLiveSession)
      .Method("StartLiveSessionWithAttachments", live, &Live::StartLiveSessionWithAttachments)
      .Method("ResumeLiveSession", live, &Live::ResumeLiveSession)
      .Method("ResumeLiveSessionWithAttachments", live, &Live::ResumeLiveSessionWithAttachments)
      .Method("SendLiveMessage", live, &Live::SendLiveMessage)
      .Method("SendLiveMessageWithAttachments", live, &Live::SendLiveMessageWithAttachments)
      .Method("CancelLiveSession", live, &Live::CancelLiveSession)
      .Method("UpdateSessionConfig", live, &Live::UpdateSessionConfig)
      .Method("AttachLiveSession", live, &Live::AttachLiveSession)
      .Method("AttachActiveLiveSession", live, &Live::AttachActiveLiveSession)
      .Method("ListLiveSessions", live, &Live::ListLiveSessions)
      .Method("RespondLiveAuthz", live, &Live::RespondLiveAuthz)
      .Method("RespondLiveAsk", live, &Live::RespondLiveAsk)
      .Method("RespondLiveCompact", live, &Live::RespondLiveCompact)
      .Method("CancelSession", svc, &S::CancelSession)
      .Method("TerminalWriteStdin", svc, &S::TerminalWriteStdin)
      .Method("TerminalSnapshotJSON", svc, &S::TerminalSnapshotJSON)
      .Method("TerminalListJSON", svc, &S::TerminalListJSON)
      .Method("GetClientRuntime", settings, &Settings::GetClientRuntime)
      .Method("SetClientRuntime", settings, &Settings::SetClientRuntime)
      .Method("AskRespond", svc, &S::AskRespond)
      .Method("CompactRespond", svc, &S::CompactRespond)
      .Method("AuthzRespond", svc, &S::AuthzRespond)
      .Method("RequestCompact", svc, &S::RequestCompact)
      .Method("OverrideCompactSummary", svc, &S::OverrideCompactSummary)
      .Method("SaveClipboardAttachment", svc, &S::SaveClipboardAttachment)
      .Method("BrowserCurrentURL", svc, &S::BrowserCurrentURL)
      .Method("BrowserOpenExternal", svc, &S::BrowserOpenExternal)
      .Method("GetSessionOverrides", settings, &Settings::GetSessionOverrides)
      .Method("SetSessionOverrides", settings, &Settings::SetSessionOverrides)
      .Method("GetAccessPolicy", settings, &Settings::GetAccessPolicy)
      .Method("SetAccessPolicy", settings, &Settings::SetAccessPolicy)
      .Method("GetAuthzPolicy", settings, &Settings::GetAuthzPolicy)
      .Method("SetAuthzPolicy", settings, &Settings::SetAuthzPolicy)
      .Method("GetPermissionRules", settings, &Settings::GetPermissionRules)
      .Method("SetPermissionRules", settings, &Settings::SetPermissionRules)
      .Method("TestPermissionRule", settings, &Settings::TestPermissionRule)
      .Method("ListProjectSnapshots", svc, &S::ListProjectSnapshots)
      .Method("ListFileChangeRecords", svc, &S::ListFileChangeRecords)
      .Method("DiffProjectSnapshot", svc, &S::DiffProjectSnapshot)
      .Method("RestoreProjectSnapshotFile", svc, &S::RestoreProjectSnapshotFile)
      .Method("RestoreProjectSnapshot", svc, &S::RestoreProjectSnapshot)
      .Method("ListSnapshots", svc, &S::ListSnapshots)
      .Method("RestoreSnapshot", svc, &S::RestoreSnapshot)
      .Method("RestoreSnapshotFile", svc, &S::RestoreSnapshotFile)
      .Method("DiffSnapshot", svc, &S::DiffSnapshot)
      .Method("DeleteSnapshot", svc, &S::DeleteSnapshot)
      .Method("RollbackLatest", svc, &S::RollbackLatest)
      .Method("ListSkills", custom, &Custom::ListSkills)
      .Method("SetSkillEnabled", custom, &Custom::SetSkillEnabled)
      .Method("ListUserCommands", custom, &Custom::ListUserCommands)
      .Method("SaveUserCommand", custom, &Custom::SaveUserCommand)
      .Method("DeleteUserCommand", custom, &Custom::DeleteUserCommand)
      .Method("StoreUserCommand", custom, &Custom::StoreUserCommand)
      .Method("GetGlobalUserDirectives", custom, &Custom::GetGlobalUserDirectives)
      .Method("SetGlobalUserDirectives", custom, &Custom::SetGlobalUserDirectives)
      .Method("GetProjectUserDirectives", custom, &Custom::GetProjectUserDirectives)
      .Method("SetProjectUserDirectives", custom, &Custom::SetProjectUserDirectives)
      .Method("GetMergedUserDirectives", custom, &Custom::GetMergedUserDirectives);
  return binder.Bind(std::move(def));
}

base::Status BindKnowledge(shell::Binder& binder, knowledgesvc::Service* svc) {
  using S = knowledgesvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/knowledgesvc", "Service");
  // Personal entries have call names of their own beside the shared-looking ones: ListEntries and
  // ListPersonalEntries are two separate members, and neither is chosen by a flag in this binding.
  // There is no Upsert among the personal calls; fork, update, delete and rebase are offered
  // instead.
  def.Method("ListCollections", svc, &S::ListCollections)
      .Method("UpsertCollection", svc, &S::UpsertCollection)
      .Method("DeleteCollection", svc, &S::DeleteCollection)
      .Method("ListEntries", svc, &S::ListEntries)
      .Method("SearchEntries", svc, &S::SearchEntries)
      .Method("GetEntry", svc, &S::GetEntry)
      .Method("UpsertEntry", svc, &S::UpsertEntry)
      .Method("DeleteEntry", svc, &S::DeleteEntry)
      .Method("ForkPersonalEntry", svc, &S::ForkPersonalEntry)
      .Method("ListPersonalEntries", svc, &S::ListPersonalEntries)
      .Method("UpdatePersonalEntry", svc, &S::UpdatePersonalEntry)
      .Method("DeletePersonalEntry", svc, &S::DeletePersonalEntry)
      .Method("RebasePersonalEntry", svc, &S::RebasePersonalEntry);
  return binder.Bind(std::move(def));
}

// The interface's calls only: the agent's events reach the service through its hook bridge.
base::Status BindHooks(shell::Binder& binder, hooksvc::Service* svc) {
  using S = hooksvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/hooksvc", "Service");
  // Creating and updating are two entries here, where routines and scheduled tasks have a single
  // Upsert entry. SetEnabled also appears in the MCP list and, like Get elsewhere, is told apart
  // by the package path.
  def.Method("ListHooks", svc, &S::ListHooks)
      .Method("CreateHook", svc, &S::CreateHook)
      .Method("UpdateHook", svc, &S::UpdateHook)
      .Method("SetEnabled", svc, &S::SetEnabled)
      .Method("DeleteHook", svc, &S::DeleteHook)
      .Method("ListExecutions", svc, &S::ListExecutions)
      .Method("ClearExecutions", svc, &S::ClearExecutions)
      .Method("TestHook", svc, &S::TestHook);
  return binder.Bind(std::move(def));
}

// The settings page calls these by their full names.
base::Status BindMCP(shell::Binder& binder, mcpsvc::Service* svc) {
  using S = mcpsvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/mcpsvc", "Service");
  // The full name is made up of the package path, the type name and the string in the entry, for
  // example the mcpsvc path with "Service" and "ListServers". Changing any of the three still
  // compiles here but breaks the page's calls, so the page has to change with it.
  def.Method("ListServers", svc, &S::ListServers)
      .Method("CreateServer", svc, &S::CreateServer)
      .Method("UpdateServer", svc, &S::UpdateServer)
      .Method("DeleteServer", svc, &S::DeleteServer)
      .Method("SetEnabled", svc, &S::SetEnabled)
      .Method("Connect", svc, &S::Connect)
      .Method("Reconnect", svc, &S::Reconnect)
      .Method("Disconnect", svc, &S::Disconnect)
      .Method("ListStatus", svc, &S::ListStatus)
      .Method("CallTool", svc, &S::CallTool)
      .Method("CallToolForAgent", svc, &S::CallToolForAgent);
  return binder.Bind(std::move(def));
}

base::Status BindRoutines(shell::Binder& binder, routinesvc::Service* svc) {
  using S = routinesvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/routinesvc", "Service");
  // Listing a member does not run it: the entries hold a pointer to the service and one to the
  // member, and no routine is read or changed while binding.
  def.Method("ListRoutines", svc, &S::ListRoutines)
      .Method("GetRoutine", svc, &S::GetRoutine)
      .Method("UpsertRoutine", svc, &S::UpsertRoutine)
      .Method("DeleteRoutine", svc, &S::DeleteRoutine)
      .Method("SetRoutineEnabled", svc, &S::SetRoutineEnabled)
      .Method("EnabledRoutineInstructions", svc, &S::EnabledRoutineInstructions);
  return binder.Bind(std::move(def));
}

base::Status BindScheduled(shell::Binder& binder, scheduledsvc::Service* svc) {
  using S = scheduledsvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/scheduledsvc", "Service");
  // To add a call, write the member in the service and add one entry here. If its parameters or
  // result do not suit the binder as they stand, wrap it in a lambda with Func, as the sign-in and
  // history bindings do.
  def.Method("ListScheduledTasks", svc, &S::ListScheduledTasks)
      .Method("UpsertScheduledTask", svc, &S::UpsertScheduledTask)
      .Method("DeleteScheduledTask", svc, &S::DeleteScheduledTask)
      .Method("SetScheduledTaskEnabled", svc, &S::SetScheduledTaskEnabled)
      .Method("RunScheduledTaskNow", svc, &S::RunScheduledTaskNow)
      .Method("ListScheduledTaskRuns", svc, &S::ListScheduledTaskRuns);
  return binder.Bind(std::move(def));
}

base::Status BindUpdates(shell::Binder& binder, updatersvc::Service* svc) {
  using S = updatersvc::Service;
  shell::ServiceDef def("fenwyr/internal/services/updatersvc", "Service");
  // Checking, downloading and restarting are separate entries and the binding sets no order among
  // them, so they reach the service in whatever order the interface makes the calls.
  def.Method("GetStatus", svc, &S::GetStatus)
      .Method("GetSettings", svc, &S::GetSettings)
      .Method("SetSettings", svc, &S::SetSettings)
      .Method("CheckNow", svc, &S::CheckNow)
      .Method("DownloadNow", svc, &S::DownloadNow)
      .Method("RestartNow", svc, &S::RestartNow)
      .Method("CancelDownload", svc, &S::CancelDownload)
      .Method("NotifyUserActivity", svc, &S::NotifyUserActivity);
  return binder.Bind(std::move(def));
}

base::Status BindChildWindows(shell::Binder& binder, ChildWindowService* svc) {
  // The type name is spelled out, unlike the plain "Service" used for most packages, because the
  // tray service is registered under the same path. Giving both the same type name would leave
  // nothing to tell them apart.
  shell::ServiceDef def(kAppPackage, "ChildWindowService");
  def.Method("Open", svc, &ChildWindowService::Open)
      .Method("Close", svc, &ChildWindowService::Close)
      .Method("List", svc, &ChildWindowService::List);
  return binder.Bind(std::move(def));
}

base::Status BindSystray(shell::Binder& binder, SystrayService* svc) {
  shell::ServiceDef def(kAppPackage, "SystrayService");
  // Switching the tray and switching the balance alert are separate pairs of calls. Only the tray
  // has a query entry, IsEnabled; the state of the alert cannot be asked for through this list.
  def.Method("Enable", svc, &SystrayService::Enable)
      .Method("Disable", svc, &SystrayService::Disable)
      .Method("IsEnabled", svc, &SystrayService::IsEnabled)
      .Method("StartBalanceAlert", svc, &SystrayService::StartBalanceAlert)
      .Method("StopBalanceAlert", svc, &SystrayService::StopBalanceAlert);
  return binder.Bind(std::move(def));
}

// Only the whitelist is offered: the agent's own runs come through the tool layer.
base::Status BindSubprocess(shell::Binder& binder, subprocess::Service* svc) {
  using S = subprocess::Service;
  shell::ServiceDef def("fenwyr/internal/services/subprocess", "Service");
  // Run, Stop and List are short names that mean something only together with the subprocess path;
  // preferences and child windows each have a List too.
  def.Method("AvailableCommands", svc, &S::AvailableCommands)
      .Method("Run", svc, &S::Run)
      .Method("Stop", svc, &S::Stop)
      .Method("List", svc, &S::List)
      .Method("HasRunningProcesses", svc, &S::HasRunningProcesses)
      .Method("EventNamePrefix", svc, &S::EventNamePrefix)
      .Method("Containment", svc, &S::Containment);
  return binder.Bind(std::move(def));
}

}  // namespace

// Returns the first error and undoes nothing: definitions already given to the binder stay there.
// If the history binding fails, for example, greet, preferences, app settings, sign-in, account
// and projects have been handled, while storage and everything after it, the file functions
// included, are not tried.
base::Status BindInterfaceServices(shell::Binder& binder, const Services& s) {
  // Starts as success, so that with no services at all the outcome depends on the file functions
  // alone.
  base::Status st = base::Ok();
  // Binds a service the start-up made, until the first error.
  auto bind = [&](auto* svc, auto fn) {
    // Testing st first keeps a later success from overwriting an earlier error. A null pointer
    // means that the service was not made, which is skipped and does not count as a failure. The
    // parameter auto* takes plain pointers only, and a service paired with another service's
    // function does not compile.
    if (st && svc != nullptr) st = fn(binder, svc);
  };
  // The order of these lines decides which error is returned when more than one binding would
  // fail. A new service needs a field in Services, a Bind function above and a line here; without
  // the line its calls are never registered and no error says so.
  bind(s.greet, BindGreet);
  bind(s.preferences, BindPreferences);
  bind(s.app_settings, BindAppSettings);
  bind(s.auth, BindAuth);
  bind(s.account, BindAccount);
  bind(s.projects, BindProjects);
  bind(s.history, BindHistory);
  bind(s.storage, BindStorage);
  bind(s.subprocess, BindSubprocess);
  // The null test matters here even before any call arrives: BindAgent asks the service for its
  // three owners while binding, where the other functions only pass the pointer on.
  bind(s.agent, BindAgent);
  bind(s.child_windows, BindChildWindows);
  bind(s.systray, BindSystray);
  bind(s.updates, BindUpdates);
  bind(s.notifications, BindNotifications);
  bind(s.knowledge, BindKnowledge);
  bind(s.hooks, BindHooks);
  bind(s.mcp, BindMCP);
  bind(s.routines, BindRoutines);
  bind(s.scheduled, BindScheduled);
  // The folder listing behind the page-drawn file picker (browser mode has no native dialog).
  if (st) st = shell::BindFiles(binder);
  // Success means that every service present was bound and the file functions too. Those need only
  // the binder, so they are offered whichever services are missing.
  return st;
}

}  // namespace fenwyr::app
