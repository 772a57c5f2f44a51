// The network probes' readings on Linux: the routing tables of /proc/net for a default route,
// /etc/resolv.conf for the resolver's servers (counted, never read out), and the desktop's proxy
// settings from the user's dconf database.

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/tools/probes/network.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

constexpr uint64_t kRouteUp = 0x0001;
constexpr uint64_t kRouteReject = 0x0200;

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

bool Usable(std::string_view flags_hex) {
  uint64_t flags = 0;
  return ParseU64(flags_hex, &flags, 16) && (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0;
}

// --- dconf's database: a GVDB hash table of GVariant values, little-endian. ---

constexpr size_t kHeaderSize = 24;
constexpr size_t kItemSize = 24;
constexpr uint32_t kNoParent = 0xffffffffu;

struct Gvdb {
  std::string_view data;
  std::string_view buckets;
  size_t items = 0;
  size_t items_at = 0;
  size_t n_items = 0;
  size_t n_buckets = 0;

  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return le32toh(v);
  }
  size_t Item(size_t i) const { return items_at + i * kItemSize; }

  // The item's own part of the key is the end of `key`, its parents' parts the rest.
  bool NameIs(size_t item, std::string_view key, int depth) const {
    const uint32_t start = U32(Item(item) + 8);
    uint16_t size = 0;
    std::memcpy(&size, data.data() + Item(item) + 12, 2);
    size = le16toh(size);
    if (start > data.size() || size > data.size() - start || size > key.size()) return false;
    const std::string_view own = data.substr(start, size);
    if (key.substr(key.size() - size) != own) return false;
    key.remove_suffix(size);
    const uint32_t parent = U32(Item(item) + 4);
    if (parent == kNoParent) return key.empty();
    return parent < n_items && size > 0 && depth < 64 && NameIs(parent, key, depth + 1);
  }
};

base::Result<DconfValue> DecodeVariant(std::string_view v) {
  // A variant is its value, a zero byte and the value's type.
  const size_t nul = v.rfind('\0');
  if (nul == std::string_view::npos || nul + 1 == v.size()) {
    return base::Fail("dconf: malformed value");
  }
  DconfValue out{.type = std::string(v.substr(nul + 1))};
  const std::string_view value = v.substr(0, nul);
  if (out.type == "s") {
    if (value.empty() || value.back() != '\0') return base::Fail("dconf: malformed string");
    out.text = std::string(value.substr(0, value.find('\0')));
  } else if (out.type == "b") {
    if (value.size() != 1) return base::Fail("dconf: malformed boolean");
    out.text = value[0] != 0 ? "true" : "false";
  } else if (out.type.starts_with("a")) {
    out.text = value.empty() ? "" : "non-empty";
  }
  return out;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

bool HasDefaultRoute(std::string_view route, std::string_view ipv6_route,
                     const std::vector<std::string>& interfaces) {
  bool found = false;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., after a line of titles.
  ForEachLine(route, [&](std::string_view line) {
    const auto f = Fields(line);
    if (found || f.size() < 8 || f[0] == "Iface") return;
    found = f[1] == "00000000" && f[7] == "00000000" && Usable(f[3]) && Listed(interfaces, f[0]);
  });
  // Destination, its prefix, source, its prefix, next hop, metric, references, use, flags, iface.
  ForEachLine(ipv6_route, [&](std::string_view line) {
    const auto f = Fields(line);
    if (found || f.size() < 10) return;
    uint64_t prefix = 1;
    found = ParseU64(f[1], &prefix, 16) && prefix == 0 && Usable(f[8]) && Listed(interfaces, f[9]);
  });
  return found;
}

int64_t NameserverCount(std::string_view resolv_conf) {
  int64_t n = 0;
  ForEachLine(resolv_conf, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") ++n;
  });
  return n;
}

ConnectivityHints ReadConnectivityHints(const Readers& r,
                                        const std::vector<std::string>& up_interfaces) {
  ConnectivityHints out;
  const auto v4 = r.read_file("/proc/net/route");
  // A kernel without IPv6 has no table of its own for it.
  const auto v6 = r.read_file("/proc/net/ipv6_route");
  if (v4 || v6) {
    out.route_checked = true;
    out.default_route = HasDefaultRoute(v4 ? *v4 : "", v6 ? *v6 : "", up_interfaces);
  }
  const auto there = r.exists("/etc/resolv.conf");
  if (there && !*there) {
    out.dns_checked = true;
    out.dns_configured = false;
  } else if (there) {
    if (const auto conf = r.read_file("/etc/resolv.conf")) {
      out.dns_checked = true;
      out.dns_servers = NameserverCount(*conf);
      out.dns_configured = out.dns_servers > 0;
    }
  }
  if (!out.route_checked || !out.dns_checked) {
    out.error = "connectivity_platform_status_unavailable";
  }
  return out;
}

base::Result<std::optional<DconfValue>> DconfLookup(std::string_view db, std::string_view key) {
  if (db.size() < kHeaderSize || db.substr(0, 8) != "GVariant") {
    return base::Fail("dconf: not a database");
  }
  Gvdb g{.data = db};
  if (g.U32(8) != 0) return base::Fail("dconf: unknown version");
  const uint32_t start = g.U32(16);
  const uint32_t end = g.U32(20);
  if (start > end || end > db.size() || start % 4 != 0 || end - start < 8) {
    return base::Fail("dconf: bad table");
  }
  const size_t bloom_words = g.U32(start) & ((1u << 27) - 1);
  g.n_buckets = g.U32(start + 4);
  size_t at = start + 8;
  const size_t table_end = end;
  if (bloom_words > (table_end - at) / 4) return base::Fail("dconf: bad table");
  at += bloom_words * 4;
  if (g.n_buckets > (table_end - at) / 4) return base::Fail("dconf: bad table");
  const size_t buckets_at = at;
  at += g.n_buckets * 4;
  if ((table_end - at) % kItemSize != 0) return base::Fail("dconf: bad table");
  g.items_at = at;
  g.n_items = (table_end - at) / kItemSize;
  if (g.n_buckets == 0 || g.n_items == 0) return std::optional<DconfValue>();

  uint32_t hash = 5381;
  for (char c : key) hash = hash * 33 + static_cast<uint32_t>(static_cast<signed char>(c));
  const size_t bucket = hash % g.n_buckets;
  size_t item = g.U32(buckets_at + bucket * 4);
  size_t last = g.n_items;
  if (bucket + 1 < g.n_buckets) last = std::min<size_t>(g.U32(buckets_at + (bucket + 1) * 4), last);
  for (; item < last; ++item) {
    const size_t i = g.Item(item);
    if (g.U32(i) != hash || g.data[i + 14] != 'v' || !g.NameIs(item, key, 0)) continue;
    const uint32_t vs = g.U32(i + 16);
    const uint32_t ve = g.U32(i + 20);
    if (vs > ve || ve > db.size() || vs % 8 != 0) return base::Fail("dconf: bad value");
    auto value = DecodeVariant(db.substr(vs, ve - vs));
    if (!value) return base::Fail(value.error());
    return std::optional<DconfValue>(*std::move(value));
  }
  return std::optional<DconfValue>();
}

ProxyFlags ReadDesktopProxy(const Readers& r) {
  ProxyFlags out;
  std::string config = r.env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    const std::string home = r.env("HOME");
    if (home.empty() || home[0] != '/') return out;
    config = home + "/.config";
  }
  const std::string path = config + "/dconf/user";
  // A user who never changed a desktop setting has no database: nothing to check.
  const auto there = r.exists(path);
  if (there && !*there) return out;
  auto db = there ? r.read_file(path) : base::Result<std::string>(base::Fail(there.error()));
  if (!db) {
    out.error = "proxy_status_partial";
    return out;
  }
  auto text = [&](std::string_view key) -> base::Result<std::string> {
    auto v = DconfLookup(*db, key);
    if (!v) return base::Fail(v.error());
    return *v ? (*v)->text : std::string();
  };
  const auto mode = text("/system/proxy/mode");
  const auto http = text("/system/proxy/http/host");
  const auto https = text("/system/proxy/https/host");
  const auto socks = text("/system/proxy/socks/host");
  const auto pac = text("/system/proxy/autoconfig-url");
  const auto ignore = text("/system/proxy/ignore-hosts");
  if (!mode || !http || !https || !socks || !pac || !ignore) {
    out.error = "proxy_status_partial";
    return out;
  }
  out.system_checked = true;
  // The hosts count only while the mode uses them; an unset mode is "none".
  if (*mode == "manual") {
    out.http = !Blank(*http);
    out.https = !Blank(*https);
    out.socks = !Blank(*socks);
  } else if (*mode == "auto") {
    out.pac = !Blank(*pac);
    out.auto_detect = !out.pac;
  }
  out.bypass = !ignore->empty();
  return out;
}

}  // namespace fenwyr::probes
