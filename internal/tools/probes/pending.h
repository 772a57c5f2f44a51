#pragma once

// Probes this build does not have yet. Each answers "TOOL_UNSUPPORTED" with
// "<tool>: not available in this build", as the dispatcher does for a tool it lacks.

#include <string>
#include <string_view>

#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult GpuSnapshot(const Readers& readers, std::string_view args,
                              const std::string& root);
tools::ToolResult DisplaySnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult AudioSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult InputSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult NetworkSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult ConnectivitySnapshot(const Readers& readers, std::string_view args,
                                       const std::string& root);
tools::ToolResult ProxySnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult PowerSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult ThermalSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult DeviceHealthSnapshot(const Readers& readers, std::string_view args,
                                       const std::string& root);
tools::ToolResult TimeSyncSnapshot(const Readers& readers, std::string_view args,
                                   const std::string& root);
tools::ToolResult PendingRebootSnapshot(const Readers& readers, std::string_view args,
                                        const std::string& root);
tools::ToolResult UpdatePostureSnapshot(const Readers& readers, std::string_view args,
                                        const std::string& root);
tools::ToolResult SessionSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult PermissionSnapshot(const Readers& readers, std::string_view args,
                                     const std::string& root);
tools::ToolResult ResourceLimitsSnapshot(const Readers& readers, std::string_view args,
                                         const std::string& root);
tools::ToolResult SecurityPostureSnapshot(const Readers& readers, std::string_view args,
                                          const std::string& root);
tools::ToolResult ServiceManagerSnapshot(const Readers& readers, std::string_view args,
                                         const std::string& root);
tools::ToolResult ContainerVirtualizationSnapshot(const Readers& readers, std::string_view args,
                                                  const std::string& root);
tools::ToolResult BluetoothSnapshot(const Readers& readers, std::string_view args,
                                    const std::string& root);
tools::ToolResult CameraSnapshot(const Readers& readers, std::string_view args,
                                 const std::string& root);

}  // namespace fenwyr::probes
