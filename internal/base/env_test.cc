/*
 * Checks the setting readers and the AppData rule against real environment variables. The fixture
 * sets a prefixed and a plain variable together before each check and removes both after each
 * test, so no value leaks into the next one.
 */
#include "internal/base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace fenwyr::base {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("FENWYR_T_FLAG");
    unsetenv("T_FLAG");
  }
  // A null pointer unsets the variable, which keeps "unset" distinct from the empty string.
  void Set(const char* prefixed, const char* plain) {
    if (prefixed) setenv("FENWYR_T_FLAG", prefixed, 1); else unsetenv("FENWYR_T_FLAG");
    if (plain) setenv("T_FLAG", plain, 1); else unsetenv("T_FLAG");
  }
};

// The mixed rows matter most: "0" with "1" is true because either variable can switch on, and a
// blank prefixed value leaves the plain "TRUE" to decide.
TEST_F(EnvTest, BoolSetting) {
  struct Case {
    const char* prefixed;
    const char* plain;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {" YES ", nullptr, true}, {nullptr, "On", true},
      {"0", "1", true},          {"off", "no", false},     {"maybe", nullptr, false},
      {"  ", "TRUE", true},
  };
  for (const auto& c : cases) {
    Set(c.prefixed, c.plain);
    EXPECT_EQ(EnvSettingBool("T_FLAG"), c.want)
        << (c.prefixed ? c.prefixed : "-") << "/" << (c.plain ? c.plain : "-");
  }
}

TEST_F(EnvTest, StringAndIntSettings) {
  Set("  /a  ", "/b");
  EXPECT_EQ(EnvSettingString("T_FLAG"), "/a");
  Set("", "/b");
  EXPECT_EQ(EnvSettingString("T_FLAG"), "/b");
  Set(nullptr, nullptr);
  EXPECT_EQ(EnvSettingString("T_FLAG", "def"), "def");
  Set("x12", "34");
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5), 34);
  Set("12", "34");
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5), 12);
  Set("a", "b");
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5), 5);
  // 4000000000 exceeds INT32_MAX, so the bounded call moves on to -7, while the unbounded one
  // accepts it.
  Set("+4000000000", "-7");
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5, INT32_MIN, INT32_MAX), -7);
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5), 4000000000);
  Set("+-3", "+8");
  EXPECT_EQ(EnvSettingInt("T_FLAG", 5), 8);
}

TEST_F(EnvTest, AppDataDirRule) {
  const char* old_app = getenv("AppData");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old_app ? old_app : "";
  setenv("AppData", "/tmp/appdata", 1);
  EXPECT_EQ(*AppDataDir(), "/tmp/appdata/Fenwyr");
  // An empty AppData counts as unset, so the configuration directory takes over.
  setenv("AppData", "", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(*AppDataDir(), "/tmp/cfg/Fenwyr");
  unsetenv("XDG_CONFIG_HOME");
  if (old_app) setenv("AppData", saved.c_str(), 1); else unsetenv("AppData");
}

}  // namespace
}  // namespace fenwyr::base
