/*
 * Turns a program and its arguments into a normalised view that rules can search by token, flag or
 * substring, and ranks paths by where they point. BuildCommandView drives the first part: it takes
 * the base name, adds the arguments and the words of inline scripts, then sorts each element into
 * flags or positionals. The path classifiers bring their input to one form, lower case with
 * forward slashes, before comparing it, so table entries must be written in that form. All of this
 * works on text alone: variables are not expanded and the file system is not consulted. The only
 * lasting data are constant tables.
 */
#include "internal/services/agentsvc/danger/command_view.h"

#include <algorithm>
#include <array>

#include "internal/base/strings.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

// Compared with the result of CommandBaseName, so entries are lower case and carry no ".exe".
constexpr std::array<std::string_view, 21> kInterpreters = {
    "powershell", "pwsh",    "powershell_ise", "cmd",    "sh",      "bash", "zsh",  "python",
    "python3",    "py",      "node",           "nodejs", "deno",    "bun",  "perl", "ruby",
    "php",        "wscript", "cscript",        "mshta",  "rundll32"};

// Matched against whole tokens, which is why short names such as "rm" can be listed. Tokens are
// lower case, so a script call like rmSync has to appear as "rmsync".
constexpr std::array<std::string_view, 17> kDeletionVerbs = {"del",
                                                             "erase",
                                                             "rd",
                                                             "rmdir",
                                                             "remove-item",
                                                             "ri",
                                                             "rm",
                                                             "rmi",
                                                             "del-item",
                                                             "remove-itemproperty",
                                                             "clear-content",
                                                             "rmtree",
                                                             "rmsync",
                                                             "unlink",
                                                             "unlinksync",
                                                             "removedirs",
                                                             "rmdirsync"};

// Searched as substrings of the joined text, so only long, distinctive names belong here. "rm"
// would already match inside "format".
constexpr std::array<std::string_view, 4> kScriptDeletionCalls = {"rmtree", "rmsync", "unlinksync",
                                                                  "removedirs"};

// The Chinese entries are desktop, documents, pictures and downloads, in the same order as the
// English ones.
constexpr std::array<std::string_view, 8> kPersonalFolders = {
    "desktop", "documents", "pictures", "downloads", "桌面", "文档", "图片", "下载"};

// Programs that exist only on Windows (or whose Linux namesakes nobody runs): their "/x"
// arguments are switches. Shared names such as rmdir or PowerShell's pwsh are not listed, so
// "/home" stays a path for them.
constexpr std::array<std::string_view, 35> kWindowsPrograms = {
    "cmd",      "del",       "erase",    "rd",       "copy",     "xcopy",    "robocopy",
    "move",     "attrib",    "sc",       "wmic",     "cipher",   "format",   "fsutil",
    "bcdedit",  "wbadmin",   "diskpart", "vssadmin", "takeown",  "icacls",   "xcacls",
    "cacls",    "reg",       "net",      "netsh",    "schtasks", "mshta",    "certutil",
    "regsvr32", "bitsadmin", "wscript",  "cscript",  "rundll32", "taskkill", "tasklist"};

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// True for empty text, which is what lets a bare "c:" count as a drive root.
bool OnlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// Strips every quote at either end, paired or not. The result is a view into the caller's text and
// must not outlive it.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// Removes punctuation that script syntax leaves attached to a word: "('build');" gives build.
// Characters inside the word stay.
std::string_view TrimTokenPunct(std::string_view s) {
  constexpr std::string_view kPunct = "'\"();,";
  while (!s.empty() && kPunct.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kPunct.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A path trimmed of blanks and quotes, with "/" separators, lower case.
std::string ScopeText(std::string_view path) {
  // Blanks go before quotes, so blanks inside the quotes are kept as part of the path.
  return ToLowerASCII(Slashes(TrimQuotes(TrimSpace(path))));
}

bool IsDriveRootText(std::string_view p, std::string_view rest_chars) {
  return p.size() >= 2 && p[1] == ':' && OnlyChars(p.substr(2), rest_chars);
}

}  // namespace

int RiskRank(std::string_view level) {
  if (level == "low") return 1;
  if (level == "medium") return 2;
  if (level == "high") return 3;
  if (level == "critical") return 4;
  return 0;
}

void RaiseRisk(std::string& level, std::string_view to) {
  // An equal or unknown `to` leaves the level alone, so repeated calls in any order end at the
  // highest rank seen.
  if (RiskRank(to) > RiskRank(level)) level = std::string(to);
}

std::string CommandBaseName(std::string_view program) {
  // Backslashes are converted first so that one search for the last "/" serves both path styles.
  std::string name = Slashes(TrimSpace(program));
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = ToLowerASCII(name);
  // The suffix test ensures at least four bytes, so the subtraction cannot wrap. ".exe" alone
  // gives an empty name.
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Looks at the raw text before falling back to the table, because CommandBaseName drops the
// directory and ".exe" that give a Windows program away. "C:\bin\tool" counts through its
// backslash although "tool" is not in the table.
bool IsWindowsProgram(std::string_view program) {
  const std::string_view trimmed = TrimSpace(program);
  const std::string lower = ToLowerASCII(trimmed);
  if (lower.ends_with(".exe") || lower.ends_with(".com") || lower.ends_with(".bat") ||
      lower.ends_with(".cmd")) {
    return true;
  }
  if (trimmed.find('\\') != std::string_view::npos) return true;
  if (trimmed.size() >= 2 && trimmed[1] == ':') return true;
  return In(kWindowsPrograms, CommandBaseName(program));
}

// `name` is written only when the result is true. Single-dash clusters are not taken apart: "-rf"
// gives the one name "rf", so a rule interested in r has to ask for the cluster as well.
bool AsFlag(std::string_view element, bool windows_switches, std::string* name) {
  // Rules out a lone "-" or "/". A bare "--" passes and gives an empty flag name.
  if (element.size() < 2) return false;
  if (element.starts_with("--")) {
    *name = ToLowerASCII(element.substr(2));
    return true;
  }
  if (element.front() == '-') {
    *name = ToLowerASCII(element.substr(1));
    return true;
  }
  if (element.front() == '/' && windows_switches) {
    std::string_view rest = element.substr(1);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
    // Another slash or 13 or more characters means a path and not a switch. The length is taken
    // after the colon part is cut, so a long value after ":" does not count.
    if (rest.find_first_of("/\\") != std::string_view::npos || rest.size() >= 13) return false;
    *name = ToLowerASCII(rest);
    return true;
  }
  return false;
}

bool IsPayloadCandidate(std::string_view base_name, std::string_view argument) {
  if (!In(kInterpreters, base_name)) return false;
  if (argument.starts_with("-") || argument.starts_with("/")) return false;
  // A single word such as script.py names a file to run and is left whole; only text with a blank
  // or shell punctuation is treated as code.
  return argument.find_first_of(" \t;|&(") != std::string_view::npos;
}

// Slashes and dots are not separators, so paths survive as one word. "shutil.rmtree('build')"
// gives shutil.rmtree, shutil, rmtree, build.
std::vector<std::string> SplitPayload(std::string_view argument) {
  constexpr std::string_view kSeparators = "\t\n\r \"'&(),;=|";
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < argument.size()) {
    const size_t start = argument.find_first_not_of(kSeparators, i);
    if (start == std::string_view::npos) break;
    size_t end = argument.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = argument.size();
    const std::string_view piece = argument.substr(start, end - start);
    pieces.emplace_back(piece);
    // The parts are added after the whole word, so a method name can match as a token of its own
    // while a file name with a dot remains intact.
    if (piece.find('.') != std::string_view::npos) {
      for (auto& part : base::Split(piece, '.')) {
        if (!part.empty()) pieces.push_back(std::move(part));
      }
    }
    // `end` is past `start`, so each round moves forward; the separator it points at is skipped by
    // the next search.
    i = end;
  }
  return pieces;
}

CommandView BuildCommandView(std::string_view program, const std::vector<std::string>& args) {
  CommandView view;
  view.base_name = CommandBaseName(program);
  view.windows = IsWindowsProgram(program);
  std::vector<std::string> elements;
  // The base name becomes the first token and normally the first positional. If it is empty it is
  // skipped below, and the positionals then begin with an argument.
  elements.push_back(view.base_name);
  for (const auto& arg : args) {
    elements.push_back(arg);
    // The argument itself stays in the list ahead of its words, so phrase searches see the script
    // as written and token searches see the single words.
    if (IsPayloadCandidate(view.base_name, arg)) {
      for (auto& piece : SplitPayload(arg)) elements.push_back(std::move(piece));
    }
  }
  for (const auto& element : elements) {
    const std::string_view e = TrimSpace(element);
    if (e.empty()) continue;
    view.tokens.push_back(ToLowerASCII(e));
    std::string flag;
    // Words cut from a script pass through here too. For cmd with "del /s /q x" this is how s and
    // q become flags.
    if (AsFlag(e, view.windows, &flag)) {
      view.flags.push_back(std::move(flag));
    } else {
      // Keeps the original case, since file names can differ by case alone; the tokens carry the
      // lower-case form.
      view.positionals.emplace_back(e);
    }
  }
  for (const auto& token : view.tokens) {
    if (!view.joined.empty()) view.joined += ' ';
    view.joined += token;
  }
  return view;
}

// `names` must be lower case. Flags are tokens as well and keep their dashes there, so "-f" can be
// asked for here and "f" in HasFlag.
bool HasToken(const CommandView& view, std::initializer_list<std::string_view> names) {
  for (const auto& token : view.tokens) {
    const std::string_view t = TrimTokenPunct(token);
    for (auto name : names) {
      if (t == name) return true;
    }
  }
  return false;
}

bool HasFlag(const CommandView& view, std::initializer_list<std::string_view> names) {
  for (const auto& flag : view.flags) {
    for (auto name : names) {
      if (flag == name) return true;
    }
  }
  return false;
}

// Can match in the middle of a word or across neighbouring tokens, for example "rm -rf" over the
// tokens rm and -rf.
bool JoinedContains(const CommandView& view, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (view.joined.find(part) != std::string::npos) return true;
  }
  return false;
}

bool IsBareWildcard(std::string_view path) {
  const std::string p = ScopeText(path);
  return p.find_first_of("*?") != std::string::npos && p.find('/') == std::string::npos;
}

// The first matching test decides, so the order matters: roots come before system directories, and
// those before the general absolute-path test that would also accept them.
TargetScope ClassifyTargetScope(std::string_view path) {
  const std::string p = ScopeText(path);
  if (p.empty()) return kInsideProject;
  if (p.find_first_of("*?") != std::string::npos && p.find('/') == std::string::npos) {
    return kBareWildcard;
  }
  if (p == "/" || IsDriveRootText(p, "/")) return kFilesystemRoot;
  if (p.size() >= 3 && IsDriveRootText(p, "/*.")) return kFilesystemRoot;
  for (auto root : SystemRoots()) {
    if (p.starts_with(root)) return kSystemDirectory;
  }
  for (std::string_view var : {"%userprofile%", "%appdata%", "%localappdata%", "%programdata%",
                               "$env:userprofile", "$env:appdata", "$home"}) {
    // A variable is recognised by its text, since "$home/x" begins with neither a slash nor a
    // drive and would otherwise count as inside the project.
    if (p.find(var) != std::string::npos) return kOutsideProject;
  }
  if (p.starts_with("/") || (p.size() >= 3 && p[1] == ':' && p[2] == '/') || p == ".." ||
      p.starts_with("../")) {
    return kOutsideProject;
  }
  return kInsideProject;
}

TargetScope WorstTargetScope(const std::vector<std::string>& paths) {
  TargetScope worst = kInsideProject;
  // Relies on the enumerators being numbered from mildest to worst. "*" and "/etc/x" together give
  // kSystemDirectory; an empty list gives kInsideProject.
  for (const auto& p : paths) worst = std::max(worst, ClassifyTargetScope(p));
  return worst;
}

int ClassifyUserDirScope(std::string_view path) {
  const std::string p = ScopeText(path);
  if (p.empty()) return 0;
  // Startup is tested first because it outranks a personal folder. With `folder_as_component` the
  // folder must be a whole path component: "/home/bob/mydocuments" gives 1, while
  // "/home/bob/documents" gives 2.
  auto startup_or_folder = [&](bool folder_as_component) {
    if (p.find("startup") != std::string::npos ||
        p.find("start menu/programs/startup") != std::string::npos) {
      return 3;
    }
    for (auto folder : kPersonalFolders) {
      if (!folder_as_component) {
        if (p.find(folder) != std::string::npos) return 2;
        continue;
      }
      const std::string inner = "/" + std::string(folder);
      if (p.find(inner + "/") != std::string::npos || p.ends_with(inner)) return 2;
    }
    return 1;
  };
  if (p.find("%userprofile%") != std::string::npos ||
      p.find("$env:userprofile") != std::string::npos || p.find("$home") != std::string::npos ||
      p.find('~') != std::string::npos) {
    return startup_or_folder(false);
  }
  // "/home/<user>" is the Linux form of the Windows profile folder.
  for (std::string_view users : {"c:/users/", "/home/"}) {
    if (!p.starts_with(users)) continue;
    const std::string_view rest = std::string_view(p).substr(users.size());
    // The folder that holds the profiles is not itself anyone's profile.
    if (rest.empty() || rest == "/") return 0;
    // The shared public profile belongs to no single user.
    if (rest == "public" || rest.starts_with("public/")) return 0;
    return startup_or_folder(true);
  }
  return 0;
}

// Keeps the surviving parts on a stack: "/a/./b/../c/" pushes a and b, pops b, pushes c and gives
// "/a/c". Case is left as it is, unlike in the scope functions.
std::string CleanPath(std::string_view path) {
  const std::string p = Slashes(path);
  const bool absolute = p.starts_with("/");
  std::vector<std::string> kept;
  for (auto& part : base::Split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name. In a relative path leading ones pile up, so "../../x"
      // stays unchanged.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  // A relative path that cancels out, such as "a/..", also ends as ".".
  return out.empty() ? "." : out;
}

// Compared as prefixes; the final slash in each entry keeps "/etcetera" from matching "/etc/".
const std::vector<std::string_view>& SystemRoots() {
  static const std::vector<std::string_view> kRoots = {"/etc/",
                                                       "/root/",
                                                       "/var/",
                                                       "/system/",
                                                       "/boot/",
                                                       "/usr/bin/",
                                                       "c:/windows/",
                                                       "c:/program files/",
                                                       "c:/program files (x86)/",
                                                       "c:/programdata/"};
  return kRoots;
}

bool IsDeletionVerb(std::string_view token) { return In(kDeletionVerbs, token); }

// The first pass needs the verb as a whole token. The second finds calls glued to other text in
// arguments that were not split: the token "shutil.rmtree('x')" equals no verb but contains
// rmtree.
bool HasDeletionCall(const CommandView& view) {
  for (const auto& token : view.tokens) {
    if (IsDeletionVerb(TrimTokenPunct(token))) return true;
  }
  for (auto call : kScriptDeletionCalls) {
    if (view.joined.find(call) != std::string::npos) return true;
  }
  return false;
}

}  // namespace fenwyr::agentsvc::danger
