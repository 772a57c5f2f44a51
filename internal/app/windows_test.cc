/*
 * Checks the child dialogs and the browser window against a FakeHost, which records the windows it
 * is asked for, the operations on them and the emitted events. The child window tests go from
 * sizing and query encoding to opening and closing through ChildWindowService. The browser tests
 * cover the factory's reuse of one window, then the whole tool driven by JSON actions.
 * InstallBrowserTool sets state outside the test's own objects, so the last test ends by
 * uninstalling it.
 */
#include "internal/app/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/app/fake_host_test.h"

namespace fenwyr::app {
namespace {

using testing::FakeHost;

// One value below 1 discards both: confirm at 0x300 gives 420x220, not 420x300, and message at
// 500x0 gives 420x200. The pair 1x1 is the smallest request that is kept. An unlisted or empty
// type falls back to 600x400.
TEST(ChildWindowTest, SizesByType) {
  struct Case {
    std::string type;
    int w, h, want_w, want_h;
  } cases[] = {
      {"confirm", 0, 300, 420, 220}, {"confirm", 0, 0, 420, 220},   {"message", 0, 0, 420, 200},
      {"prompt", 0, 0, 600, 400},    {"", -5, 10, 600, 400},        {"message", 500, 300, 500, 300},
      {"confirm", 1, 1, 1, 1},       {"message", 500, 0, 420, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveChildSize(c.type, c.w, c.h), std::make_pair(c.want_w, c.want_h))
        << c.type << " " << c.w << "x" << c.h;
  }
}

TEST(ChildWindowTest, QueryIsFormEncodedInKeyOrder) {
  EXPECT_EQ(ChildWindowQuery("child-confirm-1", "a&b=c/d", "Delete it?", "confirm"),
            "id=child-confirm-1&message=a%26b%3Dc%2Fd&title=Delete+it%3F&type=confirm");
  EXPECT_EQ(ChildWindowQuery("child--1", "", "", ""), "id=child--1&message=&title=&type=");
  // Unreserved characters pass through, the three UTF-8 bytes are escaped one by one, and a
  // literal "+" must become %2B because a bare "+" stands for a space.
  EXPECT_EQ(ChildWindowQuery("x", "~._-", "\xe4\xbd\xa0", "+"),
            "id=x&message=~._-&title=%E4%BD%A0&type=%2B");
}

TEST(ChildWindowTest, OpenNumbersWindowsAndBuildsTheirOptions) {
  FakeHost host;
  ChildWindowService svc;
  svc.AttachApp(&host);
  EXPECT_EQ(svc.Open({.type = "confirm", .title = "Sure?", .width = 0, .height = 300}),
            "child-confirm-1");
  // The counter is shared by all types, so the first message window gets number 2 after the
  // confirm window took 1.
  EXPECT_EQ(svc.Open({.type = "message", .message = "hi"}), "child-message-2");
  ASSERT_EQ(host.windows.size(), 2u);
  const auto& o = host.windows[0]->options;
  EXPECT_EQ(o.name, "child-confirm-1");
  EXPECT_EQ(o.title, "Sure?");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 220);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.frameless);
  EXPECT_FALSE(o.hidden);
  EXPECT_EQ(o.kind, shell::WindowKind::kApplication);
  EXPECT_EQ(o.url, "/child.html?id=child-confirm-1&message=&title=Sure%3F&type=confirm");
  EXPECT_EQ(host.windows[0]->ops, std::vector<std::string>{"centre"});
  auto ids = svc.List();
  // List promises no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"child-confirm-1", "child-message-2"}));
}

TEST(ChildWindowTest, ClosingEmitsOnceAndForgetsTheWindow) {
  FakeHost host;
  ChildWindowService svc;
  svc.AttachApp(&host);
  std::string by_frame = svc.Open({.type = "message"});
  std::string by_call = svc.Open({.type = "confirm"});
  host.windows[0]->Close();  // the user closed it
  svc.Close(by_call);
  // Closing an id a second time, or one that was never opened, must add no event: the count below
  // stays at two, one for each window.
  svc.Close(by_call);
  svc.Close("child-none-9");
  EXPECT_TRUE(svc.List().empty());
  auto events = host.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "child:closed:" + by_frame);
  EXPECT_FALSE(events[0].data.has_value());
  EXPECT_EQ(events[1].name, "child:closed:" + by_call);
}

TEST(ChildWindowTest, OptionsFromTheInterfaceJSON) {
  auto o = nlohmann::json::parse(R"({"type":"confirm","title":"T","width":500})")
               .get<ChildWindowOptions>();
  EXPECT_EQ(o.type, "confirm");
  EXPECT_EQ(o.title, "T");
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(o.width, 500);
  // A missing height stays 0, so Open would drop the width of 500 as well and use 420x220.
  EXPECT_EQ(o.height, 0);
}

TEST(BrowserWindowTest, OneHiddenWindowUntilItCloses) {
  FakeHost host;
  BrowserWindowFactory factory(&host);
  std::shared_ptr<BrowserWindowHandle> a, b;
  std::thread t1([&] { a = *factory(); });
  std::thread t2([&] { b = *factory(); });
  t1.join();
  t2.join();
  // Both threads may find no window yet. The factory holds its mutex while it makes one, so the
  // later caller receives the first one's handle.
  EXPECT_EQ(a, b);
  ASSERT_EQ(host.windows.size(), 1u);
  const auto& o = host.windows[0]->options;
  EXPECT_EQ(o.name, "fenwyr-browser");
  EXPECT_EQ(o.title, "Fenwyr Browser");
  EXPECT_EQ(o.width, 1100);
  EXPECT_EQ(o.height, 800);
  EXPECT_EQ(o.url, "about:blank");
  EXPECT_TRUE(o.hidden);
  EXPECT_EQ(o.kind, shell::WindowKind::kWebPage);  // no bridge, its own data store

  a->SetURL("https://example.com/");
  a->ExecJS("1+1");
  a->Show();
  EXPECT_EQ(host.windows[0]->ops,
            (std::vector<std::string>{"navigate https://example.com/", "script 1+1", "show"}));

  // Closing fires the handle's OnClosing callback, which sets its closed flag; the factory must
  // then make a new window instead of returning the dead handle.
  host.windows[0]->Close();
  auto c = *factory();
  EXPECT_NE(c, a);
  ASSERT_EQ(host.windows.size(), 2u);
  EXPECT_TRUE(host.windows[1]->options.hidden);
}

TEST(BrowserWindowTest, TheToolHasAWindowOnlyWhereWindowsCanBeShown) {
  FakeHost host;
  const std::string navigate = R"({"action":"navigate","url":"https://example.com/"})";
  InstallBrowserTool(&host, false);  // browser mode
  EXPECT_EQ(browser::Browser(navigate, ""),
            tools::Failure("TOOL_UNSUPPORTED", "browser: window factory not initialized"));
  EXPECT_TRUE(host.windows.empty());

  InstallBrowserTool(&host, true);
  EXPECT_TRUE(browser::Browser(navigate, "").ok);
  ASSERT_EQ(host.windows.size(), 1u);
  EXPECT_EQ(host.windows[0]->ops,
            (std::vector<std::string>{"navigate https://example.com/", "show"}));
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "diag:browser");
  EXPECT_EQ(events[0].data, base::Json(R"({"event":"navigate","url":"https://example.com/"})"));
  // The user closes the window: the next action gets a new one.
  host.windows[0]->Close();
  EXPECT_TRUE(browser::Browser(R"({"action":"click","selector":"a"})", "").ok);
  ASSERT_EQ(host.windows.size(), 2u);
  // Still the two operations from before the close: the click went to the new window, not to the
  // old one.
  EXPECT_EQ(host.windows[0]->ops.size(), 2u);
  // The host lives on this test's stack, so the tool has to let go of it before the test returns.
  UninstallBrowserTool();
}

}  // namespace
}  // namespace fenwyr::app
