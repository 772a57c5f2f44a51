/*
 * Judges a tool call by matching its JSON arguments against known dangerous shapes. Analyze picks
 * a judge for the tool; run_command and a terminal's "create" both end in AnalyzeCommand. That one
 * judges the call as given with AnalyzeOne, then the programs FindInnerCommands reports inside it,
 * and merges findings, paths and the destructive flag into one result. Findings are the text the
 * user reads and also set the level: their count does so within one command, and RaiseRisk lifts
 * it afterwards.
 */
#include "internal/services/agentsvc/danger/detector.h"

#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/danger/git_settings.h"
#include "internal/services/agentsvc/danger/inline_code.h"
#include "internal/services/agentsvc/danger/inner_commands.h"
#include "internal/services/agentsvc/danger/native.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

constexpr std::string_view kFindingSeparator = "；";

// The separator is added once the output holds text, not by position, so an empty first part
// leaves no separator in front: {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string TextOf(const base::Json& v) {
  return v.is_string() ? v.get<std::string>() : base::WriteJSON(v);
}

// Arguments that do not parse, or are no object, become an empty object, so the judges see missing
// fields rather than an error. For write_file this ends as a low-risk write to an empty path.
base::Json ParseObject(std::string_view args_json) {
  auto doc = base::ParseJSON(args_json);
  if (!doc || !doc->is_object()) return base::Json::object();
  return std::move(*doc);
}

// The member under exactly `key`, as the tools read it: "NAME" is no program's name (the gate
// refuses a field's key in another case before anything judges the call).
const base::Json* Find(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj and is good only as long as obj lives and stays unchanged.
  return it == obj.end() ? nullptr : &*it;
}

std::string Member(const base::Json& obj, std::string_view key) {
  const base::Json* v = Find(obj, key);
  return v == nullptr ? std::string() : TextOf(*v);
}

// Unlike Member, this reads a number, a null or an object as empty, so a terminal action or input
// counts only when it is a JSON string.
std::string StringMember(const base::Json& obj, std::string_view key) {
  const base::Json* v = Find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A list argument; elements that are not text are judged by their JSON text, never dropped.
std::vector<std::string> ListOf(const base::Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) out.push_back(TextOf(e));
  return out;
}

// Slashes and case are evened out first, so "C:\" is compared as "c:/". That counts as a bare
// drive because nothing but slashes follows the colon; "c:/work" does not pass this test and is
// left to the list of roots.
bool NamesSystemLocation(std::string_view arg) {
  std::string a(TrimSpace(arg));
  std::replace(a.begin(), a.end(), '\\', '/');
  a = ToLowerASCII(TrimSpace(a));
  if (a.empty()) return false;
  if (a == "/") return true;
  if (a.size() >= 2 && a[1] == ':' && a.find_first_not_of('/', 2) == std::string::npos) {
    return true;
  }
  for (auto root : SystemRoots()) {
    // The comparison relies on roots that end in a slash: a root written "/etc/" matches "/etc"
    // itself and "/etc/hosts", but not "/etcetera".
    if (a == root.substr(0, root.size() - 1) || a.starts_with(root)) return true;
  }
  return false;
}

// Picks paths by the shape of the word alone, since the program's syntax is not known here.
// Options and words with an assignment, pipe, redirection or expansion character are left out, and
// the rest counts: "rm -rf build" gives build, while "git push origin" gives push and origin. Each
// path is listed once, in the order first seen.
std::vector<std::string> AffectedPaths(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string c(TrimSpace(arg));
    if (c.empty() || c.starts_with("-") || c.find_first_of("=|<>&$`") != std::string::npos) {
      continue;
    }
    if (c.find_first_of("*?[") != std::string::npos) {
      std::replace(c.begin(), c.end(), '\\', '/');
      const size_t slash = c.rfind('/');
      if (slash == std::string::npos) continue;  // a pattern without a directory
      c = slash == 0 ? "/" : c.substr(0, slash);
      const std::string cleaned = CleanPath(c);
      if (cleaned == ".") continue;
      c = cleaned;
    }
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// The judgement of a single program call before it is merged into the whole. Its findings and
// paths may repeat those of other calls; Merge drops the repeats.
struct OneCommand {
  std::string level;
  std::vector<std::string> findings;
  bool destructive = false;
  std::vector<std::string> paths;
};

// The judgement of one program call as it stands, without looking inside.
OneCommand AnalyzeOne(const std::string& name, const std::vector<std::string>& args) {
  // The space after the name stays even without arguments, so a pattern that ends in a space, such
  // as "eval ", also matches the bare program.
  std::string text = name + " ";
  for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  // Lower case makes "rm -R build" match the pattern "rm -r ". The text serves only for matching;
  // the paths below keep their case.
  const std::string t = ToLowerASCII(text);
  OneCommand out;
  auto& f = out.findings;
  // These tests look for substrings in the joined words, so it does not matter how the caller
  // split them. One command can collect several findings: "curl x | sh" gets one for the pipe into
  // a shell and another for the downloaded script.
  if (ContainsAny(t, {"rm -rf", "rm -r ", "rm -fr"})) f.emplace_back("递归删除 (rm -rf)");
  if (ContainsAny(t, {"> /dev/", "dd if=", "mkfs."})) f.emplace_back("磁盘写入 (dd/mkfs)");
  if (ContainsAny(t, {"chmod 777", "chmod -r 777"})) f.emplace_back("权限过度放宽 (chmod 777)");
  if (ContainsAny(t, {"find ", " -exec ", " -delete"}) && ContainsAny(t, {"-exec"})) {
    f.emplace_back("find -exec 链式执行");
  }
  if (ContainsAny(t, {"xargs "}) && ContainsAny(t, {"rm "})) f.emplace_back("xargs 批量删除");
  if (ContainsAny(t, {"| sh", "| bash", "`", "$("})) {
    f.emplace_back("命令注入模式 (pipe to shell / backtick / $(cmd))");
  }
  if (ContainsAny(t, {"curl ", "wget "}) && ContainsAny(t, {"| sh", "| bash"})) {
    f.emplace_back("远程脚本直管 (curl/wget | sh)");
  }
  if (ContainsAny(t, {"eval "})) f.emplace_back("eval 执行");
  // Whole arguments are tested here, not the joined text, and the program plays no part, so "ls /"
  // gets this finding as well.
  if (std::any_of(args.begin(), args.end(), NamesSystemLocation)) {
    f.emplace_back("操作系统根路径操作");
  }
  if (ContainsAny(t, {"/etc/shadow", "/etc/passwd", "/etc/sudoers"})) {
    f.emplace_back("敏感系统文件操作");
  }
  if (ContainsAny(t, {"nc ", "ncat ", "socat "}) && ContainsAny(t, {"-e ", "-c "})) {
    f.emplace_back("反弹 Shell (nc/socat -e)");
  }
  if (ContainsAny(t, {"path=", "ld_preload=", "dyld_insert"})) f.emplace_back("环境变量注入");

  const NativeVerdict native = AnalyzeNativeCommand(name, args);
  f.insert(f.end(), native.findings.begin(), native.findings.end());
  const size_t n = f.size();
  // The count sets the base level: no finding is low, one medium, two high, three or more
  // critical. Native findings are counted too, and the native level can then lift the result
  // beyond what the count gives.
  out.level = n == 0 ? "low" : n == 1 ? "medium" : n == 2 ? "high" : "critical";
  RaiseRisk(out.level, native.level);
  out.paths = AffectedPaths(args);
  // Decided apart from the findings: "rm -f a.txt" matches none of the recursive patterns above
  // but is still destructive.
  out.destructive =
      native.destructive ||
      ContainsAny(t, {"rm -rf", "rm -r ", "rm -fr", "rm -f", "rmdir", "dd if=", "mkfs.", "truncate",
                      "shred", " -delete", "git clean", "git checkout --", "git reset --hard"}) ||
      (ContainsAny(t, {"xargs "}) && ContainsAny(t, {"rm "}));
  return out;
}

// Code fetched from the network and run unseen: a shell fed by a download, a download's output
// run as a command or handed to eval, source or an interpreter.
bool RunsDownloadedCode(const Command& c) {
  // Piping a download into a program matters here only if that program runs scripts. A program
  // that itself comes from a download counts whatever its name is.
  const std::string base = CommandBaseName(c.program);
  return c.program_from_download ||
         ((c.stdin_from_download || c.download_in_words) && IsScriptRunner(base));
}

// Encoded code decoded only to be run: a shell fed by base64 -d, eval of a decoder's output.
bool RunsDecodedCode(const Command& c) {
  return (c.stdin_from_decoder || c.decoded_in_words) && IsScriptRunner(CommandBaseName(c.program));
}

// A deletion run by a feeder: the names come from the feeder's input, so what it deletes is
// anything the earlier command lists.
bool DeletesFedTargets(const Command& c) {
  // Without the fed flag a deletion names its targets in its own arguments, and AnalyzeOne's
  // judgement of them is enough.
  const std::string base = CommandBaseName(c.program);
  return c.fed && (IsDeletionVerb(base) || base == "shred" || base == "srm" || base == "scrub" ||
                   base == "wipe");
}

constexpr std::string_view kInlineScriptNote =
    "解释器的内联脚本 (python -c / perl -e)：本地无法完整判断它会做什么，需要你确认";
constexpr std::string_view kExpansionNote =
    "程序或参数来自变量、展开或命令替换：本地无法确定实际运行的是什么，需要你确认";
constexpr std::string_view kInteractiveNote =
    "在终端中启动交互式 shell 或解释器：之后输入的内容才是真正运行的命令，需要你确认";

// Keeps the order in which findings first appeared and adds each text once, so a finding shared by
// the outer call and a nested command is shown a single time.
void Merge(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& s : from) {
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
  }
}

// What the analysis cannot read: an interpreter's inline script, and in a shell's script a
// program or argument that an expansion produces. Such a call needs the user; the notes raise it
// to "medium" without counting as findings.
std::vector<std::string> OpacityNotes(const Command& c) {
  std::vector<std::string> notes;
  const std::string base = CommandBaseName(c.program);
  // An interpreter started without a script takes its program from standard input, so a known
  // input counts as an inline script. Redirections are removed first so that they are not mistaken
  // for arguments.
  const bool script_on_input = c.stdin_known && ReadsRunCalls(base) &&
                               IsInteractiveInterpreter(base, WithoutRedirections(c.args));
  if (InterpreterInlineCode(base, c.args) || script_on_input) {
    notes.emplace_back(kInlineScriptNote);
  }
  // A git setting that carries a command is an inline script by another name.
  std::vector<std::string> carried;
  for (const CarriedCommand& k : CarriedCommands(c)) {
    if (k.kind == CarriedCommand::kGitArgs) continue;  // git's own arguments, judged as such
    Merge(carried, {std::string(k.name)});
  }
  if (!carried.empty()) {
    notes.push_back("git 的设置或环境变量携带一条会被运行的命令 (" + Join(carried, "、") +
                    ")：本地无法完整判断它会做什么，需要你确认");
  }
  // Only a shell expands $ and backticks. In a direct call they are ordinary characters of an
  // argument and hide nothing.
  if (c.in_script) {
    auto expands = [](const std::string& w) { return w.find_first_of("$`") != std::string::npos; };
    if (expands(c.program) || std::any_of(c.args.begin(), c.args.end(), expands)) {
      notes.emplace_back(kExpansionNote);
    }
  }
  return notes;
}

// The path alone decides the risk; the content only supplies the byte count of the low-risk text.
// One match or two, the result is medium, unlike AnalyzeOne, where the count sets the level.
DangerAnalysis AnalyzeWriteFile(const base::Json& args) {
  const std::string path = Member(args, "path");
  const std::string content = Member(args, "content");
  const std::string p = ToLowerASCII(path);
  DangerAnalysis a;
  if (p.starts_with("/etc/") || p.ends_with(".conf")) a.patterns.emplace_back("系统配置文件写入");
  if (p.ends_with(".bashrc") || p.ends_with(".zshrc") || p.ends_with(".profile")) {
    a.patterns.emplace_back("Shell 配置写入");
  }
  // The path is shown as escapes where it holds line feeds or direction overrides.
  const std::string shown = base::EscapeForDisplay(path);
  if (!a.patterns.empty()) {
    a.risk = "medium";
    a.description = "写入 " + shown + " — " + Join(a.patterns, kFindingSeparator);
  } else {
    a.risk = "low";
    a.description = "写入文件：" + shown + "（" + std::to_string(content.size()) + " 字节）";
  }
  return a;
}

// The patch is searched as plain text, so removed and context lines count as much as added ones.
DangerAnalysis AnalyzePatch(const base::Json& args) {
  const std::string patch = Member(args, "patch");
  DangerAnalysis a;
  a.risk = "low";
  if (patch.find("rm -rf") != std::string::npos || patch.find("delete") != std::string::npos) {
    a.risk = "medium";
    a.patterns.emplace_back("补丁含删除操作");
  }
  a.description = "补丁修改：" + base::EscapeForDisplay(Member(args, "path"));
  return a;
}

// The three groups add at most one finding each, and any of them makes the deletion medium;
// further matches lengthen the description but do not raise the risk.
DangerAnalysis AnalyzeDelete(const base::Json& args) {
  const std::string path = Member(args, "path");
  const std::string p = ToLowerASCII(path);
  DangerAnalysis a;
  if (p.starts_with("/etc/") || p.starts_with("/root/") || p.starts_with("c:\\windows\\") ||
      p.find("/system/") != std::string::npos) {
    a.patterns.emplace_back("系统路径删除");
  }
  if (ContainsAny(p, {".git/", "node_modules/", ".config/"}))
    a.patterns.emplace_back("关键目录删除");
  if (p.ends_with(".env") || p.ends_with(".key") || p.ends_with(".pem") ||
      p.find("credentials") != std::string::npos) {
    a.patterns.emplace_back("敏感凭据文件删除");
  }
  const std::string shown = base::EscapeForDisplay(path);
  if (!a.patterns.empty()) {
    a.risk = "medium";
    a.description = "删除 " + shown + " — " + Join(a.patterns, kFindingSeparator);
  } else {
    a.risk = "low";
    a.description = "删除文件：" + shown;
  }
  return a;
}

// An action other than close, write and create, or a missing one, leaves the default result with
// risk "none".
DangerAnalysis AnalyzeTerminal(const base::Json& args) {
  const std::string action = StringMember(args, "action");
  DangerAnalysis a;
  if (action == "close") {
    a.risk = "low";
    a.description = "关闭终端进程";
  } else if (action == "write") {
    const std::string input = StringMember(args, "input");
    // A single Ctrl-C or Ctrl-D byte carries no command text. Any other input is high, including
    // an empty one or a control byte with text after it.
    if (input.size() == 1 && (input[0] == '\x03' || input[0] == '\x04')) {
      a.risk = "low";
      a.description = "终端控制输入";
    } else {
      a.risk = "high";
      a.description = "终端写入被视为命令执行";
      a.patterns.emplace_back("terminal write");
    }
  } else if (action == "create") {
    std::string command = StringMember(args, "command");
    if (command.empty()) command = StringMember(args, "name");
    const std::vector<std::string> list = ListOf(Find(args, "args"));
    DangerAnalysis created = AnalyzeCommand(command, list);
    // A bare shell gives AnalyzeCommand no script to look into, so the note is added afterwards.
    // The description has to be rebuilt then, because its count and list were made before the note
    // joined the patterns.
    if (IsInteractiveInterpreter(CommandBaseName(command), list)) {
      created.patterns.emplace_back(kInteractiveNote);
      RaiseRisk(created.risk, "medium");
      std::string text = command + " ";
      for (size_t i = 0; i < list.size(); ++i) text += (i ? " " : "") + list[i];
      created.description = "命令 " + base::Quote(text) + " 触发 " +
                            std::to_string(created.patterns.size()) + " 个危险模式：" +
                            Join(created.patterns, kFindingSeparator);
    }
    return created;
  }
  return a;
}

}  // namespace

DangerAnalysis AnalyzeCommand(const std::string& name, const std::vector<std::string>& args) {
  const InnerCommands inner = FindInnerCommands(name, args);
  // The call as given is judged too, so a pattern visible only in the joined text, such as a pipe
  // between two programs of a script, is kept even if each program alone looks harmless.
  OneCommand all = AnalyzeOne(name, args);
  std::vector<std::string> notes;
  bool fifo = false;
  bool network = false;
  for (size_t i = 0; i < inner.commands.size(); ++i) {
    const Command& c = inner.commands[i];
    Merge(notes, OpacityNotes(c));
    const std::string base = CommandBaseName(c.program);
    // mknod makes a named pipe when its type argument is "p". Both flags gather over the whole
    // loop because the pipe and the network client are usually separate commands, as in "mkfifo f;
    // openssl s_client".
    fifo = fifo || base == "mkfifo" ||
           (base == "mknod" && std::find(c.args.begin(), c.args.end(), "p") != c.args.end());
    network = network || IsDownloader(base) || base == "openssl";
    // The first entry stands for the outer call, which AnalyzeOne has already judged before the
    // loop. It still had to pass the notes and the pipe check above.
    if (i == 0) continue;
    OneCommand one = AnalyzeOne(c.program, c.args);
    if (DeletesFedTargets(c)) {
      one.findings.emplace_back(
          "批量删除输入送来的文件 (… | xargs rm / parallel / find "
          "-exec)：删除哪些文件由前一个命令的输出决定");
      RaiseRisk(one.level, "medium");
      one.destructive = true;
      // The targets are unnamed: the whole project is what a rollback must cover.
      one.paths.emplace_back(".");
    }
    if (RunsDownloadedCode(c)) {
      one.findings.emplace_back("下载并直接执行远程脚本 (curl/wget | sh)：代码未经查看就运行");
      RaiseRisk(one.level, "critical");
    }
    if (RunsDecodedCode(c)) {
      one.findings.emplace_back(
          "运行解码出来的代码 (base64 -d | sh)：真实内容被编码隐藏，无法确认它会做什么");
      RaiseRisk(one.level, "critical");
    }
    // Counts do not add up across commands: two inner commands with one finding each contribute
    // medium twice, not high.
    RaiseRisk(all.level, one.level);
    Merge(all.findings, one.findings);
    Merge(all.paths, one.paths);
    all.destructive = all.destructive || one.destructive;
  }
  // A named pipe between a shell and a network client: the classic reverse shell.
  if (fifo && network) {
    Merge(all.findings,
          {"反弹 Shell：把这台电脑的命令行交给远程主机控制，对方可以在你的电脑上做任何事"});
    RaiseRisk(all.level, "critical");
  }
  if (!inner.computed_commands.empty()) {
    Merge(all.findings, {"解释器的内联脚本用 " + Join(inner.computed_commands, "、") +
                         " 运行一条由脚本拼出的命令：本地无法确定实际运行的是什么"});
    // The command is put together when the script runs, so there is no inner command to judge and
    // the level is set directly.
    RaiseRisk(all.level, "high");
  }
  if (inner.truncated) {
    all.findings.emplace_back("命令嵌套过深，无法完整分析");
    RaiseRisk(all.level, "medium");
  }
  if (!notes.empty()) {
    // Notes join last, after the findings, and bring the level to medium however many there are.
    Merge(all.findings, notes);
    RaiseRisk(all.level, "medium");
  }
  std::string text = name + " ";
  for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  DangerAnalysis a;
  a.risk = all.level;
  a.patterns = std::move(all.findings);
  a.affected_paths = std::move(all.paths);
  a.destructive = all.destructive;
  if (a.patterns.empty()) {
    a.description = "命令：" + base::EscapeForDisplay(text);
  } else {
    // The number is the length of the merged list, notes included, so it can be larger than the
    // count that set the level.
    a.description = "命令 " + base::Quote(text) + " 触发 " + std::to_string(a.patterns.size()) +
                    " 个危险模式：" + Join(a.patterns, kFindingSeparator);
  }
  return a;
}

DangerAnalysis DangerDetector::Analyze(std::string_view tool, std::string_view args_json) const {
  if (tool != "write_file" && tool != "apply_patch" && tool != "delete_file" &&
      tool != "run_command" && tool != "terminal") {
    // Other tools leave before their arguments are parsed, with the default result: risk "none"
    // and no description.
    return {};
  }
  const base::Json args = ParseObject(args_json);
  if (tool == "write_file") return AnalyzeWriteFile(args);
  if (tool == "apply_patch") return AnalyzePatch(args);
  if (tool == "delete_file") return AnalyzeDelete(args);
  if (tool == "terminal") return AnalyzeTerminal(args);
  const base::Json* name = Find(args, "name");
  // A null name counts as missing, while a number or an object is judged by its JSON text, as
  // ListOf does with the elements of args.
  return AnalyzeCommand(name == nullptr || name->is_null() ? "" : TextOf(*name),
                        ListOf(Find(args, "args")));
}

std::string ExtractField(std::string_view args_json, std::string_view key) {
  return Member(ParseObject(args_json), key);
}

}  // namespace fenwyr::agentsvc::danger
