// The upkeep readings on Linux: marker files of the package system and of offline updates, apt's
// configuration, the package database's locks as /proc/locks shows them (no lock is taken or
// tested), the firewall front ends' switches and an antivirus daemon's installation.

#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/tools/probes/maintenance.h"
#include "internal/tools/probes/sysfs.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

// A marker file read as one source of `checked` and `unavailable`.
bool Marker(const Readers& r, const char* path, int64_t& checked, int64_t& unavailable) {
  const auto there = r.exists(path);
  if (!there) {
    ++unavailable;
    return false;
  }
  ++checked;
  return *there;
}

// apt's configuration syntax: names, quoted values, braces for scopes, ';' ending statements,
// comments in //, /* */ and # (but "#include" and "#clear" are directives, which are skipped).
class AptLexer {
 public:
  explicit AptLexer(std::string_view text) : text_(text) {}

  // The next token: a name, a quoted value (with its quotes), "{", "}" or ";"; empty at the end.
  std::string_view Next() {
    for (;;) {
      while (i_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[i_]))) ++i_;
      if (i_ >= text_.size()) return {};
      if (text_.substr(i_, 2) == "//" || text_[i_] == '#') {
        SkipLine();
        continue;
      }
      if (text_.substr(i_, 2) == "/*") {
        const size_t end = text_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? text_.size() : end + 2;
        continue;
      }
      break;
    }
    const size_t start = i_;
    const char c = text_[i_];
    if (c == '{' || c == '}' || c == ';') {
      ++i_;
      return text_.substr(start, 1);
    }
    if (c == '"') {
      const size_t end = text_.find('"', i_ + 1);
      i_ = end == std::string_view::npos ? text_.size() : end + 1;
      return text_.substr(start, i_ - start);
    }
    while (i_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[i_])) &&
           text_[i_] != '{' && text_[i_] != '}' && text_[i_] != ';' && text_[i_] != '"') {
      ++i_;
    }
    return text_.substr(start, i_ - start);
  }

 private:
  void SkipLine() {
    const size_t nl = text_.find('\n', i_);
    i_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  std::string_view text_;
  size_t i_ = 0;
};

// The files apt reads from a parts directory: plain names, no package manager's leftovers.
bool AptReadsPart(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      })) {
    return false;
  }
  for (std::string_view s :
       {".disabled", ".bak", ".save", ".orig", ".distUpgrade", ".dpkg-old", ".dpkg-dist",
        ".dpkg-new", ".dpkg-tmp", ".ucf-old", ".ucf-dist", ".ucf-new"}) {
    if (name.ends_with(s)) return false;
  }
  return true;
}

// The host firewall's front ends: each is installed or not, and switched on or not.
struct Frontend {
  bool installed = false;
  bool enabled = false;
  bool failed = false;
};

Frontend Ufw(const Readers& r) {
  const auto there = r.exists("/etc/ufw/ufw.conf");
  if (!there) return {.failed = true};
  if (!*there) return {};
  const auto conf = r.read_file("/etc/ufw/ufw.conf");
  if (!conf) return {.installed = true, .failed = true};
  bool enabled = false;
  ForEachLine(*conf, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (!line.starts_with("ENABLED=")) return;
    std::string v = base::ToLowerASCII(base::TrimSpace(line.substr(8)));
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    v.erase(std::remove(v.begin(), v.end(), '\''), v.end());
    enabled = v == "yes";
  });
  return {.installed = true, .enabled = enabled};
}

// A daemon, installed by its program, switched on by its unit's place in a boot target.
Frontend Service(const Readers& r, std::initializer_list<const char*> programs,
                 std::initializer_list<const char*> links) {
  Frontend f;
  for (const char* p : programs) {
    const auto there = r.exists(p);
    f.failed = f.failed || !there;
    f.installed = f.installed || (there && *there);
  }
  if (!f.installed) return f;
  for (const char* l : links) {
    const auto there = r.exists(l);
    f.failed = f.failed || !there;
    f.enabled = f.enabled || (there && *there);
  }
  return f;
}

}  // namespace

PendingRebootReading ReadPendingReboot(const Readers& r) {
  PendingRebootReading p;
  p.package_marker = Marker(r, "/run/reboot-required", p.checked, p.unavailable);
  // An update prepared to be applied while the system boots.
  p.os_update = Marker(r, "/system-update", p.checked, p.unavailable);
  if (p.checked == 0 && p.unavailable > 0) {
    p.error = "pending_reboot_status_unavailable";
  } else if (p.unavailable > 0) {
    p.error = "pending_reboot_status_partial";
  }
  return p;
}

std::optional<std::string> AptConfigValue(std::string_view text, std::string_view key) {
  const std::string want = base::ToLowerASCII(key);
  std::optional<std::string> out;
  std::vector<std::string> scopes;
  AptLexer lex(text);
  std::string name;
  for (std::string_view t = lex.Next(); !t.empty(); t = lex.Next()) {
    if (t == "{") {
      scopes.push_back(name);
      name.clear();
    } else if (t == "}") {
      if (!scopes.empty()) scopes.pop_back();
      name.clear();
    } else if (t == ";") {
      name.clear();
    } else if (t.front() == '"') {
      std::string full;
      for (const std::string& s : scopes) full += s.empty() ? "" : s + "::";
      full += name;
      if (base::ToLowerASCII(full) == want) {
        out = std::string(t.substr(1, t.size() >= 2 ? t.size() - 2 : 0));
      }
    } else {
      name = std::string(t);
    }
  }
  return out;
}

bool LockHeld(std::string_view locks, uint64_t device, uint64_t inode) {
  bool held = false;
  // "1: POSIX  ADVISORY  WRITE 1234 08:01:131 0 EOF"; a waiter's line has "->" after the number.
  ForEachLine(locks, [&](std::string_view line) {
    for (std::string_view f : Fields(line)) {
      const size_t a = f.find(':');
      const size_t b = a == std::string_view::npos ? a : f.find(':', a + 1);
      if (b == std::string_view::npos || a == 0) continue;
      uint64_t major = 0;
      uint64_t minor = 0;
      uint64_t ino = 0;
      if (ParseU64(f.substr(0, a), &major, 16) &&
          ParseU64(f.substr(a + 1, b - a - 1), &minor, 16) && ParseU64(f.substr(b + 1), &ino) &&
          major == ::major(device) && minor == ::minor(device) && ino == inode) {
        held = true;
      }
    }
  });
  return held;
}

UpdatePostureReading ReadUpdatePosture(const Readers& r) {
  UpdatePostureReading u;
  const auto dpkg = r.exists("/var/lib/dpkg/status");
  if (dpkg && !*dpkg) {
    // Not a dpkg system: its own updaters are not known here.
    u.mechanism_checked = true;
    u.checked = 1;
    u.error = "unsupported_platform";
    return u;
  }
  const auto updater = r.exists("/usr/bin/unattended-upgrade");
  if (updater) {
    u.mechanism_checked = true;
    u.mechanism_available = *updater;
    ++u.checked;
  } else {
    ++u.unavailable;
  }

  int64_t signals = 0;
  u.pending = Marker(r, "/run/reboot-required", signals, u.unavailable);

  // Switched off: apt's periodic run of the updater set to 0 or unset, or its timer masked.
  if (u.mechanism_available) {
    std::optional<std::string> every;
    bool read = true;
    const std::string parts = "/etc/apt/apt.conf.d";
    auto names = ListOrNone(r, parts);
    if (!names) {
      read = false;
    } else {
      std::sort(names->begin(), names->end());
      for (const std::string& n : *names) {
        if (!AptReadsPart(n)) continue;
        if (const auto text = r.read_file(Under(parts, n))) {
          if (auto v = AptConfigValue(*text, "APT::Periodic::Unattended-Upgrade")) every = v;
        }
      }
      if (const auto main = r.read_file("/etc/apt/apt.conf")) {
        if (auto v = AptConfigValue(*main, "APT::Periodic::Unattended-Upgrade")) every = v;
      }
    }
    // An empty unit file or a link to /dev/null masks a unit.
    bool masked = false;
    const char* timer = "/etc/systemd/system/apt-daily-upgrade.timer";
    const auto override_there = r.exists(timer);
    if (!override_there) {
      read = false;
    } else if (*override_there) {
      const auto unit = r.read_file(timer);
      masked = unit && base::TrimSpace(*unit).empty();
    }
    if (read) {
      ++signals;
      const std::string v(base::TrimSpace(every.value_or("")));
      u.paused = masked || v.empty() || v == "0";
    } else {
      ++u.unavailable;
    }
  }

  // A running install holds the package database's locks.
  if (const auto locks = r.read_file("/proc/locks")) {
    ++signals;
    for (const char* path : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
      if (const auto st = r.stat(path))
        u.active_work = u.active_work || LockHeld(*locks, st->device, st->inode);
    }
  } else {
    ++u.unavailable;
  }

  // dpkg keeps the steps of an install it could not finish until it is run again.
  const auto journal = ListOrNone(r, "/var/lib/dpkg/updates");
  if (journal) {
    ++signals;
    u.failure = !journal->empty();
  } else {
    ++u.unavailable;
  }

  u.signals_checked = signals > 0;
  u.checked += signals;
  if (u.checked == 0) {
    u.error = "update_posture_status_unavailable";
  } else if (u.unavailable > 0) {
    u.error = "update_posture_status_partial";
  }
  return u;
}

SecurityPostureReading ReadSecurityPosture(const Readers& r) {
  SecurityPostureReading s;
  const Frontend frontends[] = {
      Ufw(r),
      Service(r, {"/usr/sbin/firewalld"},
              {"/etc/systemd/system/multi-user.target.wants/firewalld.service"}),
      Service(r, {"/etc/nftables.conf", "/etc/sysconfig/nftables.conf"},
              {"/etc/systemd/system/sysinit.target.wants/nftables.service",
               "/etc/systemd/system/multi-user.target.wants/nftables.service"}),
  };
  bool installed = false;
  bool enabled = false;
  bool failed = false;
  for (const Frontend& f : frontends) {
    installed = installed || f.installed;
    enabled = enabled || f.enabled;
    failed = failed || f.failed;
  }
  if (installed) {
    s.profiles_read = 1;
    s.profiles_enabled = enabled ? 1 : 0;
  }
  // A front end that could not be examined may be the one that is on.
  if (failed && !enabled) s.profiles_unavailable = 1;

  bool known = false;
  bool present = false;
  for (const char* daemon : {"/usr/sbin/clamd", "/opt/microsoft/mdatp", "/opt/sophos-spl",
                             "/opt/CrowdStrike", "/opt/eset"}) {
    const auto there = r.exists(daemon);
    if (!there) {
      s.antimalware_failed = true;
      continue;
    }
    known = true;
    if (*there) {
      present = true;
      break;
    }
  }
  if (known) s.antimalware = present;

  if (s.profiles_read == 0 && !s.security_center && !s.antimalware && !s.realtime) {
    s.error = "security_posture_status_unavailable";
  }
  return s;
}

}  // namespace fenwyr::probes
