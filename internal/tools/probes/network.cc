#include "internal/tools/probes/network.h"

#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
namespace {

constexpr std::string_view kInterfacesFailed = "network_interfaces_failed";

// The IPv4 address, also of an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> V4(const NetAddress& a) {
  const std::vector<uint8_t>& b = a.bytes;
  if (b.size() == 4) return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  if (b.size() == 16 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
      b[10] == 0xff && b[11] == 0xff) {
    return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

std::string_view Category(const NetInterface& i) {
  if (i.loopback) return "loopback_interface";
  if (i.point_to_point) return "point_to_point_interface";
  return "network_interface";
}

base::Json SortedList(std::vector<std::string_view> v) {
  std::sort(v.begin(), v.end());
  base::Json j = base::Json::array();
  for (std::string_view s : v) j.push_back(s);
  return j;
}

void AddOnce(std::vector<std::string_view>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

base::Json NetworkRecord(const std::vector<NetInterface>& interfaces) {
  int64_t total = 0;
  int64_t up = 0;
  int64_t loopback = 0;
  int64_t non_loopback_up = 0;
  bool has_broadcast = false;
  bool has_multicast = false;
  bool has_point_to_point = false;
  bool address_failure = false;
  std::vector<std::string_view> categories;
  std::vector<std::string_view> classes;
  for (const NetInterface& i : interfaces) {
    AddOnce(categories, Category(i));
    ++total;
    up += i.up ? 1 : 0;
    loopback += i.loopback ? 1 : 0;
    non_loopback_up += i.up && !i.loopback ? 1 : 0;
    has_broadcast = has_broadcast || i.broadcast;
    has_multicast = has_multicast || i.multicast;
    has_point_to_point = has_point_to_point || i.point_to_point;
    if (!i.addresses_read) {
      address_failure = true;
      continue;
    }
    for (const NetAddress& a : i.addresses) {
      if (std::string_view c = AddressClass(a); !c.empty()) AddOnce(classes, c);
    }
  }
  base::Json j = base::Json::object();
  j["interface_count_bucket"] = SmallCountBucket(total);
  j["up_count_bucket"] = SmallCountBucket(up);
  j["loopback_count_bucket"] = SmallCountBucket(loopback);
  j["non_loopback_up_count_bucket"] = SmallCountBucket(non_loopback_up);
  j["has_loopback"] = loopback > 0;
  j["has_broadcast"] = has_broadcast;
  j["has_multicast"] = has_multicast;
  j["has_point_to_point"] = has_point_to_point;
  if (!categories.empty()) j["interface_categories"] = SortedList(std::move(categories));
  if (!classes.empty()) j["address_summary_categories"] = SortedList(std::move(classes));
  if (address_failure) j["address_read_failure_present"] = true;
  return j;
}

base::Json Optional(const std::optional<bool>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}

base::Json ConnectivityRecord(const std::vector<NetInterface>& interfaces,
                              const ConnectivityHints& hints) {
  int64_t up = 0;
  bool ipv4 = false;
  bool ipv6 = false;
  bool private_present = false;
  bool public_present = false;
  bool link_local_present = false;
  std::string error = hints.error;
  for (const NetInterface& i : interfaces) {
    if (!i.up || i.loopback) continue;
    ++up;
    if (!i.addresses_read) {
      if (error.empty()) error = "address_read_partial";
      continue;
    }
    for (const NetAddress& a : i.addresses) {
      const std::string_view c = AddressClass(a);
      if (c.empty() || c == "loopback" || c == "unknown") continue;
      if (V4(a)) {
        ipv4 = true;
      } else {
        ipv6 = true;
      }
      if (c.starts_with("private_")) {
        private_present = true;
      } else if (c.starts_with("link_local_")) {
        link_local_present = true;
      } else {
        public_present = true;
      }
    }
  }
  const bool link_local_only = up > 0 && link_local_present && !private_present && !public_present;
  const bool ready = up > 0 && (ipv4 || ipv6) && !link_local_only &&
                     hints.default_route.value_or(true) && hints.dns_configured.value_or(true);

  base::Json j = base::Json::object();
  j["supported"] = true;
  j["non_loopback_up"] = up > 0;
  j["non_loopback_up_count_bucket"] = SmallCountBucket(up);
  j["ipv4_available"] = ipv4;
  j["ipv6_available"] = ipv6;
  j["private_address_present"] = private_present;
  j["public_address_present"] = public_present;
  j["link_local_address_present"] = link_local_present;
  j["link_local_only_hint"] = link_local_only;
  j["default_route_present"] = Optional(hints.default_route);
  j["dns_configured"] = Optional(hints.dns_configured);
  if (hints.dns_configured) j["dns_resolver_count_bucket"] = SmallCountBucket(hints.dns_servers);
  j["network_ready_hint"] = ready;
  j["limited_connectivity_hint"] = !ready && up > 0;
  j["external_probe_performed"] = false;
  j["active_dns_lookup_performed"] = false;
  base::Json sources = base::Json::object();
  sources["interfaces_checked"] = true;
  sources["default_route_checked"] = hints.route_checked;
  sources["dns_config_checked"] = hints.dns_checked;
  j["sources"] = std::move(sources);
  if (!error.empty()) j["error"] = error;
  return j;
}

}  // namespace

std::string_view AddressClass(const NetAddress& a) {
  const std::vector<uint8_t>& b = a.bytes;
  if (b.empty()) return "";
  if (const auto v4 = V4(a)) {
    const auto& x = *v4;
    if (x[0] == 127) return "loopback";
    if (x[0] == 10 || (x[0] == 172 && (x[1] & 0xf0) == 16) || (x[0] == 192 && x[1] == 168)) {
      return "private_ipv4";
    }
    if ((x[0] == 169 && x[1] == 254) || (x[0] == 224 && x[1] == 0 && x[2] == 0)) {
      return "link_local_ipv4";
    }
    return "public_ipv4";
  }
  if (b.size() != 16) return "unknown";
  if (std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1) {
    return "loopback";
  }
  if ((b[0] & 0xfe) == 0xfc) return "private_ipv6";
  // Unicast fe80::/10, and multicast of link-local scope.
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 2)) {
    return "link_local_ipv6";
  }
  return "public_ipv6";
}

tools::ToolResult NetworkSnapshot(const Readers& r, std::string_view args, const std::string&) {
  constexpr std::string_view kTool = "network_snapshot";
  if (auto failed = CheckProbeArgs(kTool, args)) return *std::move(failed);
  const auto interfaces = r.interfaces();
  if (!interfaces) return tools::Failure(tools::kUpstreamError, std::string(kInterfacesFailed));
  return RunProbe(kTool, "", [&] { return NetworkRecord(*interfaces); });
}

tools::ToolResult ConnectivitySnapshot(const Readers& r, std::string_view args,
                                       const std::string&) {
  constexpr std::string_view kTool = "connectivity_snapshot";
  if (auto failed = CheckProbeArgs(kTool, args)) return *std::move(failed);
  const auto interfaces = r.interfaces();
  if (!interfaces) return tools::Failure(tools::kUpstreamError, std::string(kInterfacesFailed));
  std::vector<std::string> up;
  for (const NetInterface& i : *interfaces) {
    if (i.up && !i.loopback) up.push_back(i.name);
  }
  const ConnectivityHints hints = ReadConnectivityHints(r, up);
  return RunProbe(kTool, "", [&] { return ConnectivityRecord(*interfaces, hints); });
}

ProxyFlags ReadEnvironmentProxy(const Readers& r) {
  auto set = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (!base::TrimSpace(r.env(n)).empty()) return true;
    }
    return false;
  };
  ProxyFlags out;
  out.environment_checked = true;
  out.http = set({"HTTP_PROXY", "http_proxy"});
  out.https = set({"HTTPS_PROXY", "https_proxy"});
  out.socks = set({"ALL_PROXY", "all_proxy", "SOCKS_PROXY", "socks_proxy"});
  out.bypass = set({"NO_PROXY", "no_proxy"});
  return out;
}

ProxyFlags MergeProxy(const ProxyFlags& a, const ProxyFlags& b) {
  ProxyFlags out;
  out.environment_checked = a.environment_checked || b.environment_checked;
  out.system_checked = a.system_checked || b.system_checked;
  out.http = a.http || b.http;
  out.https = a.https || b.https;
  out.socks = a.socks || b.socks;
  out.pac = a.pac || b.pac;
  out.auto_detect = a.auto_detect || b.auto_detect;
  out.bypass = a.bypass || b.bypass;
  if (a.error.empty()) {
    out.error = b.error;
  } else if (b.error.empty() || b.error == a.error) {
    out.error = a.error;
  } else {
    out.error = "proxy_status_partial";
  }
  return out;
}

tools::ToolResult ProxySnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("proxy_snapshot", args, [&] {
    const ProxyFlags p = MergeProxy(ReadEnvironmentProxy(r), ReadDesktopProxy(r));
    base::Json j = base::Json::object();
    j["supported"] = true;
    j["proxy_config_present"] = p.http || p.https || p.socks || p.pac || p.auto_detect;
    j["http_proxy_present"] = p.http;
    j["https_proxy_present"] = p.https;
    j["socks_proxy_present"] = p.socks;
    j["pac_present"] = p.pac;
    j["auto_detect_present"] = p.auto_detect;
    j["bypass_rules_present"] = p.bypass;
    j["source_count_bucket"] =
        SmallCountBucket((p.environment_checked ? 1 : 0) + (p.system_checked ? 1 : 0));
    j["config_values_included"] = false;
    j["pac_url_included"] = false;
    j["bypass_rules_included"] = false;
    j["command_output_included"] = false;
    base::Json sources = base::Json::object();
    sources["environment_checked"] = p.environment_checked;
    sources["system_proxy_checked"] = p.system_checked;
    j["sources"] = std::move(sources);
    if (!p.error.empty()) j["error"] = p.error;
    return j;
  });
}

}  // namespace fenwyr::probes
