#include "internal/app/systray.h"

#include "internal/base/json.h"
#include "internal/connect/http_client.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {

shell::WindowOptions SystrayWindowOptions() {
  shell::WindowOptions wo;
  wo.name = "systray-panel";
  wo.title = "Fenwyr";
  wo.width = 320;
  wo.height = 420;
  wo.url = "/systray.html";
  wo.always_on_top = true;
  wo.resizable = false;
  wo.frameless = true;
  wo.hidden = true;
  wo.hidden_from_taskbar = true;
  return wo;
}

SystrayService::SystrayService(std::string icon_data, BalanceTiming timing)
    : icon_data_(std::move(icon_data)), timing_(timing) {}

SystrayService::~SystrayService() {
  base::MutexLock lock(control_mu_);
  StopMonitorLocked();
}

void SystrayService::Enable() {
  base::MutexLock lock(mu_);
  if (enabled_ || app_ == nullptr) return;
  auto tray = app_->NewTray();
  if (!tray) return;  // this desktop shows no tray
  auto panel = app_->NewWindow(SystrayWindowOptions());
  tray->SetIcon(icon_data_);
  tray->SetDarkModeIcon(icon_data_);
  tray->AttachWindow(panel, 5);
  Host* host = app_;
  tray->SetMenu({
      // A refused event is logged where it is refused; the menu has no one else to tell.
      {"Show Window", [host] { (void)host->Emit("app:show-window"); }},
      {"", nullptr},
      {"Quit", [host] { host->Quit(); }},
  });
  tray->OpenMenuOnRightClick();
  tray_ = std::move(tray);
  panel_ = std::move(panel);
  enabled_ = true;
  logx::For("app").Info("systray enabled");
}

void SystrayService::Disable() {
  std::unique_ptr<Tray> tray;
  std::shared_ptr<shell::Window> panel;
  {
    base::MutexLock lock(mu_);
    if (!enabled_) return;
    enabled_ = false;
    tray = std::move(tray_);
    panel = std::move(panel_);
    logx::For("app").Info("systray disabled");
  }
  // Removed outside the lock: closing runs window handlers.
  tray.reset();
  if (panel) panel->Close();
}

bool SystrayService::IsEnabled() {
  base::MutexLock lock(mu_);
  return enabled_;
}

void SystrayService::StopMonitorLocked() {
  cancel_();
  if (monitor_.joinable()) monitor_.join();
}

void SystrayService::StartBalanceAlert(std::string base_url, double threshold) {
  base::MutexLock lock(control_mu_);
  StopMonitorLocked();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  auto log = logx::For("app");
  if (threshold <= 0 || base_url.empty() || !auth_) {
    log.Info("balance alert disabled",
             {{"threshold", threshold}, {"auth_configured", auth_ != nullptr}});
    return;
  }
  monitor_ = std::thread([this, ctx = ctx, base_url = std::move(base_url), threshold] {
    Monitor(ctx, base_url, threshold);
  });
  log.Info("balance alert monitor started", {{"threshold", threshold}});
}

void SystrayService::StopBalanceAlert() {
  base::MutexLock lock(control_mu_);
  StopMonitorLocked();
}

void SystrayService::Monitor(const base::Context& ctx, const std::string& base_url,
                             double threshold) {
  const auto start = base::Clock::now();
  // A monitor stopped before its first check makes none: that check could only fail.
  if (!ctx.WaitUntil(start + timing_.first_delay)) {
    PollBalance(ctx, base_url, app_, auth_.get(), threshold, timing_.request_timeout);
    // Checks keep to the monitor's start: the n-th comes n intervals after it.
    for (int64_t n = 1; !ctx.WaitUntil(start + n * timing_.interval); ++n) {
      PollBalance(ctx, base_url, app_, auth_.get(), threshold, timing_.request_timeout);
    }
  }
  logx::For("app").Info("balance alert monitor stopped");
}

void PollBalance(const base::Context& parent, const std::string& base_url, Host* app,
                 authsvc::Runtime* auth, double threshold, base::Clock::duration timeout) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, timeout);
  if (auth == nullptr || app == nullptr) return;
  auto token = auth->GetValidAccessToken(ctx);
  if (!token || token->empty()) return;

  std::string url = base_url + "/api/account/me";
  // The bearer token never travels in the clear beyond this machine.
  auto parsed = connect::ParseURL(url);
  if (!parsed || (parsed->scheme != "https" && !connect::IsLoopbackHost(parsed->host))) return;
  auto req = httpx::NewRequest(ctx, "GET", url);
  if (!req) return;
  req->request.header.Set("Authorization", "Bearer " + *token);
  // An account's answer is small: a longer one is not read to its end.
  req->request.max_body_bytes = size_t{1} << 20;
  auto resp = httpx::Do(req->request);
  if (!resp || resp->status != 200 || resp->body_truncated) return;
  auto body = base::ParseJSON(resp->body);
  if (!body || !body->is_object()) return;
  double balance = 0;
  if (auto it = body->find("balance"); it != body->end()) {
    if (!it->is_number()) return;
    balance = it->get<double>();
  }
  if (balance > 0 && balance <= threshold) {
    logx::For("app").Warn("balance below threshold",
                          {{"balance", balance}, {"threshold", threshold}});
    // A refused event is logged where it is refused; the warning above stands either way.
    (void)app->Emit("app:balance-low", base::Json{{"balance", balance}, {"threshold", threshold}});
  }
}

}  // namespace fenwyr::app
