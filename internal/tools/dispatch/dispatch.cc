#include "internal/tools/dispatch/dispatch.h"

#include <array>
#include <functional>

#include "internal/tools/browser/browser.h"
#include "internal/tools/command/command.h"
#include "internal/tools/files/files.h"
#include "internal/tools/grep/grep.h"
#include "internal/tools/screen/screen.h"
#include "internal/tools/terminal/terminal.h"

namespace fenwyr::dispatch {
namespace {

using Tool = tools::ToolResult (*)(std::string_view args, const std::string& root);
// A tool that also sees the call's context: it runs programs the context may stop.
using ContextTool = tools::ToolResult (*)(const tools::CallContext& ctx, std::string_view args,
                                          const std::string& root);

struct Entry {
  std::string_view name;
  Tool run;  // both null: known, but not in this build yet
  ContextTool run_ctx = nullptr;
};

constexpr std::array<Entry, 46> kTools = {{
    {"read_file", files::ReadFile},
    {"stat", files::Stat},
    {"list_dir", files::ListDir},
    {"search", files::Search},
    {"read_logs", files::ReadLogs},
    {"write_file", files::WriteFile},
    {"delete_file", files::DeleteFile},
    {"apply_patch", files::ApplyPatch},
    {"terminal", nullptr, terminal::TerminalTool},
    {"read", files::ReadLines},
    {"glob", files::GlobFiles},
    {"edit", files::EditFile},
    {"grep", grep::Grep},
    {"run_command", nullptr, command::RunCommand},
    {"screen_read", screen::ScreenRead},
    {"browser", browser::Browser},
    {"computer_status_snapshot", nullptr},
    {"cpu_snapshot", nullptr},
    {"memory_snapshot", nullptr},
    {"storage_snapshot", nullptr},
    {"disk_io_snapshot", nullptr},
    {"filesystem_snapshot", nullptr},
    {"network_snapshot", nullptr},
    {"connectivity_snapshot", nullptr},
    {"proxy_snapshot", nullptr},
    {"host_snapshot", nullptr},
    {"os_snapshot", nullptr},
    {"process_snapshot", nullptr},
    {"display_snapshot", nullptr},
    {"gpu_snapshot", nullptr},
    {"audio_snapshot", nullptr},
    {"input_snapshot", nullptr},
    {"bluetooth_snapshot", nullptr},
    {"camera_snapshot", nullptr},
    {"power_snapshot", nullptr},
    {"thermal_snapshot", nullptr},
    {"device_health_snapshot", nullptr},
    {"session_snapshot", nullptr},
    {"permission_snapshot", nullptr},
    {"resource_limits_snapshot", nullptr},
    {"container_virtualization_snapshot", nullptr},
    {"time_sync_snapshot", nullptr},
    {"update_posture_snapshot", nullptr},
    {"pending_reboot_snapshot", nullptr},
    {"security_posture_snapshot", nullptr},
    {"service_manager_snapshot", nullptr},
}};

const Entry* Find(std::string_view name) {
  for (const Entry& e : kTools) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

bool IsLocalTool(std::string_view name) { return Find(name) != nullptr; }

tools::ToolResult ExecuteContext(const tools::CallContext& ctx, std::string_view name,
                                 std::string_view args, const std::string& root) {
  if (ctx.call.Done()) return tools::Failure(tools::kToolCanceled, ctx.call.Err().message());
  const Entry* e = Find(name);
  if (e == nullptr) {
    return tools::Failure(tools::kToolUnsupported, "unknown tool: " + std::string(name));
  }
  if (e->run_ctx != nullptr) return e->run_ctx(ctx, args, root);
  if (e->run == nullptr) {
    return tools::Failure(tools::kToolUnsupported,
                          std::string(name) + ": not available in this build");
  }
  return e->run(args, root);
}

std::optional<tools::ToolResult> Unavailable(std::string_view name) {
  const Entry* e = Find(name);
  if (e == nullptr) {
    return tools::Failure(tools::kToolUnsupported, "unknown tool: " + std::string(name));
  }
  if (e->run == nullptr && e->run_ctx == nullptr) {
    return tools::Failure(tools::kToolUnsupported,
                          std::string(name) + ": not available in this build");
  }
  if (name == "browser" && !browser::HasWindowFactory()) {
    return tools::Failure(tools::kToolUnsupported, "browser: window factory not initialized");
  }
  return std::nullopt;
}

}  // namespace fenwyr::dispatch
