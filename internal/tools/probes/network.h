#pragma once

// The machine's networking without naming it: how many interfaces of which kinds and which
// address classes they carry, whether it looks ready for traffic, and whether a proxy is set.
// Addresses become classes, everything else presence flags and counts; nothing connects to
// anything or resolves a name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult NetworkSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult ConnectivitySnapshot(const Readers& readers, std::string_view args,
                                       const std::string& root);
tools::ToolResult ProxySnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);

// --- The steps, reachable by tests. ---

// "loopback", "private_ipv4", "link_local_ipv4", "public_ipv4", "private_ipv6",
// "link_local_ipv6", "public_ipv6" or "unknown"; empty for no address.
std::string_view AddressClass(const NetAddress& address);

// What the connectivity probe found without sending a packet: a default route and the
// resolver's servers.
struct ConnectivityHints {
  // nullopt when the source could not be read.
  std::optional<bool> default_route;
  std::optional<bool> dns_configured;
  int64_t dns_servers = 0;
  bool route_checked = false;
  bool dns_checked = false;
  std::string error;
};
// Default routes of the routing tables (/proc/net/route, /proc/net/ipv6_route) through one of
// `up_interfaces`, and the resolver's servers (/etc/resolv.conf, counted only).
ConnectivityHints ReadConnectivityHints(const Readers& readers,
                                        const std::vector<std::string>& up_interfaces);
// Whether a routing table's text holds a usable default route through one of `interfaces`.
bool HasDefaultRoute(std::string_view route, std::string_view ipv6_route,
                     const std::vector<std::string>& interfaces);
int64_t NameserverCount(std::string_view resolv_conf);

// What the proxy probe found: which kinds of proxy are set, in the environment and in the
// desktop's settings; never an address.
struct ProxyFlags {
  bool environment_checked = false;
  bool system_checked = false;
  bool http = false;
  bool https = false;
  bool socks = false;
  bool pac = false;
  bool auto_detect = false;
  bool bypass = false;
  std::string error;
};
ProxyFlags ReadEnvironmentProxy(const Readers& readers);
// The desktop's proxy settings as its settings store keeps them for this user (the dconf
// database that gsettings reads), read from the file: no process is started. No database
// leaves the desktop settings unchecked; one that cannot be read gives "proxy_status_partial".
ProxyFlags ReadDesktopProxy(const Readers& readers);
ProxyFlags MergeProxy(const ProxyFlags& environment, const ProxyFlags& desktop);

// A value of a dconf database, as much of it as the proxy settings need.
struct DconfValue {
  // The value's type: "s", "b", "as", ...
  std::string type;
  // A string's text; a boolean's "true" or "false"; for an array, whether it holds elements
  // ("" or "non-empty").
  std::string text;
};
// Looks `key` ("/system/proxy/mode") up in a dconf database file's bytes; nullopt when the key is
// not there, an error when the bytes are not such a database.
base::Result<std::optional<DconfValue>> DconfLookup(std::string_view db, std::string_view key);

}  // namespace fenwyr::probes
