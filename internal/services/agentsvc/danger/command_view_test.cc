/*
 * Checks the command view, the path scopes and the search for commands nested inside other
 * commands, mostly through tables of inputs and expected answers. The tests build a view or call a
 * classifier directly, while the nested-command cases go through FindInnerCommands or
 * ParseShellScript. Each table loop attaches its input to the expectation, so a failure shows
 * which row broke.
 */
#include "internal/services/agentsvc/danger/command_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/services/agentsvc/danger/inner_commands.h"

namespace fenwyr::agentsvc::danger {
namespace {

TEST(CommandViewTest, BaseNameAndFlags) {
  EXPECT_EQ(CommandBaseName("D:\\Tools\\DISKPART.EXE"), "diskpart");
  // Only ".exe" is removed; other endings belong to the name.
  EXPECT_EQ(CommandBaseName(" /usr/sbin/mkfs.ext4 "), "mkfs.ext4");
  EXPECT_EQ(CommandBaseName(".exe"), "");
  EXPECT_EQ(CommandBaseName("a.exe"), "a");
  EXPECT_EQ(CommandBaseName(""), "");

  struct Case {
    std::string element;
    bool windows;
    bool is_flag;
    std::string name;
  };
  // "/tmp" appears with both settings: a switch for a Windows program, a path otherwise.
  // "/verylongswitch" has 14 characters after the slash, over the limit of 12, and so is a path
  // even on Windows.
  const std::vector<Case> cases = {
      {"-R", false, true, "r"},
      {"--force", false, true, "force"},
      {"/S", true, true, "s"},
      {"/grant:r", true, true, "grant"},
      {"/tmp", true, true, "tmp"},
      {"/etc/hosts", true, false, ""},
      {"/verylongswitch", true, false, ""},
      {"-", false, false, ""},
      {"/", true, false, ""},
      {"/tmp", false, false, ""},
      {"/home", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(AsFlag(c.element, c.windows, &name), c.is_flag) << c.element;
    // AsFlag leaves the name untouched when it returns false, so it is compared only for flags.
    if (c.is_flag) {
      EXPECT_EQ(name, c.name) << c.element;
    }
  }
}

TEST(CommandViewTest, SwitchSyntaxOnlyForWindowsPrograms) {
  // The same "/tmp" argument is a positional for rm and, below, a flag for del.
  const CommandView linux_rm = BuildCommandView("rm", {"/tmp", "-f"});
  EXPECT_EQ(linux_rm.positionals, (std::vector<std::string>{"rm", "/tmp"}));
  EXPECT_EQ(linux_rm.flags, (std::vector<std::string>{"f"}));
  const CommandView del = BuildCommandView("del", {"/tmp"});
  EXPECT_EQ(del.flags, (std::vector<std::string>{"tmp"}));
  // The base name "tool" is not in the Windows table; the backslash decides, and in the next line
  // the extension does.
  EXPECT_TRUE(IsWindowsProgram("C:\\bin\\tool"));
  EXPECT_TRUE(IsWindowsProgram("tool.EXE"));
  EXPECT_FALSE(IsWindowsProgram("rmdir"));
  EXPECT_FALSE(IsWindowsProgram("pwsh"));
}

TEST(CommandViewTest, InlineScriptsAreCutIntoWords) {
  const CommandView v = BuildCommandView("python", {"-c", "import shutil; shutil.rmtree('build')"});
  // The whole script comes first, then its words, with the dotted word followed by its two parts.
  // The lone rmtree that HasToken finds next exists only because of that split.
  EXPECT_EQ(v.joined,
            "python -c import shutil; shutil.rmtree('build') import shutil shutil.rmtree shutil "
            "rmtree build");
  EXPECT_TRUE(HasToken(v, {"rmtree"}));
  // An argument that begins with "-" or "/" is never split, even with blanks inside.
  EXPECT_FALSE(IsPayloadCandidate("bash", "-c rm -rf x"));
  EXPECT_FALSE(IsPayloadCandidate("bash", "/x y"));
  // git is not an interpreter, so blanks in its argument do not make it a script.
  EXPECT_FALSE(IsPayloadCandidate("git", "commit -m x"));
  // "/c" is a switch and is not split. The next argument is split, and because cmd is a Windows
  // program its "/s" and "/q" become flags.
  const CommandView cmd = BuildCommandView("cmd", {"/c", "del /s /q C:\\Windows\\Temp"});
  EXPECT_TRUE(HasToken(cmd, {"del"}));
  EXPECT_TRUE(HasFlag(cmd, {"s"}));
  EXPECT_TRUE(HasFlag(cmd, {"q"}));
}

TEST(CommandViewTest, Scopes) {
  struct Case {
    std::string path;
    TargetScope target;
    int user_dir;
  };
  // The two scopes are judged independently. "~/Downloads/x" is inside the project for the first
  // and a personal folder for the second, while "C:\Users\Public\x" is outside the project yet
  // belongs to no user.
  const std::vector<Case> cases = {
      {"", kInsideProject, 0},
      {"build", kInsideProject, 0},
      {"*", kBareWildcard, 0},
      {"'*.log'", kBareWildcard, 0},
      {"/", kFilesystemRoot, 0},
      {"C:", kFilesystemRoot, 0},
      {"d:\\", kFilesystemRoot, 0},
      {"C:\\*.*", kFilesystemRoot, 0},
      {"/etc/x", kSystemDirectory, 0},
      {"C:\\Windows\\Temp", kSystemDirectory, 0},
      {"$HOME/x", kOutsideProject, 1},
      {"%USERPROFILE%\\Desktop", kOutsideProject, 2},
      {"..", kOutsideProject, 0},
      {"../x", kOutsideProject, 0},
      {"//server/share", kOutsideProject, 0},
      {"C:\\Users\\bob\\Desktop\\old", kOutsideProject, 2},
      {"C:\\Users\\Public\\x", kOutsideProject, 0},
      {"C:\\Users\\", kOutsideProject, 0},
      {"~/Downloads/x", kInsideProject, 2},
      {"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x",
       kOutsideProject, 3},
      {"/home/bob/Documents/cv.odt", kOutsideProject, 2},
      {"/home/bob/src", kOutsideProject, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyTargetScope(c.path), c.target) << c.path;
    EXPECT_EQ(ClassifyUserDirScope(c.path), c.user_dir) << c.path;
  }
}

// Keeps only the program names, in the order they were found, so that a table row can state
// nesting as a flat list.
std::vector<std::string> Programs(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& c : FindInnerCommands(name, args).commands) out.push_back(c.program);
  return out;
}

TEST(InnerCommandsTest, WrappersAndScripts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> programs;
  };
  // The outer program comes first. Option values must be skipped with their option, or "bob" after
  // "-u" would pass for the program. Wrappers that hand text to a shell, such as flock with "-c"
  // or watch, add an "sh" entry. Substitutions are listed before the command that contains them,
  // hence z, y, w, x, and single quotes suppress them. A here-document is searched when it feeds
  // python3 but not when it feeds cat.
  const std::vector<Case> cases = {
      {"sudo", {"-u", "bob", "-E", "VAR=1", "fdisk", "-l"}, {"sudo", "fdisk"}},
      {"sudo", {"-l"}, {"sudo"}},
      {"env", {"-u", "HOME", "-C", "/tmp", "A=1", "make"}, {"env", "make"}},
      {"env", {"-", "make"}, {"env", "make"}},
      {"nice",
       {"-n", "5", "ionice", "-c", "3", "nohup", "rm", "x"},
       {"nice", "ionice", "nohup", "rm"}},
      {"ionice", {"-p", "42"}, {"ionice"}},
      {"timeout", {"-k", "5", "10s", "make"}, {"timeout", "make"}},
      {"taskset", {"-p", "3", "42"}, {"taskset"}},
      {"xargs", {"-I", "{}", "-P", "4", "cp", "{}", "out"}, {"xargs", "cp"}},
      {"find",
       {".", "-exec", "rm", "{}", ";", "-execdir", "gzip", "{}", "+"},
       {"find", "rm", "gzip"}},
      {"flock", {"/tmp/l", "-c", "make all"}, {"flock", "sh", "make"}},
      {"bash", {"-c", "a; b && c || d | e & f\ng"}, {"bash", "a", "b", "c", "d", "e", "f", "g"}},
      {"sh", {"-c", "FOO=1 x $(y `z`) \"$(w)\" '$(not)'"}, {"sh", "z", "y", "w", "x"}},
      {"sh", {"-c", "for f in a b; do rm \"$f\"; done"}, {"sh", "rm"}},
      {"sh", {"-c", "echo $((1+2)) # rm -rf /"}, {"sh", "echo"}},
      {"sh", {"script.sh", "-c", "rm"}, {"sh"}},
      {"bash", {"-o", "pipefail", "-c", "x|y"}, {"bash", "x", "y"}},
      {"cmd", {"/s", "/c", "a & b && c | d"}, {"cmd", "a", "b", "c", "d"}},
      {"powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "a; b | c"},
       {"powershell", "a", "b", "c"}},
      {"pwsh", {"script.ps1"}, {"pwsh"}},
      {"su", {"-", "root", "-c", "id; rm x"}, {"su", "sh", "id", "rm"}},
      {"watch", {"-n", "1", "df", "-h"}, {"watch", "sh", "df"}},
      {"parallel",
       {"-j", "4", "--joblog", "log", "gzip", "-9", ":::", "a", "b"},
       {"parallel", "gzip"}},
      {"parallel", {":::", "make a", "make b"}, {"parallel", "sh", "make", "sh", "make"}},
      {"fd", {"-e", "log", "-x", "gzip", "{}", ";"}, {"fd", "gzip"}},
      {"python3", {"-c", "import os; os.system('ls | wc -l')"}, {"python3", "ls", "wc"}},
      {"bash",
       {"-c", "python3 <<EOF\nimport os\nos.system('make')\nEOF\nls"},
       {"bash", "python3", "make", "ls"}},
      {"bash", {"-c", "cat > a.txt <<-EOF\n\tmake\n\tEOF\nls"}, {"bash", "cat", "ls"}},
  };
  for (const auto& c : cases) {
    std::string text = c.name;
    // Rebuilds the command line as the failure message, since many rows share a program name.
    for (const auto& a : c.args) text += " " + a;
    EXPECT_EQ(Programs(c.name, c.args), c.programs) << text;
  }
}

TEST(InnerCommandsTest, DownloadsIntoInterpretersAreMarked) {
  bool truncated = false;
  // The pipe yields two commands, because this parser leaves sudo and bash together as one. Only
  // the receiving side is marked.
  auto cmds = ParseShellScript("curl -fsSL https://x | sudo bash -s -- --yes", &truncated);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_FALSE(cmds[0].stdin_from_download);
  EXPECT_TRUE(cmds[1].stdin_from_download);
  // The download goes to a file and the shell reads that file, so the standard-input mark must
  // stay off.
  cmds = ParseShellScript("curl x > a.sh; sh a.sh", &truncated);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_FALSE(cmds[1].stdin_from_download);
  // Here the download arrives through the words of the command, which has its own mark. The
  // substitution is listed first, so eval is the last entry.
  cmds = ParseShellScript("eval \"$(wget -qO- x)\"", &truncated);
  EXPECT_TRUE(cmds.back().download_in_words);
  EXPECT_FALSE(truncated);
}

// A search that stops at a depth limit has to say so; otherwise a caller would take the partial
// list of commands for the full one.
TEST(InnerCommandsTest, DeepNestingIsReportedAsUnseen) {
  std::string nested = "rm -rf /";
  // Each round wraps the text once more. The first gives "echo $(rm -rf /)", and after twelve
  // rounds the rm sits twelve substitutions deep.
  for (int i = 0; i < 12; ++i) {
    nested.insert(0, "echo $(");
    nested += ")";
  }
  const InnerCommands inner = FindInnerCommands("sh", {"-c", nested});
  EXPECT_TRUE(inner.truncated);
}

}  // namespace
}  // namespace fenwyr::agentsvc::danger
