#include "internal/app/main_app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/assets.h"
#include "internal/app/startup_error.h"
#include "internal/app/startup_notice.h"
#include "internal/app/trayicon.h"
#include "internal/storage/config.h"
#include "internal/storage/db.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

constexpr char kUsage[] =
    "Usage: fenwyr [--browser] [--port N]\n"
    "       fenwyr --help | --version\n"
    "\n"
    "The desktop client of the Fenwyr diagnosis service. It opens its window on the desktop;\n"
    "without a display, or with --browser, it serves its interface to a web browser on\n"
    "127.0.0.1 and prints the address to open.\n"
    "\n"
    "  --browser   serve the interface to a web browser instead of opening a window\n"
    "  --port N    the port of that interface (default: a free one)\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "FENWYR_BASE_URL in the environment replaces the built-in service address.\n";

enum class Action { kRun, kHelp, kVersion, kBad };

Action ParseFlags(int argc, char** argv, RunInputs* in) {
  auto parse_port = [&](std::string_view text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return false;
    in->port = v;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Action::kHelp;
    if (arg == "--version") return Action::kVersion;
    if (arg == "--browser") {
      in->backend = shell::Backend::kBrowser;
    } else if (arg == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i])) return Action::kBad;
    } else if (arg.starts_with("--port=")) {
      if (!parse_port(arg.substr(7))) return Action::kBad;
    } else {
      // Launchers and desktops add arguments of their own; none of them is ours to refuse.
      in->ignored_args.emplace_back(arg);
    }
  }
  return Action::kRun;
}

// The language of the interface, as far as it can be known without starting the client.
std::string LocaleForNotice() {
  std::string choice;
  if (auto config = storage::LoadConfig()) {
    if (auto db = (*config)->EffectiveDBPath()) choice = storage::PeekLocaleChoice(*db);
  }
  return InterfaceLocale(choice, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

}  // namespace

int Main(int argc, char** argv, const BuildSettings& build) {
  // Started by the version before an update's relaunch to watch over its first start.
  if (auto watched = updater::TrialWatchEntry(argc, argv)) return *watched;
  RunInputs in;
  switch (ParseFlags(argc, argv, &in)) {
    case Action::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Action::kVersion:
      std::printf("fenwyr %s\n", std::string(build.version).c_str());
      return 0;
    case Action::kBad:
      std::fputs(kUsage, stderr);
      return 2;
    case Action::kRun:
      break;
  }
  // Before anything else runs: an update swapped in is on trial, and one whose start never came up
  // goes back (the old version then runs in this process's place).
  in.update_entry = updater::AtProcessEntry(argc, argv);
  ApplyHandOff(in.update_entry.handed_down, &in);
  if (build.update_trial_deadline.count() > 0) {
    updater::SetTrialDeadline(build.update_trial_deadline);
  }
  in.update_public_key = std::string(build.update_public_key);
  in.update_idle_minimum = build.update_idle_minimum;
  in.test = build.test;
  in.assets = &EmbeddedAssets();
  if (const shell::Asset* icon = TrayIconFiles().Find("/tray.png")) {
    if (auto bytes = shell::ReadAsset(*icon)) in.tray_icon = std::string(bytes->view());
  }
  in.build_version = std::string(build.version);
  in.config.server_url = BuiltInServerURL(build.base_url);
  const bool browser = in.backend == shell::Backend::kBrowser;
  if (!browser) shell::PrepareWindowEnvironment();
  if (auto st = Run(in); !st) {
    // Logging is still open after a start-up error, so the reason reaches the log file too.
    logx::For("").Error(st.error().message());
    logx::Close();
    // Whoever started the client learns why, in a terminal or on the desktop.
    std::fprintf(stderr, "Fenwyr could not start: %s\n", st.error().message().c_str());
    std::fflush(stderr);
    if (!browser) {
      const StartupNotice notice = StartupNoticeFor(st.error(), LocaleForNotice());
      ShowStartupErrorWindow(notice.title, notice.text);
    }
    return 1;
  }
  // A restart into an update swapped it in and shut the client down: the new version runs now.
  if (auto st = updater::RelaunchIfPending(); !st) {
    std::fprintf(stderr, "Fenwyr could not restart after an update: %s\n",
                 st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace fenwyr::app
