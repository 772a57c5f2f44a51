#include "internal/app/main_app.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/app/assets.h"
#include "internal/app/bindings.h"
#include "internal/platform/shell/app.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

struct Flags {
  bool browser = false;
  int port = 0;
};

bool ParsePort(std::string_view text, int* port) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

bool ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      flags->browser = true;
    } else if (arg == "--port" && i + 1 < argc) {
      if (!ParsePort(argv[++i], &flags->port)) return false;
    } else if (arg.starts_with("--port=")) {
      if (!ParsePort(arg.substr(7), &flags->port)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    std::fprintf(stderr, "usage: fenwyr [--browser] [--port N]\n");
    return 2;
  }
  auto log = logx::For("app");

  shell::AppOptions opts;
  opts.name = "Fenwyr";
  opts.description = "Fenwyr";
  opts.assets = &EmbeddedAssets();
  opts.backend = flags.browser ? shell::Backend::kBrowser : shell::Backend::kAuto;
  opts.port = flags.port;
  auto app = shell::Application::New(std::move(opts));
  if (!app) {
    log.Error("start failed", {logx::Err(app.error())});
    return 1;
  }
  if (auto st = BindInterfaceServices((*app)->binder()); !st) {
    log.Error("start failed", {logx::Err(st.error())});
    return 1;
  }
  (*app)->NewWindow({.name = "main",
                     .title = "Fenwyr",
                     .width = 1280,
                     .height = 800,
                     .min_width = 960,
                     .min_height = 600,
                     .frameless = true,
                     .url = "/"});
  if (auto st = (*app)->Run(); !st) {
    log.Error("run failed", {logx::Err(st.error())});
    return 1;
  }
  return 0;
}

}  // namespace fenwyr::app
