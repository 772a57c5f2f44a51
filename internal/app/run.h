#pragma once

// The process entry and the start-up sequence: configuration, logging, the database, every
// service with its bindings, the main window and the window shell's loop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config.h"
#include "internal/base/error.h"
#include "internal/platform/shell/app.h"
#include "internal/platform/shell/assets.h"
#include "internal/update/updater/updater.h"

namespace fenwyr::app {

// What a test client built over these libraries adds to the window application; `fenwyr` sets
// none. `bind` binds services of its own beside the interface's; `main_window` is handed the main
// window once it is made.
struct TestSeams {
  std::function<base::Status(shell::Binder&)> bind;
  std::function<void(std::shared_ptr<shell::Window>)> main_window;
};

// Fixed when the executable is built.
struct BuildSettings {
  std::string_view version;   // "1.4.4+patch.2"; the User-Agent and the updater read it
  std::string_view base_url;  // the built-in service base URL; empty: the development endpoint
  // The update-signing public key (PEM); empty: this build does not update itself.
  std::string_view update_public_key;
  // The shortest idle time before the client restarts into an update by itself; zero: the
  // coordinator's own.
  std::chrono::seconds update_idle_minimum{0};
  // How long a relaunched update has to come up before the version before takes over again;
  // zero: updater::kDefaultTrialDeadline.
  std::chrono::milliseconds update_trial_deadline{0};
  TestSeams test;
};

struct RunInputs {
  const shell::AssetTree* assets = nullptr;
  std::string tray_icon;  // PNG bytes
  ClientConfig config;
  std::string build_version;
  std::string update_public_key;
  std::chrono::seconds update_idle_minimum{0};
  // What the updater's check at process entry found.
  updater::EntryResult update_entry;
  shell::Backend backend = shell::Backend::kAuto;
  int port = 0;  // browser mode; 0 picks a free port
  // Browser mode: the port and token a relaunch handed down, so that an open page goes on.
  bool port_preferred = false;
  std::string bridge_token;
  // The relaunch handed down a bridge that no page had open: nobody is there to call.
  bool bridge_without_page = false;
  std::vector<std::string> ignored_args;  // logged once logging is up
  TestSeams test;
};

// What the process before a relaunch handed down (the browser mode's bridge), applied to `in`:
// a port the user chose stays.
void ApplyHandOff(std::string_view handed_down, RunInputs* in);
// What a relaunch hands down from this process's bridge.
std::string HandOffFor(const shell::BridgeAddress& bridge);

// Starts everything, blocks in the window shell's loop and returns its result, or the first
// start-up error.
base::Status Run(const RunInputs& in);

// The clock event's text: RFC 1123 in local time with the zone's abbreviation
// ("Mon, 02 Jan 2006 15:04:05 MST").
std::string FormatClock(std::chrono::system_clock::time_point t);

}  // namespace fenwyr::app
