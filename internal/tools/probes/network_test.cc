#include "internal/tools/probes/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/tools/probes/probes_testing.h"
#include "tests/support/support.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::OutputOf;

NetAddress Addr(const char* text, int prefix = -1) {
  NetAddress a{.prefix = prefix};
  uint8_t b[16] = {};
  if (::inet_pton(AF_INET, text, b) == 1) {
    a.bytes.assign(b, b + 4);
  } else if (::inet_pton(AF_INET6, text, b) == 1) {
    a.bytes.assign(b, b + 16);
  }
  return a;
}

NetInterface Iface(std::string name, bool up, const std::vector<const char*>& addresses) {
  NetInterface i{.name = std::move(name), .up = up, .broadcast = true, .multicast = true};
  for (const char* a : addresses) i.addresses.push_back(Addr(a, 24));
  return i;
}

NetInterface Loopback() {
  NetInterface i{.name = "lo", .up = true, .loopback = true};
  i.addresses = {Addr("127.0.0.1", 8), Addr("::1", 128)};
  return i;
}

TEST(NetworkTest, AddressClasses) {
  const struct {
    const char* address;
    std::string_view want;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"::1", "loopback"},
      {"10.0.0.7", "private_ipv4"},
      {"172.15.255.255", "public_ipv4"},
      {"172.16.0.1", "private_ipv4"},
      {"172.31.255.255", "private_ipv4"},
      {"172.32.0.1", "public_ipv4"},
      {"192.168.1.20", "private_ipv4"},
      {"192.169.0.1", "public_ipv4"},
      {"169.254.3.4", "link_local_ipv4"},
      {"224.0.0.251", "link_local_ipv4"},
      {"224.0.1.1", "public_ipv4"},
      {"8.8.8.8", "public_ipv4"},
      {"::ffff:10.1.2.3", "private_ipv4"},
      {"::ffff:127.0.0.1", "loopback"},
      {"fc00::1", "private_ipv6"},
      {"fdab:cd::1", "private_ipv6"},
      {"fe80::1", "link_local_ipv6"},
      {"febf::1", "link_local_ipv6"},
      {"fec0::1", "public_ipv6"},
      {"ff02::fb", "link_local_ipv6"},
      {"ff05::2", "public_ipv6"},
      {"2001:db8::1", "public_ipv6"},
      {"::", "public_ipv6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressClass(Addr(c.address)), c.want) << c.address;
  }
  EXPECT_EQ(AddressClass(NetAddress{}), "");
  EXPECT_EQ(AddressClass(NetAddress{.bytes = {1, 2, 3, 4, 5, 6}}), "unknown");
}

TEST(NetworkTest, OnlyTheLoopbackInterface) {
  FakeMachine m;
  m.interfaces = std::vector<NetInterface>{Loopback()};
  const Readers r = m.MakeReaders();
  EXPECT_EQ(OutputOf(NetworkSnapshot(r, "", "")),
            base::ParseJSON(R"({"interface_count_bucket":"1-4","up_count_bucket":"1-4",)"
                            R"("loopback_count_bucket":"1-4","non_loopback_up_count_bucket":"0",)"
                            R"("has_loopback":true,"has_broadcast":false,"has_multicast":false,)"
                            R"("has_point_to_point":false,)"
                            R"("interface_categories":["loopback_interface"],)"
                            R"("address_summary_categories":["loopback"]})")
                .value());
  const base::Json c = OutputOf(ConnectivitySnapshot(r, "", ""));
  EXPECT_EQ(c["non_loopback_up"], false);
  EXPECT_EQ(c["non_loopback_up_count_bucket"], "0");
  EXPECT_EQ(c["network_ready_hint"], false);
  EXPECT_EQ(c["limited_connectivity_hint"], false);
}

TEST(NetworkTest, CategoriesAndClassesAreSortedAndAReadFailureIsNoted) {
  FakeMachine m;
  NetInterface ppp{.name = "ppp0", .up = true, .multicast = true, .point_to_point = true};
  ppp.addresses = {Addr("100.64.0.2", 32)};
  NetInterface down = Iface("eth1", false, {"fe80::2"});
  down.addresses_read = false;
  m.interfaces = std::vector<NetInterface>{Iface("eth0", true, {"192.168.1.5", "fe80::1"}),
                                           Loopback(), ppp, down};
  const base::Json j = OutputOf(NetworkSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["interface_count_bucket"], "1-4");
  EXPECT_EQ(j["up_count_bucket"], "1-4");
  EXPECT_EQ(j["non_loopback_up_count_bucket"], "1-4");
  EXPECT_EQ(j["has_point_to_point"], true);
  EXPECT_EQ(
      j["interface_categories"],
      base::ParseJSON(R"(["loopback_interface","network_interface","point_to_point_interface"])")
          .value());
  EXPECT_EQ(
      j["address_summary_categories"],
      base::ParseJSON(R"(["link_local_ipv6","loopback","private_ipv4","public_ipv4"])").value());
  EXPECT_EQ(j["address_read_failure_present"], true);
  // Seventeen interfaces are past the small scale.
  m.interfaces = std::vector<NetInterface>(17, Iface("veth", true, {}));
  EXPECT_EQ(OutputOf(NetworkSnapshot(m.MakeReaders(), "", ""))["interface_count_bucket"], ">16");
}

TEST(NetworkTest, AnUnreadableInterfaceListFailsBothTools) {
  FakeMachine m;
  m.interfaces = base::Fail("getifaddrs: out of memory");
  const Readers r = m.MakeReaders();
  const tools::ToolResult want = tools::Failure("UPSTREAM_ERROR", "network_interfaces_failed");
  EXPECT_EQ(NetworkSnapshot(r, "", ""), want);
  EXPECT_EQ(ConnectivitySnapshot(r, "", ""), want);
  // The arguments are checked first.
  EXPECT_EQ(NetworkSnapshot(r, R"({"x":1})", "").output,
            "network_snapshot does not accept arguments");
}

constexpr const char* kRouteHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(NetworkTest, ReadinessFromAddressesRoutesAndResolver) {
  const std::string default_v4 =
      std::string(kRouteHead) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::string no_default =
      std::string(kRouteHead) + "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";
  const struct Case {
    const char* name;
    std::vector<const char*> addresses;
    std::optional<std::string> route;  // nullopt: neither table can be read
    std::optional<std::string> resolv;
    const char* want;
  } cases[] = {
      {"private, gateway, resolver",
       {"192.168.1.20"},
       default_v4,
       "nameserver 192.168.1.1\n",
       R"({"ready":true,"limited":false,"route":true,"dns":true,"dns_bucket":"1-4",)"
       R"("link_local_only":false,"error":null})"},
      {"link-local only",
       {"169.254.10.10"},
       default_v4,
       "nameserver 192.168.1.1\n",
       R"({"ready":false,"limited":true,"route":true,"dns":true,"dns_bucket":"1-4",)"
       R"("link_local_only":true,"error":null})"},
      {"no gateway",
       {"192.168.1.20"},
       no_default,
       "nameserver 192.168.1.1\n",
       R"({"ready":false,"limited":true,"route":false,"dns":true,"dns_bucket":"1-4",)"
       R"("link_local_only":false,"error":null})"},
      {"no resolver",
       {"192.168.1.20"},
       default_v4,
       "search example.org\n# nameserver 10.0.0.1\n",
       R"({"ready":false,"limited":true,"route":true,"dns":false,"dns_bucket":"0",)"
       R"("link_local_only":false,"error":null})"},
      {"tables unreadable",
       {"192.168.1.20"},
       std::nullopt,
       std::nullopt,
       R"({"ready":true,"limited":false,"route":null,"dns":null,"dns_bucket":null,)"
       R"("link_local_only":false,"error":"connectivity_platform_status_unavailable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.interfaces = std::vector<NetInterface>{Loopback(), Iface("wlan0", true, c.addresses)};
    if (c.route) m.File("/proc/net/route", {*c.route});
    if (c.resolv) {
      m.File("/etc/resolv.conf", {*c.resolv});
    } else {
      m.Unreadable("/etc/resolv.conf");
    }
    const base::Json j = OutputOf(ConnectivitySnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    EXPECT_EQ(j["network_ready_hint"], want["ready"]);
    EXPECT_EQ(j["limited_connectivity_hint"], want["limited"]);
    EXPECT_EQ(j["default_route_present"], want["route"]);
    EXPECT_EQ(j["dns_configured"], want["dns"]);
    EXPECT_EQ(j.contains("dns_resolver_count_bucket") ? j["dns_resolver_count_bucket"]
                                                      : base::Json(nullptr),
              want["dns_bucket"]);
    EXPECT_EQ(j["link_local_only_hint"], want["link_local_only"]);
    EXPECT_EQ(j.contains("error") ? j["error"] : base::Json(nullptr), want["error"]);
    EXPECT_EQ(j["sources"]["default_route_checked"], c.route.has_value());
    EXPECT_EQ(j["sources"]["dns_config_checked"], c.resolv.has_value());
    EXPECT_EQ(j["external_probe_performed"], false);
    EXPECT_EQ(j["active_dns_lookup_performed"], false);
  }
}

TEST(NetworkTest, AnAddressReadFailureIsPartialAndAMissingResolverIsNoResolver) {
  FakeMachine m;
  NetInterface eth = Iface("eth0", true, {"10.0.0.5"});
  eth.addresses_read = false;
  m.interfaces = std::vector<NetInterface>{eth};
  m.File("/proc/net/route", {std::string(kRouteHead)});
  const base::Json j = OutputOf(ConnectivitySnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["error"], "address_read_partial");
  EXPECT_EQ(j["non_loopback_up_count_bucket"], "1-4");
  EXPECT_EQ(j["dns_configured"], false);
  EXPECT_EQ(j["sources"]["dns_config_checked"], true);
}

TEST(NetworkTest, DefaultRoutes) {
  const std::vector<std::string> up = {"eth0", "wg0"};
  const std::string v6_default =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";
  const std::string v6_unreachable =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  const struct {
    const char* name;
    std::string route;
    std::string ipv6;
    bool want;
  } cases[] = {
      {"IPv4 default through a gateway",
       std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       true},
      {"a default without a gateway (a tunnel)",
       std::string(kRouteHead) + "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       true},
      {"through an interface that is down",
       std::string(kRouteHead) + "eth1\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       false},
      {"not up",
       std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       false},
      {"a network route only",
       std::string(kRouteHead) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "",
       false},
      {"IPv6 default", "", v6_default, true},
      {"IPv6's unreachable default on the loopback", "", v6_unreachable, false},
      {"nothing", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasDefaultRoute(c.route, c.ipv6, up), c.want) << c.name;
  EXPECT_EQ(NameserverCount("nameserver 10.0.0.1\nnameserver\n  nameserver ::1\n;x\n"), 2);
}

TEST(NetworkTest, ProxyFromTheEnvironment) {
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  } cases[] = {
      {{}, R"({"config":false,"http":false,"https":false,"socks":false,"bypass":false})"},
      {{{"HTTP_PROXY", "   "}},
       R"({"config":false,"http":false,"https":false,"socks":false,"bypass":false})"},
      {{{"http_proxy", "http://proxy:3128"}},
       R"({"config":true,"http":true,"https":false,"socks":false,"bypass":false})"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"all_proxy", "socks5://s:1080"}},
       R"({"config":true,"http":false,"https":true,"socks":true,"bypass":false})"},
      {{{"SOCKS_PROXY", "s:1080"}},
       R"({"config":true,"http":false,"https":false,"socks":true,"bypass":false})"},
      {{{"no_proxy", "localhost"}},
       R"({"config":false,"http":false,"https":false,"socks":false,"bypass":true})"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    for (const auto& [k, v] : c.env) m.Env(k, v);
    const base::Json j = OutputOf(ProxySnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    SCOPED_TRACE(c.want);
    EXPECT_EQ(j["proxy_config_present"], want["config"]);
    EXPECT_EQ(j["http_proxy_present"], want["http"]);
    EXPECT_EQ(j["https_proxy_present"], want["https"]);
    EXPECT_EQ(j["socks_proxy_present"], want["socks"]);
    EXPECT_EQ(j["bypass_rules_present"], want["bypass"]);
    // No desktop settings to read without a home.
    EXPECT_EQ(j["source_count_bucket"], "1-4");
    EXPECT_EQ(j["sources"]["system_proxy_checked"], false);
    EXPECT_FALSE(j.contains("error"));
    for (const char* k : {"config_values_included", "pac_url_included", "bypass_rules_included",
                          "command_output_included"}) {
      EXPECT_EQ(j[k], false) << k;
    }
  }
}

// A user's settings database as the desktop's own tool writes it, from a key file.
class DconfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dconf", X_OK) != 0) {
      GTEST_SKIP() << "dconf is not installed (Debian package dconf-cli)";
    }
  }

  std::string Compile(const std::string& keyfile) {
    const std::string dir = tmp_.path() + "/keyfile-" + std::to_string(++n_);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/00-settings") << keyfile;
    const std::string out = tmp_.path() + "/user-" + std::to_string(n_);
    auto run = testsupport::RunProgram({"/usr/bin/dconf", "compile", out, dir});
    EXPECT_TRUE(run && run->exit_status == 0) << (run ? run->err : run.error().message());
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir tmp_;
  int n_ = 0;
};

TEST_F(DconfTest, LooksUpValuesOfARealDatabase) {
  const std::string db = Compile(
      "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp.example']\n"
      "[system/proxy/http]\nhost='proxy.corp.example'\nport=3128\n"
      "[org/gnome/desktop/interface]\nclock-show-seconds=true\ngtk-theme='Adwaita'\n");
  ASSERT_FALSE(db.empty());
  const struct {
    const char* key;
    std::optional<DconfValue> want;
  } cases[] = {
      {"/system/proxy/mode", DconfValue{"s", "manual"}},
      {"/system/proxy/http/host", DconfValue{"s", "proxy.corp.example"}},
      {"/system/proxy/ignore-hosts", DconfValue{"as", "non-empty"}},
      {"/org/gnome/desktop/interface/clock-show-seconds", DconfValue{"b", "true"}},
      {"/org/gnome/desktop/interface/gtk-theme", DconfValue{"s", "Adwaita"}},
      {"/system/proxy/https/host", std::nullopt},
      {"/system/proxy/", std::nullopt},
      {"/system/proxy/mod", std::nullopt},
      {"system/proxy/mode", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = DconfLookup(db, c.key);
    ASSERT_TRUE(got) << c.key << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.key;
    if (c.want) {
      EXPECT_EQ((*got)->type, c.want->type) << c.key;
      EXPECT_EQ((*got)->text, c.want->text) << c.key;
    }
  }
  // An empty list is no bypass rule.
  const auto empty =
      DconfLookup(Compile("[system/proxy]\nignore-hosts=@as []\n"), "/system/proxy/ignore-hosts");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->text, "");
}

TEST_F(DconfTest, BrokenDatabasesAreErrorsNotCrashes) {
  const std::string db = Compile("[system/proxy]\nmode='auto'\n");
  ASSERT_GT(db.size(), 64u);
  EXPECT_FALSE(DconfLookup("", "/system/proxy/mode"));
  EXPECT_FALSE(DconfLookup("GVariant", "/system/proxy/mode"));
  EXPECT_FALSE(DconfLookup("not a database at all, just text", "/system/proxy/mode"));
  // Every cut of a real database is read as well as it can be, never past its end.
  for (size_t n = 0; n < db.size(); ++n) (void)DconfLookup(db.substr(0, n), "/system/proxy/mode");
  // The root table pointing past the file.
  std::string bad = db;
  bad[20] = '\xff';
  EXPECT_FALSE(DconfLookup(bad, "/system/proxy/mode"));
}

TEST_F(DconfTest, DesktopProxySettings) {
  const struct {
    const char* name;
    std::string keyfile;
    const char* want;
  } cases[] = {
      {"manual with HTTP and SOCKS hosts",
       "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.corp.example'\n"
       "[system/proxy/socks]\nhost='socks.corp.example'\n",
       R"({"config":true,"http":true,"https":false,"socks":true,"pac":false,"auto":false,)"
       R"("bypass":false})"},
      {"manual with blank hosts", "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost=' '\n",
       R"({"config":false,"http":false,"https":false,"socks":false,"pac":false,"auto":false,)"
       R"("bypass":false})"},
      {"hosts left over while no proxy is used",
       "[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='proxy.corp.example'\n",
       R"({"config":false,"http":false,"https":false,"socks":false,"pac":false,"auto":false,)"
       R"("bypass":false})"},
      {"automatic from a script",
       "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.corp.example/proxy.pac'\n",
       R"({"config":true,"http":false,"https":false,"socks":false,"pac":true,"auto":false,)"
       R"("bypass":false})"},
      {"automatic detection", "[system/proxy]\nmode='auto'\n",
       R"({"config":true,"http":false,"https":false,"socks":false,"pac":false,"auto":true,)"
       R"("bypass":false})"},
      {"only bypass rules", "[system/proxy]\nignore-hosts=['localhost']\n",
       R"({"config":false,"http":false,"https":false,"socks":false,"pac":false,"auto":false,)"
       R"("bypass":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.Env("HOME", "/home/someone");
    m.File("/home/someone/.config/dconf/user", {Compile(c.keyfile)});
    const std::string text = ProxySnapshot(m.MakeReaders(), "", "").output;
    const base::Json j = base::ParseJSON(text).value();
    const base::Json want = base::ParseJSON(c.want).value();
    EXPECT_EQ(j["proxy_config_present"], want["config"]);
    EXPECT_EQ(j["http_proxy_present"], want["http"]);
    EXPECT_EQ(j["https_proxy_present"], want["https"]);
    EXPECT_EQ(j["socks_proxy_present"], want["socks"]);
    EXPECT_EQ(j["pac_present"], want["pac"]);
    EXPECT_EQ(j["auto_detect_present"], want["auto"]);
    EXPECT_EQ(j["bypass_rules_present"], want["bypass"]);
    EXPECT_EQ(j["sources"]["system_proxy_checked"], true);
    EXPECT_FALSE(j.contains("error"));
    // The settings' values stay behind.
    EXPECT_EQ(text.find("corp"), std::string::npos) << text;
  }
}

TEST_F(DconfTest, WhereTheDatabaseIsAndWhenItCannotBeRead) {
  const std::string db = Compile("[system/proxy]\nmode='auto'\n");
  FakeMachine m;
  m.Env("HOME", "/home/someone");
  m.Env("XDG_CONFIG_HOME", "/srv/config");
  m.File("/srv/config/dconf/user", {db});
  EXPECT_TRUE(ReadDesktopProxy(m.MakeReaders()).auto_detect);
  // No database: the user never changed a setting; nothing is wrong.
  FakeMachine none;
  none.Env("HOME", "/home/someone");
  const ProxyFlags nothing = ReadDesktopProxy(none.MakeReaders());
  EXPECT_FALSE(nothing.system_checked);
  EXPECT_EQ(nothing.error, "");
  // A database that is not one, or cannot be reached.
  for (bool unreadable : {false, true}) {
    FakeMachine broken;
    broken.Env("HOME", "/home/someone");
    if (unreadable) {
      broken.Unreadable("/home/someone/.config/dconf/user");
    } else {
      broken.File("/home/someone/.config/dconf/user", {"GVariant but no more"});
    }
    const base::Json j = OutputOf(ProxySnapshot(broken.MakeReaders(), "", ""));
    EXPECT_EQ(j["error"], "proxy_status_partial");
    EXPECT_EQ(j["sources"]["system_proxy_checked"], false);
    EXPECT_EQ(j["sources"]["environment_checked"], true);
  }
}

TEST(NetworkTest, MergingProxySources) {
  ProxyFlags env{.environment_checked = true, .http = true};
  ProxyFlags desktop{.system_checked = true, .pac = true, .error = ""};
  const ProxyFlags both = MergeProxy(env, desktop);
  EXPECT_TRUE(both.environment_checked && both.system_checked && both.http && both.pac);
  desktop.error = "proxy_status_partial";
  EXPECT_EQ(MergeProxy(env, desktop).error, "proxy_status_partial");
  env.error = "other";
  EXPECT_EQ(MergeProxy(env, desktop).error, "proxy_status_partial");
}

}  // namespace
}  // namespace fenwyr::probes
