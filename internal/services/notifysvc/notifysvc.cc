/*
 * Sends desktop notifications through a notifier made on first use, and remembers whether the
 * desktop allows them. Both public methods get the notifier from GetNotifier, which takes mu_
 * itself, so they must not hold that lock when calling it. Sending does not consult the remembered
 * answer.
 */
#include "internal/services/notifysvc/notifysvc.h"

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::notifysvc {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

std::string NewNotificationID(const std::function<bool(void*, size_t)>& random) {
  unsigned char b[8];
  if (!random(b, sizeof b)) return "fenwyr-notification";
  return "fenwyr-" + base::HexEncode(b, sizeof b);
}

Notifier* Service::GetNotifier() {
  base::MutexLock lock(mu_);
  // A factory that gave null is tried again on the next call. Once made, the notifier is not
  // replaced, so the raw pointer stays valid while the Service lives.
  if (!inner_ && factory_) inner_ = factory_();
  return inner_.get();
}

bool Service::IsDesktopNotificationAvailable() {
  {
    base::MutexLock lock(mu_);
    if (available_) return *available_;
  }
  bool answer = false;
  if (Notifier* n = GetNotifier()) {
    auto ok = n->IsAuthorized();
    if (!ok) {
      logx::For("notifysvc")
          .Warn("check notification authorization failed", {logx::Err(ok.error())});
    } else {
      answer = *ok;
    }
  }
  base::MutexLock lock(mu_);
  // A failed check or a missing notifier is kept as false too.
  available_ = answer;
  return answer;
}

Status Service::SendDesktopNotification(const std::string& title, const std::string& body) {
  const std::string trimmed(base::TrimSpace(title));
  if (trimmed.empty()) return Fail("notifysvc: title is required");
  Notifier* n = GetNotifier();
  if (n == nullptr) return Fail("notifysvc: desktop notifications are unavailable");
  if (auto s = n->Send(NewNotificationID(base::SecureRandom), trimmed, body); !s) {
    return Fail(Error::Wrap("notifysvc: send notification", s.error()));
  }
  return Ok();
}

}  // namespace fenwyr::notifysvc
