#include "internal/app/bindings.h"

#include "internal/app/systray.h"
#include "internal/app/windows.h"

namespace fenwyr::app {
namespace {

constexpr char kAppPackage[] = "fenwyr/internal/app";

base::Status BindChildWindows(shell::Binder& binder, ChildWindowService* svc) {
  shell::ServiceDef def(kAppPackage, "ChildWindowService");
  def.Method("Open", svc, &ChildWindowService::Open)
      .Method("Close", svc, &ChildWindowService::Close)
      .Method("List", svc, &ChildWindowService::List);
  return binder.Bind(std::move(def));
}

base::Status BindSystray(shell::Binder& binder, SystrayService* svc) {
  shell::ServiceDef def(kAppPackage, "SystrayService");
  def.Method("Enable", svc, &SystrayService::Enable)
      .Method("Disable", svc, &SystrayService::Disable)
      .Method("IsEnabled", svc, &SystrayService::IsEnabled)
      .Method("StartBalanceAlert", svc, &SystrayService::StartBalanceAlert)
      .Method("StopBalanceAlert", svc, &SystrayService::StopBalanceAlert);
  return binder.Bind(std::move(def));
}

}  // namespace

base::Status BindInterfaceServices(shell::Binder& binder, const Services& s) {
  // greet, preferences, app settings
  // authentication, account, projects, history
  // storage
  // subprocess, agent
  if (s.child_windows) {
    if (auto st = BindChildWindows(binder, s.child_windows); !st) return st;
  }
  if (s.systray) {
    if (auto st = BindSystray(binder, s.systray); !st) return st;
  }
  // update coordinator
  // notifications
  // knowledge, hooks, MCP, routines, scheduled tasks
  return base::Ok();
}

}  // namespace fenwyr::app
