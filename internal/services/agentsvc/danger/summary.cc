#include "internal/services/agentsvc/danger/summary.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/detector.h"

namespace fenwyr::agentsvc::danger {
namespace {

constexpr std::string_view kRedacted = "[REDACTED_ARG]";
constexpr std::string_view kWarn = "⚠️";

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOutsideProjectLabels = {{
    {"/etc/", "系统配置目录 /etc/"},
    {"/root/", "root 用户目录"},
    {"/var/", "系统变量目录 /var/"},
    {"c:\\windows", "Windows 系统目录"},
    {"c:/windows", "Windows 系统目录"},
    {"c:\\program files", "程序安装目录"},
    {"c:/program files", "程序安装目录"},
    {"%appdata%", "用户应用数据目录"},
    {"%userprofile%", "用户主目录"},
    {"~/", "用户主目录"},
    {"/usr/", "系统程序目录 /usr/"},
}};

// The first `max` bytes of `s`, ending on a whole character.
std::string Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\n... (truncated)";
}

std::string RedactValue(const ArgRedactor& r, std::string_view key, const std::string& value) {
  return r.value ? r.value(key, value) : std::string(kRedacted);
}

// Every path, command and other argument shown in a prompt goes through this: a line feed, a
// right-to-left override or a terminal escape in it is shown as an escape, so it cannot make up
// lines or hide what follows. A preview of text keeps its lines.
std::string Shown(std::string_view text) { return base::EscapeForDisplay(text); }
std::string ShownLines(std::string_view text) { return base::EscapeForDisplay(text, true); }

std::string ActionLabel(std::string_view action) {
  if (action == "navigate") return "打开网页";
  if (action == "click") return "点击页面元素";
  if (action == "fill") return "填写表单";
  if (action == "scroll") return "滚动页面";
  if (action == "screenshot") return "截取页面截图";
  if (action == "wait") return "等待页面加载";
  return "执行操作";
}

std::string Meaning(std::string_view meaning) {
  return meaning.empty() ? std::string() : "📋 含义：" + std::string(meaning) + "\n\n";
}

std::string OutsideWarning(std::string_view text) {
  const std::string warning = CheckPathOutsideProject(text);
  return warning.empty() ? std::string() : "\n" + std::string(kWarn) + " " + warning;
}

}  // namespace

std::string CheckPathOutsideProject(std::string_view text) {
  // Backslashes, doubled as JSON writes them or single, count as "/".
  std::string lower = base::ToLowerASCII(text);
  std::string slashed;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '\\') {
      slashed += '/';
      if (i + 1 < lower.size() && lower[i + 1] == '\\') ++i;
    } else {
      slashed += lower[i];
    }
  }
  for (const auto& [pattern, label] : kOutsideProjectLabels) {
    if (lower.find(pattern) != std::string::npos || slashed.find(pattern) != std::string::npos) {
      return "注意：操作目标包含 " + std::string(label) + "，不在当前项目范围内";
    }
  }
  return "";
}

std::string BuildBrowserSummary(std::string_view args_json) {
  const std::string url = ExtractField(args_json, "url");
  const std::string selector = ExtractField(args_json, "selector");
  const std::string value = ExtractField(args_json, "value");
  std::string s = std::string(kWarn) + " AI 将在浏览器窗口中代替你操作\n\n";
  s += "操作类型：" + ActionLabel(ExtractField(args_json, "action")) + "\n";
  if (!url.empty()) s += "目标网址：" + Shown(url) + "\n";
  if (!selector.empty()) s += "操作目标：" + Shown(selector) + "\n";
  if (!value.empty()) s += "填写内容：" + Shown(value) + "\n";
  s += "\n" + std::string(kWarn) + " 风险提示：如果这是登录页面、网银、支付页面，";
  s += "AI 可能代替你执行转账、修改密码等操作，请务必确认后再批准。";
  return s;
}

std::string BuildScreenReadSummary(std::string_view args_json) {
  std::string target = ExtractField(args_json, "process");
  if (target.empty()) target = ExtractField(args_json, "window");
  std::string s = std::string(kWarn) + " AI 将读取当前屏幕上的内容\n\n";
  if (!target.empty()) s += "将读取：" + Shown(target) + " 的窗口内容\n\n";
  s += "屏幕上可能包含微信聊天、邮件、文档等其他软件的内容，";
  s += "这些内容会发送到服务器用于分析。\n\n";
  s += std::string(kWarn) + " 风险提示：如果屏幕上有敏感信息（银行账号、密码、私人聊天），";
  s += "建议先关闭或最小化相关窗口。";
  return s;
}

std::string BuildRunCommandSummary(std::string_view args_json, std::string_view meaning) {
  const std::string args = ExtractField(args_json, "args");
  std::string s = Meaning(meaning);
  s += "将执行命令：" + Shown(ExtractField(args_json, "name")) + " " + Shown(args) + "\n";
  s += OutsideWarning(args);
  return s;
}

std::string BuildTerminalSummary(std::string_view args_json, std::string_view meaning) {
  const std::string action = ExtractField(args_json, "action");
  std::string command = ExtractField(args_json, "command");
  if (command.empty()) command = ExtractField(args_json, "name");
  std::string s = Meaning(meaning);
  if (action == "close") {
    s += "将关闭终端进程\n";
  } else if (action == "write") {
    std::string input = ExtractField(args_json, "input");
    if (input.size() > 100) {
      size_t end = 100;
      while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
      input = input.substr(0, end) + "...";
    }
    s += "将向终端输入内容：" + Shown(input) + "\n";
  } else if (action == "create") {
    s += "将在终端中执行命令：" + Shown(command) + "\n";
  } else {
    s += "终端操作：" + Shown(action) + " " + Shown(command) + "\n";
  }
  s += OutsideWarning(command);
  return s;
}

std::string BuildAuthzSummary(std::string_view tool, std::string_view args_json,
                              const ArgRedactor& redactor) {
  const std::string path = Shown(ExtractField(args_json, "path"));
  if (tool == "edit") {
    const std::string old_text = ShownLines(
        Cut(RedactValue(redactor, "old_string", ExtractField(args_json, "old_string")), 200));
    const std::string new_text = ShownLines(
        Cut(RedactValue(redactor, "new_string", ExtractField(args_json, "new_string")), 200));
    return "将替换文件内容：" + path + "\n\n- 原文：\n" + old_text + "\n\n+ 替换为：\n" + new_text;
  }
  if (tool == "write_file") {
    return "将写入文件：" + path + "（" +
           std::to_string(ExtractField(args_json, "content").size()) + " 字节）";
  }
  if (tool == "apply_patch") {
    const std::string patch =
        ShownLines(Cut(RedactValue(redactor, "patch", ExtractField(args_json, "patch")), 500));
    return "将修改文件：" + path + "\n\nDiff 预览：\n" + patch;
  }
  if (tool == "delete_file") return "将删除文件：" + path + "\n（备份至 " + path + ".fenwyr.bak）";
  if (tool == "run_command" || tool == "terminal") {
    const std::string meaning = DangerDetector().Analyze(tool, args_json).description;
    return tool == "run_command" ? BuildRunCommandSummary(args_json, meaning)
                                 : BuildTerminalSummary(args_json, meaning);
  }
  if (tool == "browser") return BuildBrowserSummary(args_json);
  if (tool == "screen_read") return BuildScreenReadSummary(args_json);
  const std::string args =
      redactor.args_json ? redactor.args_json(args_json) : std::string(kRedacted);
  return "将执行工具：" + Shown(tool) + "\n参数：" + Shown(args);
}

}  // namespace fenwyr::agentsvc::danger
