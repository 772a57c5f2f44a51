#include "internal/auth/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/support.h"

namespace fenwyr::auth {
namespace {

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetBrowserLauncher([this](const std::string& url) {
      opened_.push_back(url);
      return base::Ok();
    });
  }
  void TearDown() override { SetBrowserLauncher(previous_); }
  BrowserLauncher previous_;
  std::vector<std::string> opened_;
};

TEST_F(OpenerTest, OnlyAbsoluteWebAddressesAreOpened) {
  struct Case {
    const char* address;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://example.com/login?x=1", "https://example.com/login?x=1"},
      {"  HTTP://127.0.0.1:8080/p ", "HTTP://127.0.0.1:8080/p"},
      {"file:///etc/passwd", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"xterm", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ftp://example.com", nullptr},
      {"https://", nullptr},
      {"--help", nullptr},
  };
  for (const auto& c : cases) {
    opened_.clear();
    auto st = OpenBrowser(c.address);
    if (c.opened) {
      EXPECT_TRUE(st) << c.address << ": " << st.error().message();
      EXPECT_EQ(opened_, std::vector<std::string>{c.opened});
    } else {
      EXPECT_FALSE(st) << c.address;
      EXPECT_TRUE(opened_.empty()) << c.address;
    }
  }
}

TEST_F(OpenerTest, BlankAddress) {
  auto st = OpenBrowser("   ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "auth: browser url is empty");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenerTest, LauncherFailureIsReturned) {
  SetBrowserLauncher([](const std::string&) { return base::Fail("no display"); });
  auto st = OpenBrowser("https://example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no display");
}

// The real launcher, with an xdg-open of the test's own first on the search path: a failure it
// reports at once reaches the caller, so the sign-in page does not claim a browser opened.
TEST(SystemBrowserTest, AnOpenerThatFailsIsReportedAndOneThatWorksIsNot) {
  testsupport::TempDir bin;
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ASSERT_EQ(setenv("PATH", (bin.path() + ":" + saved).c_str(), 1), 0);
  auto opener = [&](int status) {
    const std::string script = bin.path() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nexit " << status << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  };
  opener(3);
  auto failed = LaunchSystemBrowser("https://example.com/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "auth: xdg-open could not open a browser (status 3)");
  opener(0);
  EXPECT_TRUE(LaunchSystemBrowser("https://example.com/a"));
  ASSERT_EQ(setenv("PATH", saved.c_str(), 1), 0);
}

}  // namespace
}  // namespace fenwyr::auth
