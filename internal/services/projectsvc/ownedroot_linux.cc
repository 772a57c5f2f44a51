/*
 * Finds the running program's folder on Linux from the link the kernel keeps under /proc.
 */
#include <filesystem>

#include "internal/services/projectsvc/ownedroot.h"

namespace fenwyr::projectsvc {

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

}  // namespace fenwyr::projectsvc
