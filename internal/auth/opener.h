#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::auth {

// Opens an address in the user's default browser. Only absolute http and https addresses pass;
// anything else (a file, a program, another scheme) is refused and nothing is started.
base::Status OpenBrowser(std::string_view address);
// The same; the context is not consulted (starting the browser does not wait for it).
base::Status OpenBrowserWithContext(const base::Context& ctx, std::string_view address);

// Starts the browser on an address that passed the checks above.
using BrowserLauncher = std::function<base::Status(const std::string& url)>;
// Replaces the process-wide launcher and returns the previous one (tests; runs without a
// desktop). An empty launcher restores the platform's own.
BrowserLauncher SetBrowserLauncher(BrowserLauncher launcher);

// The platform's launcher: on Linux `xdg-open <url>`, run without a shell. A failure it reports
// within kOpenerVerdictWait (no browser found, say) is returned; running longer counts as opened.
inline constexpr std::chrono::seconds kOpenerVerdictWait{3};
base::Status LaunchSystemBrowser(const std::string& url);

}  // namespace fenwyr::auth
