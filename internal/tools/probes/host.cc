#include "internal/tools/probes/host.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/tools/probes/capacity.h"
#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
namespace {

bool NotEmpty(const base::Result<std::string>& r) { return r && !r->empty(); }

}  // namespace

int64_t PathEntryCount(std::string_view path) {
  if (path.empty()) return 0;
  return static_cast<int64_t>(std::count(path.begin(), path.end(), ':')) + 1;
}

std::string_view ArgsCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count <= 5) return "1-5";
  return ">5";
}

std::string_view LiveTaskBucket(int64_t count) {
  if (count <= 0) return "0";
  return TaskCountBucket(count);
}

tools::ToolResult HostSnapshot(const Readers& r, std::string_view args, const std::string& root) {
  return RunProbe("host_snapshot", args, [&] {
    base::Json j = base::Json::object();
    j["os"] = kPlatform;
    j["arch"] = kArch;
    j["cpu_logical_count_bucket"] = SmallCountBucket(r.cpu_count());
    j["app_process_present"] = true;
    j["hostname_set"] = NotEmpty(r.host_name());
    j["temp_dir_set"] = !TempDir(r).empty();

    // Examined as given: a relative root is looked up from the working directory.
    base::Json project = base::Json::object();
    const auto st = root.empty() ? base::Result<FileStatus>(base::Fail("empty")) : r.stat(root);
    project["provided"] = !root.empty();
    project["exists"] = st.has_value();
    project["is_dir"] = st && st->is_dir;
    j["project_root"] = std::move(project);

    base::Json env = base::Json::object();
    const std::string path = r.env("PATH");
    env["path_set"] = !path.empty();
    if (!path.empty()) env["path_entries_bucket"] = SmallCountBucket(PathEntryCount(path));
    // The variables that place a user's configuration and data.
    bool known = false;
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      known = known || !r.env(name).empty();
    }
    env["known_user_env_present"] = known;
    j["env_summary"] = std::move(env);
    return j;
  });
}

tools::ToolResult OsSnapshot(const Readers& r, std::string_view args, const std::string& root) {
  return RunProbe("os_snapshot", args, [&] {
    const OSReading os = ReadSystemOS(r);
    base::Json j = base::Json::object();
    j["os_family"] = kPlatform;
    j["architecture_family"] = kArchFamily;
    j["version_supported"] = os.version_supported;
    if (!os.version_family.empty()) j["major_version_bucket"] = os.version_family;
    if (!os.distro_family.empty()) j["distro_family"] = os.distro_family;
    if (!os.error.empty()) j["error"] = os.error;
    return j;
  });
}

tools::ToolResult ProcessSnapshot(const Readers& r, std::string_view args,
                                  const std::string& root) {
  return RunProbe("process_snapshot", args, [&] {
    base::Json j = base::Json::object();
    j["process_id_available"] = r.pid() != 0;
    j["parent_process_known"] = r.parent_pid() > 0;
    j["working_dir_set"] = NotEmpty(r.working_dir());
    j["args_count_bucket"] = ArgsCountBucket(ArgumentCount(r));
    const int64_t cpus = r.cpu_count();
    j["goroutine_count_bucket"] = LiveTaskBucket(LiveThreads(r));
    j["gomaxprocs_bucket"] = SmallCountBucket(cpus);
    j["cpu_logical_count_bucket"] = SmallCountBucket(cpus);
    j["full_system_scan_performed"] = false;
    j["managed_subprocess_included"] = false;
    return j;
  });
}

}  // namespace fenwyr::probes
