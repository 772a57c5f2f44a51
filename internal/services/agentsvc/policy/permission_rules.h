#pragma once

// The user's ordered rules that refuse, allow or always ask for a guarded tool call, kept in the
// preference "permission_rules" and cached once per process. The first enabled rule that
// matches decides.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::policy {

struct PermArgMatcher {
  std::string key;
  std::string glob;  // empty: present and not blank

  bool operator==(const PermArgMatcher&) const = default;
};

struct PermissionRule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string tool_glob;
  std::string path_glob;  // empty: any path
  std::vector<PermArgMatcher> args;
  std::string action;  // allow, deny, ask

  bool operator==(const PermissionRule&) const = default;
};

struct PermissionRulesConfig {
  std::vector<PermissionRule> rules;

  bool operator==(const PermissionRulesConfig&) const = default;
};

struct PermRuleEvalResult {
  bool matched = false;
  std::string rule_id;
  std::string rule_name;
  std::string rule_action;
  std::string final_action;
  bool danger_downgraded = false;

  bool operator==(const PermRuleEvalResult&) const = default;
};

void to_json(base::Json& j, const PermArgMatcher& m);
void from_json(const base::Json& j, PermArgMatcher& m);
void to_json(base::Json& j, const PermissionRule& r);
void from_json(const base::Json& j, PermissionRule& r);
void to_json(base::Json& j, const PermissionRulesConfig& c);
void from_json(const base::Json& j, PermissionRulesConfig& c);
void to_json(base::Json& j, const PermRuleEvalResult& r);

// Keeps the order; drops rules with an unknown action or a blank tool glob and conditions with a
// blank key; trims the texts.
std::vector<PermissionRule> NormalizePermissionRules(const std::vector<PermissionRule>& rules);

// Byte-wise, case and slash insensitive: "*" any run of bytes, "?" one byte; an empty glob
// matches everything. A glob byte equal to the value's is taken as that byte first, so a "*"
// meets a "*" of the value as itself: "a*" does not match "a*b".
bool PermGlobMatch(std::string_view glob, std::string_view value);

// The spellings a path is matched in: as written (trimmed), and cleaned when that differs ("./a",
// "a/../a" and "a//" all give "a").
std::vector<std::string> PathSpellings(std::string_view path);

// `danger_verdict` is the danger gate's action; "require_user" and "block" turn an allow into an
// ask. `project_root` is the session's (paths are matched as the call names them, beneath it).
PermRuleEvalResult EvaluatePermissionRules(const std::vector<PermissionRule>& rules,
                                           std::string_view tool, std::string_view args_json,
                                           std::string_view danger_verdict,
                                           std::string_view project_root = {});

// The rule that decides a path a call reaches as if the call named it as its "path" (a file of a
// search, the real location behind a link); the danger verdict plays no part. A user's "deny"
// applies to every path a tool touches.
PermRuleEvalResult EvaluatePermissionRulesForPath(const std::vector<PermissionRule>& rules,
                                                  std::string_view tool, std::string_view args_json,
                                                  std::string_view path,
                                                  std::string_view project_root);
// Whether an enabled "deny" rule could apply to `tool`.
bool AnyDenyRuleFor(const std::vector<PermissionRule>& rules, std::string_view tool);

std::vector<PermissionRule> LoadPermissionRules(storage::Holder* holder);
// Normalises, makes them current at once, then stores them; the store's error is returned.
base::Status SavePermissionRules(storage::Holder* holder, const std::vector<PermissionRule>& rules);
void ResetPermissionRulesCacheForTesting();

}  // namespace fenwyr::agentsvc::policy
