/*
 * Covers the choice of interface language and the wording of the startup notice. The language
 * cases hand InterfaceLocale a map in place of the process environment, so the outcome does not
 * depend on the machine. The notice test locks one directory twice to obtain a real error of the
 * kind StartupNoticeFor singles out.
 */
#include "internal/app/startup_notice.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/storage/instance_lock.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::app {
namespace {

TEST(StartupNoticeTest, TheLanguageIsTheStoredChoiceElseTheEnvironmentsAsTheInterfaceDecides) {
  struct Case {
    std::string choice;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"en-US", {{"LANG", "zh_CN.UTF-8"}}, "en-US"},
      {" ZH-cn ", {{"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {"auto", {{"LANG", "en_GB.UTF-8"}}, "en-US"},
      {"", {{"LANG", "zh_TW.UTF-8"}}, "zh-CN"},
      {"auto", {{"LANGUAGE", "fr:en"}, {"LANG", "zh_CN.UTF-8"}}, "en-US"},
      // The first variable that is set decides, even when it names neither language.
      {"auto", {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {"auto", {{"LC_MESSAGES", "en_US@euro"}}, "en-US"},
      {"auto", {{"LANG", "C.UTF-8"}}, "zh-CN"},
      {"auto", {}, "zh-CN"},
      {"klingon", {{"LANG", "en_US.UTF-8"}}, "zh-CN"},
  };
  for (const Case& c : cases) {
    // The trace shows the choice and the value of the alphabetically first variable, which is
    // enough to find the failing case.
    SCOPED_TRACE(c.choice + " " + (c.env.empty() ? "" : c.env.begin()->second));
    EXPECT_EQ(InterfaceLocale(c.choice,
                              [&](const char* name) {
                                auto it = c.env.find(name);
                                // An unset variable reads as an empty string, which
                                // InterfaceLocale skips just as it skips a blank one.
                                return it == c.env.end() ? std::string() : it->second;
                              }),
              c.want);
  }
}

TEST(StartupNoticeTest, AnotherRunningClientIsToldInTheUsersLanguage) {
  storage::testing::TempDir dir;
  // `first` stays in scope for the whole test, so the directory is still locked when the second
  // attempt is made.
  auto first = storage::AcquireInstanceLock(dir.path());
  ASSERT_TRUE(first);
  auto second = storage::AcquireInstanceLock(dir.path());
  ASSERT_FALSE(second);
  const StartupNotice en = StartupNoticeFor(second.error(), "en-US");
  EXPECT_EQ(en.title, "Fenwyr is already running");
  EXPECT_NE(en.text.find("Switch to the Fenwyr window"), std::string::npos);
  const StartupNotice zh = StartupNoticeFor(second.error(), "zh-CN");
  EXPECT_EQ(zh.title, "Fenwyr 已在运行");
  // The lock error's own English words must not show up in the Chinese text.
  EXPECT_EQ(zh.text.find("another instance"), std::string::npos);
  // Any other failure keeps its own words, under a title in the user's language.
  const base::Error other = base::Error::New("open db: storage: disk full");
  EXPECT_EQ(StartupNoticeFor(other, "zh-CN").title, "Fenwyr 无法启动");
  EXPECT_EQ(StartupNoticeFor(other, "en-US").text, "open db: storage: disk full");
}

}  // namespace
}  // namespace fenwyr::app
