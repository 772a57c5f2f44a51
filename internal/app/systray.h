#pragma once

// The tray icon with its menu and panel, and the low-balance monitor. Neither starts by itself;
// both wait for a caller of Enable or StartBalanceAlert.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/app/host.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/services/authsvc/runtime.h"

namespace fenwyr::app {

// The balance monitor's timing: the first check after `first_delay`, then one every `interval`
// counted from the monitor's start; each check gives up after `request_timeout`.
struct BalanceTiming {
  base::Clock::duration first_delay = std::chrono::seconds(10);
  base::Clock::duration interval = std::chrono::seconds(300);
  base::Clock::duration request_timeout = std::chrono::seconds(10);
};

shell::WindowOptions SystrayWindowOptions();

class SystrayService {
 public:
  explicit SystrayService(std::string icon_data, BalanceTiming timing = {});
  // Stops the balance monitor and waits for it.
  ~SystrayService();
  SystrayService(const SystrayService&) = delete;
  SystrayService& operator=(const SystrayService&) = delete;

  // Start-up sets both before any call can arrive.
  void AttachApp(Host* host) { app_ = host; }
  void AttachAuthService(std::shared_ptr<authsvc::Runtime> auth) { auth_ = std::move(auth); }

  // Builds the tray once: icon, panel window, menu "Show Window" / "Quit".
  void Enable();
  // Removes the tray and its panel.
  void Disable();
  bool IsEnabled();

  // Replaces any running monitor with one for this base URL and threshold; a threshold of 0 or
  // below, an empty base URL or no token source leave none running.
  void StartBalanceAlert(std::string base_url, double threshold);
  void StopBalanceAlert();

 private:
  void Monitor(const base::Context& ctx, const std::string& base_url, double threshold);
  // Cancels and joins the running monitor; needs control_mu_.
  void StopMonitorLocked() REQUIRES(control_mu_);

  const std::string icon_data_;
  const BalanceTiming timing_;
  Host* app_ = nullptr;
  std::shared_ptr<authsvc::Runtime> auth_;

  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Tray> tray_ GUARDED_BY(mu_);
  std::shared_ptr<shell::Window> panel_ GUARDED_BY(mu_);

  base::Mutex control_mu_;  // serialises starting and stopping
  base::CancelFunc cancel_ GUARDED_BY(control_mu_);
  std::thread monitor_ GUARDED_BY(control_mu_);
};

// One balance check: GET <base_url>/api/account/me with the bearer token; emits
// "app:balance-low" {"balance", "threshold"} when 0 < balance <= threshold. Every failure ends
// the check silently.
void PollBalance(const base::Context& ctx, const std::string& base_url, Host* app,
                 authsvc::Runtime* auth, double threshold,
                 base::Clock::duration timeout = std::chrono::seconds(10));

}  // namespace fenwyr::app
