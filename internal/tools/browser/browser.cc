/*
 * Carries out the browser tool's actions against one shared window. An action's arguments are
 * decoded and checked, the window is fetched or made through the installed factory, and then a URL
 * is loaded or a small script is sent to the page. The factory, emitter, window and last URL live
 * in one process-wide state behind a mutex. A factory has to be installed before an action can
 * reach a window. Since the page returns nothing, success means that the request was sent, and the
 * result text says so.
 */
#include "internal/tools/browser/browser.h"

#include <cctype>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/tools/args.h"

namespace fenwyr::browser {
namespace {

// One lock for the factory, the emitter, the held window and the current URL. The factory runs
// under it, so concurrent first calls make one window; the window's operations and the emitter
// run outside it.
struct State {
  base::Mutex mu;
  WindowFactory factory GUARDED_BY(mu);
  EventEmitter emitter GUARDED_BY(mu);
  std::shared_ptr<BrowserWindow> window GUARDED_BY(mu);
  std::string current_url GUARDED_BY(mu);
};

// Made on first use and never destroyed, so code that still runs during process exit finds a live
// mutex and state.
State& Global() {
  static State* state = new State();
  return *state;
}

// Returns the held window, or makes one when there is none or the user has closed it. `out` is set
// only on success. The caller gets its own shared pointer, which keeps the window object alive
// while it is driven even if another thread installs a new factory meanwhile.
tools::ToolResult AcquireWindow(std::shared_ptr<BrowserWindow>* out) {
  State& s = Global();
  base::MutexLock lock(s.mu);
  if (s.window && !s.window->Closed()) {
    *out = s.window;
    return tools::Success("");
  }
  // Lets go of a closed window before the factory is tried, so a failure below leaves no dead
  // window behind and the next call tries again.
  s.window.reset();
  if (!s.factory) {
    return tools::Failure(tools::kToolUnsupported, "browser: window factory not initialized");
  }
  auto made = s.factory();
  if (!made) {
    return tools::Failure(tools::kInternal,
                          "browser: create window failed: " + made.error().message());
  }
  // A factory can report success and still hand over a null pointer, which must not be stored or
  // driven.
  if (*made == nullptr) {
    return tools::Failure(tools::kInternal, "browser: window factory returned nil");
  }
  s.window = std::move(*made);
  *out = s.window;
  return tools::Success("");
}

// Copies the emitter under the lock and calls it after the lock is released, so an emitter may
// itself call BrowserCurrentURL, which takes the same lock.
void EmitBrowserEvent(std::string_view event, const std::string& url) {
  EventEmitter emitter;
  {
    State& s = Global();
    base::MutexLock lock(s.mu);
    emitter = s.emitter;
  }
  if (!emitter) return;
  base::Json payload = base::Json::object();
  payload["event"] = event;
  payload["url"] = url;
  emitter("diag:browser", base::WriteJSON(payload));
}

// Builds the success text: the subject under a key that names the action, plus a note on what is
// not known, for example {"clicked":"#q","note":"..."}.
std::string Dispatched(std::string_view key, const std::string& subject, std::string_view note) {
  base::Json out = base::Json::object();
  out[std::string(key)] = subject;
  out["note"] = note;
  return base::WriteJSON(out);
}

// The address is checked before the window is asked for, so a refused URL neither opens a window
// nor changes the current URL.
tools::ToolResult Navigate(const std::string& address) {
  auto url = ValidateBrowserURL(address);
  if (!url) return tools::Failure(tools::kInvalidArgument, "browser: " + url.error().message());
  std::shared_ptr<BrowserWindow> win;
  if (auto r = AcquireWindow(&win); !r.ok) return r;
  win->SetURL(*url);
  win->Show();
  {
    // Recorded only once the window has been given the address, and under a fresh lock because the
    // window calls above run without it.
    State& s = Global();
    base::MutexLock lock(s.mu);
    s.current_url = *url;
  }
  EmitBrowserEvent("navigate", *url);
  return tools::Success(Dispatched(
      "navigated", *url,
      "navigation dispatched; page load is asynchronous and not confirmed by this result"));
}

// The checks run in a fixed order that callers can observe: empty selector, then window, then
// characters the script cannot hold. A selector such as "a<b" with no factory installed therefore
// reports the missing factory.
tools::ToolResult Click(const std::string& raw_selector) {
  const std::string selector(base::TrimSpace(raw_selector));
  if (selector.empty()) {
    return tools::Failure(tools::kInvalidArgument, "browser: selector is required for click");
  }
  std::shared_ptr<BrowserWindow> win;
  if (auto r = AcquireWindow(&win); !r.ok) return r;
  auto literal = JSStringLiteral(selector);
  if (!literal) {
    return tools::Failure(tools::kInvalidArgument, "browser: " + literal.error().message());
  }
  // The function wrapper keeps `el` out of the page's global scope. When nothing matches,
  // querySelector gives null and the script does nothing.
  win->ExecJS("(function(){var el=document.querySelector(" + *literal +
              ");if(el){el.click();}})();");
  return tools::Success(Dispatched("clicked", selector,
                                   "click dispatched; the embedded webview cannot confirm whether "
                                   "the element existed or the click took effect"));
}

// Like Click, but with a value that is neither trimmed nor required: an empty one clears the
// input. The value is left out of the result, which names just the selector.
tools::ToolResult Fill(const std::string& raw_selector, const std::string& value) {
  const std::string selector(base::TrimSpace(raw_selector));
  if (selector.empty()) {
    return tools::Failure(tools::kInvalidArgument, "browser: selector is required for fill");
  }
  std::shared_ptr<BrowserWindow> win;
  if (auto r = AcquireWindow(&win); !r.ok) return r;
  auto selector_literal = JSStringLiteral(selector);
  if (!selector_literal) {
    return tools::Failure(tools::kInvalidArgument,
                          "browser: " + selector_literal.error().message());
  }
  auto value_literal = JSStringLiteral(value);
  if (!value_literal) {
    return tools::Failure(tools::kInvalidArgument, "browser: " + value_literal.error().message());
  }
  // Setting el.value from script fires no events, so input and change are dispatched by hand for
  // page code that listens to them. They bubble so that listeners on parent elements see them too.
  win->ExecJS("(function(){var el=document.querySelector(" + *selector_literal +
              ");if(el){el.value=" + *value_literal +
              ";el.dispatchEvent(new Event('input',{bubbles:true}));"
              "el.dispatchEvent(new Event('change',{bubbles:true}));}})();");
  return tools::Success(Dispatched("filled", selector,
                                   "fill dispatched; the embedded webview cannot confirm whether "
                                   "the element existed or accepted the value"));
}

}  // namespace

// Dropping the window makes the next action use the new factory. An action already under way
// finishes on its own pointer to the old window, and the current URL is kept.
void SetBrowserWindowFactory(WindowFactory factory) {
  State& s = Global();
  base::MutexLock lock(s.mu);
  s.factory = std::move(factory);
  s.window.reset();
}

bool HasWindowFactory() {
  State& s = Global();
  base::MutexLock lock(s.mu);
  return static_cast<bool>(s.factory);
}

void SetBrowserEventEmitter(EventEmitter emitter) {
  State& s = Global();
  base::MutexLock lock(s.mu);
  s.emitter = std::move(emitter);
}

std::string BrowserCurrentURL() {
  State& s = Global();
  base::MutexLock lock(s.mu);
  return s.current_url;
}

tools::ToolResult Browser(std::string_view args, const std::string& /*root*/) {
  std::string action, url, selector, value;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(
          args, {{"action", &action}, {"url", &url}, {"selector", &selector}, {"value", &value}},
          &failure)) {
    return failure;
  }
  // The action is trimmed but compared with case intact, so " navigate " works and "Navigate" does
  // not.
  const std::string_view act = base::TrimSpace(action);
  if (act == "navigate") return Navigate(url);
  if (act == "click") return Click(selector);
  if (act == "fill") return Fill(selector, value);
  if (act == "get_text" || act == "screenshot") {
    return tools::Failure(
        tools::kToolUnsupported,
        "browser: action " + base::Quote(action) +
            " is not supported by the embedded webview (the window shell's current runtime offers "
            "no script return channel and no screenshot interface); use read_file/run_command to "
            "inspect page data instead");
  }
  return tools::Failure(tools::kInvalidArgument, "browser: action must be navigate/click/fill");
}

base::Result<std::string> ValidateBrowserURL(std::string_view address) {
  const std::string_view url = base::TrimSpace(address);
  if (url.empty()) return base::Fail("url is required");
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values
  // below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return base::Fail("invalid url: invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Two hex digits must follow each percent sign. "a%4" has size 3 and the sign at index 1, so 1
    // + 2 >= 3 refuses it before url[3] is read, and the message quotes "%4".
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return base::Fail("invalid url: invalid URL escape " +
                        base::Quote(url.substr(i, std::min<size_t>(3, url.size() - i))));
    }
  }
  // scheme ":" then, for an address with an authority, "//" host.
  std::string_view scheme;
  const size_t colon = url.find(':');
  if (colon == 0) return base::Fail("invalid url: missing protocol scheme");
  // A part before the colon that is no scheme leaves `scheme` empty, as with "example.com/a:b",
  // where the slash rules it out. The allow list below then refuses it, as it does an address with
  // no colon.
  if (colon != std::string_view::npos && std::isalpha(static_cast<unsigned char>(url[0]))) {
    scheme = url.substr(0, colon);
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
        scheme = {};
        break;
      }
    }
  }
  const std::string lower = base::ToLowerASCII(scheme);
  if (lower != "http" && lower != "https") {
    return base::Fail("url scheme " + base::Quote(scheme) + " is not allowed (only http/https)");
  }
  // The scheme is known to be http or https here, so the character after it is the colon and the +
  // 1 stays in range.
  std::string_view rest = url.substr(scheme.size() + 1);
  std::string_view host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    host = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    for (unsigned char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return base::Fail("invalid url: invalid character in host name");
      }
    }
  }
  // Also reached without "//": "https:example.com" never sets a host and is refused here.
  if (host.empty()) return base::Fail("url must include a host");
  return std::string(url);
}

base::Result<std::string> JSStringLiteral(std::string_view text) {
  // A JSON string also serves as a JavaScript literal, except that older engines end a line at
  // U+2028 and U+2029, the two UTF-8 sequences tested here. "<" is refused because it can begin a
  // closing script tag.
  if (text.find('<') != std::string_view::npos ||
      text.find("\xE2\x80\xA8") != std::string_view::npos ||
      text.find("\xE2\x80\xA9") != std::string_view::npos) {
    return base::Fail("value contains characters that cannot be safely embedded in script");
  }
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

}  // namespace fenwyr::browser
