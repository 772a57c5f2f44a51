#pragma once

// Reading the kernel's device tree (/sys) and small state files through the reader seams.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/tools/probes/readers.h"

namespace fenwyr::probes {

// `dir`/`name`, followed by `tail` ("/class"), built in one string.
inline std::string Under(std::string_view dir, std::string_view name, std::string_view tail = "") {
  std::string path;
  path.reserve(dir.size() + 1 + name.size() + tail.size());
  path.append(dir).append("/").append(name).append(tail);
  return path;
}

// The entries of a directory such as a device class; none when the directory is not there (no
// such device was ever registered), an error when it cannot be read.
inline base::Result<std::vector<std::string>> ListOrNone(const Readers& r, const std::string& dir) {
  const auto there = r.exists(dir);
  if (!there) return base::Fail(there.error());
  if (!*there) return std::vector<std::string>();
  return r.list_dir(dir);
}

// An attribute's value without its surrounding white space; nullopt when it cannot be read.
inline std::optional<std::string> Attribute(const Readers& r, const std::string& path) {
  auto text = r.read_file(path);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

}  // namespace fenwyr::probes
