// The tray on Linux: an application indicator (StatusNotifierItem) with a GTK menu. Indicator
// hosts open the menu on a click of the icon and report no other click to the program, so the
// attached panel is kept with the tray but no click of the icon opens it. They report no position
// of the icon either: a panel shown here would go to the top right of the pointer's monitor
// (PlaceTrayPanel over PointerMonitorWorkarea).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/app/gui_parts.h"
#include "internal/app/host.h"
#include "internal/app/tray_placement.h"
#include "internal/base/gobject_ptr.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

constexpr char kIconName[] = "fenwyr-tray";

// The indicator library and the D-Bus menus it brings load with the first tray: most runs show
// none, and loaded with the windows they cost every start some 360 KiB (bench/startup).
struct IndicatorLib {
  decltype(&app_indicator_new) make;
  decltype(&app_indicator_set_title) set_title;
  decltype(&app_indicator_set_status) set_status;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path;
  decltype(&app_indicator_set_icon_full) set_icon_full;
  decltype(&app_indicator_set_menu) set_menu;
};

// Null when the library is missing: the desktop then shows no tray. Never unloaded.
const IndicatorLib* Indicator() {
  static const IndicatorLib* lib = []() -> const IndicatorLib* {
    void* h = dlopen("libayatana-appindicator3.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) {
      const char* err = dlerror();
      logx::For("app").Warn("no tray: indicator library not loaded", {{"error", err ? err : ""}});
      return nullptr;
    }
    auto sym = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    static IndicatorLib found{};
    if (!sym(found.make, "app_indicator_new") || !sym(found.set_title, "app_indicator_set_title") ||
        !sym(found.set_status, "app_indicator_set_status") ||
        !sym(found.set_icon_theme_path, "app_indicator_set_icon_theme_path") ||
        !sym(found.set_icon_full, "app_indicator_set_icon_full") ||
        !sym(found.set_menu, "app_indicator_set_menu")) {
      logx::For("app").Warn("no tray: indicator library lacks a function");
      return nullptr;
    }
    return &found;
  }();
  return lib;
}

// Runs `fn` on the thread that runs GTK's loop (at once when that is this thread).
void OnGtk(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        shell::AssertGuiThread("app: tray");
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Touched on the GTK thread only, after construction.
struct TrayState {
  const IndicatorLib* lib = nullptr;
  base::GObjectPtr<AppIndicator> indicator;
  std::string icon_dir;  // owner-only folder holding the icon file
  std::vector<std::unique_ptr<std::function<void()>>> actions;
  std::shared_ptr<shell::Window> panel;
};

class IndicatorTray : public Tray {
 public:
  IndicatorTray(const IndicatorLib* lib, std::string icon_dir)
      : st_(std::make_shared<TrayState>()) {
    st_->lib = lib;
    st_->icon_dir = std::move(icon_dir);
    OnGtk([st = st_] {
      st->indicator.reset(st->lib->make("fenwyr", "application-x-executable",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
      st->lib->set_title(st->indicator.get(), "Fenwyr");
      st->lib->set_status(st->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  ~IndicatorTray() override {
    OnGtk([st = st_] {
      if (st->indicator != nullptr) {
        st->lib->set_status(st->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        st->indicator.reset();
      }
      std::error_code ec;
      std::filesystem::remove_all(st->icon_dir, ec);
    });
  }

  void SetIcon(std::string_view png) override {
    std::string path = st_->icon_dir + "/" + kIconName + ".png";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      logx::For("app").Warn("tray icon not written", {{"path", path}});
      return;
    }
    bool ok = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
    ::close(fd);
    if (!ok) return;
    OnGtk([st = st_] {
      st->lib->set_icon_theme_path(st->indicator.get(), st->icon_dir.c_str());
      st->lib->set_icon_full(st->indicator.get(), kIconName, "Fenwyr");
    });
  }

  // Indicator hosts draw one icon for both themes.
  void SetDarkModeIcon(std::string_view) override {}

  void AttachWindow(std::shared_ptr<shell::Window> window, int) override {
    OnGtk([st = st_, window = std::move(window)] { st->panel = window; });
  }

  void SetMenu(std::vector<TrayMenuItem> items) override {
    OnGtk([st = st_, items = std::move(items)] {
      GtkWidget* menu = gtk_menu_new();
      st->actions.clear();
      for (const auto& item : items) {
        if (item.label.empty()) {
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        st->actions.push_back(std::make_unique<std::function<void()>>(item.action));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                           auto* fn = static_cast<std::function<void()>*>(data);
                           if (*fn) (*fn)();
                         }),
                         st->actions.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      }
      gtk_widget_show_all(menu);
      st->lib->set_menu(st->indicator.get(), GTK_MENU(menu));
    });
  }

  // Hosts open the menu on the icon's clicks by themselves.
  void OpenMenuOnRightClick() override {}

 private:
  std::shared_ptr<TrayState> st_;
};

std::optional<ScreenRect> PointerWorkarea() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  GdkMonitor* monitor = nullptr;
  if (pointer != nullptr) {
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return ScreenRect{area.x, area.y, area.width, area.height};
}

std::unique_ptr<Tray> NewIndicatorTray() {
  const IndicatorLib* lib = Indicator();
  if (lib == nullptr) return nullptr;
  const char* runtime = g_get_user_runtime_dir();
  std::string tmpl = std::string(runtime && *runtime ? runtime : "/tmp") + "/fenwyr-tray-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;  // made owner-only
  return std::make_unique<IndicatorTray>(lib, std::move(tmpl));
}

[[maybe_unused]] const bool kTrayRegistered =
    (RegisterTray(&NewIndicatorTray, &PointerWorkarea), true);

}  // namespace

}  // namespace fenwyr::app
