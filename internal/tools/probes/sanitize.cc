#include "internal/tools/probes/sanitize.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"

namespace fenwyr::probes {
namespace {

// Names that are dropped whatever else holds.
constexpr std::array<std::string_view, 67> kDenied = {
    "account_name",
    "address",
    "battery_count",
    "battery_percent",
    "bssid",
    "busy_percent",
    "command_line",
    "command_output",
    "critical_count",
    "cycle_count",
    "design_capacity",
    "device",
    "device_count",
    "device_id",
    "device_name",
    "dns_server",
    "engine_busy_percent",
    "env",
    "file_contents",
    "full_charge_capacity",
    "full_lifetime_bucket",
    "full_lifetime_seconds",
    "gateway",
    "home",
    "home_dir",
    "home_path",
    "host_name",
    "hostname",
    "id",
    "interface_count",
    "ip",
    "ip_address",
    "loopback_count",
    "mac",
    "mac_address",
    "manufacturer",
    "model",
    "name",
    "network_name",
    "path",
    "pid",
    "power_plan",
    "power_profile",
    "process",
    "raw",
    "raw_error",
    "read_bytes_per_second",
    "read_ops_per_second",
    "registry_path",
    "sensor_count",
    "serial",
    "serial_number",
    "ssid",
    "sysfs_path",
    "temperature_celsius_avg",
    "temperature_celsius_max",
    "time_remaining_seconds",
    "up_count",
    "user",
    "user_name",
    "uuid",
    "vendor",
    "vram_used_percent",
    "wifi_network",
    "wifi_ssid",
    "write_bytes_per_second",
    "write_ops_per_second",
};

// Names that hold an identifier word but only say whether something is there.
constexpr std::array<std::string_view, 23> kAllowed = {
    "address_read_failure_present",
    "address_summary_categories",
    "command_output_included",
    "computer_rename_pending",
    "env_summary",
    "file_rename_pending",
    "handle_names_included",
    "hostname_set",
    "ipv4_available",
    "ipv6_available",
    "known_user_env_present",
    "link_local_address_present",
    "max_name_length_bucket",
    "path_entries_bucket",
    "path_set",
    "paths_included",
    "policy_names_included",
    "private_address_present",
    "process_id_available",
    "product_names_included",
    "public_address_present",
    "registry_paths_included",
    "standard_user_hint",
};

struct Rule {
  Rule(const char* p, const char* r) : pattern(p), replacement(r) {}
  RE2 pattern;
  std::string replacement;
};

struct Tables {
  std::unordered_set<std::string_view> denied{kDenied.begin(), kDenied.end()};
  std::unordered_set<std::string_view> allowed{kAllowed.begin(), kAllowed.end()};
  RE2 identifier{
      R"((?i)(^|_)(account|address|bssid|cmdline|commandline|command_line|command_output|deviceid|device_id|dns_server|env|gateway|home|homedir|home_dir|host_name|hostname|id|ip|ipaddress|ip_address|mac|macaddress|mac_address|model|name|path|pid|raw|registry|registrypath|registry_path|serial|serialnumber|serial_number|ssid|user|user_name|username|wifi)(_|$))"};
  // The label and its separator stay, the value goes.
  RE2 network_name{
      R"re((?i)\b((?:bssid|ssid|wi-?fi(?:\s+network)?|network_name)\s*[:=]?\s*)("[^"]+"|'[^']+'|[^\s,;]+))re"};
  std::deque<Rule> rules;

  Tables() {
    auto add = [this](const char* pattern, const char* replacement) {
      rules.emplace_back(pattern, replacement);
    };
    // A drive-letter path, a UNC path, a sensitive Unix path.
    add(R"re((?i)[a-z]:\\[^\s\"']+)re", "[REDACTED_PATH]");
    add(R"re(\\\\[^\\\s\"']+\\[^\\\s\"']+)re", "[REDACTED_PATH]");
    add(R"re(/((Users|home|root|media|mnt|srv|var|run|sys|proc|etc)(/[^\s\"']*|\b)))re",
        "[REDACTED_PATH]");
    // IPv4, then MAC before IPv6: six colon-joined pairs would read as IPv6 too.
    add(R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re", "[REDACTED_IP]");
    add(R"re((?i)\b[0-9a-f]{2}[:-][0-9a-f]{2}(?:[:-][0-9a-f]{2}){4}\b)re", "[REDACTED_MAC]");
    // The compressed form ("fe80::1", "2001:db8::7", "::1"), which the next rule misses: "::"
    // with a group on at least one side.
    add(R"re((?i)\b[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}\b)?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}\b)re",
        "[REDACTED_IP]");
    add(R"re((?i)\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f]{0,4}\b)re", "[REDACTED_IP]");
    add(R"re((?i)\b(HKLM|HKEY_LOCAL_MACHINE|HKCU|HKEY_CURRENT_USER|HKCR|HKEY_CLASSES_ROOT|HKU|HKEY_USERS|CurrentControlSet)\\[^\s\"']*)re",
        "[REDACTED_PATH]");
  }
};

// Built at first use and never destroyed: a probe that outlives its aggregate call may still
// sanitize while the process exits.
const Tables& T() {
  static const Tables* tables = new Tables();
  return *tables;
}

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string NormalizeAggregateFieldName(std::string_view name) {
  name = base::TrimSpace(name);
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A lower-case letter or digit followed by a capital starts a new word.
    if (i > 0 && IsUpper(c) && IsLowerOrDigit(name[i - 1])) out += '_';
    if (c == '-' || c == '.' || c == ' ') {
      out += '_';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool IsAggregateForbiddenFieldName(std::string_view name) {
  const Tables& t = T();
  const std::string normalized = NormalizeAggregateFieldName(name);
  if (t.denied.contains(normalized)) return true;
  if (t.allowed.contains(normalized)) return false;
  return RE2::PartialMatch(normalized, t.identifier);
}

namespace {

// Replaces every path under `root` (the root itself, or it followed by "/") in `s`.
void RedactUnder(std::string& s, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // "/" or a one-letter root would take every path.
  if (root.size() < 2 || root.front() != '/') return;
  // A path ends at the first character that cannot continue a name in it ("prj:3", "prj, then",
  // "`prj`"); bytes of a UTF-8 name continue it.
  auto ends_path = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return !(std::isalnum(u) || u >= 0x80 || c == '/' || c == '.' || c == '_' || c == '-' ||
             c == '+' || c == '~' || c == '@' || c == '%');
  };
  for (size_t at = s.find(root); at != std::string::npos; at = s.find(root, at)) {
    const size_t after = at + root.size();
    if (after < s.size() && s[after] != '/' && !ends_path(s[after])) {
      at = after;
      continue;
    }
    size_t end = after;
    while (end < s.size() && !ends_path(s[end])) ++end;
    s.replace(at, end - at, "[REDACTED_PATH]");
    at += std::string_view("[REDACTED_PATH]").size();
  }
}

}  // namespace

std::string SanitizeAggregateStringValue(std::string_view text,
                                         const std::vector<std::string>& private_roots) {
  const Tables& t = T();
  std::string out = redact::SanitizeContent(text);
  // The user's own folders, wherever they lie: the home folder and the project's root.
  if (const char* home = std::getenv("HOME"); home != nullptr) RedactUnder(out, home);
  for (const std::string& root : private_roots) RedactUnder(out, root);
  RE2::GlobalReplace(&out, t.network_name, R"(\1[REDACTED_IDENTIFIER])");
  for (const Rule& rule : t.rules) RE2::GlobalReplace(&out, rule.pattern, rule.replacement);
  return out;
}

nlohmann::json SanitizeAggregateDecodedValue(const base::Json& value,
                                             const std::vector<std::string>& private_roots) {
  using Type = base::Json::value_t;
  switch (value.type()) {
    case Type::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (IsAggregateForbiddenFieldName(key) || redact::IsSensitiveKeyName(key)) continue;
        out[key] = SanitizeAggregateDecodedValue(it.value(), private_roots);
      }
      return out;
    }
    case Type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const base::Json& e : value) {
        out.push_back(SanitizeAggregateDecodedValue(e, private_roots));
      }
      return out;
    }
    case Type::string:
      return SanitizeAggregateStringValue(value.get_ref<const std::string&>(), private_roots);
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<int64_t>();
    case Type::number_unsigned:
      return value.get<uint64_t>();
    case Type::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

std::optional<nlohmann::json> ParseSnapshotOutputForAggregate(
    std::string_view text, const std::vector<std::string>& private_roots) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto parsed = base::ParseJSON(text);
  if (!parsed) parsed = base::ParseJSON(redact::SanitizeContent(text));
  if (!parsed) return nlohmann::json(std::string(kSnapshotOutputUnparseable));
  return SanitizeAggregateDecodedValue(*parsed, private_roots);
}

}  // namespace fenwyr::probes
