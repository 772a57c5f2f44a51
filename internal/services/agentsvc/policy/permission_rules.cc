#include "internal/services/agentsvc/policy/permission_rules.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/policy/preference.h"

namespace fenwyr::agentsvc::policy {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

constexpr std::string_view kPermissionRulesKey = "permission_rules";

PolicyCache<std::vector<PermissionRule>>& RulesCache() {
  static auto* cache = new PolicyCache<std::vector<PermissionRule>>();
  return *cache;
}

std::string GlobText(std::string_view s) {
  std::string out = ToLowerASCII(TrimSpace(s));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool IsPathKey(std::string_view key) {
  const std::string k = ToLowerASCII(TrimSpace(key));
  for (std::string_view name : {"path", "paths", "dir", "directory", "file_path", "filepath",
                                "source_path", "target_path", "dest_path"}) {
    if (k == name) return true;
  }
  return false;
}

// A path glob holds for the path as the call writes it, and for the same path written cleanly
// ("./src/x", "a/../src/x" and "src//x" are "src/x"), so "./src/*" and "src/*" are one rule. The
// tools read every path beneath the project root, so no spelling with the root in it names the
// same file.
bool PathGlobMatches(std::string_view glob, std::string_view value) {
  if (TrimSpace(glob).empty()) return true;
  if (PermGlobMatch(glob, value)) return true;
  // Both cleaned: the last spelling is the clean one.
  std::string g = GlobText(glob);
  if (g != "*") g = NormalizeDirPath(g);
  return PermGlobMatch(g, PathSpellings(value).back());
}

// A place a call reaches, absolute, spelled as a call names it: beneath the root, relative to it.
std::string ReachedPathSpelling(std::string_view abs_path, std::string_view project_root) {
  std::string cleaned = NormalizeDirPath(TrimSpace(abs_path));
  const std::string_view root_text = TrimSpace(project_root);
  if (root_text.empty() || !cleaned.starts_with("/")) return cleaned;
  const std::string root = NormalizeDirPath(root_text);
  if (cleaned == root) return ".";
  const std::string prefix = root == "/" ? root : root + "/";
  if (cleaned.starts_with(prefix)) return cleaned.substr(prefix.size());
  return cleaned;
}

// One argument condition of a rule. The user's key names a field in whatever letter case it was
// written, as it always did; a call's keys are the tool's own (the gate refuses a client tool's
// field in another case), but an external tool's data may hold several spellings of one key.
// Which of them the tool reads is not ours to know: an allow needs every spelling to match, a
// deny or an ask any one of them.
bool ArgumentMatches(std::string_view action, const PermArgMatcher& m, const base::Json& args) {
  std::vector<std::string> values;
  for (const auto& [k, v] : args.items()) {
    if (base::EqualFoldASCII(k, m.key)) {
      values.push_back(v.is_string() ? v.get<std::string>() : base::WriteJSON(v));
    }
  }
  if (values.empty()) values.emplace_back();
  const auto one = [&m](const std::string& value) {
    if (m.glob.empty()) return !TrimSpace(value).empty();
    return IsPathKey(m.key) ? PathGlobMatches(m.glob, value) : PermGlobMatch(m.glob, value);
  };
  return action == "allow" ? std::all_of(values.begin(), values.end(), one)
                           : std::any_of(values.begin(), values.end(), one);
}

// `reached`, when given, is a place the call reaches beneath `root`; it stands for the call's
// "path" argument.
bool RuleMatches(const PermissionRule& r, std::string_view tool, std::string_view args_json,
                 std::optional<std::string_view> reached = std::nullopt,
                 std::string_view root = {}) {
  if (!r.enabled || !PermGlobMatch(r.tool_glob, tool)) return false;
  if (!r.path_glob.empty() &&
      !PathGlobMatches(r.path_glob, reached ? ReachedPathSpelling(*reached, root)
                                            : danger::ExtractField(args_json, "path"))) {
    return false;
  }
  if (r.args.empty()) return true;
  auto doc = base::ParseJSON(args_json);
  const base::Json none = base::Json::object();
  const base::Json& args = doc && doc->is_object() ? *doc : none;
  for (const auto& m : r.args) {
    if (!ArgumentMatches(r.action, m, args)) return false;
  }
  return true;
}

std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

void to_json(base::Json& j, const PermArgMatcher& m) {
  j = base::Json::object();
  j["key"] = m.key;
  j["glob"] = m.glob;
}

void from_json(const base::Json& j, PermArgMatcher& m) {
  if (!j.is_object())
    throw base::Json::type_error::create(302, "argument condition must be an object", &j);
  m = {Text(j, "key"), Text(j, "glob")};
}

void to_json(base::Json& j, const PermissionRule& r) {
  j = base::Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["enabled"] = r.enabled;
  j["tool_glob"] = r.tool_glob;
  if (!r.path_glob.empty()) j["path_glob"] = r.path_glob;
  if (!r.args.empty()) j["args"] = r.args;
  j["action"] = r.action;
}

void from_json(const base::Json& j, PermissionRule& r) {
  if (!j.is_object())
    throw base::Json::type_error::create(302, "permission rule must be an object", &j);
  r = {};
  r.id = Text(j, "id");
  r.name = Text(j, "name");
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) r.enabled = it->get<bool>();
  r.tool_glob = Text(j, "tool_glob");
  r.path_glob = Text(j, "path_glob");
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    r.args = it->get<std::vector<PermArgMatcher>>();
  }
  r.action = Text(j, "action");
}

void to_json(base::Json& j, const PermissionRulesConfig& c) {
  j = base::Json::object();
  j["rules"] = c.rules;
}

void from_json(const base::Json& j, PermissionRulesConfig& c) {
  if (!j.is_object())
    throw base::Json::type_error::create(302, "permission rules must be an object", &j);
  c = {};
  if (auto it = j.find("rules"); it != j.end() && !it->is_null()) {
    c.rules = it->get<std::vector<PermissionRule>>();
  }
}

void to_json(base::Json& j, const PermRuleEvalResult& r) {
  j = base::Json::object();
  j["matched"] = r.matched;
  j["rule_id"] = r.rule_id;
  j["rule_name"] = r.rule_name;
  j["rule_action"] = r.rule_action;
  j["final_action"] = r.final_action;
  j["danger_downgraded"] = r.danger_downgraded;
}

std::vector<PermissionRule> NormalizePermissionRules(const std::vector<PermissionRule>& rules) {
  std::vector<PermissionRule> out;
  for (PermissionRule r : rules) {
    r.tool_glob = std::string(TrimSpace(r.tool_glob));
    r.path_glob = std::string(TrimSpace(r.path_glob));
    r.name = std::string(TrimSpace(r.name));
    r.id = std::string(TrimSpace(r.id));
    if (r.action != "allow" && r.action != "deny" && r.action != "ask") continue;
    if (r.tool_glob.empty()) continue;
    std::vector<PermArgMatcher> kept;
    for (const auto& m : r.args) {
      const std::string_view key = TrimSpace(m.key);
      if (key.empty()) continue;
      kept.push_back({std::string(key), std::string(TrimSpace(m.glob))});
    }
    r.args = std::move(kept);
    out.push_back(std::move(r));
  }
  return out;
}

bool PermGlobMatch(std::string_view glob, std::string_view value) {
  const std::string g = GlobText(glob);
  const std::string t = GlobText(value);
  if (g.empty()) return true;
  size_t ti = 0;
  size_t gi = 0;
  size_t star = std::string::npos;
  size_t mark = 0;
  while (ti < t.size()) {
    // A byte of the glob that equals the value's is taken as that byte, a "*" facing a "*" too.
    if (gi < g.size() && (g[gi] == '?' || g[gi] == t[ti])) {
      ++gi;
      ++ti;
    } else if (gi < g.size() && g[gi] == '*') {
      star = gi++;
      mark = ti;
    } else if (star != std::string::npos) {
      gi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

std::vector<std::string> PathSpellings(std::string_view path) {
  std::vector<std::string> out;
  const std::string_view trimmed = TrimSpace(path);
  out.emplace_back(trimmed);
  if (!trimmed.empty()) {
    std::string cleaned = NormalizeDirPath(trimmed);
    if (GlobText(cleaned) != GlobText(trimmed)) out.push_back(std::move(cleaned));
  }
  return out;
}

PermRuleEvalResult EvaluatePermissionRules(const std::vector<PermissionRule>& rules,
                                           std::string_view tool, std::string_view args_json,
                                           std::string_view danger_verdict, std::string_view) {
  const bool user_needed = danger_verdict == "require_user" || danger_verdict == "block";
  for (const auto& r : rules) {
    if (!RuleMatches(r, tool, args_json)) continue;
    PermRuleEvalResult out{true, r.id, r.name, r.action, r.action, false};
    if (r.action == "allow" && user_needed) {
      out.final_action = "ask";
      out.danger_downgraded = true;
    }
    return out;
  }
  return {};
}

PermRuleEvalResult EvaluatePermissionRulesForPath(const std::vector<PermissionRule>& rules,
                                                  std::string_view tool, std::string_view args_json,
                                                  std::string_view path,
                                                  std::string_view project_root) {
  for (const auto& r : rules) {
    if (!RuleMatches(r, tool, args_json, path, project_root)) continue;
    return {true, r.id, r.name, r.action, r.action, false};
  }
  return {};
}

bool AnyDenyRuleFor(const std::vector<PermissionRule>& rules, std::string_view tool) {
  return std::any_of(rules.begin(), rules.end(), [&](const PermissionRule& r) {
    return r.enabled && r.action == "deny" && PermGlobMatch(r.tool_glob, tool);
  });
}

std::vector<PermissionRule> LoadPermissionRules(storage::Holder* holder) {
  return RulesCache().Get([holder]() -> std::optional<std::vector<PermissionRule>> {
    auto row = ReadPolicyRow(holder, kPermissionRulesKey);
    if (!row) return std::nullopt;
    auto doc = *row ? base::ParseJSON(**row) : base::Result<base::Json>(base::Json());
    if (!doc || !doc->is_object()) return std::vector<PermissionRule>{};
    try {
      return NormalizePermissionRules(doc->get<PermissionRulesConfig>().rules);
    } catch (const base::Json::exception&) {
      return std::vector<PermissionRule>{};  // not the record: no rules
    }
  });
}

base::Status SavePermissionRules(storage::Holder* holder,
                                 const std::vector<PermissionRule>& rules) {
  std::vector<PermissionRule> normalized = NormalizePermissionRules(rules);
  const base::Json doc = PermissionRulesConfig{normalized};
  RulesCache().Set(std::move(normalized));
  return WritePolicyRow(holder, kPermissionRulesKey, base::WriteJSON(doc));
}

void ResetPermissionRulesCacheForTesting() { RulesCache().Reset(); }

}  // namespace fenwyr::agentsvc::policy
