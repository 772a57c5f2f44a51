/*
 * Runs the browser tool against a fake window that records the calls made on it. Each test starts
 * with no factory and no emitter, installs what it needs, sends JSON arguments through the tool's
 * entry and compares the result with the recorded calls and events. Covered are the refusals that
 * need no window, the exact scripts sent, the replacement of a closed window and the making of a
 * single window by concurrent callers. The tool's state is process-wide, so the fixture clears the
 * hooks before and after each test.
 */
#include "internal/tools/browser/browser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace fenwyr::browser {
namespace {

// Stands in for a real window by writing down, in order, what it was told to do. Closed() is not
// recorded, so the list holds just the calls that drive the window. The mutex and the atomic flag
// are needed because several threads use one fake at once.
class FakeWindow : public BrowserWindow {
 public:
  void ExecJS(const std::string& script) override { Record("js " + script); }
  void SetURL(const std::string& url) override { Record("url " + url); }
  void Show() override { Record("show"); }
  bool Closed() const override { return closed.load(); }

  // Returns a copy taken under the lock, so a test can compare it while the window stays in use.
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }
  std::atomic<bool> closed{false};

 private:
  void Record(std::string s) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(s));
  }
  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

struct Fixture : ::testing::Test {
  // Passing null empties the hooks, and installing a factory also forgets the window of the test
  // before. The current URL is not reset by this.
  void SetUp() override {
    SetBrowserWindowFactory(nullptr);
    SetBrowserEventEmitter(nullptr);
  }
  // The hooks hold pointers into the fixture or references to a test's locals, so they must be
  // gone before another test can trigger them.
  void TearDown() override { SetUp(); }

  // Installs a factory that makes a new fake window per call and counts them.
  void InstallFactory() {
    // The fake is kept in `last` as its own type, so tests can reach Calls() and `closed`, while
    // the tool receives it as a plain BrowserWindow.
    SetBrowserWindowFactory([this]() -> base::Result<std::shared_ptr<BrowserWindow>> {
      made++;
      auto w = std::make_shared<FakeWindow>();
      last = w;
      return std::shared_ptr<BrowserWindow>(w);
    });
  }

  std::atomic<int> made{0};
  // Not atomic: the tool calls the factory under its lock, and tests read this once their threads
  // are joined.
  std::shared_ptr<FakeWindow> last;
};

using Fail = tools::ToolResult;

// No factory is installed, so a request that passes its argument checks ends in TOOL_UNSUPPORTED,
// and the other errors show which check came first.
TEST_F(Fixture, ArgumentsAndActionsWithoutAWindow) {
  struct Case {
    std::string args;
    tools::ToolResult want;
  };
  // The javascript case uses the raw string delimiter "j" because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {R"({"action":"navigate","url":"file:///etc/passwd"})",
       tools::Failure("INVALID_ARGUMENT",
                      "browser: url scheme \"file\" is not allowed (only http/https)")},
      {R"({"action":"navigate","url":"data:text/html,<b>x</b>"})",
       tools::Failure("INVALID_ARGUMENT",
                      "browser: url scheme \"data\" is not allowed (only http/https)")},
      {R"j({"action":"navigate","url":"javascript:alert(1)"})j",
       tools::Failure("INVALID_ARGUMENT",
                      "browser: url scheme \"javascript\" is not allowed (only http/https)")},
      {R"({"action":"navigate","url":"fenwyr://app/index.html"})",
       tools::Failure("INVALID_ARGUMENT",
                      "browser: url scheme \"fenwyr\" is not allowed (only http/https)")},
      {R"({"action":"navigate","url":"https:///path"})",
       tools::Failure("INVALID_ARGUMENT", "browser: url must include a host")},
      {R"({"action":"navigate","url":"  "})",
       tools::Failure("INVALID_ARGUMENT", "browser: url is required")},
      // With the URL valid, the missing factory is what answers.
      {R"({"action":" navigate ","url":"HTTPS://example.com/"})",
       tools::Failure("TOOL_UNSUPPORTED", "browser: window factory not initialized")},
      // Click and fill look for the window before they look at the selector.
      {R"({"action":"click","selector":"a<b"})",
       tools::Failure("TOOL_UNSUPPORTED", "browser: window factory not initialized")},
      {R"({"action":"click","selector":"  "})",
       tools::Failure("INVALID_ARGUMENT", "browser: selector is required for click")},
      {R"({"action":"fill"})",
       tools::Failure("INVALID_ARGUMENT", "browser: selector is required for fill")},
      {R"({"action":"get_text"})",
       tools::Failure("TOOL_UNSUPPORTED",
                      "browser: action \"get_text\" is not supported by the embedded webview (the "
                      "window shell's current runtime offers no script return channel and no "
                      "screenshot interface); use read_file/run_command to inspect page data "
                      "instead")},
      {R"({"action":"open"})",
       tools::Failure("INVALID_ARGUMENT", "browser: action must be navigate/click/fill")},
      {R"({"action":7})",
       tools::Failure("INVALID_ARGUMENT",
                      "json: cannot unmarshal number 7 into field \"action\" of type string")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Browser(c.args, "/ignored"), c.want) << c.args;
  }
  // None of the requests reached a window, so no address was stored. This also relies on no
  // earlier test in the same process having navigated, because the fixture leaves the URL alone.
  EXPECT_EQ(BrowserCurrentURL(), "");
}

TEST_F(Fixture, NavigateClickFillDriveOneWindowAndEmit) {
  InstallFactory();
  std::vector<std::pair<std::string, std::string>> events;
  // The emitter captures `events` by reference, which holds because TearDown removes it before
  // another test acts.
  SetBrowserEventEmitter(
      [&](std::string_view name, std::string_view payload) { events.emplace_back(name, payload); });

  auto r = Browser(R"({"action":"navigate","url":" HTTPS://example.com/a?b=1&c=<2> "})", "");
  EXPECT_EQ(r, tools::Success(
                   "{\"navigated\":\"HTTPS://example.com/a?b=1\\u0026c=\\u003c2\\u003e\","
                   "\"note\":\"navigation dispatched; page load is asynchronous and not confirmed "
                   "by this result\"}"));
  EXPECT_EQ(BrowserCurrentURL(), "HTTPS://example.com/a?b=1&c=<2>");
  // One navigation gives one event, already delivered by the time the tool returns.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "diag:browser");
  EXPECT_EQ(events[0].second,
            R"({"event":"navigate","url":"HTTPS://example.com/a?b=1\u0026c=\u003c2\u003e"})");

  r = Browser(R"({"action":"click","selector":"form > button[data-x='a&b']"})", "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output,
            "{\"clicked\":\"form \\u003e button[data-x='a\\u0026b']\",\"note\":\"click dispatched; "
            "the embedded webview cannot confirm whether the element existed or the click took "
            "effect\"}");
  // An empty value is a valid fill and must still send a script, which sets el.value to "".
  r = Browser(R"({"action":"fill","selector":"#q","value":""})", "");
  EXPECT_EQ(r.output,
            "{\"filled\":\"#q\",\"note\":\"fill dispatched; the embedded webview cannot confirm "
            "whether the element existed or accepted the value\"}");
  // The value never shows in the output; a value with "<" is refused before any script runs.
  r = Browser(R"({"action":"fill","selector":"#q","value":"secret\"\\\n"})", "");
  EXPECT_EQ(r.output.find("secret"), std::string::npos);
  EXPECT_EQ(Browser(R"({"action":"fill","selector":"#q","value":"</script>"})", ""),
            tools::Failure("INVALID_ARGUMENT",
                           "browser: value contains characters that cannot be safely embedded in "
                           "script"));
  // U+2028 in a selector takes the same refusal as "<" in a value, so Click and Fill share the
  // rule.
  EXPECT_EQ(Browser("{\"action\":\"click\",\"selector\":\"a\u2028b\"}", ""),
            tools::Failure("INVALID_ARGUMENT",
                           "browser: value contains characters that cannot be safely embedded in "
                           "script"));
  // Five successful or refused script actions and one navigation went through the one window made
  // by the first of them.
  EXPECT_EQ(made.load(), 1);
  // The exact list also proves that the two refused requests sent nothing: the navigation gives
  // two entries and the three accepted scripts give one each.
  EXPECT_EQ(last->Calls(),
            (std::vector<std::string>{
                "url HTTPS://example.com/a?b=1&c=<2>", "show",
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): each script is one long text
                "js (function(){var el=document.querySelector(\"form \\u003e "
                "button[data-x='a\\u0026b']\");if(el){el.click();}})();",
                "js (function(){var el=document.querySelector(\"#q\");if(el){el.value=\"\";"
                "el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new "
                "Event('change',{bubbles:true}));}})();",
                "js (function(){var el=document.querySelector(\"#q\");if(el){el.value="
                "\"secret\\\"\\\\\\n\";el.dispatchEvent(new Event('input',{bubbles:true}));"
                "el.dispatchEvent(new Event('change',{bubbles:true}));}})();"}));

  // A navigation that fails validation leaves the current URL as it was.
  EXPECT_FALSE(Browser(R"({"action":"navigate","url":"ftp://x"})", "").ok);
  EXPECT_EQ(BrowserCurrentURL(), "HTTPS://example.com/a?b=1&c=<2>");
}

TEST_F(Fixture, AClosedWindowIsReplacedAndFactoryErrorsAreInternal) {
  InstallFactory();
  ASSERT_TRUE(Browser(R"({"action":"click","selector":"a"})", "").ok);
  // Holds on to the first fake, since the next factory call overwrites `last`.
  auto first = last;
  first->closed = true;
  ASSERT_TRUE(Browser(R"({"action":"click","selector":"b"})", "").ok);
  EXPECT_EQ(made.load(), 2);
  EXPECT_NE(last, first);
  // The second click must have gone to the new window alone, so the closed one still shows just
  // its first call.
  EXPECT_EQ(first->Calls().size(), 1u);

  // Installing a factory drops the second window, which is still open. Without that the click
  // would reuse it and never meet the error.
  SetBrowserWindowFactory(
      []() -> base::Result<std::shared_ptr<BrowserWindow>> { return base::Fail("no display"); });
  EXPECT_EQ(Browser(R"({"action":"click","selector":"a"})", ""),
            tools::Failure("INTERNAL", "browser: create window failed: no display"));
  // Success with a null pointer is a separate case from an error and has its own message.
  SetBrowserWindowFactory([]() -> base::Result<std::shared_ptr<BrowserWindow>> {
    return std::shared_ptr<BrowserWindow>();
  });
  EXPECT_EQ(Browser(R"({"action":"click","selector":"a"})", ""),
            tools::Failure("INTERNAL", "browser: window factory returned nil"));
}

// Eight threads race for the first window. The factory runs under the tool's lock, so one thread
// makes the window and the others find it.
TEST_F(Fixture, ConcurrentFirstCallsMakeOneWindow) {
  InstallFactory();
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [] { EXPECT_TRUE(Browser(R"({"action":"click","selector":"a"})", "").ok); });
  }
  // Joining first makes it sound to read `last`, which has no lock of its own.
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  // One click is one recorded script, so eight entries show that no call was lost or sent to
  // another window.
  EXPECT_EQ(last->Calls().size(), 8u);
}

}  // namespace
}  // namespace fenwyr::browser
