#include "internal/auth/opener.h"

#include <mutex>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/connect/http_client.h"

namespace fenwyr::auth {

namespace {

base::Mutex g_launcher_mu;
BrowserLauncher g_launcher GUARDED_BY(g_launcher_mu);  // empty means LaunchSystemBrowser

}  // namespace

BrowserLauncher SetBrowserLauncher(BrowserLauncher launcher) {
  base::MutexLock lock(g_launcher_mu);
  std::swap(g_launcher, launcher);
  return launcher;
}

base::Status OpenBrowser(std::string_view address) {
  return OpenBrowserWithContext(base::Context::Background(), address);
}

base::Status OpenBrowserWithContext(const base::Context&, std::string_view address) {
  const std::string url(base::TrimSpace(address));
  if (url.empty()) return base::Fail("auth: browser url is empty");
  auto parsed = connect::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return base::Fail("auth: browser url must be an absolute http:// or https:// address: " +
                      base::Quote(url));
  }
  BrowserLauncher launcher;
  {
    base::MutexLock lock(g_launcher_mu);
    launcher = g_launcher;
  }
  if (launcher) return launcher(url);
  return LaunchSystemBrowser(url);
}

}  // namespace fenwyr::auth
