/*
 * Checks the version clean-up, the OS token parsing and the process-wide User-Agent. BuildWith and
 * LinuxOSToken get fixed input, so their results do not depend on the machine, while the output of
 * Build is matched by its shape.
 */
#include "shared/useragent/useragent.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace fenwyr::useragent {
namespace {

TEST(UserAgentTest, BuildCleansVersion) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"v1.2.3", "fenwyr/1.2.3 (Linux 6.1.0; x64) "},
      {"  1.2 rc1  ", "fenwyr/1.2-rc1 (Linux 6.1.0; x64) "},
      {"2.1 beta", "fenwyr/2.1-beta (Linux 6.1.0; x64) "},
      {"", "fenwyr/dev (Linux 6.1.0; x64) "},
      {" \t ", "fenwyr/dev (Linux 6.1.0; x64) "},
      {"vv1", "fenwyr/v1 (Linux 6.1.0; x64) "},
      {"v", "fenwyr/dev (Linux 6.1.0; x64) "},
  };
  for (const auto& c : cases) {
    std::string ua = BuildWith(c.version, "Linux 6.1.0");
    // rfind from position 0 can match only at the start, which makes this a prefix test; the
    // runtime token that follows depends on the compiler.
    EXPECT_EQ(ua.rfind(c.want, 0), 0u) << c.version << " -> " << ua;
  }
}

TEST(UserAgentTest, BuildUsesThisMachineAndRuntime) {
  EXPECT_TRUE(RE2::FullMatch(
      Build("1.0"), R"(fenwyr/1\.0 \(Linux \d+\.\d+\.\d+; x64\) (gcc|clang)/\d+\.\d+\.\d+)"))
      << Build("1.0");
}

TEST(UserAgentTest, LinuxOSTokenFromRelease) {
  struct Case {
    const char* release;
    const char* want;
  } cases[] = {
      {"6.1.0-18-amd64", "Linux 6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "Linux 5.15.153"},
      {"6.8", "Linux 6.8.0"},
      {"4", "Linux 4.0.0"},
      {"", "Linux 0.0.0"},
      {"rc-6.1", "Linux 0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxOSToken(c.release), c.want) << c.release;
}

TEST(UserAgentTest, SetIgnoresBlankAndHeaderKeepsCallerValue) {
  Set("  custom/1.0  ");
  EXPECT_EQ(Current(), "custom/1.0");
  // Blank values come after a real one to show that they keep it and do not bring back the
  // default.
  Set("   ");
  Set("");
  EXPECT_EQ(Current(), "custom/1.0");

  base::Header plain;
  SetHeader(&plain);
  EXPECT_EQ(plain.Get("User-Agent"), "custom/1.0");

  base::Header own;
  // The lower-case name shows that the header lookup ignores case.
  own.Set("user-agent", "caller/2");
  WithRoundTripper()(own);
  EXPECT_EQ(own.Values("User-Agent"), std::vector<std::string>{"caller/2"});
  SetHeader(nullptr);
}

}  // namespace
}  // namespace fenwyr::useragent
