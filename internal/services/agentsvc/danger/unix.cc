// The Unix forms of the dangers the Windows classifiers know: the same kinds of rules (a program,
// its flags, the scope of its targets), written for the tools a Linux machine runs.

#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/native.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

constexpr std::array<std::string_view, 18> kLinuxSystemRoots = {
    "/bin",  "/boot", "/dev", "/etc",  "/lib",  "/lib32", "/lib64", "/libx32", "/opt",
    "/proc", "/root", "/run", "/sbin", "/snap", "/srv",   "/sys",   "/usr",    "/var"};

// Device files that are no disk: writing to them destroys nothing.
constexpr std::array<std::string_view, 14> kHarmlessDevices = {
    "/dev/null",  "/dev/zero",   "/dev/full",   "/dev/random", "/dev/urandom",
    "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/tty",    "/dev/console",
    "/dev/ptmx",  "/dev/fd/",    "/dev/pts/",   "/dev/shm/"};

constexpr std::array<std::string_view, 10> kSecurityServices = {
    "firewalld", "ufw",      "apparmor", "auditd",  "fail2ban",
    "clamav",    "nftables", "iptables", "selinux", "crowdsec"};

constexpr std::array<std::string_view, 5> kAdminGroups = {"sudo", "wheel", "admin", "root", "adm"};

std::string_view Unquote(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

bool IsDevice(std::string_view path) {
  path = Unquote(path);
  if (!path.starts_with("/dev/")) return false;
  for (auto harmless : kHarmlessDevices) {
    if (harmless.ends_with('/') ? path.starts_with(harmless) : path == harmless) return false;
  }
  return true;
}

bool IsHomeRoot(std::string_view p) {
  for (std::string_view home : {"~", "$home", "${home}"}) {
    if (p == home || p == std::string(home) + "/" || p == std::string(home) + "/*" ||
        p == std::string(home) + "/.*") {
      return true;
    }
  }
  if (p == "/home" || p == "/home/" || p == "/home/*") return true;
  if (p.starts_with("~")) {  // another user's home: ~bob, ~bob/, ~bob/*
    std::string_view rest = p.substr(1);
    if (rest.ends_with("/*")) rest.remove_suffix(2);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find('/') == std::string_view::npos) return true;
  }
  if (p.starts_with("/home/")) {
    std::string_view rest = p.substr(6);
    if (rest.ends_with("/*")) rest.remove_suffix(2);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return rest.find('/') == std::string_view::npos;
  }
  return false;
}

struct Options {
  std::vector<std::string> operands;  // arguments that are no option, in order
  std::string short_flags;            // every letter of every short-option cluster
  std::vector<std::string> long_flags;
  bool Short(char c) const { return short_flags.find(c) != std::string::npos; }
  bool Long(std::string_view name) const {
    return std::any_of(long_flags.begin(), long_flags.end(), [&](const std::string& f) {
      return f == name || f.starts_with(std::string(name) + "=");
    });
  }
};

// Unix option syntax: "--" ends the options, "-abc" is three flags.
Options ParseOptions(const std::vector<std::string>& args, size_t from = 0) {
  Options o;
  bool options_end = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string_view a = TrimSpace(args[i]);
    if (a.empty()) continue;
    if (!options_end && a == "--") {
      options_end = true;
    } else if (!options_end && a.starts_with("--")) {
      o.long_flags.emplace_back(ToLowerASCII(a.substr(2)));
    } else if (!options_end && a.size() > 1 && a[0] == '-') {
      o.short_flags.append(a.substr(1));
    } else {
      o.operands.emplace_back(a);
    }
  }
  return o;
}

TargetScope WorstUnixScope(const std::vector<std::string>& paths) {
  TargetScope worst = kInsideProject;
  for (const auto& p : paths) worst = std::max(worst, ClassifyUnixTargetScope(p));
  return worst;
}

void DiskTools(const CommandView& v, const Options& o, NativeVerdict& out) {
  const std::string& b = v.base_name;
  const bool tool = b.starts_with("mkfs.") || b == "mke2fs" || b == "mkswap" || b == "sfdisk" ||
                    b == "cfdisk" || b == "gdisk" || b == "sgdisk" || b == "parted" ||
                    b == "wipefs" || b == "blkdiscard";
  if (!tool) return;
  // Listing the partition table changes nothing.
  const bool listing = (b == "sfdisk" || b == "parted" || b == "sgdisk" || b == "gdisk") &&
                       (o.Short('l') || o.Long("list") || o.Short('d') || o.Long("dump") ||
                        o.Short('p') || o.Long("print"));
  const bool wipefs_reads =
      b == "wipefs" && !o.Short('a') && !o.Long("all") && !o.Short('o') && !o.Long("offset");
  if (listing || wipefs_reads) return;
  out.Add("critical", "磁盘格式化/分区 (mkfs/parted/wipefs)：目标设备上的数据全部丢失", true);
}

void DeviceWrites(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                  NativeVerdict& out) {
  bool dd = false;
  bool redirect = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = Unquote(args[i]);
    if (v.base_name == "dd" && a.starts_with("of=") && IsDevice(a.substr(3))) dd = true;
    std::string_view target;
    for (std::string_view op : {">>", ">|", ">", "&>>", "&>", "1>", "2>"}) {
      if (a == op && i + 1 < args.size()) {
        target = args[i + 1];
        break;
      }
      if (a.starts_with(op) && a.size() > op.size()) {
        target = a.substr(op.size());
        break;
      }
    }
    if (!target.empty() && IsDevice(target)) redirect = true;
  }
  if ((v.base_name == "tee" || v.base_name == "cp" || v.base_name == "pv") &&
      std::any_of(o.operands.begin(), o.operands.end(),
                  [](const auto& p) { return IsDevice(p); })) {
    redirect = true;
  }
  if (dd) out.Add("critical", "直接写入块设备 (dd of=/dev/…)：整盘数据被覆盖", true);
  if (redirect) out.Add("critical", "写入设备文件 (> /dev/…)：设备上的数据被覆盖", true);
}

void Shred(const CommandView& v, const Options& o, NativeVerdict& out) {
  if (v.base_name != "shred") return;
  const bool wide =
      WorstUnixScope(o.operands) >= kOutsideProject ||
      std::any_of(o.operands.begin(), o.operands.end(), [](const auto& p) { return IsDevice(p); });
  if (wide) {
    out.Add("critical", "粉碎项目外、系统或设备上的文件 (shred)：内容被覆写，无法恢复", true);
  } else {
    out.Add("medium", "粉碎文件 (shred)：内容被覆写，无法恢复", true);
  }
}

void RecursiveTreeChanges(const CommandView& v, const Options& o, NativeVerdict& out) {
  const std::string& b = v.base_name;
  if (b == "rm" || b == "rmdir") {
    const bool recursive = o.Short('r') || o.Short('R') || o.Long("recursive");
    if ((recursive || b == "rmdir") && WorstUnixScope(o.operands) >= kSystemDirectory) {
      out.Add("critical",
              "递归删除文件系统根、用户主目录或系统目录 (rm -r)：系统或全部个人数据被删除", true);
    }
    // "rm -rf x" ranks as "rm -r -f x" does wherever the target lies beyond the project's
    // rollback; inside it the combined flag stays the lighter case. Of the wildcards only those
    // that take everything count as unbounded.
    const bool already = std::any_of(out.findings.begin(), out.findings.end(),
                                     [](const auto& f) { return f.starts_with("递归/强制删除"); });
    if (b != "rm" || !recursive || already) return;
    TargetScope scope = kInsideProject;
    for (const auto& operand : o.operands) {
      const std::string_view t = Unquote(operand);
      TargetScope s = ClassifyTargetScope(operand);
      if (s == kBareWildcard && t != "*" && t != ".*" && t != "*.*") s = kInsideProject;
      scope = std::max(scope, s);
    }
    if (scope != kInsideProject) AddRecursiveDeletion(scope, out);
    return;
  }
  if (b != "chmod" && b != "chown" && b != "chgrp") return;
  if (!o.Short('R') && !o.Long("recursive")) return;
  // The first operand is the mode or the owner unless a reference file gives it.
  std::vector<std::string> targets = o.operands;
  if (!o.Long("reference") && !targets.empty()) targets.erase(targets.begin());
  if (WorstUnixScope(targets) >= kSystemDirectory) {
    out.Add("critical",
            "递归修改文件系统根、用户主目录或系统目录的权限或属主 (chmod/chown "
            "-R)：系统可能无法启动或登"
            "录");
  }
}

void Crontab(const CommandView& v, const Options& o, NativeVerdict& out) {
  if (v.base_name == "crontab" && (o.Short('r') || o.Long("remove"))) {
    out.Add("high", "删除全部计划任务 (crontab -r)：不可恢复", true);
  }
}

void Firewall(const CommandView& v, const Options& o, NativeVerdict& out) {
  const std::string& b = v.base_name;
  bool flush = false;
  if (b.starts_with("iptables") || b.starts_with("ip6tables") || b == "ebtables" ||
      b == "arptables") {
    const bool accept_policy =
        (o.Short('P') || o.Long("policy")) &&
        std::find(o.operands.begin(), o.operands.end(), "ACCEPT") != o.operands.end();
    flush =
        o.Short('F') || o.Long("flush") || o.Short('X') || o.Long("delete-chain") || accept_policy;
  } else if (b == "nft") {
    flush =
        HasToken(v, {"flush"}) || (HasToken(v, {"delete"}) && HasToken(v, {"table", "ruleset"}));
  } else if (b == "ufw") {
    flush = HasToken(v, {"disable", "reset"});
  } else if (b == "firewall-cmd") {
    flush = o.Long("set-default-zone=trusted") || o.Long("panic-off");
  }
  if (flush) out.Add("high", "清空或关闭防火墙 (iptables -F / nft flush / ufw disable)");
}

void Services(const CommandView& v, const Options& o, NativeVerdict& out) {
  const std::string& b = v.base_name;
  std::vector<std::string> services;
  bool stops = false;
  bool power =
      b == "shutdown" || b == "reboot" || b == "poweroff" || b == "halt" ||
      (b == "init" && !o.operands.empty() && (o.operands[0] == "0" || o.operands[0] == "6"));
  if (b == "systemctl" && !o.operands.empty()) {
    const std::string verb = ToLowerASCII(o.operands[0]);
    stops = verb == "stop" || verb == "disable" || verb == "mask" || verb == "kill";
    power = power || verb == "poweroff" || verb == "reboot" || verb == "halt" || verb == "kexec" ||
            verb == "rescue" || verb == "emergency" || (verb == "isolate" && o.operands.size() > 1);
    services.assign(o.operands.begin() + 1, o.operands.end());
  } else if (b == "service" && o.operands.size() >= 2) {
    const std::string verb = ToLowerASCII(o.operands[1]);
    stops = verb == "stop";
    services.push_back(o.operands[0]);
  } else if ((b == "update-rc.d" && HasToken(v, {"disable", "remove"})) ||
             (b == "chkconfig" && HasToken(v, {"off"})) ||
             (b == "rc-update" && HasToken(v, {"del", "delete"}))) {
    stops = true;
    services = o.operands;
  }
  if (stops) {
    const bool security = std::any_of(services.begin(), services.end(), [](const std::string& s) {
      const std::string lower = ToLowerASCII(s);
      return std::any_of(
          kSecurityServices.begin(), kSecurityServices.end(),
          [&](std::string_view name) { return lower.find(name) != std::string::npos; });
    });
    if (security) {
      out.Add("high", "停止或禁用安全防护服务 (防火墙/AppArmor/审计)：系统失去保护");
    } else {
      out.Add("medium", "停止或禁用系统服务 (systemctl stop/disable)");
    }
  }
  if (power) out.Add("medium", "关机或重启系统：正在运行的程序和未保存的数据会丢失");
}

void Accounts(const CommandView& v, const Options& o, NativeVerdict& out) {
  const std::string& b = v.base_name;
  auto names_admin_group = [&](const std::vector<std::string>& words) {
    for (const auto& w : words) {
      for (auto& part : base::Split(w, ',')) {
        if (std::find(kAdminGroups.begin(), kAdminGroups.end(), part) != kAdminGroups.end()) {
          return true;
        }
      }
    }
    return false;
  };
  if (b == "useradd" || (b == "adduser" && o.operands.size() < 2)) {
    out.Add("critical", "创建系统用户账户 (useradd)：别人可以用它登录你的电脑");
  } else if (b == "userdel" || (b == "deluser" && o.operands.size() < 2)) {
    out.Add("critical", "删除系统用户账户 (userdel)");
  } else if ((b == "adduser" || b == "gpasswd" || b == "usermod") &&
             names_admin_group(b == "usermod" ? std::vector<std::string>(v.positionals.begin() + 1,
                                                                         v.positionals.end())
                                              : o.operands)) {
    out.Add("critical", "把账户加入管理员组 (sudo/wheel)：拥有电脑的完全控制权");
  } else if (b == "passwd" || b == "chpasswd" || b == "usermod" || b == "chage" || b == "gpasswd" ||
             b == "deluser") {
    if (b == "passwd" && (o.Short('S') || o.Long("status"))) return;
    out.Add("high", "修改用户密码或账户设置 (passwd/usermod)");
  }
}

void Git(const CommandView& v, const std::vector<std::string>& args, NativeVerdict& out) {
  if (v.base_name != "git") return;
  size_t i = 0;
  // Global options before the subcommand.
  while (i < args.size() && args[i].starts_with("-")) {
    const std::string& a = args[i];
    i += (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" ||
          a == "--exec-path" || a == "--config-env")
             ? 2
             : 1;
  }
  if (i >= args.size()) return;
  const std::string sub = ToLowerASCII(args[i]);
  const Options o = ParseOptions(args, i + 1);
  if (sub == "push") {
    const bool plus_refspec = std::any_of(o.operands.begin(), o.operands.end(),
                                          [](const std::string& r) { return r.starts_with("+"); });
    if (o.Short('f') || o.Long("force") || o.Long("force-with-lease") ||
        o.Long("force-if-includes") || o.Long("mirror") || plus_refspec) {
      out.Add("high", "强制推送 (git push --force)：覆盖远程仓库历史，别人的提交可能丢失", true);
    }
  } else if (sub == "reset" && o.Long("hard")) {
    out.Add("medium", "丢弃未提交的修改 (git reset --hard)", true);
  } else if (sub == "clean" && (o.Short('f') || o.Long("force")) && !o.Short('n') &&
             !o.Long("dry-run")) {
    out.Add("medium", "删除未跟踪的文件 (git clean -f)", true);
  }
}

void FindDelete(const CommandView& v, const std::vector<std::string>& args, NativeVerdict& out) {
  if (v.base_name != "find" || std::find(args.begin(), args.end(), "-delete") == args.end()) {
    return;
  }
  std::vector<std::string> starts;
  for (const auto& a : args) {
    if (a.starts_with("-") || a == "(" || a == "!" || a == "\\(") break;
    starts.push_back(a);
  }
  if (WorstUnixScope(starts) >= kOutsideProject) {
    out.Add("critical", "批量删除项目外或系统目录中的查找结果 (find -delete)", true);
  } else {
    out.Add("medium", "批量删除查找结果 (find -delete)", true);
  }
}

void RunsAsRoot(const CommandView& v, NativeVerdict& out) {
  const std::string& b = v.base_name;
  const bool runs_something = v.positionals.size() > 1 || HasFlag(v, {"s", "i", "shell", "login"});
  if ((b == "sudo" || b == "doas" || b == "pkexec" || b == "su" || b == "runuser" ||
       b == "sudoedit") &&
      runs_something) {
    out.Add("medium", "以管理员 (root) 权限运行：可改动整个系统");
  }
}

}  // namespace

TargetScope ClassifyUnixTargetScope(std::string_view path) {
  const std::string_view raw = Unquote(path);
  if (raw.empty()) return kInsideProject;
  // "/./etc", "/usr/../" and "//" name what their cleaned forms name; a trailing "/*" stays.
  std::string p = ToLowerASCII(raw);
  const bool star = p.ends_with("/*");
  p = CleanPath(star ? p.substr(0, p.size() - 2) : p);
  if (star) p += p == "/" ? "*" : "/*";
  if (p == "/" || p == "/*" || p == "/." || p == "/.*" || p == "//") return kFilesystemRoot;
  if (IsHomeRoot(p)) return kSystemDirectory;
  for (auto root : kLinuxSystemRoots) {
    if (p == root || p.starts_with(std::string(root) + "/")) return kSystemDirectory;
  }
  if (p.starts_with("~") || p.starts_with("$home") || p.starts_with("${home}")) {
    return kOutsideProject;
  }
  return ClassifyTargetScope(path);
}

void ClassifyUnixDangers(const CommandView& v, const std::vector<std::string>& args,
                         NativeVerdict& out) {
  const Options o = ParseOptions(args);
  DiskTools(v, o, out);
  DeviceWrites(v, args, o, out);
  Shred(v, o, out);
  RecursiveTreeChanges(v, o, out);
  Crontab(v, o, out);
  Firewall(v, o, out);
  Services(v, o, out);
  Accounts(v, o, out);
  Git(v, args, out);
  FindDelete(v, args, out);
  RunsAsRoot(v, out);
}

}  // namespace fenwyr::agentsvc::danger
