// The Linux readers against this machine, against a fake machine (umockdev's /proc and /sys), and
// the aggregate's document and each probe's own output against every identifier this machine has.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/strings.h"
#include "internal/tools/probes/aggregate.h"
#include "internal/tools/probes/capacity.h"
#include "internal/tools/probes/devices.h"
#include "internal/tools/probes/host.h"
#include "internal/tools/probes/power.h"
#include "internal/tools/probes/probes_testing.h"
#include "tests/support/support.h"

namespace fenwyr::probes {
namespace {

using testing::kSourceRoot;
using testing::RunInner;

#if defined(__SANITIZE_ADDRESS__) || defined(FENWYR_SANITIZE_THREAD)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(LinuxReadersTest, ReadThisMachine) {
  const Readers r = LinuxReaders();
  const auto status = r.read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_GE(LiveThreads(r), 1);
  EXPECT_FALSE(r.read_file("/proc/self/no-such-file"));
  const auto fds = r.list_dir("/proc/self/fd");
  ASSERT_TRUE(fds);
  EXPECT_FALSE(fds->empty());
  EXPECT_EQ(std::count(fds->begin(), fds->end(), "."), 0);
  EXPECT_FALSE(r.list_dir("/no/such/dir"));
  testsupport::TempDir dir;
  const auto st = r.stat(dir.path());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  const auto space = r.statvfs(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  const auto fs = r.statfs("/proc");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->type, 0x9fa0);  // procfs
  EXPECT_FALSE(fs->case_folded);
  EXPECT_FALSE(r.statfs("/no/such/dir"));
  EXPECT_GE(r.cpu_count(), 1);
  EXPECT_TRUE(r.load_averages());
  EXPECT_EQ(r.pid(), ::getpid());
  EXPECT_TRUE(r.kernel_release());
  EXPECT_GE(ArgumentCount(r), 1);
  // A sanitizer's allocator keeps no such figures: they read 0 there.
  const AllocatorFigures a = r.allocator();
  if (!kSanitized) {
    EXPECT_GT(a.in_use_bytes, 0u);
  }
  EXPECT_GE(a.obtained_bytes, a.in_use_bytes);
  for (const auto& [path, there] : {std::pair<const char*, bool>{"/proc/self/status", true},
                                    {"/no/such/file", false},
                                    {"/proc/self/status/not-a-dir", false}}) {
    const auto got = r.exists(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, there) << path;
  }
  EXPECT_TRUE(r.env_defined("PATH"));
  EXPECT_FALSE(r.env_defined("FENWYR_SURELY_UNSET_VARIABLE"));
  // Interfaces, flags and addresses; a loopback interface carries a loopback address.
  const auto interfaces = r.interfaces();
  ASSERT_TRUE(interfaces);
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, interfaces->end());
  ASSERT_FALSE(lo->addresses.empty());
  EXPECT_EQ(lo->addresses[0].bytes[0] == 127 || lo->addresses[0].bytes.size() == 16, true);
  EXPECT_GE(lo->addresses[0].prefix, 8);
  // Standard input, output and error at least; the listing's own descriptor is not counted.
  const auto open = r.open_fd_count();
  ASSERT_TRUE(open);
  EXPECT_GE(*open, 3);
  EXPECT_EQ(*open, static_cast<int64_t>(r.list_dir("/proc/self/fd")->size()) - 1);
  const auto files = r.resource_limit(LimitKind::kOpenFiles);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->soft_unlimited || files->soft >= static_cast<uint64_t>(*open));
  EXPECT_TRUE(r.resource_limit(LimitKind::kProcesses));
  EXPECT_TRUE(r.clock_discipline());
  EXPECT_GT(r.wall_now().time_since_epoch().count(), 0);
  // This machine's disks: /proc/diskstats names every one of them.
  const auto disks = PhysicalDisks(r);
  ASSERT_TRUE(disks);
  const auto stats = r.read_file("/proc/diskstats");
  ASSERT_TRUE(stats);
  for (const std::string& d : *disks) {
    EXPECT_NE(stats->find(" " + d + " "), std::string::npos) << d;
  }
}

// Under umockdev-run: this machine's readers over a /proc and a /sys of the test's making. The
// pause between two samples is when the fake machine's counters move on.
TEST(FakeMachineInner, DISABLED_RealReadersOverFakeFiles) {
  const char* bed = std::getenv("UMOCKDEV_DIR");
  ASSERT_NE(bed, nullptr);
  const std::string proc = std::string(bed) + "/proc";
  const std::string sys = std::string(bed) + "/sys";
  Put(proc + "/stat", "cpu  1000 0 0 9000 0 0 0 0 0 0\n");
  Put(proc + "/uptime", "700000.12 1.00\n");
  Put(proc + "/meminfo",
      "MemTotal:       16252928 kB\nMemAvailable:     614400 kB\nSwapTotal: 0 kB\n");
  const std::string disks_before =
      "   8 0 sda 10 0 100 0 10 0 100 0 0 10 0 0 0 0 0\n"
      "   8 1 sda1 10 0 100 0 10 0 100 0 0 10 0 0 0 0 0\n"
      "   7 0 loop0 10 0 100 0 10 0 100 0 0 10 0 0 0 0 0\n";
  const std::string disks_after =
      "   8 0 sda 10 0 100 0 110 0 409700 0 0 90 0 0 0 0 0\n"
      "   8 1 sda1 10 0 100 0 110 0 409700 0 0 90 0 0 0 0 0\n"
      "   7 0 loop0 9999 0 9999999 0 10 0 100 0 0 10 0 0 0 0 0\n";
  // The project root sits on a network share.
  Put(proc + "/self/mountinfo", "1 0 0:99 / / rw - nfs4 server:/export rw\n");
  std::filesystem::create_directories(sys + "/block/sda/device");
  std::filesystem::create_directories(sys + "/block/loop0");

  Readers r = LinuxReaders();
  auto clock = std::make_shared<base::Clock::time_point>(base::Clock::now());
  r.now = [clock] { return *clock; };
  r.sleep = [=](std::chrono::milliseconds d) {
    *clock += d;
    Put(proc + "/stat", "cpu  1095 0 0 9905 0 0 0 0 0 0\n");  // 9.5 % busy
    Put(proc + "/diskstats", disks_after);
  };

  const auto cpu = nlohmann::json::parse(CpuSnapshot(r, "", kSourceRoot).output);
  EXPECT_EQ(cpu["usage_percent_bucket"], "0-10");
  EXPECT_EQ(cpu["uptime_bucket"], ">=7d");
  const auto memory = nlohmann::json::parse(MemorySnapshot(r, "", kSourceRoot).output)["system"];
  EXPECT_EQ(memory["total_physical_gib_bucket"], "16-64GiB");  // 15.5 GiB
  EXPECT_EQ(memory["memory_pressure_hint"], true);             // 600 MiB available
  EXPECT_EQ(memory["used_physical_percent_bucket"], ">90");
  // 100 writes of 200 MiB in 100 ms on the one disk; the partition and the loop device add none.
  Put(proc + "/diskstats", disks_before);
  const auto disk = nlohmann::json::parse(DiskIOSnapshot(r, "", kSourceRoot).output);
  EXPECT_EQ(disk["device_count_bucket"], "1-4");
  EXPECT_EQ(disk["write_throughput_bucket"], "over_500MiB_s");
  EXPECT_EQ(disk["write_ops_bucket"], "1k_to_10k_s");
  EXPECT_EQ(disk["read_ops_bucket"], "0");
  EXPECT_EQ(disk["busy_percent_bucket"], "71-90");
  EXPECT_EQ(disk["io_pressure_hint"], true);
  const auto storage = nlohmann::json::parse(StorageSnapshot(r, "", kSourceRoot).output);
  EXPECT_EQ(storage["project_root"]["volume"], "network_share");
  const auto files = nlohmann::json::parse(FilesystemSnapshot(r, "", kSourceRoot).output);
  EXPECT_EQ(files["project_root"]["filesystem_kind"], "network_share");
}

TEST(FakeMachineTest, RealReadersOverFakeProcAndSys) {
  if (kSanitized) GTEST_SKIP() << "umockdev's preloaded library cannot load beside a sanitizer";
  if (::access("/usr/bin/umockdev-run", X_OK) != 0) {
    GTEST_SKIP() << "umockdev-run is not installed (Debian package umockdev)";
  }
  RunInner({"/usr/bin/umockdev-run", "--"}, "FakeMachineInner.DISABLED_RealReadersOverFakeFiles");
}

// This machine's file readers over a fake /sys, with no session variables of this machine's.
Readers FakeSysReaders() {
  Readers r = LinuxReaders();
  r.env = [](const char*) { return std::string(); };
  return r;
}

std::string Sys() { return std::string(std::getenv("UMOCKDEV_DIR")) + "/sys"; }

// Under umockdev-run: a laptop with two batteries, a graphics adapter and a panel, a
// Bluetooth controller with its radio on, a webcam, a sound device without its driver.
TEST(FakeMachineInner, DISABLED_ALaptopsDevices) {
  ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr);
  const std::string sys = Sys();
  const std::pair<const char*, const char*> attrs[] = {
      {"class/power_supply/AC/type", "Mains"},
      {"class/power_supply/AC/online", "0"},
      {"class/power_supply/BAT0/type", "Battery"},
      {"class/power_supply/BAT0/present", "1"},
      {"class/power_supply/BAT0/status", "Discharging"},
      {"class/power_supply/BAT0/capacity_level", "Normal"},
      {"class/power_supply/BAT0/energy_now", "30000000"},
      {"class/power_supply/BAT0/energy_full", "40000000"},
      {"class/power_supply/BAT0/power_now", "10000000"},
      {"class/power_supply/BAT1/type", "Battery"},
      {"class/power_supply/BAT1/present", "1"},
      {"class/power_supply/BAT1/status", "Discharging"},
      {"class/power_supply/BAT1/energy_now", "10000000"},
      {"class/power_supply/BAT1/energy_full", "40000000"},
      {"class/power_supply/BAT1/power_now", "0"},
      {"bus/pci/devices/0000:00:02.0/class", "0x030000"},
      {"bus/pci/devices/0000:00:02.0/enable", "1"},
      {"bus/pci/devices/0000:00:02.0/driver/bind", ""},
      {"bus/pci/devices/0000:00:1f.3/class", "0x040380"},
      {"bus/pci/devices/0000:00:1f.3/enable", "0"},
      {"bus/pci/devices/0000:00:00.0/class", "0x060000"},
      {"bus/pci/devices/0000:00:00.0/enable", "0"},
      {"class/drm/card0/dev", "226:0"},
      {"class/drm/card0-eDP-1/status", "connected"},
      {"class/drm/card0-eDP-1/modes", "2560x1600\n1920x1200\n"},
      {"class/drm/card0-HDMI-A-1/status", "disconnected"},
      {"class/bluetooth/hci0/type", "Primary"},
      {"class/rfkill/rfkill0/type", "bluetooth"},
      {"class/rfkill/rfkill0/state", "1"},
      {"class/video4linux/video0/index", "0"},
      {"class/video4linux/video1/index", "1"},
      {"class/thermal/cooling_device0/type", "Processor"},
      {"class/thermal/thermal_zone0/trip_point_0_type", "active"},
  };
  for (const auto& [path, value] : attrs) Put(sys + "/" + path, std::string(value) + "\n");
  const Readers r = FakeSysReaders();

  const auto power = nlohmann::json::parse(PowerSnapshot(r, "", "").output);
  EXPECT_EQ(power["ac_online"], false);
  EXPECT_EQ(power["battery_count_bucket"], "1-4");
  EXPECT_EQ(power["battery_percent_bucket"], "31-70");    // 40 of 80 Wh
  EXPECT_EQ(power["time_remaining_bucket"], "3h_to_8h");  // 40 Wh at 10 W
  EXPECT_EQ(power["battery_state"], "unknown");
  const auto gpu = nlohmann::json::parse(GpuSnapshot(r, "", "").output);
  EXPECT_EQ(gpu["supported"], true);
  EXPECT_EQ(gpu["device_count_bucket"], "1-4");
  const auto display = nlohmann::json::parse(DisplaySnapshot(r, "", "").output);
  EXPECT_EQ(display["display_count_bucket"], "1");
  EXPECT_EQ(display["max_resolution_bucket"], "1440p_class");
  EXPECT_EQ(display["headless_hint"], false);
  const auto health = nlohmann::json::parse(DeviceHealthSnapshot(r, "", "").output);
  EXPECT_EQ(health["total_unit_count_bucket"], "1-4");
  EXPECT_EQ(health["problem_unit_count_bucket"], "1-4");
  EXPECT_EQ(health["disabled_unit_count_bucket"], "0");
  const auto bt = nlohmann::json::parse(BluetoothSnapshot(r, "", "").output);
  EXPECT_EQ(bt["adapter_present_hint"], true);
  EXPECT_EQ(bt["radio_enabled_hint"], true);
  EXPECT_EQ(bt["confidence"], "high");
  const auto camera = nlohmann::json::parse(CameraSnapshot(r, "", "").output);
  EXPECT_EQ(camera["item_count_bucket"], "1");
  const auto thermal = nlohmann::json::parse(ThermalSnapshot(r, "", "").output);
  EXPECT_EQ(thermal["thermal_control_available"], true);
  EXPECT_EQ(thermal["processor_throttle_available"], true);
}

// Under umockdev-run: a server with no battery, no graphics, no PCI bus and nothing attached.
TEST(FakeMachineInner, DISABLED_AServerWithNothingAttached) {
  ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr);
  std::filesystem::create_directories(Sys() + "/class/power_supply");
  const Readers r = FakeSysReaders();
  const auto power = nlohmann::json::parse(PowerSnapshot(r, "", "").output);
  EXPECT_EQ(power, nlohmann::json::parse(R"({"supported":true,"battery_present":false,)"
                                         R"("battery_count_bucket":"0",)"
                                         R"("battery_state":"not_present"})"));
  const auto gpu = nlohmann::json::parse(GpuSnapshot(r, "", "").output);
  EXPECT_EQ(gpu["supported"], false);
  EXPECT_EQ(gpu["error"], "gpu_status_unavailable");
  const auto display = nlohmann::json::parse(DisplaySnapshot(r, "", "").output);
  EXPECT_EQ(display["headless_hint"], true);
  EXPECT_EQ(display["display_count_bucket"], "0");
  const auto health = nlohmann::json::parse(DeviceHealthSnapshot(r, "", "").output);
  EXPECT_EQ(health["error"], "device_health_status_unavailable");
  const auto bt = nlohmann::json::parse(BluetoothSnapshot(r, "", "").output);
  EXPECT_EQ(bt["adapter_presence_checked"], true);
  EXPECT_EQ(bt["adapter_present_hint"], false);
  const auto camera = nlohmann::json::parse(CameraSnapshot(r, "", "").output);
  EXPECT_EQ(camera["item_count_bucket"], "0");
}

TEST(FakeMachineTest, RealReadersOverAFakeSys) {
  if (kSanitized) GTEST_SKIP() << "umockdev's preloaded library cannot load beside a sanitizer";
  if (::access("/usr/bin/umockdev-run", X_OK) != 0) {
    GTEST_SKIP() << "umockdev-run is not installed (Debian package umockdev)";
  }
  RunInner({"/usr/bin/umockdev-run", "--"}, "FakeMachineInner.DISABLED_ALaptopsDevices");
  RunInner({"/usr/bin/umockdev-run", "--"}, "FakeMachineInner.DISABLED_AServerWithNothingAttached");
}

constexpr const char* kPlantedHost = "fenwyr-planted-host-q7";
constexpr unsigned char kPlantedMac[6] = {0x02, 0x5a, 0x17, 0xc3, 0x9e, 0x41};
constexpr const char* kPlantedIP = "10.213.17.91";
constexpr const char* kPlantedGateway = "10.213.17.1";
// A proxy of the environment and one of the desktop's settings, with a user and a password.
constexpr const char* kPlantedProxyUser = "fwproxyuser";
constexpr const char* kPlantedProxyPassword = "Zq8vPass";
constexpr const char* kPlantedProxyHost = "fwproxy-planted.corp.example";
constexpr const char* kPlantedDesktopProxy = "fwdesktop-planted.corp.example";

// A tap device with the planted hardware and IPv4 addresses, up; open while the fd is.
int PlantInterface() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "fwprobe0", IFNAMSIZ - 1);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = s >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (ok) {
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, kPlantedMac, sizeof kPlantedMac);
    ok = ::ioctl(s, SIOCSIFHWADDR, &ifr) == 0;
  }
  if (ok) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPlantedIP, &sin.sin_addr);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  }
  if (ok) ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The default route through a planted gateway.
  if (ok) {
    rtentry rt{};
    auto* gw = reinterpret_cast<sockaddr_in*>(&rt.rt_gateway);
    gw->sin_family = AF_INET;
    ::inet_pton(AF_INET, kPlantedGateway, &gw->sin_addr);
    reinterpret_cast<sockaddr_in*>(&rt.rt_dst)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&rt.rt_genmask)->sin_family = AF_INET;
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    char dev[] = "fwprobe0";
    rt.rt_dev = dev;
    ok = ::ioctl(s, SIOCADDRT, &rt) == 0;
  }
  if (s >= 0) ::close(s);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Inside a UTS and network namespace of its own: a planted host name and interface, then the
// document on one line.
TEST(PrivacyInner, DISABLED_PrintsTheDocument) {
  ASSERT_EQ(::sethostname(kPlantedHost, std::strlen(kPlantedHost)), 0) << std::strerror(errno);
  const int tap = PlantInterface();
  if (tap < 0) std::printf("NOTE: no tap device (/dev/net/tun): no planted MAC and address\n");
  const std::string proxy = std::string("http://") + kPlantedProxyUser + ":" +
                            kPlantedProxyPassword + "@" + kPlantedProxyHost + ":3128";
  ASSERT_EQ(::setenv("HTTPS_PROXY", proxy.c_str(), 1), 0);
  // The desktop's settings, as its own tool writes them.
  testsupport::TempDir config;
  if (::access("/usr/bin/dconf", X_OK) == 0) {
    Put(config.path() + "/keyfile/proxy",
        std::string("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='") +
            kPlantedDesktopProxy + "'\nport=8080\n");
    std::filesystem::create_directories(config.path() + "/dconf");
    auto run = testsupport::RunProgram(
        {"/usr/bin/dconf", "compile", config.path() + "/dconf/user", config.path() + "/keyfile"});
    ASSERT_TRUE(run && run->exit_status == 0);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  } else {
    std::printf("NOTE: no dconf (dconf-cli): no planted desktop proxy\n");
  }
  const tools::ToolResult r = ComputerStatusSnapshot("", kSourceRoot);
  ASSERT_TRUE(r.ok) << r.output;
  std::printf("DOCUMENT %s\n", r.output.c_str());
  // Each probe as the agent gets it when it asks that probe alone: no sanitizer between.
  const Readers readers = LinuxReaders();
  nlohmann::json alone = nlohmann::json::object();
  for (const Runner& row : RunnerTable()) {
    const tools::ToolResult one = row.run(readers, "", kSourceRoot);
    auto parsed = base::ParseJSON(one.output);
    alone[std::string(row.name)] = parsed ? nlohmann::json(*parsed) : nlohmann::json(one.output);
  }
  std::printf("ALONE %s\n", alone.dump().c_str());
  if (tap >= 0) ::close(tap);
}

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// Without the characters that join the parts of names, addresses and ids.
std::string Compact(std::string_view s) {
  std::string out;
  for (char c : Lower(s)) {
    if (std::string_view("-:._/\\ %").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::vector<std::string> Tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : Lower(s)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  for (const std::string& w : base::Split(std::string(line), ' ')) {
    for (const std::string& v : base::Split(w, '\t')) {
      if (!v.empty()) out.push_back(v);
    }
  }
  return out;
}

std::string Hex(const unsigned char* b, size_t n, const char* sep) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i > 0) out += sep;
    out += buf;
  }
  return out;
}

// Every identifier of this machine and its user that the test can find.
std::set<std::string> MachineIdentifiers() {
  std::set<std::string> ids;
  auto add = [&](std::string_view v) {
    v = base::TrimSpace(v);
    if (!v.empty()) ids.emplace(v);
  };
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) add(host);
  add(Slurp("/etc/hostname"));
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    add(pw->pw_name);
    add(pw->pw_dir);
  }
  for (const char* v : {"USER", "LOGNAME", "HOME"}) {
    if (const char* s = std::getenv(v)) add(s);
  }
  add(Slurp("/etc/machine-id"));
  add(Slurp("/var/lib/dbus/machine-id"));
  add(Slurp("/proc/sys/kernel/random/boot_id"));
  for (const char* f : {"product_uuid", "product_serial", "board_serial", "chassis_serial"}) {
    const std::string v(base::TrimSpace(Slurp(std::string("/sys/class/dmi/id/") + f)));
    if (v.size() >= 4 && v.find(' ') == std::string::npos) add(v);
  }
  add(kSourceRoot);
  add(std::filesystem::path(kSourceRoot).filename().string());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        add(::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
        add(::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text));
        add(Hex(a->sin6_addr.s6_addr, 16, ""));
      } else if (i->ifa_addr->sa_family == AF_PACKET) {
        const auto* l = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        const bool zero = std::all_of(l->sll_addr, l->sll_addr + l->sll_halen,
                                      [](unsigned char b) { return b == 0; });
        if (l->sll_halen == 6 && !zero) add(Hex(l->sll_addr, 6, ":"));
      }
      // Interface names are identifiers only where someone chose them.
      const std::string name = i->ifa_name;
      if (name != "lo" && !name.starts_with("eth") && !name.starts_with("en")) add(name);
    }
    ::freeifaddrs(list);
  }
  // Mount sources that name a device, a server or a path, and the devices' names.
  for (const MountEntry& m : ParseMountInfo(Slurp("/proc/self/mountinfo"))) {
    if (m.source.find_first_of("/:") == std::string::npos) continue;
    add(m.source);
    if (m.source.starts_with("/dev/")) add(std::filesystem::path(m.source).filename().string());
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    add(e.path().filename().string());
  }
  // Gateways and next hops of the routing tables, and the resolver's servers.
  for (const std::string& line : base::Split(Slurp("/proc/net/route"), '\n')) {
    const std::vector<std::string> f = Words(line);
    uint32_t gw = 0;
    if (f.size() > 2 && f[2] != "00000000" && std::sscanf(f[2].c_str(), "%x", &gw) == 1) {
      char text[INET_ADDRSTRLEN] = {};
      in_addr a{.s_addr = gw};  // the table writes it in network order, read as a host word
      add(::inet_ntop(AF_INET, &a, text, sizeof text));
    }
  }
  for (const std::string& line : base::Split(Slurp("/proc/net/ipv6_route"), '\n')) {
    const std::vector<std::string> f = Words(line);
    if (f.size() < 5 || f[4] == std::string(32, '0')) continue;
    add(f[4]);
    unsigned char b[16] = {};
    for (size_t i = 0; i < 16; ++i)
      b[i] = static_cast<unsigned char>(std::stoul(f[4].substr(2 * i, 2), nullptr, 16));
    char text[INET6_ADDRSTRLEN] = {};
    add(::inet_ntop(AF_INET6, b, text, sizeof text));
  }
  for (const std::string& line : base::Split(Slurp("/etc/resolv.conf"), '\n')) {
    const std::vector<std::string> f = Words(line);
    if (f.size() >= 2 && f[0] == "nameserver") add(f[1]);
  }
  // The wireless networks this machine knows.
  for (const char* dir : {"/etc/NetworkManager/system-connections", "/etc/wpa_supplicant"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      for (const std::string& line : base::Split(Slurp(e.path().string()), '\n')) {
        std::string_view l = base::TrimSpace(line);
        if (!l.starts_with("ssid=")) continue;
        l.remove_prefix(5);
        if (l.size() >= 2 && l.front() == '"' && l.back() == '"') l = l.substr(1, l.size() - 2);
        add(l);
      }
    }
  }
  // Bluetooth controllers' and paired devices' addresses.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/bluetooth", ec)) {
    add(Slurp(e.path().string() + "/address"));
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator("/var/lib/bluetooth", ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() == 17 && std::count(n.begin(), n.end(), ':') == 5) add(n);
  }
  // Graphics adapters by their ids, displays by their connectors and their monitors' names and
  // serial numbers.
  for (const auto& e : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
    const std::string d = e.path().string();
    if (!Slurp(d + "/class").starts_with("0x03")) continue;
    for (const char* id : {"/vendor", "/device", "/subsystem_device"}) add(Slurp(d + id));
    const std::string vendor(base::TrimSpace(Slurp(d + "/vendor")));
    const std::string device(base::TrimSpace(Slurp(d + "/device")));
    if (vendor.size() == 6 && device.size() == 6) add(vendor.substr(2) + ":" + device.substr(2));
  }
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    const std::string n = e.path().filename().string();
    if (const size_t dash = n.find('-'); dash != std::string::npos) add(n.substr(dash + 1));
    const std::string edid = Slurp(e.path().string() + "/edid");
    for (size_t at = 54; edid.size() >= 128 && at + 18 <= 126; at += 18) {
      const auto* d = reinterpret_cast<const unsigned char*>(edid.data() + at);
      if (d[0] != 0 || d[1] != 0 || (d[3] != 0xfc && d[3] != 0xff && d[3] != 0xfe)) continue;
      std::string text(edid.data() + at + 5, 13);
      text = text.substr(0, text.find('\n'));
      if (base::TrimSpace(text).size() >= 4) add(text);
    }
  }
  add(kPlantedHost);
  add(Hex(kPlantedMac, 6, ":"));
  add(kPlantedIP);
  add(kPlantedGateway);
  for (const char* planted :
       {kPlantedProxyUser, kPlantedProxyPassword, kPlantedProxyHost, kPlantedDesktopProxy}) {
    add(planted);
  }
  return ids;
}

// The keys and string values of the probes' outputs, where a reading could leak; the tool names
// and the document's own labels are the client's vocabulary.
void Collect(const nlohmann::json& v, std::vector<std::string>& keys,
             std::vector<std::string>& values) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys.push_back(it.key());
      Collect(it.value(), keys, values);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) Collect(e, keys, values);
  } else if (v.is_string()) {
    values.push_back(v.get<std::string>());
  }
}

TEST(PrivacyTest, NoIdentifierOfThisMachineLeaves) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare (util-linux)";
  auto probe = testsupport::RunProgram({"/usr/bin/unshare", "-u", "-n", "true"});
  if (!probe || probe->exit_status != 0) {
    GTEST_SKIP() << "a UTS and network namespace of the test's own needs root here "
                    "(unshare -u -n failed: "
                 << (probe ? probe->err : probe.error().message()) << ")";
  }
  const std::string out =
      RunInner({"/usr/bin/unshare", "-u", "-n", "--"}, "PrivacyInner.DISABLED_PrintsTheDocument");
  const size_t at = out.find("DOCUMENT ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string text = out.substr(at + 9, out.find('\n', at) - at - 9);
  const nlohmann::json doc = nlohmann::json::parse(text);
  // The planted host name, proxies and route were there to be read.
  auto output = [&](std::string_view tool) {
    for (const auto& item : doc["snapshots"]) {
      if (item["tool"] == tool) return item["output"];
    }
    return nlohmann::json();
  };
  EXPECT_EQ(output("host_snapshot")["hostname_set"], true);
  EXPECT_EQ(output("proxy_snapshot")["https_proxy_present"], true);
  if (::access("/usr/bin/dconf", X_OK) == 0) {
    EXPECT_EQ(output("proxy_snapshot")["http_proxy_present"], true);
  }
  if (out.find("NOTE: no tap device") == std::string::npos) {
    EXPECT_EQ(output("connectivity_snapshot")["default_route_present"], true);
  }

  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (const auto& item : doc["snapshots"]) {
    if (item.contains("output")) Collect(item["output"], keys, values);
  }
  const size_t alone_at = out.find("ALONE ");
  ASSERT_NE(alone_at, std::string::npos) << out;
  Collect(nlohmann::json::parse(out.substr(alone_at + 6, out.find('\n', alone_at) - alone_at - 6)),
          keys, values);
  ASSERT_GT(values.size(), 50u);
  std::vector<std::string> compact_values;
  std::set<std::string> tokens;
  for (const std::string& v : values) {
    compact_values.push_back(Compact(v));
    for (std::string& t : Tokens(v)) tokens.insert(std::move(t));
  }
  const std::set<std::string> lower_keys = [&] {
    std::set<std::string> s;
    for (const std::string& k : keys) s.insert(Lower(k));
    return s;
  }();
  const std::set<std::string> ids = MachineIdentifiers();
  ASSERT_GE(ids.size(), 5u);
  for (const std::string& id : ids) {
    const std::string c = Compact(id);
    if (c.empty()) continue;
    // Long identifiers in any spelling anywhere in a value or a key; short ones (a host called
    // "vm", a user called "root") as a whole word, where a substring would find them in words.
    if (c.size() >= 6) {
      for (const std::string& v : compact_values) {
        EXPECT_EQ(v.find(c), std::string::npos) << "identifier " << id << " in value " << v;
      }
      for (const std::string& k : keys) {
        EXPECT_EQ(Compact(k).find(c), std::string::npos) << "identifier " << id << " in key " << k;
      }
    } else {
      EXPECT_FALSE(tokens.contains(c) || tokens.contains(Lower(id))) << "identifier " << id;
      EXPECT_FALSE(lower_keys.contains(Lower(id))) << "identifier " << id << " as a key";
    }
  }
}

}  // namespace
}  // namespace fenwyr::probes
