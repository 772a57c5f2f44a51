// Desktop notifications over the freedesktop notification service, through libnotify.
#include <libnotify/notify.h>

#include "internal/base/gobject_ptr.h"
#include "internal/base/mutex.h"
#include "internal/services/notifysvc/notifysvc.h"

namespace fenwyr::notifysvc {
namespace {

// libnotify keeps process-wide state; its calls are made one at a time.
base::Mutex g_mu;

class LibnotifyNotifier : public Notifier {
 public:
  base::Result<bool> IsAuthorized() override {
    base::MutexLock lock(g_mu);
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
      return base::Fail("notifysvc: no notification server answers");
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return true;
  }

  // The desktop numbers notifications itself; our identifier has no place in the protocol.
  base::Status Send(const std::string&, const std::string& title,
                    const std::string& body) override {
    base::MutexLock lock(g_mu);
    base::GObjectPtr<NotifyNotification> n(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (n == nullptr) return base::Fail("cannot create notification");
    GError* err = nullptr;
    const gboolean shown = notify_notification_show(n.get(), &err);
    n.reset();
    if (!shown) {
      std::string text = err != nullptr ? err->message : "notification not shown";
      if (err != nullptr) g_error_free(err);
      return base::Fail(text);
    }
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<Notifier> NewDesktopNotifier() {
  base::MutexLock lock(g_mu);
  if (!notify_is_initted() && !notify_init("Fenwyr")) return nullptr;
  return std::make_unique<LibnotifyNotifier>();
}

}  // namespace fenwyr::notifysvc
