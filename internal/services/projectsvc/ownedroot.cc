/*
 * Decides whether a folder belongs to the client. Paths are made absolute and cleaned as text,
 * then resolved through links where that works, so that containment becomes a prefix test on whole
 * elements. IsClientOwnedProjectRoot covers the program and its update cache, while
 * StateDirRefusal compares against the list ClientStateDirs builds.
 */
#include "internal/services/projectsvc/ownedroot.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/credstore/credstore.h"
#include "internal/storage/config.h"

namespace fenwyr::projectsvc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateCacheSuffix = ".update-cas";

// Lexical cleaning of an absolute path: "/a/./b/../c/" becomes "/a/c".
std::string Clean(std::string_view abs) {
  std::vector<std::string> parts;
  for (const auto& part : base::Split(abs, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::Fail(base::ErrnoError("getwd", ec.value()));
  return Clean(cwd.string() + "/" + std::string(path));
}

std::string RealOrClean(std::string_view path) {
  auto abs = AbsPath(path);
  if (!abs) return "";
  std::error_code ec;
  fs::path real = fs::canonical(*abs, ec);
  return ec ? *abs : real.string();
}

bool IsWithin(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty()) return false;
  // The root already ends in "/", so the boundary test below would look one character too far and
  // reject "/a".
  if (dir == "/") return path.front() == '/';
  if (!path.starts_with(dir)) return false;
  // The boundary keeps siblings apart: "/a/bc" starts with "/a/b", but the next character is "c",
  // not "/".
  return path.size() == dir.size() || path[dir.size()] == '/';
}

bool IsClientOwnedProjectRoot(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  auto abs = AbsPath(path);
  if (!abs) return false;
  // Walks from the path up to the root. The root has no relative part, which ends the loop; its
  // parent is itself.
  for (fs::path p(*abs); p.has_relative_path(); p = p.parent_path()) {
    if (base::ToLowerASCII(p.filename().string()).ends_with(kUpdateCacheSuffix)) {
      return true;
    }
  }
  const std::string exe_dir = ExecutableDir();
  if (exe_dir.empty()) return false;
  return IsWithin(RealOrClean(*abs), RealOrClean(exe_dir));
}

std::vector<std::string> ClientStateDirs() {
  std::vector<std::string> dirs;
  auto add = [&](const base::Result<std::string>& dir) {
    if (dir && !dir->empty()) dirs.push_back(RealOrClean(*dir));
  };
  add(storage::UserDataDir());
  add(credstore::Dir());
  return dirs;
}

std::string StateDirRefusal(const std::vector<std::string>& state_dirs, std::string_view path) {
  const std::string real = RealOrClean(path);
  if (real.empty()) return "";
  for (const auto& dir : state_dirs) {
    // A path equal to `dir` passes both tests, so this order reports it as inside.
    if (IsWithin(real, dir)) return std::string(kInsideStateDir);
    if (IsWithin(dir, real)) return std::string(kHoldsStateDir);
  }
  return "";
}

}  // namespace fenwyr::projectsvc
