/*
 * Finds commands that git would run because of a setting, an option or an environment variable:
 * pagers, editors, hooks, ssh programs, aliases and the like. CarriedCommands reads the
 * environment words first and then, when the program is git, its arguments. Settings from both
 * sources end in AddKey, which looks the key up in a fixed table and drops values that switch it
 * off; some options and variables go straight to the result. The functions append to one output
 * vector and keep no state between calls. A setting whose value cannot be read is still added,
 * marked as unknown.
 */
#include "internal/services/agentsvc/danger/git_settings.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/command_view.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;
using Kind = CarriedCommand::Kind;

// Values after which the setting runs nothing.
enum class Off {
  kNever,
  kEmpty,    // "" turns it off
  kBoolean,  // a boolean: core.fsmonitor=true is git's own daemon
  kPager,    // "", "cat" (git then pages not at all) and booleans
  kDevNull,  // "" and /dev/null: no hooks there
  kNotExt,   // protocol.ext.allow: only a permission lets ext:: run its command
};

enum class Sub { kNone, kAny, kEither };  // whether the key has a subsection

// FindKey lowercases the section and the variable of a key before it compares them, so both must
// be written in lower case here or the row cannot match. The name is the spelling that is reported
// back and may keep capitals and a star.
struct KeyEntry {
  std::string_view section;
  Sub sub;
  std::string_view variable;  // "*" any
  std::string_view name;
  Kind kind;
  Off off;
};

// The first matching row wins, so a row with a * variable must come after exact rows of its
// section; pager, alias and filter, which use it, have one row each. The protocol row matches the
// allow variable of other transports too, although its name says ext: TurnsOff tells them apart.
// The kind kGitArgs is not final, since AddKey changes it to kShell for a value that begins with
// an exclamation mark.
constexpr std::array kKeys = {
    KeyEntry{"core", Sub::kNone, "fsmonitor", "core.fsmonitor", Kind::kShell, Off::kBoolean},
    KeyEntry{"core", Sub::kNone, "pager", "core.pager", Kind::kShell, Off::kPager},
    KeyEntry{"pager", Sub::kNone, "*", "pager.*", Kind::kShell, Off::kPager},
    KeyEntry{"core", Sub::kNone, "sshcommand", "core.sshCommand", Kind::kShell, Off::kEmpty},
    KeyEntry{"core", Sub::kNone, "gitproxy", "core.gitProxy", Kind::kShell, Off::kEmpty},
    KeyEntry{"core", Sub::kNone, "askpass", "core.askPass", Kind::kProgram, Off::kEmpty},
    KeyEntry{"core", Sub::kNone, "editor", "core.editor", Kind::kShell, Off::kEmpty},
    KeyEntry{"core", Sub::kNone, "hookspath", "core.hooksPath", Kind::kPath, Off::kDevNull},
    KeyEntry{"core", Sub::kNone, "alternaterefscommand", "core.alternateRefsCommand", Kind::kShell,
             Off::kEmpty},
    KeyEntry{"sequence", Sub::kNone, "editor", "sequence.editor", Kind::kShell, Off::kEmpty},
    KeyEntry{"init", Sub::kNone, "templatedir", "init.templateDir", Kind::kPath, Off::kEmpty},
    KeyEntry{"include", Sub::kNone, "path", "include.path", Kind::kPath, Off::kDevNull},
    KeyEntry{"includeif", Sub::kAny, "path", "includeIf.*.path", Kind::kPath, Off::kDevNull},
    KeyEntry{"alias", Sub::kEither, "*", "alias.*", Kind::kGitArgs, Off::kNever},
    KeyEntry{"filter", Sub::kEither, "*", "filter.*", Kind::kShell, Off::kNever},
    KeyEntry{"diff", Sub::kAny, "textconv", "diff.*.textconv", Kind::kShell, Off::kEmpty},
    KeyEntry{"diff", Sub::kAny, "command", "diff.*.command", Kind::kShell, Off::kEmpty},
    KeyEntry{"diff", Sub::kNone, "external", "diff.external", Kind::kShell, Off::kEmpty},
    KeyEntry{"merge", Sub::kAny, "driver", "merge.*.driver", Kind::kShell, Off::kEmpty},
    KeyEntry{"mergetool", Sub::kAny, "cmd", "mergetool.*.cmd", Kind::kShell, Off::kEmpty},
    KeyEntry{"difftool", Sub::kAny, "cmd", "difftool.*.cmd", Kind::kShell, Off::kEmpty},
    KeyEntry{"interactive", Sub::kNone, "difffilter", "interactive.diffFilter", Kind::kShell,
             Off::kEmpty},
    KeyEntry{"credential", Sub::kEither, "helper", "credential.helper", Kind::kShell, Off::kEmpty},
    KeyEntry{"gpg", Sub::kEither, "program", "gpg.program", Kind::kProgram, Off::kEmpty},
    KeyEntry{"gpg", Sub::kAny, "defaultkeycommand", "gpg.ssh.defaultKeyCommand", Kind::kShell,
             Off::kEmpty},
    KeyEntry{"sendemail", Sub::kEither, "sendmailcmd", "sendemail.sendmailCmd", Kind::kShell,
             Off::kEmpty},
    KeyEntry{"sendemail", Sub::kEither, "smtpserver", "sendemail.smtpServer", Kind::kProgram,
             Off::kEmpty},
    KeyEntry{"remote", Sub::kAny, "uploadpack", "remote.*.uploadpack", Kind::kShell, Off::kEmpty},
    KeyEntry{"remote", Sub::kAny, "receivepack", "remote.*.receivepack", Kind::kShell, Off::kEmpty},
    KeyEntry{"remote", Sub::kAny, "vcs", "remote.*.vcs", Kind::kProgram, Off::kEmpty},
    KeyEntry{"protocol", Sub::kAny, "allow", "protocol.ext.allow", Kind::kPath, Off::kNotExt},
    KeyEntry{"submodule", Sub::kAny, "update", "submodule.*.update", Kind::kGitArgs, Off::kNever},
    KeyEntry{"tar", Sub::kAny, "command", "tar.*.command", Kind::kShell, Off::kEmpty},
    KeyEntry{"trailer", Sub::kAny, "command", "trailer.*.command", Kind::kShell, Off::kEmpty},
    KeyEntry{"trailer", Sub::kAny, "cmd", "trailer.*.cmd", Kind::kShell, Off::kEmpty},
    KeyEntry{"uploadpack", Sub::kNone, "packobjectshook", "uploadpack.packObjectsHook",
             Kind::kShell, Off::kEmpty},
    KeyEntry{"hook", Sub::kAny, "command", "hook.*.command", Kind::kShell, Off::kEmpty},
    KeyEntry{"browser", Sub::kAny, "cmd", "browser.*.cmd", Kind::kShell, Off::kEmpty},
    KeyEntry{"browser", Sub::kAny, "path", "browser.*.path", Kind::kProgram, Off::kEmpty},
    KeyEntry{"man", Sub::kAny, "cmd", "man.*.cmd", Kind::kShell, Off::kEmpty},
    KeyEntry{"man", Sub::kAny, "path", "man.*.path", Kind::kProgram, Off::kEmpty},
};

// Environment variables whose value git (or ssh under it) runs. Their names are exact. The
// general ones (PAGER, EDITOR) count where they are set for git itself; GIT_* ones wherever they
// are set, since git may run further down.
struct EnvEntry {
  std::string_view name;
  Kind kind;
  // kNotExt has no use in this table: it needs a config key, and AddEnvironment passes an empty
  // one, for which TurnsOff would answer true and drop the entry.
  Off off;
  bool general = false;
};

constexpr std::array kEnv = {
    EnvEntry{"GIT_SSH_COMMAND", Kind::kShell, Off::kEmpty},
    EnvEntry{"GIT_SSH", Kind::kProgram, Off::kEmpty},
    EnvEntry{"GIT_PAGER", Kind::kShell, Off::kPager},
    EnvEntry{"PAGER", Kind::kShell, Off::kPager, true},
    EnvEntry{"GIT_EXTERNAL_DIFF", Kind::kShell, Off::kEmpty},
    EnvEntry{"GIT_EDITOR", Kind::kShell, Off::kEmpty},
    EnvEntry{"GIT_SEQUENCE_EDITOR", Kind::kShell, Off::kEmpty},
    EnvEntry{"EDITOR", Kind::kShell, Off::kEmpty, true},
    EnvEntry{"VISUAL", Kind::kShell, Off::kEmpty, true},
    EnvEntry{"GIT_ASKPASS", Kind::kProgram, Off::kEmpty},
    EnvEntry{"SSH_ASKPASS", Kind::kProgram, Off::kEmpty, true},
    EnvEntry{"GIT_PROXY_COMMAND", Kind::kProgram, Off::kEmpty},
    EnvEntry{"GIT_EXEC_PATH", Kind::kPath, Off::kEmpty},
    EnvEntry{"GIT_TEMPLATE_DIR", Kind::kPath, Off::kEmpty},
    EnvEntry{"GIT_CONFIG", Kind::kPath, Off::kDevNull},
    EnvEntry{"GIT_CONFIG_GLOBAL", Kind::kPath, Off::kDevNull},
    EnvEntry{"GIT_CONFIG_SYSTEM", Kind::kPath, Off::kDevNull},
};

// Blanks around the value and its case are ignored. An empty value counts as a boolean, which is
// why the kPager case needs no test of its own for it. Of the numbers, 0 and 1 count; 2 is taken
// for a command.
bool IsBoolean(std::string_view v) {
  const std::string l = ToLowerASCII(base::TrimSpace(v));
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" ||
         l == "off" || l == "1" || l == "0";
}

// Says whether the value leaves the setting with nothing to run. It is trimmed first, so a value
// of blanks counts as empty. The key matters for kNotExt alone and must then include its
// subsection. A wrong true hides a command from the caller, so a new case should answer false when
// in doubt.
bool TurnsOff(Off off, std::string_view raw, std::string_view key) {
  const std::string_view v = base::TrimSpace(raw);
  switch (off) {
    case Off::kNever:
      return false;
    case Off::kEmpty:
      return v.empty();
    case Off::kBoolean:
      return IsBoolean(v);
    case Off::kPager:
      return IsBoolean(v) || v == "cat";
    case Off::kDevNull:
      return v.empty() || v == "/dev/null";
    case Off::kNotExt: {
      // protocol.<name>.allow: the subsection is the transport, compared exactly.
      const size_t first = key.find('.');
      const size_t last = key.rfind('.');
      // For protocol.ext.allow the dots are at 8 and 12, so this takes the 3 characters from 9 on.
      // A key with a single dot has no subsection and is not ext.
      const bool ext = first != last && key.substr(first + 1, last - first - 1) == "ext";
      // Another transport counts as off whatever its value. For ext, the values user and always,
      // an empty value and a misspelt word leave the entry in place.
      return !ext || ToLowerASCII(v) == "never";
    }
  }
  return false;
}

const KeyEntry* FindKey(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  // Rejects a key without a dot, with an empty section (.pager) or with an empty variable (core.),
  // so the cuts below work on real positions.
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return nullptr;
  const std::string section = ToLowerASCII(key.substr(0, first));
  const std::string variable = ToLowerASCII(key.substr(last + 1));
  const bool has_sub = first != last;
  for (const KeyEntry& e : kKeys) {
    if (e.section != section) continue;
    if ((e.sub == Sub::kNone && has_sub) || (e.sub == Sub::kAny && !has_sub)) continue;
    if (e.variable != "*" && e.variable != variable) continue;
    return &e;
  }
  return nullptr;
}

// The setting `key` = `value` as a carried command, unless it carries none. An unknown value
// (nullopt) is one that may carry any.
void AddKey(std::string_view key, std::optional<std::string_view> value,
            std::vector<CarriedCommand>& out) {
  const KeyEntry* e = FindKey(base::TrimSpace(key));
  if (e == nullptr) return;
  if (value && TurnsOff(e->off, *value, key)) return;
  // An unknown value is stored as an empty string with the third field false, so check that field
  // before taking the empty text for the value.
  CarriedCommand c{e->name, value ? std::string(*value) : std::string(), value.has_value(),
                   e->kind};
  if (e->kind == Kind::kGitArgs && !value) c.kind = Kind::kShell;  // it may begin with "!"
  if (e->kind == Kind::kGitArgs && value) {
    // An alias or submodule update that begins with "!" is a shell line; any other is git's
    // own arguments (or a mode word), which a plain setting may still hold harmlessly.
    const std::string_view v = base::TrimSpace(*value);
    if (v.starts_with('!')) {
      c.kind = Kind::kShell;
      c.value = std::string(v.substr(1));
    } else if (e->section != "alias") {
      // Leaves out submodule modes such as rebase or checkout, which name no command. A plain
      // alias stays in as kGitArgs, because its words, such as push --force, are a git call of
      // their own.
      return;
    }
  }
  out.push_back(std::move(c));
}

// "key=value" of -c; a key alone is a boolean true.
void AddAssignment(std::string_view text, std::vector<CarriedCommand>& out) {
  // The first equals sign divides the text, so the value may hold more of them: alias.x=!a=b has
  // the value !a=b. An empty value, as in core.pager=, is passed on as empty and not as true.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    AddKey(text, "true", out);
  } else {
    AddKey(text.substr(0, eq), text.substr(eq + 1), out);
  }
}

// GIT_CONFIG_PARAMETERS: 'key'='value' or 'key=value' items, each part in a shell's single
// quotes with '\'' for a quote. Nothing readable stands for a command that may be there.
bool AddParameters(std::string_view text, std::vector<CarriedCommand>& out) {
  size_t i = 0;
  // Reads one run of quoted pieces and backslash pairs from i on, appends what they stand for and
  // leaves i at the first other character. For 'a'\''b' the pieces give a, then a quote, then b.
  // The result is false when there was no piece or a quote is not closed; an empty pair '' counts
  // as a piece, so an empty value can be read.
  auto quoted = [&](std::string* part) {
    bool any = false;
    while (i < text.size()) {
      if (text[i] == '\'') {
        const size_t end = text.find('\'', i + 1);
        if (end == std::string_view::npos) return false;
        part->append(text.substr(i + 1, end - i - 1));
        i = end + 1;
        any = true;
      } else if (text[i] == '\\' && i + 1 < text.size()) {
        part->push_back(text[i + 1]);
        i += 2;
        any = true;
      } else {
        break;
      }
    }
    return any;
  };
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) return true;
    std::string key;
    // A stray character between items makes this fail, so the loop cannot stand still on it.
    if (!quoted(&key)) return false;
    if (i < text.size() && text[i] == '=') {
      ++i;
      std::string value;
      if (!quoted(&value)) return false;
      AddKey(key, value, out);
    } else {
      AddAssignment(key, out);
    }
  }
}

// The environment a call sets: its own NAME=value words, and those a shell's export, declare
// or readonly gives every later command.
void AddEnvironment(const Command& c, std::vector<CarriedCommand>& out) {
  std::vector<std::string_view> words(c.assignments.begin(), c.assignments.end());
  const std::string base = CommandBaseName(c.program);
  if (base == "export" || base == "declare" || base == "typeset" || base == "readonly" ||
      base == "local") {
    for (const auto& a : c.args) {
      if (IsIdentifierAssignment(a)) words.push_back(a);
    }
  }
  // GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n pair by n; a key whose value is not here may have
  // any value.
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::pair<std::string, std::string>> values;
  for (std::string_view w : words) {
    const size_t eq = w.find('=');
    const std::string_view name = w.substr(0, eq);
    const std::string_view value = w.substr(eq + 1);
    if (name.starts_with("GIT_CONFIG_KEY_")) {
      // The prefix is 15 characters long, and the one below 17, so n is left as text and compared
      // as text: 0 and 00 do not pair. Keys and values are collected before pairing because either
      // may come first.
      keys.emplace_back(name.substr(15), value);
      continue;
    }
    if (name.starts_with("GIT_CONFIG_VALUE_")) {
      values.emplace_back(name.substr(17), value);
      continue;
    }
    if (name == "GIT_CONFIG_PARAMETERS") {
      if (!AddParameters(value, out)) {
        out.push_back({"GIT_CONFIG_PARAMETERS", std::string(value), false, Kind::kShell});
      }
      continue;
    }
    for (const EnvEntry& e : kEnv) {
      // EDITOR=x git commit counts here; export EDITOR=x does not, since the program is then
      // export.
      if (e.general && base != "git") continue;
      if (e.name == name && !TurnsOff(e.off, value, "")) {
        out.push_back({e.name, std::string(value), true, e.kind});
      }
    }
  }
  for (const auto& [n, key] : keys) {
    std::optional<std::string_view> value;
    for (const auto& [m, v] : values) {
      // There is no break, so when a name is set twice the later value wins, as in a shell. A
      // value whose key is absent is dropped, and GIT_CONFIG_COUNT is not consulted.
      if (m == n) value = v;
    }
    AddKey(key, value, out);
  }
}

// Options of git's subcommands whose value is a command git runs.
struct OptionEntry {
  std::string_view sub;  // "" any
  std::string_view flag;
  Kind kind;
};

// The same flag differs between subcommands, so rows are tied to one where needed: -u is listed
// for clone, fetch and ls-remote but not for push, where it sets the upstream branch.
constexpr std::array kOptions = {
    OptionEntry{"", "--upload-pack", Kind::kShell},
    OptionEntry{"", "--receive-pack", Kind::kShell},
    OptionEntry{"push", "--exec", Kind::kShell},
    OptionEntry{"send-pack", "--exec", Kind::kShell},
    OptionEntry{"archive", "--exec", Kind::kShell},
    OptionEntry{"fetch-pack", "--exec", Kind::kShell},
    OptionEntry{"clone", "-u", Kind::kShell},
    OptionEntry{"fetch", "-u", Kind::kShell},
    OptionEntry{"ls-remote", "-u", Kind::kShell},
    OptionEntry{"clone", "--template", Kind::kPath},
    OptionEntry{"init", "--template", Kind::kPath},
    OptionEntry{"rebase", "--exec", Kind::kShell},
    OptionEntry{"rebase", "-x", Kind::kShell},
    OptionEntry{"difftool", "--extcmd", Kind::kShell},
    OptionEntry{"difftool", "-x", Kind::kShell},
};

void AddGitOptions(const std::vector<std::string>& args, std::vector<CarriedCommand>& out) {
  size_t i = 0;
  // Global options before the subcommand.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& a = args[i];
    const bool next = i + 1 < args.size();
    if (a == "-c" && next) {
      AddAssignment(args[++i], out);
    } else if (a.starts_with("-c") && a.size() > 2 && a[2] != '-') {
      AddAssignment(std::string_view(a).substr(2), out);
    } else if (a == "--config-env" || a.starts_with("--config-env=")) {
      // key=ENVVAR: the value is the variable's, which the command line does not show.
      const std::string spec = a == "--config-env" ? (next ? args[++i] : "") : a.substr(13);
      AddKey(std::string_view(spec).substr(0, spec.find('=')), std::nullopt, out);
    } else if (a.starts_with("--exec-path=")) {
      out.push_back({"--exec-path", a.substr(12), true, Kind::kPath});
    } else if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" ||
               a == "--super-prefix" || a == "--attr-source") {
      // Steps over the option's value, which would otherwise pass for the subcommand. For -C repo
      // push, i goes from 0 to 1 here and to 2, at push, by the loop.
      ++i;
    }
  }
  // Covers options without a subcommand, as in git --version. The test is >= because the skip
  // above can leave i one past the size when such an option is the last word.
  if (i >= args.size()) return;
  const std::string sub = ToLowerASCII(args[i]);
  const size_t first = i + 1;
  for (size_t k = first; k < args.size(); ++k) {
    const std::string& a = args[k];
    // What follows are operands, even if they look like options. This ends the option scan but not
    // the checks for submodule, bisect and config below.
    if (a == "--") break;
    const bool next = k + 1 < args.size();
    if (sub == "clone" && (a == "-c" || a == "--config") && next) {
      AddAssignment(args[++k], out);  // set in the new repository before its checkout
      continue;
    }
    if (sub == "clone" && a.starts_with("--config=")) {
      AddAssignment(std::string_view(a).substr(9), out);
      continue;
    }
    for (const OptionEntry& o : kOptions) {
      if (!o.sub.empty() && o.sub != sub) continue;
      if (a == o.flag && next) {
        out.push_back({o.flag, args[++k], true, o.kind});
        break;
      }
      if (o.flag.starts_with("--") && a.starts_with(std::string(o.flag) + "=")) {
        out.push_back({o.flag, a.substr(o.flag.size() + 1), true, o.kind});
        break;
      }
      // Covers a value attached to a short flag: rebase -xmake carries make.
      if (o.flag.size() == 2 && a.size() > 2 && a.starts_with(o.flag)) {
        out.push_back({o.flag, a.substr(2), true, o.kind});
        break;
      }
    }
  }
  if (sub == "submodule") {
    // submodule [--quiet] foreach [--recursive] <command>: the words are a shell line.
    size_t k = first;
    while (k < args.size() && args[k].starts_with("-")) ++k;
    if (k < args.size() && args[k] == "foreach") {
      ++k;
      while (k < args.size() && args[k].starts_with("-")) ++k;
      std::string line;
      for (; k < args.size(); ++k) line += (line.empty() ? "" : " ") + args[k];
      if (!line.empty()) out.push_back({"submodule foreach", line, true, Kind::kShell});
    }
  }
  if (sub == "bisect" && first < args.size() && args[first] == "run" && first + 1 < args.size()) {
    std::string line;
    for (size_t k = first + 1; k < args.size(); ++k) line += (line.empty() ? "" : " ") + args[k];
    out.push_back({"bisect run", line, true, Kind::kShell});
  }
  if (sub == "config") {
    // Writing such a setting plants a command that every later git call runs: "git config
    // [<scope>] <key> <value>", "git config set <key> <value>", "--add", "--replace-all".
    std::vector<std::string> operands;
    for (size_t k = first; k < args.size(); ++k) {
      const std::string& a = args[k];
      if (a == "-f" || a == "--file" || a == "--blob" || a == "--type" || a == "--comment" ||
          a == "--value" || a == "--default") {
        ++k;
        continue;
      }
      if (a.starts_with("-")) continue;
      operands.push_back(a);
    }
    // Removes the verb, so config set core.pager x and config core.pager x leave the same two
    // operands, key first.
    if (!operands.empty() && (operands[0] == "set" || operands[0] == "add")) {
      operands.erase(operands.begin());
    }
    // One operand, as in git config core.pager, reads the setting and adds nothing. In config get
    // core.pager the verb is looked up as the key and finds no row, since it has no dot.
    if (operands.size() >= 2) AddKey(operands[0], operands[1], out);
  }
}

}  // namespace

// Answers for the key alone, so a setting that its value would turn off is still named, and an
// alias is reported as kGitArgs whatever it begins with. The key is not trimmed here. kind may be
// null, and it is left untouched when the key has no row, which the empty result shows.
std::string_view CommandCarryingKey(std::string_view key, CarriedCommand::Kind* kind) {
  const KeyEntry* e = FindKey(key);
  if (e == nullptr) return {};
  if (kind != nullptr) *kind = e->kind;
  return e->name;
}

// Environment entries come before those from the arguments. Duplicates are kept, so a setting
// given in both places appears twice.
std::vector<CarriedCommand> CarriedCommands(const Command& c) {
  std::vector<CarriedCommand> out;
  AddEnvironment(c, out);
  if (CommandBaseName(c.program) == "git") AddGitOptions(c.args, out);
  return out;
}

}  // namespace fenwyr::agentsvc::danger
