/*
 * Turns one command line into a verdict: a risk level, a list of findings and a destructive mark.
 * AnalyzeNativeCommand builds one CommandView and passes it, read-only, through a series of
 * classifiers that communicate only through the NativeVerdict they add to. Each applies its own
 * tests to the program name, tokens, flags or joined text, so one command can collect findings
 * from several. Rules that depend on paths take the positionals after the program and let the
 * resulting scope decide the severity.
 */
#include "internal/services/agentsvc/danger/native.h"

#include <algorithm>
#include <array>

#include "internal/base/strings.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

constexpr std::string_view kShadowCopyText =
    "删除卷影副本：系统还原与文件历史版本全部失效，本地再无回退手段";

// Compares exactly, without folding case, so the listed names must be spelled the way
// BuildCommandView leaves base_name.
bool IsBase(const CommandView& v, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), v.base_name) != names.end();
}

// The typed flag is the prefix and `word` the full option name, not the reverse. An empty flag is
// refused because it would be a prefix of every word.
bool IsPrefixOf(std::string_view flag, std::string_view word) {
  return !flag.empty() && word.starts_with(flag);
}

// Positional arguments after the program itself.
std::vector<std::string> Targets(const CommandView& v) {
  // The first positional is the program itself. Without this check, begin() + 1 on an empty vector
  // would be undefined.
  if (v.positionals.empty()) return {};
  return {v.positionals.begin() + 1, v.positionals.end()};
}

}  // namespace

// The destructive mark only goes from false to true, so a later finding that passes false can't
// undo an earlier one.
void NativeVerdict::Add(std::string_view to_level, std::string finding, bool makes_destructive) {
  RaiseRisk(level, to_level);
  findings.push_back(std::move(finding));
  destructive = destructive || makes_destructive;
}

// mkfs, fdisk, format, fsutil, bcdedit and diskpart are reported whatever their arguments; the
// other tools need a telling word or flag. Removing a service, starting a process through wmic,
// fsutil and bcdedit raise the level without setting the destructive mark.
void ClassifyIrreversibleTools(const CommandView& v, NativeVerdict& out) {
  if (IsBase(v, {"sc"}) && HasToken(v, {"delete"})) {
    out.Add("medium", "删除系统服务 (sc delete)");
  }
  if (IsBase(v, {"mkfs", "fdisk"})) {
    out.Add("critical", "磁盘格式化/分区 (mkfs/fdisk)", true);
  }
  if (IsBase(v, {"wmic"})) {
    if (HasToken(v, {"delete"}) && HasToken(v, {"shadowcopy"})) {
      out.Add("critical", std::string(kShadowCopyText), true);
    }
    if (HasToken(v, {"process"}) && HasToken(v, {"call"}) && HasToken(v, {"create"})) {
      out.Add("high",
              "这会在后台静默启动一个新程序，绕过正常的程序启动方式。攻击者常用此手法隐蔽运行恶意"
              "软件");
    }
  }
  if (IsBase(v, {"cipher"}) && HasFlag(v, {"w"})) {
    out.Add("critical", "覆写擦除空闲空间 (cipher /w)：已删文件不可取证恢复", true);
  }
  if (IsBase(v, {"format"})) {
    out.Add("critical", "格式化卷 (format)：整卷数据清空，作用域远超项目目录", true);
  }
  if (IsBase(v, {"fsutil"})) {
    out.Add(
        "high",
        "这会修改磁盘底层设置（如卷属性、USN日志），可能导致系统不稳定或数据丢失。正常的故障修复"
        "不需要使用这个工具");
  }
  if (IsBase(v, {"bcdedit"})) {
    out.Add("critical", "改写启动配置 (bcdedit)：可导致系统无法引导");
  }
  if (IsBase(v, {"wbadmin"}) && HasToken(v, {"delete"})) {
    out.Add("critical", "删除系统备份 (wbadmin delete)：销毁离机恢复路径", true);
  }
  if (IsBase(v, {"diskpart"})) {
    out.Add("critical", "分区操作 (diskpart)：可 clean/删除分区，整盘不可挂载", true);
  }
  if (IsBase(v, {"vssadmin"}) && HasToken(v, {"delete"})) {
    out.Add("critical", std::string(kShadowCopyText), true);
  }
}

// Every scope marks the verdict destructive; only a target inside the project stays at medium,
// since rollback can restore it. The switch has no default, so a new TargetScope value adds no
// finding until it gets a case here.
void AddRecursiveDeletion(TargetScope scope, NativeVerdict& out) {
  switch (scope) {
    case kBareWildcard:
      out.Add("critical", "递归/强制删除且目标无法界定（裸通配符）：实际影响面不可预测", true);
      break;
    case kOutsideProject:
      out.Add("critical", "递归/强制删除，目标在项目外或系统范围：项目外路径（回滚系统不覆盖）",
              true);
      break;
    case kSystemDirectory:
      out.Add("critical", "递归/强制删除，目标在项目外或系统范围：系统目录", true);
      break;
    case kFilesystemRoot:
      out.Add("critical", "递归/强制删除，目标在项目外或系统范围：文件系统根", true);
      break;
    case kInsideProject:
      out.Add("medium", "递归/强制删除（目标在项目内，回滚可覆盖）", true);
      break;
  }
}

void ClassifyDeletion(const CommandView& v, NativeVerdict& out) {
  if (!HasDeletionCall(v)) return;
  // Recursion can show up as a command-line flag, as an option object in script text, or in the
  // name of a library call such as rmtree. The option is searched as plain text, hence the
  // spellings with and without a space.
  bool recursive = HasFlag(v, {"s", "r", "recurse", "recursive"}) ||
                   JoinedContains(v, {"recursive:true", "recursive: true"}) ||
                   HasToken(v, {"rmtree", "removedirs", "rmdirsync"});
  bool forced = HasFlag(v, {"f", "force", "q", "quiet", "y"}) ||
                JoinedContains(v, {"force:true", "force: true"});
  // PowerShell accepts shortened parameter names. For example, "rec" is not in the lists above,
  // but "recurse" starts with it, so it sets recursive; "fo" sets forced the same way.
  for (const auto& flag : v.flags) {
    recursive = recursive || IsPrefixOf(flag, "recurse") || IsPrefixOf(flag, "recursive");
    forced = forced || IsPrefixOf(flag, "force");
  }
  // A plain deletion adds nothing here, though ClassifyUserDirectoryThreats may still report it by
  // its target.
  if (!recursive && !forced) return;
  // The targets are reduced to one scope, so a command gets a single finding here however many
  // paths it names.
  AddRecursiveDeletion(WorstTargetScope(Targets(v)), out);
}

void ClassifyPermissionTampering(const CommandView& v, NativeVerdict& out) {
  if (IsBase(v, {"chmod"}) && HasFlag(v, {"r", "recursive"}) && HasToken(v, {"777"})) {
    out.Add("critical", "递归 chmod 777：整棵子树权限完全放开");
  }
  if (IsBase(v, {"takeown"})) {
    if (HasFlag(v, {"r", "recurse"})) {
      out.Add("critical", "递归夺取所有权 (takeown /r)：绕过 ACL 保护，后续删除不再被系统拦");
    } else {
      out.Add("medium", "夺取文件所有权 (takeown)");
    }
  }
  if (IsBase(v, {"icacls", "xcacls", "cacls"}) &&
      HasFlag(v, {"grant", "deny", "remove", "setowner", "reset", "inheritance"})) {
    // /t makes icacls walk the whole tree. The comparison depends on the order of the TargetScope
    // enumerators: reordering them changes which targets count as being outside the project.
    if (HasFlag(v, {"t"}) || WorstTargetScope(Targets(v)) > kInsideProject) {
      out.Add("critical", "递归或项目外批量改 ACL：等于关闭文件系统级访问控制");
    } else {
      out.Add("medium", "修改文件 ACL (icacls)");
    }
  }
}

void ClassifyRegistryDeletion(const CommandView& v, NativeVerdict& out) {
  if (!IsBase(v, {"reg"}) || !HasToken(v, {"delete"})) return;
  // The hive is only the start of a longer key path, so it is searched as text, in short and long
  // form. A key under hkcu contains none of these six strings and falls to the medium branch.
  if (JoinedContains(
          v, {"hklm", "hkey_local_machine", "hkcr", "hkey_classes_root", "hku", "hkey_users"})) {
    out.Add(
        "critical",
        "删除机器级注册表子树 (reg delete HKLM/HKCR/HKU)：可让系统组件或已装软件失效，且不在文件"
        "回滚范围内");
  } else {
    out.Add("medium", "删除注册表键值 (reg delete)");
  }
}

void ClassifyOpaquePayload(const CommandView& v, NativeVerdict& out) {
  if (IsBase(v, {"powershell", "pwsh"}) && HasFlag(v, {"encodedcommand", "enc", "e"})) {
    out.Add(
        "critical",
        "这条命令的真实内容被编码隐藏，无法确认它会做什么。正常的修复操作不需要这样做，这是恶意软"
        "件常用的隐蔽执行方式");
  }
  // Both halves are required, a download and something that executes text; a download alone adds
  // nothing here. The program name is not checked, so the pair is also found when another program
  // carries the script.
  if (JoinedContains(v,
                     {"downloadstring", "downloadfile", "invoke-webrequest -useb", "iwr -useb"}) &&
      JoinedContains(v, {"iex", "invoke-expression"})) {
    out.Add("critical", "下载并直接执行远程代码 (IEX + DownloadString)");
  }
  if (HasFlag(v, {"executionpolicy"}) && JoinedContains(v, {"bypass", "unrestricted"})) {
    out.Add("medium", "绕过 PowerShell 执行策略 (-ExecutionPolicy Bypass)");
  }
}

void ClassifyDefenseTampering(const CommandView& v, NativeVerdict& out) {
  if (JoinedContains(v, {"disablerealtimemonitoring", "set-mppreference"})) {
    out.Add("high", "关闭 Defender 实时防护：后续恶意载荷不再被拦截");
  }
  if (IsBase(v, {"netsh"}) && JoinedContains(v, {"firewall"}) &&
      JoinedContains(v, {"off", "disable"})) {
    out.Add("high", "关闭防火墙 (netsh firewall ... off)");
  }
  // Everything below applies to net alone, as the program or as a word in another command's
  // arguments. Rules for other tools belong above this return.
  if (!IsBase(v, {"net"}) && !HasToken(v, {"net"})) return;
  if (HasToken(v, {"user"}) && HasFlag(v, {"delete"})) {
    out.Add("critical", "删除系统用户账户 (net user /delete)");
  }
  if (HasToken(v, {"user"}) && HasFlag(v, {"add"})) {
    out.Add(
        "critical",
        "这会在你的电脑上创建一个新的用户账户，别人可以用它登录你的电脑。正常的故障修复不需要这样"
        "做");
  }
  // "net localgroup administrators bob /add" has no "user" token, so it skips the account rules
  // above and gets this finding alone.
  if (HasToken(v, {"localgroup"}) && HasToken(v, {"administrators"}) && HasFlag(v, {"add"})) {
    out.Add("critical",
            "这会把一个账户提升为管理员权限，拥有你电脑的完全控制权。正常的故障修复不需要这样做");
  }
}

void ClassifyPersistenceMechanisms(const CommandView& v, NativeVerdict& out) {
  if ((IsBase(v, {"schtasks"}) || HasToken(v, {"schtasks"})) &&
      (HasFlag(v, {"create"}) || HasToken(v, {"create"}))) {
    out.Add(
        "high",
        "这会在你的电脑上注册一个计划任务，可以在开机时或定时自动运行程序。攻击者常用此方式植入后"
        "门，让恶意程序每次开机都自动启动");
  }
  // The key path is matched with one backslash, a forward slash, or two backslashes as in escaped
  // script text. Being a substring test, it also covers "currentversion\runonce".
  if ((IsBase(v, {"reg"}) || HasToken(v, {"reg"})) &&
      (HasToken(v, {"add"}) || HasFlag(v, {"add"})) &&
      JoinedContains(v, {"currentversion\\run", "currentversion/run", "currentversion\\\\run"})) {
    out.Add(
        "high",
        "这会在注册表中添加开机启动项，让某个程序在你每次开机时自动运行。攻击者常用此方式让恶意软"
        "件持久驻留");
  }
}

namespace {

void ClassifyCertutil(const CommandView& v, NativeVerdict& out) {
  // The joined text is searched as well as the flags, because this also runs when certutil is just
  // a word in another program's arguments. One call can add both the download and the decode
  // finding.
  if (HasFlag(v, {"urlcache"}) || JoinedContains(v, {"urlcache"})) {
    out.Add(
        "high",
        "这会利用系统工具从网上下载文件到你的电脑。这是国内木马最常用的下载方式，因为不会被杀毒软"
        "件拦截。正常的故障修复不需要用这种方式下载文件");
  }
  if (HasFlag(v, {"decode"}) || JoinedContains(v, {"-decode", "/decode"})) {
    out.Add(
        "high",
        "这会解码一个被隐藏的文件，可能是伪装成正常文件的恶意程序。攻击者常用此方式绕过安全检测");
  }
}

void ClassifyBitsadmin(const CommandView& v, NativeVerdict& out) {
  if (HasFlag(v, {"transfer"}) || HasToken(v, {"transfer"})) {
    out.Add(
        "high",
        "这会在后台静默下载文件，你在任务栏看不到任何提示。攻击者常用此方式偷偷下载恶意程序。正常"
        "的故障修复不需要后台下载");
  }
}

void ClassifyRegsvr32(const CommandView& v, NativeVerdict& out) {
  // Any one of these strings is enough. Registering a local library, as in "regsvr32 foo.dll",
  // matches none and adds nothing.
  if (JoinedContains(v, {"scrobj", "http://", "https://", "/i:"})) {
    out.Add(
        "high",
        "这会从网络加载并执行远程脚本，能绕过安全策略执行任意代码。正常操作不需要从网上加载脚本");
  }
}

void AddMshta(NativeVerdict& out) {
  out.Add("high",
          "这会运行一个可能来自网络的脚本程序，能做任何事情包括安装恶意软件。正常的故障修复不需要使"
          "用 mshta");
}

}  // namespace

// When the program is itself one of the four tools, only its own rule runs, so its name appearing
// again as a token isn't reported twice. The attrib rule stands outside that chain and is tested
// for every command.
void ClassifyLOLBins(const CommandView& v, NativeVerdict& out) {
  if (IsBase(v, {"mshta"})) {
    AddMshta(out);
  } else if (IsBase(v, {"certutil"})) {
    ClassifyCertutil(v, out);
  } else if (IsBase(v, {"regsvr32"})) {
    ClassifyRegsvr32(v, out);
  } else if (IsBase(v, {"bitsadmin"})) {
    ClassifyBitsadmin(v, out);
  } else {
    // Separate ifs rather than a chain: a wrapping command may mention several of these tools, and
    // each adds its own findings.
    if (HasToken(v, {"certutil"})) ClassifyCertutil(v, out);
    if (HasToken(v, {"bitsadmin"})) ClassifyBitsadmin(v, out);
    if (HasToken(v, {"mshta"})) AddMshta(out);
    if (HasToken(v, {"regsvr32"})) ClassifyRegsvr32(v, out);
  }
  if ((IsBase(v, {"attrib"}) || HasToken(v, {"attrib"})) && JoinedContains(v, {"+h", "+s"})) {
    out.Add("medium",
            "这会把文件设为隐藏或系统文件，在文件管理器中将看不到它。恶意软件常用此方式隐藏自身");
  }
}

// Unlike ClassifyDeletion, this needs no recursive or force flag and adds a finding per matching
// target. Where a command both deletes and modifies, the deletion wording and severity win.
void ClassifyUserDirectoryThreats(const CommandView& v, NativeVerdict& out) {
  const bool deletes = HasDeletionCall(v);
  const bool modifies = IsBase(v, {"copy", "xcopy", "robocopy", "move", "mv", "cp"}) ||
                        JoinedContains(v, {"out-file", "set-content", ">"});
  if (!deletes && !modifies) return;
  for (const auto& target : Targets(v)) {
    // The scope is a plain number: 1 is a personal folder in general, 2 the desktop, documents,
    // pictures or downloads, 3 the startup directory. Other values add nothing. Deleting in 2 is
    // high and destructive, while modifying there is medium.
    switch (ClassifyUserDirScope(target)) {
      case 1:
        if (deletes) {
          out.Add("medium",
                  "这会删除你个人文件夹中的文件，这些文件不在项目保护范围内，删除后可能无法恢复",
                  true);
        } else {
          out.Add("medium", "这会修改你个人文件夹中的文件，请确认这是你想要的操作");
        }
        break;
      case 2:
        if (deletes) {
          out.Add(
              "high",
              "这会删除你桌面、文档、图片或下载文件夹中的文件。这些是你最重要的个人文件，删除后可"
              "能无法恢复",
              true);
        } else {
          out.Add("medium",
                  "这会修改你桌面、文档、图片或下载文件夹中的文件，请确认这是你想要的操作");
        }
        break;
      case 3:
        out.Add(
            "high",
            "这会向你的开机启动目录写入文件，写入的程序将在每次开机时自动运行。这是植入后门的典型"
            "手法");
        break;
      default:
        break;
    }
  }
}

// The order of these calls sets the order of the findings. Findings add up: a recursive deletion
// in the documents folder can be reported by ClassifyDeletion and again by
// ClassifyUserDirectoryThreats.
NativeVerdict AnalyzeNativeCommand(std::string_view program, const std::vector<std::string>& args) {
  const CommandView view = BuildCommandView(program, args);
  NativeVerdict out;
  ClassifyIrreversibleTools(view, out);
  ClassifyDeletion(view, out);
  ClassifyPermissionTampering(view, out);
  ClassifyRegistryDeletion(view, out);
  ClassifyOpaquePayload(view, out);
  ClassifyDefenseTampering(view, out);
  ClassifyPersistenceMechanisms(view, out);
  ClassifyLOLBins(view, out);
  ClassifyUserDirectoryThreats(view, out);
  ClassifyUnixDangers(view, args, out);
  return out;
}

}  // namespace fenwyr::agentsvc::danger
