// Runs in a D-Bus session of its own under Xvfb (CMakeLists.txt): the tray against a status
// notifier watcher that the test plays, as a desktop's panel would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/app/gui_parts.h"

namespace fenwyr::app {
namespace {

// GDBus needs this description to export the object and checks incoming calls against it, so a
// registration reaches the handler with exactly one string.
const char kWatcher[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// Looks for the name anywhere in a line of the process's memory map, so a file name with a version
// suffix matches as well.
bool Mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

struct Watcher {
  std::string item_sender;
  std::string item_path;
  std::string title;  // the item's Title, read back from it over the bus
};

// Keeps the caller's bus name and the path it passed, which together address the item later. The
// "&s" format only borrows the string from the arguments, hence the copy into the Watcher. Both
// methods get an empty reply, so no caller is left waiting.
void OnWatcherCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                   gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* path = nullptr;
    g_variant_get(args, "(&s)", &path);
    w->item_sender = sender;
    w->item_path = path;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// The list of items stays empty even after a registration; the test reads the item from the
// Watcher instead.
GVariant* OnWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
  std::string_view n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// Spins GTK's loop until `done` holds, for at most 30 s.
template <typename F>
bool SpinUntil(F done) {
  // The deadline is looked at only between iterations, and each of those may block until the loop
  // has something to do.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  // Asked once more, so a condition met in the last iteration still counts; false means the time
  // ran out.
  return done();
}

// The watcher must own its name before the tray is made, so that the tray finds it. The callbacks
// run on this thread, inside SpinUntil, so the Watcher and the flag need no lock.
TEST(IndicatorTrayTest, LoadsItsLibraryWithTheFirstTrayAndRegistersWithThePanel) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  Watcher watcher;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcher, nullptr);
  const GDBusInterfaceVTable vtable = {&OnWatcherCall, &OnWatcherProperty, nullptr, {}};
  // Exported before the name is claimed: a client that sees the name can then already call the
  // object.
  ASSERT_NE(g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, &watcher, nullptr, nullptr),
            0u);
  bool named = false;
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer named) { *static_cast<bool*>(named) = true; },
      nullptr, &named, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return named; }));

  // A client that shows no tray never maps the indicator library.
  EXPECT_FALSE(Mapped("libayatana-appindicator3"));
  // Creating the tray is what loads the library, so the two checks of the memory map must stand on
  // either side of this line.
  auto tray = NewPlatformTray();
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(Mapped("libayatana-appindicator3"));
  tray->SetIcon("not a real image: the panel reads it, not the tray");
  tray->SetMenu({{"Show Window", [] {}}, {"", nullptr}, {"Quit", [] {}}});
  // Path and sender are set in the same callback, so a sender that is not empty means the path is
  // ready too.
  ASSERT_TRUE(SpinUntil([&] { return !watcher.item_sender.empty(); }));

  // The item the panel was told of answers with the tray's title.
  g_dbus_connection_call(
      bus, watcher.item_sender.c_str(), watcher.item_path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        auto* w = static_cast<Watcher*>(data);
        if (reply == nullptr) {
          // Any text that is not empty ends the wait below, so a failed call shows up in the title
          // comparison instead of using up the 30 s.
          w->title = "(no answer)";
          return;
        }
        GVariant* value = nullptr;
        // Unpacks the reply's outer tuple and variant and returns a new reference, so value and
        // reply are each released. The title is copied before that.
        g_variant_get(reply, "(v)", &value);
        w->title = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                       ? g_variant_get_string(value, nullptr)
                       : "(not a string)";
        g_variant_unref(value);
        g_variant_unref(reply);
      },
      &watcher);
  // The item lives in this process and is served by this same loop, so the call has to be
  // asynchronous: a blocking one would stop the loop that must answer it. Its 10 s limit runs out
  // before this wait does.
  ASSERT_TRUE(SpinUntil([&] { return !watcher.title.empty(); }));
  EXPECT_EQ(watcher.title, "Fenwyr");
  tray.reset();
  // Lets work left over from removing the tray run before the bus reference is dropped.
  SpinUntil([] { return !g_main_context_pending(nullptr); });
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

}  // namespace
}  // namespace fenwyr::app
