#pragma once

// Desktop notifications.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::notifysvc {

// The desktop's notification service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether notifications may be shown.
  virtual base::Result<bool> IsAuthorized() = 0;
  // Hands one notification to the desktop.
  virtual base::Status Send(const std::string& id, const std::string& title,
                            const std::string& body) = 0;
};

// Makes the desktop's service; nullptr when there is none.
using NotifierFactory = std::function<std::unique_ptr<Notifier>()>;

// The platform's notifier (libnotify on Linux).
std::unique_ptr<Notifier> NewDesktopNotifier();

// "fenwyr-" and sixteen lower-case hex digits from `random`, or "fenwyr-notification" when the
// random source fails.
std::string NewNotificationID(const std::function<bool(void*, size_t)>& random);

// Desktop notifications bound to the interface; the notifier is made on first use.
class Service {
 public:
  explicit Service(NotifierFactory factory = NewDesktopNotifier) : factory_(std::move(factory)) {}

  // Asked once; the first answer (false included) stays for the life of the process.
  bool IsDesktopNotificationAvailable();
  base::Status SendDesktopNotification(const std::string& title, const std::string& body);

 private:
  Notifier* GetNotifier() EXCLUDES(mu_);

  NotifierFactory factory_;
  base::Mutex mu_;
  std::unique_ptr<Notifier> inner_ GUARDED_BY(mu_);
  std::optional<bool> available_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::notifysvc
