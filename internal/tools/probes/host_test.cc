#include "internal/tools/probes/host.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::OutputOf;

TEST(HostProbeTest, Record) {
  FakeMachine m;
  m.Env("PATH", "/usr/bin::/bin:");  // a doubled separator and one at the end: 4 entries
  m.Path("/work/repo", {.is_dir = true});
  EXPECT_EQ(HostSnapshot(m.MakeReaders(), "", "/work/repo").output,
            R"({"os":"linux","arch":"amd64","cpu_logical_count_bucket":"5-8",)"
            R"("app_process_present":true,"hostname_set":true,"temp_dir_set":true,)"
            R"("project_root":{"provided":true,"exists":true,"is_dir":true},)"
            R"("env_summary":{"path_set":true,"path_entries_bucket":"1-4",)"
            R"("known_user_env_present":false}})");
}

TEST(HostProbeTest, Readings) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> set;
    std::string root;
    std::string key;
    std::string want;  // the value written at `key`, as JSON
  };
  const std::vector<Case> cases = {
      {"empty PATH", [](FakeMachine& m) { m.Env("PATH", ""); }, "", "env_summary",
       R"({"path_set":false,"known_user_env_present":false})"},
      {"17 entries", [](FakeMachine& m) { m.Env("PATH", std::string(16, ':')); }, "", "env_summary",
       R"({"path_set":true,"path_entries_bucket":"\u003e16",)"
       R"("known_user_env_present":false})"},
      {"a user's data directory", [](FakeMachine& m) { m.Env("XDG_DATA_HOME", "/d"); }, "",
       "env_summary", R"({"path_set":false,"known_user_env_present":true})"},
      {"host name unreadable", [](FakeMachine& m) { m.host_name = base::Fail("gethostname"); }, "",
       "hostname_set", "false"},
      {"host name empty", [](FakeMachine& m) { m.host_name = std::string(); }, "", "hostname_set",
       "false"},
      {"no root", [](FakeMachine&) {}, "", "project_root",
       R"({"provided":false,"exists":false,"is_dir":false})"},
      // Relative roots are looked up from the working directory, as the kernel does.
      {"relative root that exists", [](FakeMachine& m) { m.Path("repo", {.is_dir = true}); },
       "repo", "project_root", R"({"provided":true,"exists":true,"is_dir":true})"},
      {"root is a file", [](FakeMachine& m) { m.Path("/f", {.is_dir = false}); }, "/f",
       "project_root", R"({"provided":true,"exists":true,"is_dir":false})"},
      {"root missing", [](FakeMachine&) {}, "/gone", "project_root",
       R"({"provided":true,"exists":false,"is_dir":false})"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    c.set(m);
    EXPECT_EQ(base::WriteJSON(OutputOf(HostSnapshot(m.MakeReaders(), "", c.root))[c.key]), c.want)
        << c.name;
  }
  EXPECT_EQ(PathEntryCount(""), 0);
  EXPECT_EQ(PathEntryCount("/bin"), 1);
  EXPECT_EQ(PathEntryCount("a::b:"), 4);
}

TEST(OsProbeTest, Families) {
  const std::vector<std::pair<std::string, std::string>> kernels = {
      {"6.1.0-18-amd64", "linux_kernel_6_family"},
      {"5.15.0", "linux_kernel_5_family"},
      {"3.10.0-1160.el7.x86_64", "linux_kernel_3_family"},
      {"2.6.32", "linux_kernel_legacy_family"},
      {"21.0", "linux_kernel_after_20_family"},
      {"99999999999999999999999.1", ""},
      {"0.1", ""},
      {"", ""},
      {"linux", ""},
  };
  for (const auto& [release, want] : kernels) EXPECT_EQ(KernelVersionFamily(release), want);

  const std::vector<std::pair<std::string, std::string>> distros = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "debian_family"},
      {"ID=ubuntu\nID_LIKE=debian\n", "debian_family"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "fedora_family"},
      {"ID=anolis\nID_LIKE=\"rhel fedora centos\"\n", "fedora_family"},
      {"ID='opensuse-tumbleweed'\nID_LIKE=\"opensuse suse\"\n", "suse_family"},
      {"ID=manjaro\nID_LIKE=arch\n", "arch_family"},
      {"ID=alpine\n", "alpine_family"},
      {"ID=Fedora\n", "fedora_family"},
      {"ID=openeuler\n", "other_linux"},
      {"NAME=Something\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : distros) EXPECT_EQ(DistroFamily(text), want) << text;
}

TEST(OsProbeTest, Record) {
  FakeMachine m;
  m.File("/usr/lib/os-release", {"ID=debian\n"});
  EXPECT_EQ(OsSnapshot(m.MakeReaders(), "", "").output,
            R"({"os_family":"linux","architecture_family":"x86","version_supported":true,)"
            R"("major_version_bucket":"linux_kernel_6_family","distro_family":"debian_family"})");
  // /etc/os-release comes first.
  m.File("/etc/os-release", {"ID=arch\n"});
  EXPECT_EQ(OutputOf(OsSnapshot(m.MakeReaders(), "", ""))["distro_family"], "arch_family");

  FakeMachine bare;
  bare.release = base::Fail("uname");
  EXPECT_EQ(OsSnapshot(bare.MakeReaders(), "", "").output,
            R"({"os_family":"linux","architecture_family":"x86","version_supported":false,)"
            R"("error":"os_version_unavailable"})");
}

TEST(ProcessProbeTest, Record) {
  FakeMachine m;
  EXPECT_EQ(ProcessSnapshot(m.MakeReaders(), "", "").output,
            R"({"process_id_available":true,"parent_process_known":true,"working_dir_set":true,)"
            R"("args_count_bucket":"1-5","goroutine_count_bucket":"1-16",)"
            R"("gomaxprocs_bucket":"5-8","cpu_logical_count_bucket":"5-8",)"
            R"("full_system_scan_performed":false,"managed_subprocess_included":false})");

  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> set;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Its path and six arguments.
      {"seven arguments",
       [](FakeMachine& f) {
         f.File("/proc/self/cmdline", {std::string("p\0a\0b\0c\0d\0e\0f\0", 14)});
       },
       "args_count_bucket", "\">5\""},
      {"five arguments, the last one unterminated",
       [](FakeMachine& f) { f.File("/proc/self/cmdline", {std::string("p\0a\0b\0c\0d", 9)}); },
       "args_count_bucket", "\"1-5\""},
      {"no command line", [](FakeMachine& f) { f.NoFile("/proc/self/cmdline"); },
       "args_count_bucket", "\"0\""},
      {"no thread count", [](FakeMachine& f) { f.NoFile("/proc/self/status"); },
       "goroutine_count_bucket", "\"0\""},
      // A parent outside the process's own pid namespace reads as 0.
      {"parent unknown", [](FakeMachine& f) { f.parent_pid = 0; }, "parent_process_known", "false"},
      {"no working directory", [](FakeMachine& f) { f.working_dir = base::Fail("getcwd"); },
       "working_dir_set", "false"},
  };
  for (const Case& c : cases) {
    FakeMachine f;
    c.set(f);
    const std::string got =
        base::WriteJSON(OutputOf(ProcessSnapshot(f.MakeReaders(), "", ""))[c.key]);
    EXPECT_EQ(got, base::WriteJSON(*base::ParseJSON(c.want))) << c.name;
  }
}

}  // namespace
}  // namespace fenwyr::probes
