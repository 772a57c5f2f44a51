#include "internal/tools/probes/pending.h"

namespace fenwyr::probes {
namespace {

tools::ToolResult NotBuilt(std::string_view tool) {
  return tools::Failure(tools::kToolUnsupported,
                        std::string(tool) + ": not available in this build");
}

}  // namespace

tools::ToolResult GpuSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("gpu_snapshot");
}
tools::ToolResult DisplaySnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("display_snapshot");
}
tools::ToolResult AudioSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("audio_snapshot");
}
tools::ToolResult InputSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("input_snapshot");
}
tools::ToolResult NetworkSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("network_snapshot");
}
tools::ToolResult ConnectivitySnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("connectivity_snapshot");
}
tools::ToolResult ProxySnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("proxy_snapshot");
}
tools::ToolResult PowerSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("power_snapshot");
}
tools::ToolResult ThermalSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("thermal_snapshot");
}
tools::ToolResult DeviceHealthSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("device_health_snapshot");
}
tools::ToolResult TimeSyncSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("time_sync_snapshot");
}
tools::ToolResult PendingRebootSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("pending_reboot_snapshot");
}
tools::ToolResult UpdatePostureSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("update_posture_snapshot");
}
tools::ToolResult SessionSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("session_snapshot");
}
tools::ToolResult PermissionSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("permission_snapshot");
}
tools::ToolResult ResourceLimitsSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("resource_limits_snapshot");
}
tools::ToolResult SecurityPostureSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("security_posture_snapshot");
}
tools::ToolResult ServiceManagerSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("service_manager_snapshot");
}
tools::ToolResult ContainerVirtualizationSnapshot(const Readers&, std::string_view,
                                                  const std::string&) {
  return NotBuilt("container_virtualization_snapshot");
}
tools::ToolResult BluetoothSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("bluetooth_snapshot");
}
tools::ToolResult CameraSnapshot(const Readers&, std::string_view, const std::string&) {
  return NotBuilt("camera_snapshot");
}

}  // namespace fenwyr::probes
