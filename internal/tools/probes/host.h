#pragma once

// Where the client runs, without naming the machine or its user: the platform, whether a host
// name, a temporary directory and the project root exist, the operating system's family and
// facts about the client's own process.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult HostSnapshot(const Readers& readers, std::string_view args,
                               const std::string& root);
tools::ToolResult OsSnapshot(const Readers& readers, std::string_view args,
                             const std::string& root);
tools::ToolResult ProcessSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);

// The platform and processor architecture the client was built for, in the service's words,
// and the architecture's family.
inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
inline constexpr std::string_view kArchFamily = "x86";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
inline constexpr std::string_view kArchFamily = "arm";
#else
#error "unsupported processor architecture"
#endif

// --- The steps, reachable by tests. ---

// Entries of a search path split at every ":", empty ones included; 0 for an empty text.
int64_t PathEntryCount(std::string_view path);

// What the operating-system probe found: the kernel's version family and the distribution's
// family.
struct OSReading {
  bool version_supported = false;
  std::string version_family;
  std::string distro_family;
  std::string error;
};
OSReading ReadSystemOS(const Readers& readers);
// "linux_kernel_6_family" for a release such as "6.1.0-18-amd64"; empty when no major version
// can be read.
std::string KernelVersionFamily(std::string_view release);
// The distribution's family from os-release's ID and ID_LIKE: "debian_family", "fedora_family",
// "suse_family", "arch_family", "alpine_family", "gentoo_family", "nixos_family", else
// "other_linux"; empty for a text with neither key.
std::string DistroFamily(std::string_view os_release);

// Arguments the client was started with, its program included (/proc/self/cmdline).
int64_t ArgumentCount(const Readers& readers);
std::string_view ArgsCountBucket(int64_t count);
// Live tasks with "0" for none (the task-count scale starts at 1).
std::string_view LiveTaskBucket(int64_t count);

}  // namespace fenwyr::probes
