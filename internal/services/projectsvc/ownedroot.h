#pragma once

// Folders that belong to the client itself. A project rooted in one of them would let an agent
// working in that project rewrite the client's own program, update cache, records or credentials.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::projectsvc {

inline constexpr std::string_view kInsideStateDir =
    "project root must not be inside the client data or credential directory";
inline constexpr std::string_view kHoldsStateDir =
    "project root must not contain the client data or credential directory";

// `path` made absolute against the working directory and cleaned lexically ("." and ".."
// elements, repeated and trailing "/" removed).
base::Result<std::string> AbsPath(std::string_view path);

// `path` with every link resolved when that succeeds, else its cleaned absolute form.
std::string RealOrClean(std::string_view path);

// True when `path` is `dir` or lies inside it, by whole elements and case-sensitively, as the
// file system compares names. Both are expected in the same (real or cleaned) form.
bool IsWithin(std::string_view path, std::string_view dir);

// The folder of the running executable; empty when it cannot be read.
std::string ExecutableDir();

// True when the path is not blank and its cleaned form or one of its ancestors is named
// "*.update-cas" (any letter case), or it is the executable's folder or lies inside it.
bool IsClientOwnedProjectRoot(std::string_view path);

// The folders that hold the client's state: the data directory and the credential folder, each in
// real form where it exists. A folder that cannot be resolved is left out. A database file the
// user placed elsewhere does not make its folder the client's: that folder is the user's.
std::vector<std::string> ClientStateDirs();

// The refusal text when a project or session root `path` is one of `state_dirs` (from
// ClientStateDirs), lies inside one, or holds one; empty otherwise.
std::string StateDirRefusal(const std::vector<std::string>& state_dirs, std::string_view path);

}  // namespace fenwyr::projectsvc
