#include "internal/tools/probes/sanitize.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fenwyr::probes {
namespace {

TEST(SanitizeTest, FieldNames) {
  struct Case {
    std::string name;
    bool forbidden;
  };
  const std::vector<Case> cases = {
      {"hostname", true},             // deny set
      {"hostname_set", false},        // allow set
      {"deviceId", true},             // normalises to device_id
      {"adapter_name_bucket", true},  // "name" as a whole word
      {"max_name_length_bucket", false},
      {"IPv4Available", false},  // ipv4_available is allowed
      {"ipv4_available", false},
      {"hostnames", false},  // no whole identifier word
      {"display_count", false},
      {"username_bucket", true},
      {"pid", true},
      {"Serial-Number", true},  // "-" read as "_"
      {" MAC.Address ", true},  // trimmed, "." read as "_"
      {"user", true},
      {"standard_user_hint", false},   // allowed despite "user"
      {"busy_percent", true},          // denied outright
      {"busy_percent_bucket", false},  // neither denied nor an identifier word
      {"device_count_bucket", false},
      {"env_summary", false},
      {"process_id_available", false},
      {"account_details_included", true},
      {"temp_same_filesystem_as_project_root", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAggregateForbiddenFieldName(c.name), c.forbidden) << c.name;
  }
  EXPECT_EQ(NormalizeAggregateFieldName(" deviceId "), "device_id");
  EXPECT_EQ(NormalizeAggregateFieldName("IPv4Available"), "ipv4_available");
  EXPECT_EQ(NormalizeAggregateFieldName("a1B2C-d.e f"), "a1_b2_c_d_e_f");
}

TEST(SanitizeTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(D:\Work\repo)", "[REDACTED_PATH]"},
      {R"(\\server\share)", "[REDACTED_PATH]"},
      {"/home/dev", "[REDACTED_PATH]"},
      {"see /etc/ssh/sshd_config now", "see [REDACTED_PATH] now"},
      {"/opt/tool", "/opt/tool"},
      {"10.0.0.7", "[REDACTED_IP]"},
      {"gw 192.168.1.1, dns 8.8.8.8", "gw [REDACTED_IP], dns [REDACTED_IP]"},
      // MAC before IPv6: the pairs do not read as an address.
      {"02:1A:2b:3c:4d:5e", "[REDACTED_MAC]"},
      {"02-1a-2b-3c-4d-5e", "[REDACTED_MAC]"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "[REDACTED_IP]"},
      {"fe80::1", "[REDACTED_IP]"},
      {"fe80::1ff:fe23:4567:890a%eth0", "[REDACTED_IP]%eth0"},
      {"via 2001:db8::7 and ::1.", "via [REDACTED_IP] and [REDACTED_IP]."},
      {"std::string", "std::string"},
      {"12:30:45", "[REDACTED_IP]"},
      {"ssid: HomeNet", "ssid: [REDACTED_IDENTIFIER]"},
      {R"(wifi network="Cafe 5G";)", "wifi network=[REDACTED_IDENTIFIER];"},
      {R"(HKLM\SOFTWARE\Vendor)", "[REDACTED_PATH]"},
      {"password=hunter2hunter2", "password= ***REDACTED***"},
      // Bucket labels and class words pass unchanged.
      {"16-64GiB", "16-64GiB"},
      {"<1h", "<1h"},
      {"1_to_10MiB_s", "1_to_10MiB_s"},
      {"linux_kernel_6_family", "linux_kernel_6_family"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeAggregateStringValue(c.in), c.want) << c.in;
  }
}

// Linux keeps users' files under more folders than /home, and the user's home and project may lie
// anywhere.
TEST(SanitizeTest, PathsOfTheUsersOwnFolders) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"/root/.bashrc", "[REDACTED_PATH]"},
      {"mounted at /media/ada/USB", "mounted at [REDACTED_PATH]"},
      {"/mnt/backup/2026", "[REDACTED_PATH]"},
      {"/srv/www/site", "[REDACTED_PATH]"},
      {"/data/ada/notes.txt", "[REDACTED_PATH]"},
      {"cwd /work/acme-shop/src", "cwd [REDACTED_PATH]"},
      {"/work/acme-shop", "[REDACTED_PATH]"},
      // Other folders, and names that only begin like them.
      {"/rootfs/x", "/rootfs/x"},
      {"/work/acme-shopper", "/work/acme-shopper"},
      {"/opt/tool", "/opt/tool"},
      // The root ends where a character that cannot continue a path name stands after it.
      {"at /work/acme-shop:3", "at [REDACTED_PATH]:3"},
      {"cd /work/acme-shop, then make", "cd [REDACTED_PATH], then make"},
      {"(/work/acme-shop)", "([REDACTED_PATH])"},
      {"dirs=/work/acme-shop;/tmp", "dirs=[REDACTED_PATH];/tmp"},
      {"{/work/acme-shop}", "{[REDACTED_PATH]}"},
      {"/work/acme-shop#readme", "[REDACTED_PATH]#readme"},
      {"ROOT=/work/acme-shop=x", "ROOT=[REDACTED_PATH]=x"},
      {"[/work/acme-shop]", "[[REDACTED_PATH]]"},
      {"`/work/acme-shop`", "`[REDACTED_PATH]`"},
      {"/work/acme-shop/src/main.cc:12:4: error", "[REDACTED_PATH]:12:4: error"},
      {"/work/acme-shop.old", "/work/acme-shop.old"},
      {"/work/acme-shop_2", "/work/acme-shop_2"},
  };
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  ASSERT_EQ(::setenv("HOME", "/data/ada", 1), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeAggregateStringValue(c.in, {"/work/acme-shop/"}), c.want) << c.in;
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(SanitizeTest, OutputsAreReadBackFilteredAndSorted) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the value written back; nullopt: no output
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"cpu_snapshot does not accept arguments", R"("[SNAPSHOT_OUTPUT_UNPARSEABLE]")"},
      {R"({"b":1,"a":{"c":2}})", R"({"a":{"c":2},"b":1})"},
      {R"({"hostname":"box","hostname_set":true,"token_count":3,"IPv4Available":true})",
       R"({"IPv4Available":true,"hostname_set":true})"},
      // Nested objects and objects in arrays are filtered the same way.
      {R"({"disks":[{"serial":"S1","kind":"ssd"}],"x":{"mac_address":"02:00:00:00:00:01",
          "note":"at /home/ann"}})",
       R"({"disks":[{"kind":"ssd"}],"x":{"note":"at [REDACTED_PATH]"}})"},
      {R"([1,1.5,true,null,"10.1.2.3"])", R"([1,1.5,true,null,"[REDACTED_IP]"])"},
      {"42", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<nlohmann::json> got = ParseSnapshotOutputForAggregate(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(base::WriteJSON(*got), *c.want);
    }
  }
}

}  // namespace
}  // namespace fenwyr::probes
