#pragma once

// Shared between the portable rules (pathguard.cc) and the file-system side (pathguard_linux.cc).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/pathguard/pathguard_testing.h"

namespace fenwyr::pathguard::internal {

// "tools: unsafe path: <detail>", carrying kUnsafePath.
base::Error Unsafe(std::string_view detail);

// The components of a "/"-separated path, empty ones and "." left out.
std::vector<std::string_view> Components(std::string_view path);
// Lexical cleaning with "/" (repeated separators, "." and ".." folded; ".." above "/" dropped;
// "" becomes ".").
std::string CleanPath(std::string_view path);
// `dir` + "/" + `name`, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);
// Made absolute against the working directory and cleaned.
base::Result<std::string> AbsPath(std::string_view path);
// `candidate` relative to `root` when it is the root ("." ) or beneath it (both absolute and
// clean); nullopt otherwise.
std::optional<std::string> RelBeneath(std::string_view root, std::string_view candidate);
// Final element of a clean path ("/" for "/").
std::string_view BaseName(std::string_view path);
std::string_view DirName(std::string_view path);

// The installed policies (null when unset), and the current call's own on this thread.
std::shared_ptr<const PathPolicy> CurrentPathPolicy();
std::shared_ptr<const PathPolicy> CurrentTraversalPolicy();
std::shared_ptr<const PathPolicy> CurrentCallPolicy();

// The places of the sensitive-location table as real folders and files of this machine (the
// home-relative rows below the home directory, the client's own folders), with their reasons.
struct SensitivePlace {
  std::string path;
  std::string reason;
};
std::vector<SensitivePlace> SensitivePlaces();
// Forgets the index of SensitiveHardLinkReason, so the next lookup builds it afresh.
void ResetIdentityIndex();

// The installed walk hook, or null.
const testing::WalkHook* CurrentWalkHook();

}  // namespace fenwyr::pathguard::internal
