/*
 * Checks the helpers that turn outside input into start-up settings: the server URL, two
 * environment variables, the clock text and the record a relaunch hands down. The URL and marker
 * tests walk tables of cases and name the input when one fails. Tests that change the environment
 * clear or restore it afterwards, because the whole process shares it.
 */
#include "internal/app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "internal/app/run.h"

namespace fenwyr::app {
namespace {

TEST(ClientConfigTest, NormalizedTable) {
  struct Case {
    const char* in;
    const char* want;  // URL, or the error text
    bool ok;
  } cases[] = {
      {"", "http://127.0.0.1:8876", true},
      {" \t\n", "http://127.0.0.1:8876", true},
      {" https://api.example.com/ ", "https://api.example.com", true},
      {"https://api.example.com/v1/#x", "https://api.example.com/v1", true},
      {"api.example.com", "server url: authsvc: invalid server url", false},
      {"ftp://api.example.com",
       "server url: authsvc: server url must start with http:// or https://", false},
  };
  for (const auto& c : cases) {
    auto got = ClientConfig{c.in}.Normalized();
    if (c.ok) {
      // ASSERT, not EXPECT: server_url can only be read from a result that succeeded. A failure
      // here ends the whole table.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->server_url, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

class StartupEnvTest : public ::testing::Test {
 protected:
  // Clears the variables instead of saving them, so a value from the shell that runs the tests
  // never reaches a case. TearDown does the same for whatever runs next.
  void SetUp() override {
    unsetenv("FENWYR_UPDATE_RELAUNCHED");
    unsetenv("FENWYR_BASE_URL");
  }
  void TearDown() override { SetUp(); }
};

// Only "1", with blanks around it trimmed, counts as the marker, and reading it removes it. Other
// values, the empty one included, are left where they were.
TEST_F(StartupEnvTest, RelaunchMarker) {
  struct Case {
    std::optional<const char*> value;
    bool set;
    bool kept;  // still in the environment afterwards
  } cases[] = {
      {std::nullopt, false, false}, {"1", true, false},
      {" 1\t", true, false},        {"", false, true},
      {"0", false, true},           {"true", false, true},
      {"11", false, true},          {"yes", false, true},
  };
  for (const auto& c : cases) {
    // Lets the unset case stand anywhere in the table: a kept value such as "0" would otherwise
    // still be there.
    unsetenv("FENWYR_UPDATE_RELAUNCHED");
    if (c.value) setenv("FENWYR_UPDATE_RELAUNCHED", *c.value, 1);
    EXPECT_EQ(ConsumeRelaunchMarker(), c.set) << c.value.value_or("(unset)");
    EXPECT_EQ(getenv("FENWYR_UPDATE_RELAUNCHED") != nullptr, c.kept) << c.value.value_or("(unset)");
  }
}

TEST_F(StartupEnvTest, BaseURLOverride) {
  EXPECT_EQ(BuiltInServerURL("https://built.in"), "https://built.in");
  setenv("FENWYR_BASE_URL", "http://127.0.0.1:9000", 1);
  EXPECT_EQ(BuiltInServerURL("https://built.in"), "http://127.0.0.1:9000");
  // Being set is what counts, not having content: an empty override still replaces the built-in
  // address. Normalized later turns "" into the local default.
  setenv("FENWYR_BASE_URL", "", 1);
  EXPECT_EQ(BuiltInServerURL("https://built.in"), "");
}

TEST(ClockTest, RFC1123WithZoneAbbreviation) {
  const char* old = getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not notice a changed TZ by itself, so tzset follows each change.
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(FormatClock(t), "Mon, 02 Jan 2006 15:04:05 UTC");
  setenv("TZ", "America/New_York", 1);
  tzset();
  // 200 days after 2 January is 21 July, and 200 mod 7 = 4 moves Monday to Friday. Summer time is
  // four hours behind UTC, so 15:04 becomes 11:04.
  EXPECT_EQ(FormatClock(t + std::chrono::hours(24 * 200)), "Fri, 21 Jul 2006 11:04:05 EDT");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// What a relaunch hands down of the bridge comes back as it went; a port the user chose stays, and
// what is not of the right form is left out.
TEST(HandOffTest, TheBridgeComesBackAsItWent) {
  const std::string token(64, 'b');
  RunInputs in;
  // Port 0 in a fresh RunInputs means none was chosen, so the handed-down 4321 is taken and marked
  // as preferred. page_open comes back inverted, as bridge_without_page.
  ApplyHandOff(HandOffFor({.port = 4321, .token = token, .page_open = false}), &in);
  EXPECT_EQ(in.port, 4321);
  EXPECT_TRUE(in.port_preferred);
  EXPECT_EQ(in.bridge_token, token);
  EXPECT_TRUE(in.bridge_without_page);

  RunInputs chosen;
  chosen.port = 9000;
  ApplyHandOff(HandOffFor({.port = 4321, .token = token, .page_open = true}), &chosen);
  EXPECT_EQ(chosen.port, 9000);
  EXPECT_FALSE(chosen.port_preferred);
  EXPECT_FALSE(chosen.bridge_without_page);

  // The inputs fail at different depths: no text, no JSON, not an object, a bridge that is a
  // number, then fields of the wrong range or type inside a proper bridge.
  for (const char* bad : {"", "not json", "[]", R"({"bridge":7})",
                          R"({"bridge":{"port":70000,"token":5}})", R"({"bridge":{"port":-1}})"}) {
    SCOPED_TRACE(bad);
    RunInputs none;
    ApplyHandOff(bad, &none);
    EXPECT_EQ(none.port, 0);
    EXPECT_FALSE(none.port_preferred);
    EXPECT_EQ(none.bridge_token, "");
    EXPECT_FALSE(none.bridge_without_page);
  }
}

}  // namespace
}  // namespace fenwyr::app
