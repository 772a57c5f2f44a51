#include "internal/tools/dispatch/dispatch.h"

#include <array>
#include <functional>

#include "internal/tools/browser/browser.h"
#include "internal/tools/command/command.h"
#include "internal/tools/files/files.h"
#include "internal/tools/grep/grep.h"
#include "internal/tools/probes/probes.h"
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
  Tool run;  // all three unset: known, but not in this build yet
  ContextTool run_ctx = nullptr;
  // One of the probes' tools, which the probes package routes by name.
  bool probe = false;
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
    {"computer_status_snapshot", nullptr, nullptr, true},
    {"cpu_snapshot", nullptr, nullptr, true},
    {"memory_snapshot", nullptr, nullptr, true},
    {"storage_snapshot", nullptr, nullptr, true},
    {"disk_io_snapshot", nullptr, nullptr, true},
    {"filesystem_snapshot", nullptr, nullptr, true},
    {"network_snapshot", nullptr, nullptr, true},
    {"connectivity_snapshot", nullptr, nullptr, true},
    {"proxy_snapshot", nullptr, nullptr, true},
    {"host_snapshot", nullptr, nullptr, true},
    {"os_snapshot", nullptr, nullptr, true},
    {"process_snapshot", nullptr, nullptr, true},
    {"display_snapshot", nullptr, nullptr, true},
    {"gpu_snapshot", nullptr, nullptr, true},
    {"audio_snapshot", nullptr, nullptr, true},
    {"input_snapshot", nullptr, nullptr, true},
    {"bluetooth_snapshot", nullptr, nullptr, true},
    {"camera_snapshot", nullptr, nullptr, true},
    {"power_snapshot", nullptr, nullptr, true},
    {"thermal_snapshot", nullptr, nullptr, true},
    {"device_health_snapshot", nullptr, nullptr, true},
    {"session_snapshot", nullptr, nullptr, true},
    {"permission_snapshot", nullptr, nullptr, true},
    {"resource_limits_snapshot", nullptr, nullptr, true},
    {"container_virtualization_snapshot", nullptr, nullptr, true},
    {"time_sync_snapshot", nullptr, nullptr, true},
    {"update_posture_snapshot", nullptr, nullptr, true},
    {"pending_reboot_snapshot", nullptr, nullptr, true},
    {"security_posture_snapshot", nullptr, nullptr, true},
    {"service_manager_snapshot", nullptr, nullptr, true},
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
  if (e->probe) {
    if (auto r = probes::RunProbeTool(ctx.call, name, args, root)) return *std::move(r);
  }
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

std::optional<tools::ToolResult> Precheck(std::string_view name, std::string_view args,
                                          const std::string& root) {
  if (auto unavailable = Unavailable(name)) return unavailable;
  if (name == "run_command") return command::PrecheckRunCommand(args);
  if (name == "terminal") return terminal::Manager::Precheck(args);
  return files::PrecheckWrite(name, args, root);
}

}  // namespace fenwyr::dispatch
