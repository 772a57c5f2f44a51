/*
 * Decides whether commands and directories pass the user's lists, and loads, normalises and saves
 * those lists. Loading lays the stored row over the defaults and goes through a process-wide
 * cache, which saving fills before it writes the row. A tool call is reduced to the programs it
 * names and those they start in turn; each must pass the blacklist and then the whitelist. A
 * directory path is first cleaned as text, then compared with a pattern component by component. In
 * both kinds of check the blacklist comes first, and a whitelist restricts nothing until one of
 * its entries is enabled.
 */
#include "internal/services/agentsvc/policy/access_policy.h"

#include <algorithm>
#include <memory>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/danger/inner_commands.h"
#include "internal/services/agentsvc/policy/glob.h"
#include "internal/services/agentsvc/policy/preference.h"

namespace fenwyr::agentsvc::policy {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

constexpr std::string_view kAccessPolicyKey = "access_policy";

// Allocated once and never freed, so a call made while static objects are being destroyed still
// finds a live cache.
PolicyCache<AccessPolicyConfig>& AccessCache() {
  static auto* cache = new PolicyCache<AccessPolicyConfig>();
  return *cache;
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Disabled entries stay in the list, so what the user switched off is still there to switch on
// after a save.
std::vector<PolicyEntry> NormalizeList(const std::vector<PolicyEntry>& list) {
  std::vector<PolicyEntry> out;
  for (const auto& e : list) {
    const std::string_view pattern = TrimSpace(e.pattern);
    if (pattern.empty()) continue;
    out.push_back({std::string(pattern), e.enabled, std::string(TrimSpace(e.reason))});
  }
  return out;
}

// A missing key leaves `out` as the caller set it, null empties it, and an array replaces it
// whole; nothing is merged. A value of the wrong type throws a JSON exception after `out` has been
// cleared, so a caller that catches it must not go on using the list.
void ListFromJson(const base::Json& j, const char* key, std::vector<PolicyEntry>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out.clear();
  if (it->is_null()) return;
  out = it->get<std::vector<PolicyEntry>>();
}

// Text that does not parse, or parses to something other than an object, becomes an empty object:
// later lookups find nothing and need no checks of their own.
base::Json ArgsObject(std::string_view args_json) {
  auto doc = base::ParseJSON(args_json);
  return doc && doc->is_object() ? std::move(*doc) : base::Json::object();
}

// The trimmed text member under exactly `key`, as the tools read it; none or one.
std::vector<std::string> TextMembers(const base::Json& doc, std::string_view key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) {
    out.emplace_back(TrimSpace(it->get_ref<const std::string&>()));
  }
  return out;
}

// Expects separators already turned into "/". "D:/" counts as absolute, while a bare "D:" does
// not.
bool IsAbsolute(std::string_view p) {
  return p.starts_with("/") || (p.size() >= 3 && p[1] == ':' && p[2] == '/');
}

// Splits at "/" and drops empty and "." parts: "/a//./b" gives "a", "b". A ".." would be kept, so
// paths have to be normalised first. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Matches pattern components from `pi` on against path components from `si` on. The pattern
// running out first is a match, which is how naming a directory covers everything below it; the
// path running out first is not, unless only "**" is left.
bool MatchFrom(const std::vector<std::string_view>& pat, size_t pi,
               const std::vector<std::string_view>& path, size_t si) {
  if (pi == pat.size()) return true;
  if (pat[pi] == "**") {
    for (size_t k = si; k <= path.size(); ++k) {
      if (MatchFrom(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (si >= path.size() || !GlobMatches(pat[pi], path[si])) return false;
  return MatchFrom(pat, pi + 1, path, si + 1);
}

// The first enabled blacklist entry naming the path, case folded: a deny list errs on the side
// of refusing.
std::optional<std::string> DirBlacklistDenied(const AccessPolicyConfig& policy,
                                              std::string_view cleaned) {
  for (const auto& e : policy.dir_blacklist) {
    if (!e.enabled || !MatchDirPattern(e.pattern, cleaned, /*fold_case=*/true)) continue;
    // An entry without a reason of its own is reported by its pattern, so the user can find it in
    // the list.
    return e.reason.empty() ? "路径命中目录黑名单：" + e.pattern : e.reason;
  }
  return std::nullopt;
}

base::Status Denied(std::string reason) {
  return base::Fail(base::Error::WithCause(std::move(reason), DirectoryDenied()));
}

}  // namespace

void to_json(base::Json& j, const PolicyEntry& e) {
  j = base::Json::object();
  j["pattern"] = e.pattern;
  j["enabled"] = e.enabled;
  if (!e.reason.empty()) j["reason"] = e.reason;
}

// Members that are missing or null keep their defaults, so an entry without "enabled" is read as
// disabled. A member of the wrong type throws.
void from_json(const base::Json& j, PolicyEntry& e) {
  e = {};
  if (!j.is_object())
    throw base::Json::type_error::create(302, "policy entry must be an object", &j);
  if (auto it = j.find("pattern"); it != j.end() && !it->is_null())
    e.pattern = it->get<std::string>();
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) e.enabled = it->get<bool>();
  if (auto it = j.find("reason"); it != j.end() && !it->is_null())
    e.reason = it->get<std::string>();
}

void to_json(base::Json& j, const AccessPolicyConfig& c) {
  j = base::Json::object();
  j["command_whitelist"] = c.command_whitelist;
  j["command_blacklist"] = c.command_blacklist;
  j["dir_whitelist"] = c.dir_whitelist;
  j["dir_blacklist"] = c.dir_blacklist;
}

void from_json(const base::Json& j, AccessPolicyConfig& c) {
  if (!j.is_object())
    throw base::Json::type_error::create(302, "access policy must be an object", &j);
  // Starts from empty lists, whereas LoadAccessPolicy runs the same ListFromJson calls on top of
  // the defaults. Reading a stored row through this function would therefore lose the default
  // blacklist when the row leaves it out.
  c = {};
  ListFromJson(j, "command_whitelist", c.command_whitelist);
  ListFromJson(j, "command_blacklist", c.command_blacklist);
  ListFromJson(j, "dir_whitelist", c.dir_whitelist);
  ListFromJson(j, "dir_blacklist", c.dir_blacklist);
}

AccessPolicyConfig DefaultAccessPolicy() {
  // The Linux tools of the dangers a user never wants an agent near: partition tables, wiping
  // or formatting a device, snapshots and backups, the boot loader. Each reason is written in
  // both of the interface's languages, English first.
  const std::string partitions =
      "Changing the partition table cannot be undone and can leave the whole disk unmountable / "
      "分区表操作不可逆，可使整块磁盘不可挂载";
  const std::string snapshots =
      "Removing volumes or snapshots destroys the data and the restore points they hold / "
      "删除卷或快照会销毁其中的数据与还原点";
  const std::string boot =
      "Rewriting the boot configuration can leave the system unable to start / "
      "改写启动配置可导致系统无法引导";
  AccessPolicyConfig c;
  // The names are compared with a command's base name as well as its full text, so
  // "/usr/sbin/parted" is covered by "parted". The "*" in "mkfs*" takes in variants such as
  // "mkfs.ext4".
  c.command_blacklist = {
      {"fdisk", true, partitions},
      {"sfdisk", true, partitions},
      {"cfdisk", true, partitions},
      {"gdisk", true, partitions},
      {"sgdisk", true, partitions},
      {"parted", true, partitions},
      {"wipefs", true,
       "Wiping a device's signatures reaches far beyond the project and cannot be rolled back / "
       "擦除设备签名，作用域远超项目目录且无法回滚"},
      {"mkfs*", true,
       "Creating a file system erases all data on the target device / "
       "创建文件系统会清空目标设备上的全部数据"},
      {"lvremove", true, snapshots},
      {"snapper", true, snapshots},
      {"timeshift", true,
       "Deleting system backups destroys the way to restore the machine / "
       "删除系统备份会销毁离机恢复路径"},
      {"grub-install", true, boot},
      {"update-grub", true, boot},
      {"efibootmgr", true, boot},
  };
  return c;
}

AccessPolicyConfig NormalizeAccessPolicy(AccessPolicyConfig c) {
  c.command_whitelist = NormalizeList(c.command_whitelist);
  c.command_blacklist = NormalizeList(c.command_blacklist);
  c.dir_whitelist = NormalizeList(c.dir_whitelist);
  c.dir_blacklist = NormalizeList(c.dir_blacklist);
  return c;
}

AccessPolicyConfig LoadAccessPolicy(storage::Holder* holder) {
  return AccessCache().Get(
      [holder]() -> std::optional<AccessPolicyConfig> {
        AccessPolicyConfig policy = DefaultAccessPolicy();
        auto row = ReadPolicyRow(holder, kAccessPolicyKey);
        // A failed read gives no value instead of the defaults, which keeps "could not be read"
        // apart from "nothing stored". A row that is simply absent turns into a null document on
        // the next line and ends as the defaults.
        if (!row) return std::nullopt;
        auto doc = *row ? base::ParseJSON(**row) : base::Result<base::Json>(base::Json());
        if (!doc || !doc->is_object()) return policy;
        // A list of the wrong type can throw after earlier lists have already been replaced. The
        // handler therefore returns fresh defaults and not the half-filled `policy`.
        try {
          // A list the document leaves out keeps its default.
          ListFromJson(*doc, "command_whitelist", policy.command_whitelist);
          ListFromJson(*doc, "command_blacklist", policy.command_blacklist);
          ListFromJson(*doc, "dir_whitelist", policy.dir_whitelist);
          ListFromJson(*doc, "dir_blacklist", policy.dir_blacklist);
          return NormalizeAccessPolicy(std::move(policy));
        } catch (const base::Json::exception&) {
          return DefaultAccessPolicy();  // not the record: the defaults stand
        }
      },
      DefaultAccessPolicy());
}

base::Status SaveAccessPolicy(storage::Holder* holder, const AccessPolicyConfig& config) {
  AccessPolicyConfig normalized = NormalizeAccessPolicy(config);
  // The document has to be built here, because the next line moves `normalized` into the cache.
  const base::Json doc = normalized;
  AccessCache().Set(std::move(normalized));
  return WritePolicyRow(holder, kAccessPolicyKey, base::WriteJSON(doc));
}

void ResetAccessPolicyCacheForTesting() { AccessCache().Reset(); }

bool MatchGlob(std::string_view pattern, std::string_view text) {
  // Both sides are trimmed, lowercased and given forward slashes, so "c:\tools\*" matches
  // "C:/Tools/x".
  const std::string p = Slashes(ToLowerASCII(TrimSpace(pattern)));
  const std::string t = Slashes(ToLowerASCII(TrimSpace(text)));
  if (p.empty()) return false;
  if (WellFormedGlob(p) && GlobMatches(p, t)) return true;
  // Plain equality is also the second chance of a well-formed pattern that failed as a glob:
  // "[ab]" matches the literal text "[ab]" too.
  return p == t;
}

CommandText CommandToolName(std::string_view tool, std::string_view args_json) {
  if (tool != "run_command" && tool != "terminal") return {};
  const base::Json doc = ArgsObject(args_json);
  auto last = [&](std::string_view key) {
    auto all = TextMembers(doc, key);
    return all.empty() ? std::string() : all.back();
  };
  if (tool == "run_command") return {last("name"), true};
  if (last("action") != "create") return {};
  // A terminal may be given its program under either key; "name" counts when "command" is missing
  // or blank. If both are, the text is empty while `applies` is still true.
  std::string command = last("command");
  if (command.empty()) command = last("name");
  return {command, true};
}

// Tries each pattern on the base name and on the whole text, so "fdisk" catches "/usr/sbin/FDISK"
// and a pattern with slashes can still name a path. A command on both lists is refused, since the
// blacklist is read first.
CommandVerdict CommandAllowed(const AccessPolicyConfig& policy, std::string_view command) {
  const std::string base = danger::CommandBaseName(command);
  if (base.empty()) return {false, "命令名为空"};
  const std::string text(command);
  for (const auto& e : policy.command_blacklist) {
    if (!e.enabled || (!MatchGlob(e.pattern, base) && !MatchGlob(e.pattern, text))) continue;
    return {false, e.reason.empty() ? "命令 " + text + " 在黑名单中" : e.reason};
  }
  const bool any_whitelisted =
      std::any_of(policy.command_whitelist.begin(), policy.command_whitelist.end(),
                  [](const PolicyEntry& e) { return e.enabled; });
  // Disabled entries do not make a whitelist: with {"git", disabled} alone, "npm" still passes.
  if (!any_whitelisted) return {};
  for (const auto& e : policy.command_whitelist) {
    if (e.enabled && (MatchGlob(e.pattern, base) || MatchGlob(e.pattern, text))) return {};
  }
  return {false, "命令 " + text + " 不在白名单中"};
}

// Gathers the programs named in the call, then the commands each of them would start, and stops at
// the first refusal. For "sudo" with "fdisk /dev/sda" and the default lists, "sudo" itself passes,
// "fdisk" is found among the inner commands, and its reason becomes the verdict.
CommandCallVerdict CheckCommandCall(const AccessPolicyConfig& policy, std::string_view tool,
                                    std::string_view args_json) {
  if (tool != "run_command" && tool != "terminal") return {};
  const base::Json doc = ArgsObject(args_json);
  std::vector<std::string> programs;
  if (tool == "terminal") {
    const auto actions = TextMembers(doc, "action");
    if (std::find(actions.begin(), actions.end(), "create") == actions.end()) return {};
    // Unlike CommandToolName, which falls back to "name", this checks "command" and "name" both
    // when a call gives the two.
    programs = TextMembers(doc, "command");
  }
  for (auto& name : TextMembers(doc, "name")) programs.push_back(std::move(name));
  // Blank names must go before the loop, as CommandAllowed refuses an empty command; a call left
  // with no program is reported as not applying.
  programs.erase(std::remove(programs.begin(), programs.end(), std::string()), programs.end());
  if (programs.empty()) return {};
  std::vector<std::vector<std::string>> arg_lists;
  if (auto it = doc.find("args"); it != doc.end() && it->is_array()) {
    auto& list = arg_lists.emplace_back();
    // Arguments that are not text are written as JSON, so 5 becomes "5" and each argument keeps
    // its position.
    for (const auto& a : *it)
      list.push_back(a.is_string() ? a.get<std::string>() : base::WriteJSON(a));
  }
  // Without an argument array one empty list is added, so the inner search still runs once for
  // each program.
  if (arg_lists.empty()) arg_lists.emplace_back();
  for (const auto& program : programs) {
    if (auto v = CommandAllowed(policy, program); !v.allowed) return {true, false, v.reason};
    for (const auto& args : arg_lists) {
      const danger::InnerCommands inner = danger::FindInnerCommands(program, args);
      // Counts from 1 because the program itself was judged just above.
      for (size_t i = 1; i < inner.commands.size(); ++i) {
        const std::string_view inner_program = TrimSpace(inner.commands[i].program);
        // A blank inner program is skipped; CommandAllowed would refuse the whole call over it.
        if (inner_program.empty()) continue;
        if (auto v = CommandAllowed(policy, inner_program); !v.allowed) {
          return {true, false, v.reason};
        }
      }
    }
  }
  return {true, true, ""};
}

const base::Error& DirectoryDenied() {
  static const base::Error kDenied = base::Error::Sentinel("directory denied by policy");
  return kDenied;
}

std::string NormalizeDirPath(std::string_view path) {
  const std::string p = Slashes(path);
  if (p.size() >= 3 && p[1] == ':' && p.find_first_not_of('/', 2) == std::string::npos) {
    return p.substr(0, 2) + "/";
  }
  return danger::CleanPath(p);
}

bool MatchDirPattern(std::string_view pattern, std::string_view cleaned_path, bool fold_case) {
  std::string pat = NormalizeDirPath(pattern);
  std::string path = NormalizeDirPath(cleaned_path);
  // "." is what empty text is cleaned to, so a blank pattern or path matches nothing.
  if (pat == "." || path == ".") return false;
  if (fold_case) {
    pat = ToLowerASCII(pat);
    path = ToLowerASCII(path);
  }
  // The root has no components and would be turned away by the empty check below. It covers paths
  // that begin with "/", but not "D:/data".
  if (pat == "/") return path.starts_with("/");
  const auto pc = Components(pat);
  const auto sc = Components(path);
  if (pc.empty()) return false;
  // One malformed component disables the whole pattern. This differs from MatchGlob, where such a
  // pattern still matches its equal text.
  for (auto c : pc) {
    if (c != "**" && !WellFormedGlob(c)) return false;
  }
  // An absolute pattern is anchored at the first component: "/srv/Secret" does not match
  // "/other/srv/Secret".
  if (IsAbsolute(pat)) {
    if (!IsAbsolute(path)) return false;
    // A drive letter is a component of its own; the root "/" is none.
    return MatchFrom(pc, 0, sc, 0);
  }
  // A relative pattern may begin at any depth: "node_modules" matches "/proj/node_modules/x" from
  // start 1. Components are compared whole, so "node_modules2" does not match.
  for (size_t start = 0; start < sc.size(); ++start) {
    if (MatchFrom(pc, 0, sc, start)) return true;
  }
  return false;
}

base::Status DirectoryPolicyCheck(const AccessPolicyConfig& policy, std::string_view path) {
  // Cleaning comes before either list is read, so "/work/../etc/passwd" is judged as "/etc/passwd"
  // and cannot pass for something under "/work". The whitelist's refusal still quotes the path as
  // it was given.
  const std::string cleaned = NormalizeDirPath(path);
  if (auto reason = DirBlacklistDenied(policy, cleaned)) return Denied(*reason);
  const bool any = std::any_of(policy.dir_whitelist.begin(), policy.dir_whitelist.end(),
                               [](const PolicyEntry& e) { return e.enabled; });
  if (!any) return base::Ok();
  // Linux paths are case-sensitive: a whitelist names exactly the directories it allows.
  for (const auto& e : policy.dir_whitelist) {
    if (e.enabled && MatchDirPattern(e.pattern, cleaned, /*fold_case=*/false)) return base::Ok();
  }
  return Denied("路径不在目录白名单内：" + std::string(path));
}

base::Status DirectoryTraversalPolicyCheck(const AccessPolicyConfig& policy,
                                           std::string_view path) {
  if (auto reason = DirBlacklistDenied(policy, NormalizeDirPath(path))) return Denied(*reason);
  return base::Ok();
}

}  // namespace fenwyr::agentsvc::policy
