#pragma once

// The agent's "browser" tool: opens an http or https page in the application's browser window,
// clicks an element or fills an input by running a small script in the page. Nothing comes back
// from the page, so every action reports only that it was dispatched.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::browser {

// The window the tool drives. Methods may be called from any thread.
class BrowserWindow {
 public:
  virtual ~BrowserWindow() = default;
  virtual void ExecJS(const std::string& script) = 0;
  virtual void SetURL(const std::string& url) = 0;
  virtual void Show() = 0;
  // True once the user has closed the window; the tool then asks the factory for a new one
  // instead of driving a window that is gone.
  virtual bool Closed() const = 0;
};

using WindowFactory = std::function<base::Result<std::shared_ptr<BrowserWindow>>()>;
using EventEmitter = std::function<void(std::string_view name, std::string_view payload)>;

// Installs the factory and forgets any window obtained before. An empty factory leaves the tool
// without a window ("browser: window factory not initialized").
void SetBrowserWindowFactory(WindowFactory factory);
// Whether a factory is installed, so that the tool has a window to drive (none in browser mode).
bool HasWindowFactory();
// Installs the emitter of "diag:browser".
void SetBrowserEventEmitter(EventEmitter emitter);
// The last URL navigated to; empty before the first.
std::string BrowserCurrentURL();

// The tool's entry; the project root is not used.
tools::ToolResult Browser(std::string_view args, const std::string& root);

// The trimmed URL when it is an http or https address with a host; errors are "url is required",
// "invalid url: ...", "url scheme \"x\" is not allowed (only http/https)" and "url must include
// a host".
base::Result<std::string> ValidateBrowserURL(std::string_view address);

// `text` as a quoted script string literal, refused when it holds "<", U+2028 or U+2029.
base::Result<std::string> JSStringLiteral(std::string_view text);

}  // namespace fenwyr::browser
