#pragma once

// The pieces every command judgement shares: risk ranks, the program's base name, the command
// view (tokens, flags, positional arguments, inline scripts cut into words) and the scope of a
// path a command names.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::agentsvc::danger {

// "low" 1, "medium" 2, "high" 3, "critical" 4; anything else ("none" and "" included) 0.
int RiskRank(std::string_view level);
// `level` raised to `to` when `to` ranks higher.
void RaiseRisk(std::string& level, std::string_view to);

// Trimmed, backslashes as "/", the part after the last "/", lower case, a final ".exe" removed
// from a name longer than three bytes. "D:\Tools\DISKPART.EXE" gives "diskpart".
std::string CommandBaseName(std::string_view program);

// Whether `program` is a Windows program, whose "/x" switches are flags. Everywhere else an
// argument that begins with "/" is a path.
bool IsWindowsProgram(std::string_view program);

struct CommandView {
  std::string base_name;
  std::vector<std::string> tokens;       // trimmed, lower case
  std::vector<std::string> flags;        // flag names
  std::vector<std::string> positionals;  // trimmed, case kept; the base name first
  std::string joined;                    // tokens joined with single spaces
  bool windows = false;                  // "/x" switches count as flags
};

// The flag name of `element` and whether it is one: "--force" gives force, "-R" r; with
// `windows_switches`, "/S" gives s and "/grant:r" grant. "/etc/hosts", "-" and "/" are no flags.
bool AsFlag(std::string_view element, bool windows_switches, std::string* name);

// An argument an interpreter takes as an inline script: the base name is an interpreter, the
// argument does not begin with "-" or "/", and it holds a blank or one of ; | & (.
bool IsPayloadCandidate(std::string_view base_name, std::string_view argument);
// The words of an inline script; a word with dots is followed by its parts between the dots.
std::vector<std::string> SplitPayload(std::string_view argument);

CommandView BuildCommandView(std::string_view program, const std::vector<std::string>& args);

// Whether `s` is one of the names of `table`.
template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Whether `text` holds one of `parts`.
inline bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Whether a token, trimmed of quotes, parentheses, semicolons and commas, equals one of `names`.
bool HasToken(const CommandView& view, std::initializer_list<std::string_view> names);
bool HasFlag(const CommandView& view, std::initializer_list<std::string_view> names);
bool JoinedContains(const CommandView& view, std::initializer_list<std::string_view> parts);

// Where a path points, worst last.
enum TargetScope {
  kInsideProject = 0,
  kBareWildcard = 1,
  kOutsideProject = 2,
  kSystemDirectory = 3,
  kFilesystemRoot = 4,
};
TargetScope ClassifyTargetScope(std::string_view path);
TargetScope WorstTargetScope(const std::vector<std::string>& paths);
bool IsBareWildcard(std::string_view path);

// Whose files a path names: 0 none, 1 the user's profile, 2 a personal folder, 3 a startup
// folder.
int ClassifyUserDirScope(std::string_view path);

// A path cleaned lexically: backslashes and repeated slashes as one "/", "." dropped, ".."
// resolved (above the root is the root), no trailing slash; the empty text gives ".".
std::string CleanPath(std::string_view path);

// Tables shared with the command analysis.
const std::vector<std::string_view>& SystemRoots();
bool IsDeletionVerb(std::string_view token);
bool HasDeletionCall(const CommandView& view);

}  // namespace fenwyr::agentsvc::danger
