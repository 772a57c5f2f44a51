#pragma once

// The interface's client of the service's routines (named standing instructions for the agent,
// for one project root or global, with a permission preset), and the source of the merged
// instructions that a session of a project starts with. Nothing is kept locally.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/services/svcclient/svcclient.h"

namespace fenwyr::routinesvc {

// Fetching the instructions for a session's start never waits longer than this.
inline constexpr std::chrono::milliseconds kInstructionsTimeout{10'000};

struct PermissionEntry {
  std::string pattern;
  bool enabled = false;
  std::string reason;
};
void to_json(base::Json& j, const PermissionEntry& e);
void from_json(const base::Json& j, PermissionEntry& e);

struct PermissionRules {
  std::string mode;
  std::vector<PermissionEntry> command_whitelist, command_blacklist, dir_whitelist, dir_blacklist;
};
void to_json(base::Json& j, const PermissionRules& p);
void from_json(const base::Json& j, PermissionRules& p);

struct Routine {
  std::string id, project_root, name, description, instructions;
  std::optional<PermissionRules> permissions;  // null when the routine has none
  bool enabled = false;
  bool default_enabled = false;
  int64_t created_at_ms = 0;  // read from the service, never sent
  int64_t updated_at_ms = 0;  // read from the service, never sent
};
void to_json(base::Json& j, const Routine& r);
// Missing keys read as empty; a missing or null "permissions" as none.
void from_json(const base::Json& j, Routine& r);

// The enabled routines' instructions, each under a heading with its name and scope, in list
// order, separated by a blank line; empty when no routine contributes.
std::string MergeRoutineInstructions(const std::vector<Routine>& routines);

// The routine calls bound to the interface, and the merged instructions of a project.
class Service {
 public:
  // `tokens` may be null; the configured URL is trimmed and may be empty (then the signed-in
  // user's stored URL is used).
  Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url = "",
          std::chrono::milliseconds instructions_timeout = kInstructionsTimeout);

  // Bound to the interface.
  base::Result<std::vector<Routine>> ListRoutines(const std::string& project_root,
                                                  bool include_global);
  base::Result<Routine> GetRoutine(const std::string& id);
  base::Result<std::string> UpsertRoutine(const Routine& routine);
  base::Status DeleteRoutine(const std::string& id);
  base::Status SetRoutineEnabled(const std::string& id, bool enabled);
  // Also what a session's start asks for (the agent service's routine bridge). Never fails:
  // without routines, or when they cannot be fetched in time, the text is empty.
  std::string EnabledRoutineInstructions(const std::string& project_root);

 private:
  base::Result<std::vector<Routine>> List(const base::Context& ctx, const std::string& project_root,
                                          bool include_global);

  svcclient::Resolver resolver_;
  std::chrono::milliseconds instructions_timeout_;
};

}  // namespace fenwyr::routinesvc
