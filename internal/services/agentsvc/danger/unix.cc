// The Unix forms of the dangers the Windows classifiers know: the same kinds of rules (a program,
// its flags, the scope of its targets), written for the tools a Linux machine runs.

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/command_view.h"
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
  // Windows names whole drives and volumes below \\.\: \\.\PhysicalDrive0, \\.\C:.
  std::string win = ToLowerASCII(path);
  std::replace(win.begin(), win.end(), '\\', '/');
  if (win.starts_with("//./")) {
    const std::string_view rest = std::string_view(win).substr(4);
    return rest.starts_with("physicaldrive") || rest.starts_with("harddisk") ||
           rest.starts_with("volume{") || rest.starts_with("cdrom") ||
           (rest.size() == 2 && rest[1] == ':');
  }
  if (!path.starts_with("/dev/")) return false;
  for (auto harmless : kHarmlessDevices) {
    if (harmless.ends_with('/') ? path.starts_with(harmless) : path == harmless) return false;
  }
  return true;
}

bool IsDdFamily(std::string_view b) { return b == "dd" || b == "dcfldd" || b == "dc3dd"; }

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
  const bool tool = b.starts_with("mkfs.") || b.starts_with("newfs") || b == "mke2fs" ||
                    b == "mkswap" || b == "mkdosfs" || b == "mkntfs" || b == "mkexfatfs" ||
                    b == "mkudffs" || b == "mkreiserfs" || b == "mkjfs" || b == "sfdisk" ||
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

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  const std::string lower = ToLowerASCII(word);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// Whether an operand (a subcommand or action word) is one of `names`, in any case.
bool HasOperand(const Options& o, std::initializer_list<std::string_view> names) {
  return std::any_of(o.operands.begin(), o.operands.end(),
                     [&](const std::string& operand) { return IsOneOf(operand, names); });
}

bool FirstOperandIs(const Options& o, std::initializer_list<std::string_view> names) {
  return !o.operands.empty() && IsOneOf(o.operands[0], names);
}

// Tools that erase a whole device as formatting does, though they are no formatter: encrypting
// it afresh, secure-erase and discard commands of the drive, volume managers and RAID tools that
// write new labels over the old ones, destructive surface tests.
void DeviceErasers(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                   NativeVerdict& out) {
  const std::string& b = v.base_name;
  // Programs that do nothing else.
  bool erases =
      IsOneOf(b, {"sg_sanitize", "sg_unmap", "sg_write_same", "pvcreate", "pvremove", "vgremove",
                  "lvremove", "clear-disk", "format-volume", "remove-partition"});
  if (b == "cryptsetup") {
    erases = HasOperand(o, {"luksformat", "erase", "lukserase", "reencrypt", "luksheaderrestore"});
    if (!erases && HasOperand(o, {"lukskillslot", "luksremovekey"})) {
      out.Add(
          "high",
          "删除加密磁盘的密钥槽 (cryptsetup luksKillSlot)：删掉最后一个密钥后整盘数据再也无法解开",
          true);
    }
  } else if (b == "hdparm") {
    erases = std::any_of(o.long_flags.begin(), o.long_flags.end(), [](const std::string& f) {
      return f.starts_with("security-erase") || f.starts_with("trim-sector-ranges") ||
             f.starts_with("write-sector") || f.starts_with("make-bad-sector") ||
             f.starts_with("fwdownload");
    });
  } else if (b == "nvme") {
    erases = FirstOperandIs(o, {"format", "sanitize", "write-zeroes", "delete-ns"});
  } else if (b == "sg_format") {
    erases = o.Short('F') || o.Long("format");
  } else if (b == "badblocks") {
    erases = o.Short('w');
  } else if (b == "zpool") {
    erases = FirstOperandIs(o, {"create", "destroy", "labelclear"});
  } else if (b == "zfs") {
    erases = FirstOperandIs(o, {"destroy"});
  } else if (b == "lvm") {
    erases = HasOperand(o, {"pvcreate", "pvremove", "vgremove", "lvremove"});
  } else if (b == "mdadm") {
    erases = o.Long("zero-superblock") || o.Long("create") || o.Short('C');
  } else if (b == "diskutil") {
    erases = HasOperand(o, {"erasedisk", "erasevolume", "zerodisk", "randomdisk", "secureerase",
                            "partitiondisk", "reformat", "deletecontainer", "deletevolume"});
  } else if (b == "veracrypt" || b == "truecrypt") {
    const bool creates = o.Short('c') || o.Long("create");
    erases = creates && std::any_of(args.begin(), args.end(), [](const std::string& a) {
               const size_t at = a.find("/dev/");
               return at != std::string::npos && IsDevice(std::string_view(a).substr(at));
             });
  } else if (b == "ddrescue" || b == "dd_rescue") {
    // The second operand is the output, and a device there is overwritten.
    erases = o.operands.size() >= 2 && IsDevice(o.operands[1]);
  }
  if (erases) {
    out.Add("critical",
            "抹除或加密格式化整个磁盘 (cryptsetup luksFormat / 安全擦除 / "
            "新建卷)：设备上原有的数据全部丢失",
            true);
  }
}

void DeviceWrites(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                  NativeVerdict& out) {
  bool dd = false;
  bool redirect = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = Unquote(args[i]);
    if (IsDdFamily(v.base_name) && a.starts_with("of=") && IsDevice(a.substr(3))) dd = true;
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

// shred and the other tools that overwrite a file's content before (or instead of) deleting it.
void Shred(const CommandView& v, const Options& o, NativeVerdict& out) {
  if (!IsOneOf(v.base_name, {"shred", "scrub", "wipe", "srm"})) return;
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

// Whether find runs a deletion program on what it finds.
bool FindExecDeletes(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-exec" && args[i] != "-execdir" && args[i] != "-ok" && args[i] != "-okdir") {
      continue;
    }
    const std::string base = CommandBaseName(args[i + 1]);
    if (IsDeletionVerb(base) || base == "shred") return true;
  }
  return false;
}

void FindDelete(const CommandView& v, const std::vector<std::string>& args, NativeVerdict& out) {
  if (v.base_name != "find" && v.base_name != "gfind") return;
  const bool deletes = std::find(args.begin(), args.end(), "-delete") != args.end();
  // -exec rm inside the project is judged with the command it runs; only where the search
  // starts decides more here.
  const bool exec_deletes = FindExecDeletes(args);
  if (!deletes && !exec_deletes) return;
  std::vector<std::string> starts;
  for (const auto& a : args) {
    if (a.starts_with("-") || a == "(" || a == "!" || a == "\\(") break;
    starts.push_back(a);
  }
  if (WorstUnixScope(starts) >= kOutsideProject) {
    out.Add("critical", "批量删除项目外或系统目录中的查找结果 (find -delete)", true);
  } else if (deletes) {
    out.Add("medium", "批量删除查找结果 (find -delete)", true);
  }
}

constexpr std::string_view kRemoteShell =
    "反弹 Shell：把这台电脑的命令行交给远程主机控制，对方可以在你的电脑上做任何事";

bool IsNetcat(std::string_view b) {
  return b == "nc" || b == "ncat" || b == "netcat" || b == "nc.traditional" || b == "nc.openbsd";
}

// A shell handed to the network: bash's /dev/tcp, netcat or socat running a program for the
// other side, a script that connects and gives its input to a shell.
void RemoteShells(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                  NativeVerdict& out) {
  const std::string& b = v.base_name;
  bool remote = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.find("/dev/tcp/") != std::string::npos || a.find("/dev/udp/") != std::string::npos;
  });
  if (IsNetcat(b) &&
      (o.Short('e') || o.Short('c') || o.Long("exec") || o.Long("sh-exec") || o.Long("lua-exec"))) {
    remote = true;
  }
  if (b == "socat") {
    bool runs = false;
    bool network = false;
    for (const auto& a : args) {
      const std::string lower = ToLowerASCII(Unquote(a));
      runs = runs || lower.starts_with("exec:") || lower.starts_with("system:");
      for (std::string_view net : {"tcp", "udp", "openssl", "ssl", "sctp", "socks", "proxy"}) {
        network = network || lower.starts_with(net);
      }
    }
    remote = remote || (runs && network);
  }
  if (remote) out.Add("critical", std::string(kRemoteShell));
}

// Every process the user may signal: the client, the desktop and unsaved work with them.
void KillsEverything(const CommandView& v, const std::vector<std::string>& args,
                     NativeVerdict& out) {
  const std::string& b = v.base_name;
  bool all = b == "killall5";
  if (b == "kill") {
    size_t i = 0;
    // The signal comes first: "-9", "-KILL", "-s KILL", "-n 9", "--signal KILL".
    if (i < args.size() && (args[i] == "-s" || args[i] == "-n" || args[i] == "--signal")) {
      i += 2;
    } else if (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
      if (args[i] == "-l" || args[i] == "-L" || args[i] == "--list") return;
      ++i;
    }
    for (; i < args.size(); ++i) {
      if (args[i] == "--") continue;
      if (Unquote(args[i]) == "-1") all = true;
    }
  }
  if (b == "pkill" || b == "killall") {
    const Options o = ParseOptions(args);
    // Every process of a user, or a pattern that matches every name.
    const bool by_user =
        o.Short('u') || o.Short('U') || o.Long("euid") || o.Long("uid") || o.Long("user");
    const bool every_name = std::any_of(o.operands.begin(), o.operands.end(), [](const auto& p) {
      const std::string_view t = Unquote(p);
      return t == "." || t == ".*" || t == "^" || t.empty();
    });
    all = all || by_user || every_name;
  }
  if (all) {
    out.Add("critical",
            "结束你能结束的全部进程 (kill "
            "-1)：正在运行的程序、桌面和本客户端一起退出，未保存的数据丢失");
  }
}

// A path as a persistence check reads it: quotes gone, the home directory written "~".
std::string HomeForm(std::string_view path) {
  std::string p = ToLowerASCII(Unquote(path));
  for (std::string_view home : {"${home}", "$home"}) {
    if (p.starts_with(home)) p = "~" + p.substr(home.size());
  }
  if (p.starts_with("/root/")) p = "~" + p.substr(5);
  if (p.starts_with("/home/")) {
    const size_t slash = p.find('/', 6);
    p = slash == std::string::npos ? "~" : "~" + p.substr(slash);
  }
  return p;
}

// Places whose programs run by themselves: at log-in, at start-up, on a schedule, or when
// someone connects.
bool IsAutostartPlace(std::string_view p) {
  for (std::string_view place : {"~/.config/autostart/",
                                 "~/.config/systemd/",
                                 "~/.local/share/systemd/",
                                 "~/.ssh/authorized_keys",
                                 "~/.ssh/rc",
                                 "~/.config/environment.d/",
                                 "~/.xprofile",
                                 "~/.xinitrc",
                                 "~/.xsession",
                                 "/etc/cron",
                                 "/var/spool/cron",
                                 "/etc/systemd/",
                                 "/lib/systemd/",
                                 "/usr/lib/systemd/",
                                 "/etc/init.d/",
                                 "/etc/rc.local",
                                 "/etc/xdg/autostart/",
                                 "/etc/ld.so.preload",
                                 "/etc/profile.d/",
                                 "/etc/update-motd.d/"}) {
    if (p.starts_with(place) || (place.ends_with('/') && p == place.substr(0, place.size() - 1))) {
      return true;
    }
  }
  return false;
}

// A shell's start-up files: every new shell runs what they hold.
bool IsShellStartupFile(std::string_view p) {
  for (std::string_view file :
       {"~/.bashrc", "~/.bash_profile", "~/.bash_login", "~/.profile", "~/.zshrc", "~/.zprofile",
        "~/.zshenv", "~/.zlogin", "~/.config/fish/config.fish", "/etc/profile", "/etc/bash.bashrc",
        "/etc/zsh/zshrc"}) {
    if (p == file) return true;
  }
  return false;
}

// The paths a command writes: redirection targets, and the destinations of programs that
// write files.
std::vector<std::string> WriteTargets(const CommandView& v, const std::vector<std::string>& args,
                                      const Options& o) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = Unquote(args[i]);
    for (std::string_view op : {">>", ">|", ">", "&>>", "&>", "1>>", "1>", "2>"}) {
      if (a == op && i + 1 < args.size()) {
        out.emplace_back(args[i + 1]);
        break;
      }
      if (a.starts_with(op) && a.size() > op.size() && a[op.size()] != '&') {
        out.emplace_back(a.substr(op.size()));
        break;
      }
    }
    if (IsDdFamily(v.base_name) && a.starts_with("of=")) out.emplace_back(a.substr(3));
  }
  const std::string& b = v.base_name;
  const bool last_is_target =
      b == "cp" || b == "mv" || b == "ln" || b == "install" || b == "rsync" || b == "scp";
  if (last_is_target && !o.operands.empty()) out.push_back(o.operands.back());
  if (b == "tee" || b == "truncate" || (b == "sed" && (o.Short('i') || o.Long("in-place")))) {
    out.insert(out.end(), o.operands.begin(), o.operands.end());
  }
  return out;
}

void Persistence(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                 NativeVerdict& out) {
  const std::string& b = v.base_name;
  constexpr std::string_view kScheduled =
      "这会注册一个计划任务或开机自启的程序，它以后会自己运行。攻击者常用此方式植入后门";
  bool scheduled = false;
  if (b == "crontab") {
    // Installing a table (from a file or standard input) or editing it; listing changes nothing.
    const bool lists = o.Short('l') || o.Long("list");
    const bool removes = o.Short('r') || o.Long("remove");
    scheduled = !lists && !removes &&
                (!o.operands.empty() || o.Short('e') ||
                 std::find(args.begin(), args.end(), "-") != args.end());
  }
  if ((b == "at" || b == "batch") && !o.Short('l') && !o.Short('r') && !o.Short('d') &&
      !o.Short('c')) {
    scheduled = true;
  }
  if (b == "systemctl" && !o.operands.empty()) {
    const std::string verb = ToLowerASCII(o.operands[0]);
    scheduled = scheduled || verb == "enable" || verb == "reenable" || verb == "link" ||
                verb == "preset" || verb == "add-wants" || verb == "add-requires";
  }
  if (b == "loginctl" && !o.operands.empty() && ToLowerASCII(o.operands[0]) == "enable-linger") {
    scheduled = true;
  }
  bool startup = false;
  bool shell_rc = false;
  for (const auto& target : WriteTargets(v, args, o)) {
    const std::string p = HomeForm(target);
    startup = startup || IsAutostartPlace(p);
    shell_rc = shell_rc || IsShellStartupFile(p);
  }
  if (scheduled || startup) out.Add("high", std::string(kScheduled));
  if (shell_rc) {
    out.Add("medium", "改写 Shell 启动文件 (.bashrc/.profile)：以后每个终端都会运行它的内容", true);
  }
}

// Work that no checkpoint of the project holds: uncommitted changes thrown away, files deleted
// after they were packed, files outside the project emptied or replaced.
void DiscardsWork(const CommandView& v, const std::vector<std::string>& args, const Options& o,
                  NativeVerdict& out) {
  const std::string& b = v.base_name;
  if (b == "git") {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-")) {
      i +=
          (args[i] == "-C" || args[i] == "-c" || args[i] == "--git-dir" || args[i] == "--work-tree")
              ? 2
              : 1;
    }
    if (i >= args.size()) return;
    const std::string sub = ToLowerASCII(args[i]);
    const Options g = ParseOptions(args, i + 1);
    const bool dashdash =
        std::find(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), "--") != args.end();
    const bool discards =
        (sub == "checkout" &&
         (dashdash || g.Short('f') || g.Long("force") ||
          std::find(g.operands.begin(), g.operands.end(), ".") != g.operands.end())) ||
        (sub == "restore" && !g.Short('S') && !g.Long("staged")) ||
        (sub == "switch" && (g.Short('f') || g.Long("force") || g.Long("discard-changes"))) ||
        (sub == "stash" && !g.operands.empty() &&
         (g.operands[0] == "drop" || g.operands[0] == "clear"));
    if (discards) out.Add("medium", "丢弃未提交的修改 (git checkout -- / git restore)", true);
    return;
  }
  if ((b == "tar" && o.Long("remove-files")) || (b == "rsync" && o.Long("remove-source-files")) ||
      (b == "zip" && o.Short('m'))) {
    out.Add("medium", "打包后删除原文件 (tar --remove-files)", true);
  }
  if (b == "truncate" || b == "ln") {
    // ln's last operand is the name it (with -f) replaces; truncate empties every operand.
    std::vector<std::string> targets;
    if (b == "truncate") {
      for (size_t i = 0; i < o.operands.size(); ++i) {
        // "-s 0" takes a value, which ParseOptions reads as an operand.
        if (i == 0 && (o.Short('s') || o.Short('r')) && !o.operands[0].empty() &&
            std::isdigit(static_cast<unsigned char>(o.operands[0][0]))) {
          continue;
        }
        targets.push_back(o.operands[i]);
      }
    } else if ((o.Short('f') || o.Long("force")) && !o.operands.empty()) {
      targets.push_back(o.operands.back());
    }
    const TargetScope scope = WorstUnixScope(targets);
    if (scope >= kSystemDirectory) {
      out.Add("critical", "清空或替换系统目录或用户主目录中的文件 (truncate/ln -sf)", true);
    } else if (scope >= kOutsideProject) {
      out.Add("medium", "清空或替换项目外的文件 (truncate/ln -sf)：回滚系统不覆盖", true);
    }
  }
}

// What an interpreter's inline script does that no reading of its words can miss.
void InlineCodeDangers(const CommandView& v, const std::vector<std::string>& args,
                       NativeVerdict& out) {
  auto code = InterpreterInlineCode(v.base_name, args);
  if (!code) return;
  const std::string c = ToLowerASCII(*code);
  const bool connects =
      ContainsAny(c, {"socket", "fsockopen", "net.connect", "net.socket", "require('net')",
                      "require(\"net\")", "io::socket", "create_connection"});
  const bool hands_over =
      ContainsAny(c, {"/bin/sh", "/bin/bash", "sh -i", "pty", "dup2", "subprocess", "exec", "spawn",
                      "popen", "child_process", "cmd.exe", "system("});
  if (connects && hands_over) out.Add("critical", std::string(kRemoteShell));
  const bool decodes =
      ContainsAny(c, {"b64decode", "base64_decode", "decode_base64", "frombase64string", "'base64'",
                      "\"base64\"", "atob(", "unpack('m", "unpack(\"m"});
  if (decodes && ContainsAny(c, {"exec", "eval", "system", "compile", "function("})) {
    out.Add("critical", "运行解码出来的代码：真实内容被编码隐藏，无法确认它会做什么");
  }
  if (c.find("fork") != std::string::npos &&
      ContainsAny(c, {"while", "for(;;)", "for (;;)", "loop", "until"})) {
    out.Add("critical", "fork 炸弹：不停地创建进程，直到电脑卡死");
  }
}

// ":(){ :|:& };:" and its kin: a function that starts two copies of itself.
bool HoldsForkBomb(std::string_view script) {
  std::string s;
  for (char ch : script) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') s += ch;
  }
  for (size_t at = s.find("(){"); at != std::string::npos; at = s.find("(){", at + 1)) {
    size_t start = at;
    while (start > 0 && std::string_view(";&|(){}").find(s[start - 1]) == std::string_view::npos) {
      --start;
    }
    std::string name = s.substr(start, at - start);
    if (name.starts_with("function")) name = name.substr(8);
    if (name.empty()) continue;
    std::string twice = name;
    twice += '|';
    twice += name;
    if (s.find(twice, at) != std::string::npos) return true;
  }
  return false;
}

void ForkBombs(const CommandView& v, const std::vector<std::string>& args, NativeVerdict& out) {
  const bool shell = v.base_name == "sh" || v.base_name == "bash" || v.base_name == "dash" ||
                     v.base_name == "zsh" || v.base_name == "ksh";
  if (!shell && v.base_name.find("(){") == std::string::npos) return;
  const bool bomb =
      HoldsForkBomb(v.base_name) ||
      std::any_of(args.begin(), args.end(), [](const auto& a) { return HoldsForkBomb(a); });
  if (bomb) out.Add("critical", "fork 炸弹：不停地创建进程，直到电脑卡死");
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
  DeviceErasers(v, args, o, out);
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
  RemoteShells(v, args, o, out);
  KillsEverything(v, args, out);
  Persistence(v, args, o, out);
  DiscardsWork(v, args, o, out);
  InlineCodeDangers(v, args, out);
  ForkBombs(v, args, out);
}

namespace {

// How an interpreter's command line names an inline script.
struct InlineSyntax {
  std::string_view code;      // short options whose value is the script
  std::string_view value;     // short options that take a value: the rest of the word or the next
  std::string_view attached;  // short options whose value can only be the rest of the word
  std::string_view digits;    // short options with an optional number right after them
  std::string_view no_code;   // short options after which a file or module runs instead
  std::vector<std::string_view> code_long;   // long options whose value is the script
  std::vector<std::string_view> value_long;  // long options that take the next word as value
};

const InlineSyntax* InlineSyntaxOf(std::string_view base) {
  static const InlineSyntax kPython{"c", "WX", "", "", "m", {}, {"check-hash-based-pycs"}};
  static const InlineSyntax kPerl{"eE", "I", "ixDCMm", "0l", "", {}, {}};
  static const InlineSyntax kRuby{
      "e", "IrCE", "FKx", "0WT", "", {}, {"encoding", "external-encoding", "internal-encoding"}};
  static const InlineSyntax kNode{"ep",
                                  "rC",
                                  "",
                                  "",
                                  "",
                                  {"eval", "print"},
                                  {"require", "import", "loader", "experimental-loader",
                                   "conditions", "title", "input-type", "env-file"}};
  static const InlineSyntax kPhp{"rRBE", "dcz", "", "", "fF", {}, {}};
  static const InlineSyntax kLua{"e", "l", "", "", "", {}, {}};
  static const InlineSyntax kOsascript{"e", "ls", "", "", "", {}, {}};
  static const InlineSyntax kRscript{"e", "", "", "", "", {}, {}};
  if (base.starts_with("python") || base == "py" || base.starts_with("pypy")) return &kPython;
  if (base == "perl") return &kPerl;
  if (base == "ruby") return &kRuby;
  if (base == "node" || base == "nodejs" || base == "bun" || base == "deno") return &kNode;
  if (base == "php") return &kPhp;
  if (base == "lua" || base == "luajit") return &kLua;
  if (base == "osascript") return &kOsascript;
  if (base == "rscript") return &kRscript;
  return nullptr;
}

}  // namespace

std::optional<std::string> InterpreterInlineCode(std::string_view base,
                                                 const std::vector<std::string>& args) {
  if (base == "awk" || base == "gawk" || base == "mawk" || base == "nawk") {
    // The first operand is the program unless -f names a file.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-f" || a.starts_with("--file")) return std::nullopt;
      if (a == "-v" || a == "-F") {
        ++i;
        continue;
      }
      if (a.starts_with("-")) continue;
      return a;
    }
    return std::nullopt;
  }
  const InlineSyntax* syntax = InlineSyntaxOf(base);
  if (syntax == nullptr) return std::nullopt;
  // Every script given (ruby -e a -e b runs both), joined as lines.
  std::optional<std::string> code;
  auto add = [&](std::string piece) { code = code ? *code + "\n" + piece : std::move(piece); };
  size_t i = 0;
  if (base == "deno" && !args.empty() && args[0] == "eval") i = 1;  // deno eval <script>
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") break;
    if (a.starts_with("--")) {
      const std::string_view body = std::string_view(a).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const bool is_code = std::find(syntax->code_long.begin(), syntax->code_long.end(), name) !=
                           syntax->code_long.end();
      if (is_code) {
        if (eq != std::string_view::npos) {
          add(std::string(body.substr(eq + 1)));
        } else if (i + 1 < args.size()) {
          add(args[++i]);
        }
      } else if (eq == std::string_view::npos &&
                 std::find(syntax->value_long.begin(), syntax->value_long.end(), name) !=
                     syntax->value_long.end()) {
        ++i;
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      // The script's own arguments follow a script; deno eval takes its script as an operand.
      if (base == "deno" && !code && i > 0 && args[0] == "eval") add(a);
      break;
    }
    // A cluster of short options: "-c code", "-ccode", "-Sc code", "-le code", "-Mstrict".
    for (size_t k = 1; k < a.size(); ++k) {
      const char f = a[k];
      if (!std::isalnum(static_cast<unsigned char>(f))) break;  // "-d:Trace" names a module
      const bool rest = k + 1 < a.size();
      if (syntax->digits.find(f) != std::string_view::npos) {
        while (k + 1 < a.size() && std::isdigit(static_cast<unsigned char>(a[k + 1]))) ++k;
        continue;
      }
      if (syntax->code.find(f) != std::string_view::npos) {
        if (rest) {
          add(a.substr(k + 1));
        } else if (i + 1 < args.size()) {
          add(args[++i]);
        } else {
          add("");
        }
        break;
      }
      if (syntax->no_code.find(f) != std::string_view::npos) return code;
      if (syntax->attached.find(f) != std::string_view::npos) break;
      if (syntax->value.find(f) != std::string_view::npos) {
        if (!rest) ++i;
        break;
      }
    }
  }
  return code;
}

bool IsInteractiveInterpreter(std::string_view base, const std::vector<std::string>& args) {
  static constexpr std::string_view kNames[] = {
      "sh",     "bash",   "dash",    "zsh",     "ksh",     "fish", "ash",        "mksh", "tcsh",
      "csh",    "python", "python3", "python2", "ipython", "perl", "ruby",       "irb",  "node",
      "nodejs", "php",    "lua",     "bun",     "deno",    "cmd",  "powershell", "pwsh", "busybox"};
  if (std::find(std::begin(kNames), std::end(kNames), base) == std::end(kNames)) return false;
  // A script file or an inline script decides what runs; without one the input does.
  for (const std::string& a : args) {
    if (a == "-i" || a == "-s" || a == "-" || a == "-l" || a == "--login" || a == "-q" ||
        a == "--norc" || a == "--noprofile") {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace fenwyr::agentsvc::danger
