#include "internal/app/main_app.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/app/assets.h"
#include "internal/app/startup_error.h"
#include "internal/app/trayicon.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

bool ParseFlags(int argc, char** argv, RunInputs* in) {
  auto parse_port = [&](std::string_view text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return false;
    in->port = v;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      in->backend = shell::Backend::kBrowser;
    } else if (arg == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i])) return false;
    } else if (arg.starts_with("--port=")) {
      if (!parse_port(arg.substr(7))) return false;
    } else {
      // Launchers and desktops add arguments of their own; none of them is ours to refuse.
      in->ignored_args.emplace_back(arg);
    }
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv, const BuildSettings& build) {
  // The updater's swap-helper check comes first here, once the self-update exists.
  RunInputs in;
  if (!ParseFlags(argc, argv, &in)) {
    std::fprintf(stderr, "usage: fenwyr [--browser] [--port N]\n");
    return 2;
  }
  in.assets = &EmbeddedAssets();
  if (const shell::Asset* icon = TrayIconFiles().Find("/tray.png")) {
    in.tray_icon = std::string(icon->bytes());
  }
  in.build_version = std::string(build.version);
  in.config.server_url = BuiltInServerURL(build.base_url);
  const bool browser = in.backend == shell::Backend::kBrowser;
  if (auto st = Run(in); !st) {
    // Logging is still open after a start-up error, so the reason reaches the log file too.
    logx::For("").Error(st.error().message());
    logx::Close();
    // Whoever started the client learns why, in a terminal or on the desktop.
    std::fprintf(stderr, "Fenwyr could not start: %s\n", st.error().message().c_str());
    std::fflush(stderr);
    if (!browser) ShowStartupErrorWindow(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace fenwyr::app
