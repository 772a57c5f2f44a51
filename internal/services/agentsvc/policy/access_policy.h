#pragma once

// The user's lists of commands and directories the agent may or may not touch, kept in the
// preference "access_policy" and cached once per process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::policy {

struct PolicyEntry {
  std::string pattern;
  bool enabled = false;
  std::string reason;  // left out of the JSON when empty

  bool operator==(const PolicyEntry&) const = default;
};

struct AccessPolicyConfig {
  std::vector<PolicyEntry> command_whitelist;
  std::vector<PolicyEntry> command_blacklist;
  std::vector<PolicyEntry> dir_whitelist;
  std::vector<PolicyEntry> dir_blacklist;

  bool operator==(const AccessPolicyConfig&) const = default;
};

void to_json(base::Json& j, const PolicyEntry& e);
void from_json(const base::Json& j, PolicyEntry& e);
void to_json(base::Json& j, const AccessPolicyConfig& c);
// A list the document does not name is empty; null is empty.
void from_json(const base::Json& j, AccessPolicyConfig& c);

// Seven disk, boot and backup tools refused; the other lists empty.
AccessPolicyConfig DefaultAccessPolicy();
// Drops entries whose pattern is blank, trims patterns and reasons.
AccessPolicyConfig NormalizeAccessPolicy(AccessPolicyConfig c);

// The current policy, read from the store on first use.
AccessPolicyConfig LoadAccessPolicy(storage::Holder* holder);
// Normalises, makes it current at once, then stores it; the store's error is returned.
base::Status SaveAccessPolicy(storage::Holder* holder, const AccessPolicyConfig& config);
void ResetAccessPolicyCacheForTesting();

// The command glob: "*" spans "/", "?" one character, "[...]" a class; case and slashes do not
// count. A malformed pattern matches only its equal text.
bool MatchGlob(std::string_view pattern, std::string_view text);

// The program a command tool would run: "run_command"'s name, a terminal's command on "create".
struct CommandText {
  std::string text;
  bool applies = false;
};
CommandText CommandToolName(std::string_view tool, std::string_view args_json);

struct CommandVerdict {
  bool allowed = true;
  std::string reason;
};
CommandVerdict CommandAllowed(const AccessPolicyConfig& policy, std::string_view command);

// The whole call: the program it names and every program that program runs for it (behind
// sudo, env, xargs, find -exec, or in a shell's inline script) meet both command lists.
// `applies` is false for calls that start no program.
struct CommandCallVerdict {
  bool applies = false;
  bool allowed = true;
  std::string reason;
};
CommandCallVerdict CheckCommandCall(const AccessPolicyConfig& policy, std::string_view tool,
                                    std::string_view args_json);

// The directory checks behind the path guard's hooks. A refusal is an error whose message is
// the reason and that Is(DirectoryDenied()).
const base::Error& DirectoryDenied();
base::Status DirectoryPolicyCheck(const AccessPolicyConfig& policy, std::string_view path);
base::Status DirectoryTraversalPolicyCheck(const AccessPolicyConfig& policy, std::string_view path);

// What the path guard calls for a path it is about to use or walk into.
using DirectoryHook = std::function<base::Status(const std::string& path)>;

// Lexical cleaning of a directory path or pattern: "/" separators (backslashes too), repeated
// separators, "." and ".." resolved, no trailing slash; a drive root keeps its slash ("D:/");
// the empty text gives ".".
std::string NormalizeDirPath(std::string_view path);
// Whether the pattern names the path or a directory above it. `fold_case` compares without
// regard to letter case.
bool MatchDirPattern(std::string_view pattern, std::string_view cleaned_path, bool fold_case);

}  // namespace fenwyr::agentsvc::policy
