/*
 * Finds the commands that a short script hands to the system, by scanning its text for command
 * literals and for known calls such as os.system or child_process.exec; nothing is run or fully
 * parsed. FindRunCalls picks the language from the interpreter's name and walks the text once with
 * a Scanner, whose position i_ the literal, argument and call readers share and advance. An
 * identifier that matches the table of entries has its arguments read into Arg and Part trees,
 * which Build turns into words according to the entry's Form. After a matched call the position
 * returns to just behind the name, so calls nested in the arguments are found as well. What cannot
 * be read as plain text is kept as a computed mark beside the words that were readable.
 */
#include "internal/services/agentsvc/danger/inline_code.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

namespace fenwyr::agentsvc::danger {
namespace {

// A hostile script can nest brackets without end or name a call thousands of times.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxCalls = 64;

enum class Lang { kNone, kPython, kPerl, kRuby, kJs, kPhp, kLua, kAwk, kR, kAppleScript };

// Names compare exactly and in lower case, so the base name has to arrive folded and without a
// folder: "rscript" gives kR, "Rscript" gives kNone. Only the Python names match by prefix, which
// lets "python3.11" through.
Lang LanguageOf(std::string_view base) {
  if (base.starts_with("python") || base == "py" || base.starts_with("pypy")) return Lang::kPython;
  if (base == "perl") return Lang::kPerl;
  if (base == "ruby") return Lang::kRuby;
  if (base == "node" || base == "nodejs" || base == "bun" || base == "deno") return Lang::kJs;
  if (base == "php") return Lang::kPhp;
  if (base == "lua" || base == "luajit") return Lang::kLua;
  if (base == "awk" || base == "gawk" || base == "mawk" || base == "nawk") return Lang::kAwk;
  if (base == "rscript") return Lang::kR;
  if (base == "osascript") return Lang::kAppleScript;
  return Lang::kNone;
}

// How a call's arguments give the command it runs.
enum class Form {
  kFirst,     // the first argument: a shell line, or a list of the program and its arguments
  kAll,       // one argument is a shell line; several are the program and its arguments
  kProgList,  // a program, then a list of its arguments
  kExec,      // os.exec*/os.spawn*: a path, then an argument vector that starts with its name
  kFlat,      // every literal word, lists inside option objects included
  kPipeOpen,  // open() whose mode or file name has a "|": the rest is a command
};

// One callable that runs a command. A call matches when language and name are equal, one of the
// qualifiers fits, and the script mentions `needs` if that is set.
struct Entry {
  Lang lang;
  std::vector<std::string_view> qualifiers;  // "" unqualified, "*" any
  std::string_view name;
  Form form;
  std::string_view needs = {};  // the script must mention this (the module that provides it)
};

// The table is built on first use and never freed, so the Entry pointers that Match returns stay
// valid and no destructor runs at exit.
const std::vector<Entry>& Entries() {
  using enum Lang;
  using enum Form;
  static const auto* kEntries = new std::vector<Entry>{
      // Python names are qualified by their module, an alias of it, or imported from it.
      {kPython, {"os", "posix"}, "system", kFirst},
      {kPython, {"os", "posix"}, "popen", kFirst},
      {kPython, {"os"}, "execl", kExec},
      {kPython, {"os"}, "execle", kExec},
      {kPython, {"os"}, "execlp", kExec},
      {kPython, {"os"}, "execlpe", kExec},
      {kPython, {"os"}, "execv", kExec},
      {kPython, {"os"}, "execve", kExec},
      {kPython, {"os"}, "execvp", kExec},
      {kPython, {"os"}, "execvpe", kExec},
      {kPython, {"os"}, "spawnl", kExec},
      {kPython, {"os"}, "spawnle", kExec},
      {kPython, {"os"}, "spawnlp", kExec},
      {kPython, {"os"}, "spawnlpe", kExec},
      {kPython, {"os"}, "spawnv", kExec},
      {kPython, {"os"}, "spawnve", kExec},
      {kPython, {"os"}, "spawnvp", kExec},
      {kPython, {"os"}, "spawnvpe", kExec},
      {kPython, {"os"}, "posix_spawn", kExec},
      {kPython, {"os"}, "posix_spawnp", kExec},
      {kPython, {"subprocess"}, "run", kFirst},
      {kPython, {"subprocess"}, "call", kFirst},
      {kPython, {"subprocess"}, "check_call", kFirst},
      {kPython, {"subprocess"}, "check_output", kFirst},
      {kPython, {"subprocess"}, "Popen", kFirst},
      {kPython, {"subprocess", "commands"}, "getoutput", kFirst},
      {kPython, {"subprocess", "commands"}, "getstatusoutput", kFirst},
      {kPython, {"pty"}, "spawn", kFirst},
      {kPython, {"asyncio"}, "create_subprocess_shell", kFirst},
      {kPython, {"asyncio"}, "create_subprocess_exec", kAll},
      {kPerl, {"", "CORE"}, "system", kAll},
      {kPerl, {"", "CORE"}, "exec", kAll},
      {kPerl, {"", "CORE"}, "readpipe", kFirst},
      {kPerl, {"", "CORE"}, "open", kPipeOpen},
      {kRuby, {"", "Kernel"}, "system", kAll},
      {kRuby, {"", "Kernel"}, "exec", kAll},
      {kRuby, {"", "Kernel", "Process", "PTY"}, "spawn", kAll},
      {kRuby, {"", "Kernel"}, "open", kPipeOpen},
      {kRuby, {"IO"}, "popen", kFirst},
      {kRuby, {"Open3"}, "capture2", kAll},
      {kRuby, {"Open3"}, "capture2e", kAll},
      {kRuby, {"Open3"}, "capture3", kAll},
      {kRuby, {"Open3"}, "popen2", kAll},
      {kRuby, {"Open3"}, "popen2e", kAll},
      {kRuby, {"Open3"}, "popen3", kAll},
      {kRuby, {"Open3"}, "pipeline", kAll},
      {kRuby, {"Open3"}, "pipeline_r", kAll},
      {kRuby, {"Open3"}, "pipeline_w", kAll},
      {kJs, {"*"}, "exec", kFirst, "child_process"},
      {kJs, {"*"}, "execSync", kFirst, "child_process"},
      {kJs, {"*"}, "spawn", kProgList, "child_process"},
      {kJs, {"*"}, "spawnSync", kProgList, "child_process"},
      {kJs, {"*"}, "execFile", kProgList, "child_process"},
      {kJs, {"*"}, "execFileSync", kProgList, "child_process"},
      {kJs, {"*"}, "exec", kFirst, "shelljs"},
      {kJs, {"*"}, "execa", kProgList, "execa"},
      {kJs, {"*"}, "execaSync", kProgList, "execa"},
      {kJs, {"*"}, "execaCommand", kFirst, "execa"},
      {kJs, {"*"}, "execaCommandSync", kFirst, "execa"},
      {kJs, {"Deno"}, "run", kFlat},
      {kJs, {"Deno"}, "Command", kFlat},
      {kJs, {"Bun"}, "spawn", kFlat},
      {kJs, {"Bun"}, "spawnSync", kFlat},
      {kPhp, {""}, "system", kFirst},
      {kPhp, {""}, "exec", kFirst},
      {kPhp, {""}, "shell_exec", kFirst},
      {kPhp, {""}, "passthru", kFirst},
      {kPhp, {""}, "popen", kFirst},
      {kPhp, {""}, "proc_open", kFirst},
      {kPhp, {""}, "pcntl_exec", kProgList},
      {kLua, {"os"}, "execute", kFirst},
      {kLua, {"io"}, "popen", kFirst},
      {kAwk, {""}, "system", kFirst},
      {kR, {""}, "system", kFirst},
      {kR, {""}, "shell", kFirst},
      {kR, {""}, "system2", kProgList},
  };
  return *kEntries;
}

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Part and Arg contain each other. A std::vector may be declared with an incomplete element type,
// so this forward declaration is enough as long as Arg is complete before `items` is used.
struct Arg;

// One operand of an argument. A default Part is kOther, which stands for a value the scanner
// cannot know (a variable, a number, a call's result); it has no text and makes the argument
// around it computed.
struct Part {
  enum Kind { kString, kList, kDict, kOther };
  Kind kind = kOther;
  std::string text;
  bool interpolated = false;
  bool command = false;  // a command literal: `...`, qx{...}, %x{...}
  std::vector<Arg> items;
};

// The operands of one argument in source order, with the operators between them dropped: "rm " +
// dir becomes a kString part "rm " followed by a kOther part.
struct Arg {
  std::vector<Part> parts;
  bool keyword = false;  // name=value or name: value, an option of the call
};

// An argument's literal text (its string parts joined) and whether nothing in it is computed.
struct Piece {
  std::string text;
  bool literal = false;
};

// Joins what is readable and drops the rest. "rm" + " -rf" gives "rm -rf" as a literal; "rm " +
// dir gives "rm " with literal false. An argument without parts is not literal either, since
// nothing is known about it.
Piece PieceOf(const Arg& a) {
  Piece p;
  p.literal = !a.parts.empty();
  for (const Part& part : a.parts) {
    if (part.kind == Part::kString) {
      p.text += part.text;
      p.literal = p.literal && !part.interpolated;
    } else {
      p.literal = false;
    }
  }
  return p;
}

bool IsList(const Arg& a) { return a.parts.size() == 1 && a.parts[0].kind == Part::kList; }
bool IsDict(const Arg& a) { return a.parts.size() == 1 && a.parts[0].kind == Part::kDict; }

// Appends to `words` and only ever raises `computed`, so a caller can gather several lists into
// one call. ["rm", "/tmp/" + d] adds "rm" and "/tmp/" and sets computed. A list nested in the list
// has no text of its own, so it adds no word but still sets computed.
void ListWords(const Part& list, std::vector<std::string>& words, bool& computed) {
  for (const Arg& item : list.items) {
    if (item.keyword) continue;
    const Piece p = PieceOf(item);
    computed = computed || !p.literal;
    if (!p.text.empty()) words.push_back(p.text);
  }
}

// Serves one script: Scan moves the results out at its end. It keeps a view of the script, whose
// text must outlive the scanner.
class Scanner {
 public:
  Scanner(std::string_view s, Lang lang) : s_(s), lang_(lang) {}

  std::vector<RunCall> Scan() {
    while (i_ < s_.size() && out_.size() < kMaxCalls) {
      const size_t before = i_;
      // Literals are tried before identifiers, so that the text of a string is never taken for
      // code and a prefix such as Python's f or Perl's qx is not read as a name.
      if (auto lit = Literal()) {
        if (lit->command) {
          Add(RunCall{"`…`", {lit->text}, true, lit->interpolated});
        }
        continue;
      }
      // Only the phrase is stepped over for good: the position goes back to just behind it after
      // the argument is read, so the argument is scanned again as code.
      if (lang_ == Lang::kAppleScript && StartsWithFold("do shell script")) {
        i_ += 15;
        const size_t after = i_;
        std::vector<Arg> args = {ParseArg(0, /*bare=*/true, 0)};
        Build("do shell script", Form::kFirst, args);
        i_ = after;
        continue;
      }
      // The sigil and the name have to be skipped together; stepping over the sigil alone would
      // leave "system" to be read as an identifier. In JavaScript "$" belongs to the identifier
      // itself, so it is left to the branch below.
      if ((s_[i_] == '$' || s_[i_] == '@') &&
          (lang_ == Lang::kPerl || lang_ == Lang::kPhp || lang_ == Lang::kRuby)) {
        ++i_;  // a variable: $system is no call
        while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
        continue;
      }
      if (IsIdentStart(s_[i_]) || (lang_ == Lang::kJs && s_[i_] == '$')) {
        Identifier();
        continue;
      }
      // Guarantees progress on a character that starts nothing of interest, such as an operator or
      // a bracket.
      i_ = std::max(i_, before + 1);
    }
    return std::move(out_);
  }

 private:
  // Only the script's side is folded, so `word` must be given in lower case. The length test
  // relies on i_ being within the text; past its end the unsigned subtraction would wrap.
  bool StartsWithFold(std::string_view word) const {
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(s_[i_ + k])) != word[k]) return false;
    }
    return true;
  }

  void Add(RunCall call) {
    if (out_.size() < kMaxCalls) out_.push_back(std::move(call));
  }

  // ---- literals ----

  static char Closing(char open) {
    switch (open) {
      case '(':
        return ')';
      case '[':
        return ']';
      case '{':
        return '}';
      case '<':
        return '>';
      default:
        return open;
    }
  }

  // The text up to the delimiter that closes `open` (at i_ - 1), nesting bracket pairs.
  std::string Delimited(char open, bool escapes) {
    const char close = Closing(open);
    int level = 1;
    std::string text;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        if (escapes) {
          text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
          if (next != close && next != '\\') text += c;
          text += next;
        }
        i_ += 2;
        continue;
      }
      // The level drops only for a real bracket pair, and a closing bracket that ends an inner
      // pair falls through to be kept as text: for q{a{b}c} the level goes 1, 2, 1, 0 and the text
      // is a{b}c. Where both delimiters are the same character there is no nesting, and the next
      // test ends the text at once.
      if (c == close && open != close && --level == 0) break;
      if (c == close && open == close) break;
      if (c == open && open != close) ++level;
      text += c;
      ++i_;
    }
    // In an unterminated literal this leaves i_ one past the end of the text. Code that runs after
    // a literal must therefore compare i_ with < or >= and not with ==, and must test it before
    // calling substr, which throws beyond the end.
    ++i_;  // the closing delimiter
    return text;
  }

  // Tells whether the language would put a value into a string with this quote. Literal passes '"'
  // for Perl's and Ruby's q-style operators that behave like double quotes.
  bool Interpolates(std::string_view text, char quote) const {
    switch (lang_) {
      case Lang::kPython:
        return false;  // decided by the f prefix
      case Lang::kJs:
        return quote == '`' && text.find("${") != std::string_view::npos;
      case Lang::kRuby:
        return quote != '\'' && text.find("#{") != std::string_view::npos;
      case Lang::kPerl:
      case Lang::kPhp:
        if (quote == '\'') return false;
        // The loop stops one short of the end because a sigil needs a following character to name
        // a variable: "cost 5$" stays literal, "rm $dir" does not. "@" counts for Perl alone, as
        // PHP does not interpolate it.
        for (size_t k = 0; k + 1 < text.size(); ++k) {
          const char next = text[k + 1];
          if ((text[k] == '$' || (text[k] == '@' && lang_ == Lang::kPerl)) &&
              (IsIdentStart(next) || next == '{' || next == ':')) {
            return true;
          }
        }
        return false;
      default:
        return false;
    }
  }

  // A string literal at i_, read past; nullopt (i_ unchanged) when none starts there.
  std::optional<Part> Literal() {
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    Part p;
    p.kind = Part::kString;
    // Python is handled apart because its prefix letters decide how the text is read. Up to two
    // are looked at, and i_ moves only once a quote is found behind them, so a name like `buffer`
    // falls through untouched.
    if (lang_ == Lang::kPython) {
      size_t k = i_;
      bool raw = false;
      bool format = false;
      while (k < s_.size() && k - i_ < 2 &&
             std::string_view("rRbBuUfF").find(s_[k]) != std::string_view::npos) {
        raw = raw || s_[k] == 'r' || s_[k] == 'R';
        format = format || s_[k] == 'f' || s_[k] == 'F';
        ++k;
      }
      if (k >= s_.size() || (s_[k] != '\'' && s_[k] != '"')) return std::nullopt;
      const char q = s_[k];
      // Two quotes in a row followed by something else are an empty string, so three are needed
      // for the triple form; the loop below then ends at its first test.
      const bool triple = s_.substr(k, 3) == std::string(3, q);
      i_ = k + (triple ? 3 : 1);
      while (i_ < s_.size()) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          const char next = s_[i_ + 1];
          // A raw string keeps the backslash, but the character after it is still consumed here,
          // since in Python r"\"" a backslashed quote does not end the string.
          if (raw) {
            p.text += '\\';
            p.text += next;
          } else {
            p.text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
          }
          i_ += 2;
          continue;
        }
        if (triple ? s_.substr(i_, 3) == std::string(3, q) : s_[i_] == q) break;
        p.text += s_[i_++];
      }
      i_ = std::min(s_.size(), i_ + (triple ? 3 : 1));
      // Any brace in an f-string marks it as computed, the doubled "{{" that stands for a plain
      // brace included.
      p.interpolated = format && p.text.find('{') != std::string::npos;
      return p;
    }
    const bool single_quote_raw =
        lang_ == Lang::kPerl || lang_ == Lang::kRuby || lang_ == Lang::kPhp;
    // Awk and AppleScript have no single-quoted strings, so an apostrophe there must not swallow
    // the code behind it. A backtick opens a template in JavaScript and a command in Perl, Ruby
    // and PHP; in the other languages it is no literal.
    if (c == '"' || (c == '\'' && lang_ != Lang::kAwk && lang_ != Lang::kAppleScript) ||
        (c == '`' && (lang_ == Lang::kJs || single_quote_raw))) {
      ++i_;
      p.text = Delimited(c, !(c == '\'' && single_quote_raw));
      p.interpolated = Interpolates(p.text, c);
      p.command = c == '`' && lang_ != Lang::kJs;
      return p;
    }
    if (lang_ == Lang::kLua && c == '[' && i_ + 1 < s_.size() &&
        (s_[i_ + 1] == '[' || s_[i_ + 1] == '=')) {
      size_t k = i_ + 1;
      while (k < s_.size() && s_[k] == '=') ++k;
      if (k >= s_.size() || s_[k] != '[') return std::nullopt;
      // Lua closes a long bracket with as many "=" as it was opened with. For [==[ls]==] at
      // position 0, k is 3, so 3 - 0 - 1 = 2 signs make the closer "]==]", and a "]]" inside the
      // text does not end it.
      const std::string close = "]" + std::string(k - i_ - 1, '=') + "]";
      const size_t end = s_.find(close, k + 1);
      p.text =
          std::string(s_.substr(k + 1, (end == std::string_view::npos ? s_.size() : end) - k - 1));
      i_ = end == std::string_view::npos ? s_.size() : end + close.size();
      return p;
    }
    // Perl's q{} qq{} qx{} qw{} and Ruby's %q{} %Q{} %x{} %w{}.
    std::string_view op;
    size_t k = i_;
    // The character before must not belong to a word, or the q at the end of a name would open a
    // literal. The operator takes at most one more letter, so "qr" leaves op as "q" with "r" as
    // its delimiter, which the test below refuses.
    if (lang_ == Lang::kPerl && c == 'q' && (i_ == 0 || !IsIdentChar(s_[i_ - 1]))) {
      k = i_ + 1;
      if (k < s_.size() && (s_[k] == 'q' || s_[k] == 'x' || s_[k] == 'w')) ++k;
      op = s_.substr(i_, k - i_);
      while (k < s_.size() && s_[k] == ' ') ++k;
    } else if (lang_ == Lang::kRuby && c == '%' && i_ + 1 < s_.size() &&
               std::string_view("qQxwWiI").find(s_[i_ + 1]) != std::string_view::npos) {
      op = s_.substr(i_ + 1, 1);
      k = i_ + 2;
    } else {
      return std::nullopt;
    }
    if (k >= s_.size()) return std::nullopt;
    const char open = s_[k];
    // These characters show that the q or % was not a quoting operator: `q => 1` is a hash key,
    // `q, r` a list and `n %x + 1` a remainder. i_ has not moved yet, so the caller can read the
    // text in another way.
    if (IsIdentChar(open) || std::isspace(static_cast<unsigned char>(open)) ||
        std::string_view("=,;)").find(open) != std::string_view::npos) {
      return std::nullopt;
    }
    i_ = k + 1;
    // Single quotes as the delimiter switch interpolation off in Perl even for qx and qq, hence
    // the test of `open` beside the operators that never interpolate.
    const bool plain = op == "q" || op == "qw" || op == "w" || op == "i" || open == '\'';
    p.text = Delimited(open, !plain);
    if (op == "qw" || op == "w" || op == "W" || op == "i" || op == "I") {
      Part list;
      list.kind = Part::kList;
      std::string word;
      // The added space flushes the last word, which would otherwise be lost because words are
      // stored when a space follows them: qw{ls -l} gives the items "ls" and "-l".
      for (char ch : p.text + " ") {
        if (std::isspace(static_cast<unsigned char>(ch))) {
          if (!word.empty()) list.items.push_back(Arg{{Part{Part::kString, word}}});
          word.clear();
        } else {
          word += ch;
        }
      }
      return list;
    }
    p.interpolated = !plain && Interpolates(p.text, '"');
    p.command = op == "qx" || op == "x";
    return p;
  }

  // The script's own interpreter (sys.executable, process.execPath, $^X): a known program.
  std::optional<Part> Interpreter() {
    static constexpr std::pair<Lang, std::string_view> kSelf[] = {{Lang::kPython, "sys.executable"},
                                                                  {Lang::kJs, "process.execPath"},
                                                                  {Lang::kPerl, "$^X"},
                                                                  {Lang::kRuby, "RbConfig.ruby"}};
    for (const auto& [lang, expr] : kSelf) {
      if (lang != lang_ || s_.substr(i_, expr.size()) != expr) continue;
      const size_t end = i_ + expr.size();
      if (end < s_.size() && IsIdentChar(s_[end])) continue;
      if (lang == Lang::kRuby && end < s_.size() && s_[end] == '(') continue;
      i_ = end;
      Part p;
      p.kind = Part::kString;
      p.text = lang == Lang::kPython ? "python3"
               : lang == Lang::kJs   ? "node"
               : lang == Lang::kPerl ? "perl"
                                     : "ruby";
      return p;
    }
    return std::nullopt;
  }

  // ---- arguments ----

  void SkipSpace(bool newlines) {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || (newlines && s_[i_] == '\n'))) {
      ++i_;
    }
  }

  // The arguments up to `close` (the opening bracket is read), which is read past. In an object
  // ':' and '=>' separate as ',' does, so keys and values become items of their own.
  std::vector<Arg> Args(char close, bool object, int depth) {
    std::vector<Arg> args;
    while (i_ < s_.size()) {
      SkipSpace(true);
      if (i_ >= s_.size()) break;
      if (s_[i_] == close) {
        ++i_;
        break;
      }
      if (s_[i_] == ',' || (object && s_[i_] == ':')) {
        ++i_;
        continue;
      }
      if (object && s_.substr(i_, 2) == "=>") {
        i_ += 2;
        continue;
      }
      const size_t before = i_;
      Arg a = ParseArg(close, /*bare=*/false, depth, object);
      if (!a.parts.empty() || a.keyword) args.push_back(std::move(a));
      // Keeps the loop finite should ParseArg return without having read anything.
      if (i_ == before) ++i_;
    }
    return args;
  }

  // One argument: its string literals, lists and objects, and whatever else it computes.
  Arg ParseArg(char close, bool bare, int depth, bool object = false) {
    Arg a;
    while (i_ < s_.size()) {
      SkipSpace(!bare);
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == ',' || (close != 0 && c == close) ||
          (object && (c == ':' || s_.substr(i_, 2) == "=>"))) {
        break;
      }
      if (bare && (c == ';' || c == '\n' || c == '}' || c == ')' || s_.substr(i_, 2) == "&&" ||
                   s_.substr(i_, 2) == "||")) {
        break;
      }
      // Bounds the recursion between Args and ParseArg. From this depth on characters are stepped
      // over one at a time, without opening further brackets, until a separator or `close` turns
      // up.
      if (depth >= kMaxNesting) {
        ++i_;
        continue;
      }
      if (auto lit = Literal()) {
        a.parts.push_back(std::move(*lit));
        continue;
      }
      // Has to come before the sigil and identifier branches, which would turn $^X or
      // sys.executable into an unknown value.
      if (auto self = Interpreter()) {
        a.parts.push_back(std::move(*self));
        continue;
      }
      // Parentheses become a list as square brackets do, so a Python tuple ("ls", "-l") gives its
      // words just as a list would.
      if (c == '[' || c == '(' || c == '{') {
        ++i_;
        Part p;
        p.kind = c == '{' ? Part::kDict : Part::kList;
        p.items = Args(Closing(c), c == '{', depth + 1);
        a.parts.push_back(std::move(p));
        continue;
      }
      if ((c == '$' || c == '@') && lang_ != Lang::kJs) {
        ++i_;
        while (i_ < s_.size() && (IsIdentChar(s_[i_]) || s_[i_] == ':')) ++i_;
        a.parts.push_back(Part{});
        continue;
      }
      if (IsIdentStart(c) || (lang_ == Lang::kJs && c == '$')) {
        const size_t start = i_;
        while (i_ < s_.size() && (IsIdentChar(s_[i_]) || s_[i_] == '$')) ++i_;
        const std::string_view ident = s_.substr(start, i_ - start);
        const char next = i_ < s_.size() ? s_[i_] : '\0';
        const char after = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        // Python's shell=True is an option, while x==y is an expression, so the character after
        // "=" is checked too. The Ruby branch below does the same to tell `chdir: "/x"` from
        // `Foo::Bar`. Build drops keyword arguments before it counts positions.
        if (a.parts.empty() && lang_ == Lang::kPython && next == '=' && after != '=') {
          a.keyword = true;
          ++i_;
          continue;
        }
        if (a.parts.empty() && lang_ == Lang::kRuby && next == ':' && after != ':') {
          a.keyword = true;
          ++i_;
          continue;
        }
        // R's c("a", "b") and PHP's array("a", "b") are how those languages write a list, so they
        // must not fall into the next branch, which treats a call as an unknown.
        if (next == '(' &&
            ((lang_ == Lang::kR && ident == "c") || (lang_ == Lang::kPhp && ident == "array"))) {
          ++i_;
          Part p;
          p.kind = Part::kList;
          p.items = Args(')', false, depth + 1);
          a.parts.push_back(std::move(p));
          continue;
        }
        if (next == '(') {
          ++i_;
          // Read only to get past the matching parenthesis, so that commas inside do not split the
          // outer argument. The result is dropped; a command run in there is found when the scan
          // reads the arguments again.
          Args(')', false, depth + 1);  // a call: its result is computed
        }
        a.parts.push_back(Part{});
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c))) {
        while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
        a.parts.push_back(Part{});
        continue;
      }
      ++i_;  // an operator joining the parts
    }
    return a;
  }

  // ---- calls ----

  // What names the identifier at `start`: a module, object or class before "." or "::"; "->"
  // for a method; ")" for the result of a call; "" for none.
  std::string_view Qualifier(size_t start) const {
    if (start >= 2 && s_[start - 1] == '>' && s_[start - 2] == '-') return "->";
    size_t end;
    if (start >= 1 && s_[start - 1] == '.') {
      end = start - 1;
    } else if (start >= 2 && s_[start - 1] == ':' && s_[start - 2] == ':') {
      end = start - 2;
    } else {
      return "";
    }
    if (end > 0 && s_[end - 1] == ')') return ")";
    size_t b = end;
    while (b > 0 && IsIdentChar(s_[b - 1])) --b;
    return b == end ? std::string_view("?") : s_.substr(b, end - b);
  }

  bool Mentions(std::string_view text) const { return s_.find(text) != std::string_view::npos; }

  // A Python module's names: the module itself, an alias (import os as o), "from os import"
  // for bare names, and the result of __import__("os").
  bool PythonQualifier(std::string_view module, std::string_view qualifier) const {
    if (qualifier == module) return true;
    if (qualifier.empty()) return Mentions("from " + std::string(module) + " import");
    if (qualifier == ")") {
      return Mentions("'" + std::string(module) + "'") ||
             Mentions("\"" + std::string(module) + "\"");
    }
    const std::string alias = std::string(module) + " as ";
    // Goes through all occurrences, since a module can be given more than one alias.
    for (size_t at = s_.find(alias); at != std::string_view::npos; at = s_.find(alias, at + 1)) {
      size_t k = at + alias.size();
      const size_t b = k;
      while (k < s_.size() && IsIdentChar(s_[k])) ++k;
      if (s_.substr(b, k - b) == qualifier) return true;
    }
    return false;
  }

  // Returns the first entry that fits. Entries sharing a language and a name, such as the
  // JavaScript "exec" of child_process and of shelljs, need the same Form, or their order in the
  // table would decide how the call is read.
  const Entry* Match(std::string_view name, std::string_view qualifier) const {
    for (const Entry& e : Entries()) {
      if (e.lang != lang_ || e.name != name) continue;
      // Keeps common method names from matching everywhere: with the qualifier "*", re.exec(text)
      // would otherwise count in a script that never mentions child_process.
      if (!e.needs.empty() && !Mentions(e.needs)) continue;
      for (std::string_view q : e.qualifiers) {
        const bool ok = lang_ == Lang::kPython ? PythonQualifier(q, qualifier)
                                               : (q == "*" ? qualifier != "->" : q == qualifier);
        if (ok) return &e;
      }
    }
    return nullptr;
  }

  // Leaves i_ directly behind the name in all cases but Bun.$, whose template is read past. The
  // name holds at least one character, so the scan always moves on.
  void Identifier() {
    const size_t start = i_;
    while (i_ < s_.size() && (IsIdentChar(s_[i_]) || (lang_ == Lang::kJs && s_[i_] == '$'))) ++i_;
    const std::string_view name = s_.substr(start, i_ - start);
    const std::string_view qualifier = Qualifier(start);
    const size_t after_name = i_;
    size_t k = i_;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    // Bun's shell is a tagged template with no parentheses, so the table cannot describe it and
    // the literal itself is the shell line.
    if (lang_ == Lang::kJs && name == "$" && qualifier == "Bun" && k < s_.size() && s_[k] == '`') {
      i_ = k;
      if (auto lit = Literal()) Add(RunCall{"Bun.$", {lit->text}, true, lit->interpolated});
      return;
    }
    const Entry* e = Match(name, qualifier);
    if (e == nullptr) return;
    std::vector<Arg> args;
    if (k < s_.size() && s_[k] == '(') {
      i_ = k + 1;
      // A space, a quote or "[" must follow the name for a call without parentheses, and what
      // comes next must not make it an assignment or a member access: system "ls" is a call,
      // system = 1 is not.
      args = Args(')', false, 0);
    } else if ((lang_ == Lang::kPerl || lang_ == Lang::kRuby || lang_ == Lang::kLua) &&
               k < s_.size() && (k > after_name || s_[k] == '"' || s_[k] == '\'' || s_[k] == '[') &&
               s_[k] != '=' && s_[k] != '.' && s_[k] != ';' && s_[k] != '\n') {
      // A call without parentheses: system "rm -rf x", os.execute "ls".
      i_ = k;
      while (i_ < s_.size()) {
        Arg a = ParseArg(0, /*bare=*/true, 0);
        if (!a.parts.empty() || a.keyword) args.push_back(std::move(a));
        // After a comma another argument follows, so system "rm", "-rf", "x" gives three; anything
        // else ends the call.
        if (i_ >= s_.size() || s_[i_] != ',') break;
        ++i_;
      }
    }
    std::string shown(name);
    // The markers "?" and ")" are left out because they name nothing. The function's name has to
    // stay last in `shown`, as Build tests how it ends to tell the exec variants apart.
    if (!qualifier.empty() && qualifier != "?" && qualifier != ")") {
      shown = std::string(qualifier) + "." + shown;
    }
    Build(shown, e->form, args);
    // The arguments are read again as code: a call inside them runs too.
    i_ = after_name;
  }

  // Takes the arguments by value because the forms erase and shift them. A name that is merely
  // mentioned arrives with no arguments and is dropped here.
  void Build(const std::string& name, Form form, std::vector<Arg> args) {
    std::erase_if(args, [](const Arg& a) { return a.keyword; });
    if (args.empty()) return;
    RunCall call;
    call.name = name;
    // Sets `shell` for anything but a list: run("rm -rf x") gives the single word "rm -rf x" as a
    // shell line, run(["rm", "-rf", "x"]) gives three words and no shell.
    auto shell_or_list = [&](const Arg& a) {
      if (IsList(a)) {
        ListWords(a.parts[0], call.words, call.computed);
        return;
      }
      const Piece p = PieceOf(a);
      call.computed = !p.literal;
      call.shell = true;
      if (!p.text.empty()) call.words.push_back(p.text);
    };
    switch (form) {
      case Form::kFirst:
        shell_or_list(args[0]);
        break;
      case Form::kAll: {
        // Ruby's environment and option hashes say nothing about what runs.
        std::erase_if(args, [](const Arg& a) { return IsDict(a); });
        if (args.empty()) return;
        // Has to count after the hashes are gone: system({"A" => "b"}, "ls -l") then has one
        // argument left and is a shell line, while system("ls", "-l") is a program with its
        // argument.
        if (args.size() == 1) {
          shell_or_list(args[0]);
          break;
        }
        for (const Arg& a : args) {
          if (IsList(a)) {
            ListWords(a.parts[0], call.words, call.computed);
            continue;
          }
          const Piece p = PieceOf(a);
          call.computed = call.computed || !p.literal;
          if (!p.text.empty()) call.words.push_back(p.text);
        }
        break;
      }
      case Form::kProgList: {
        if (IsList(args[0])) {
          shell_or_list(args[0]);
          break;
        }
        const Piece program = PieceOf(args[0]);
        call.computed = !program.literal;
        if (!program.text.empty()) call.words.push_back(program.text);
        // spawn("ls", ["-l"]) gives both words. With a variable as the second argument the program
        // is still reported and the call marked computed, because its arguments are unknown. An
        // options object in that place means that there are no arguments.
        if (args.size() > 1 && IsList(args[1])) {
          ListWords(args[1].parts[0], call.words, call.computed);
        } else if (args.size() > 1 && !IsDict(args[1])) {
          call.computed = true;
        } else {
          call.shell = true;  // a program alone may be a shell line (spawn("a b", {shell}))
        }
        break;
      }
      case Form::kExec: {
        std::erase_if(args, [](const Arg& a) { return IsDict(a); });
        // A mode before the path (os.P_WAIT) and the environment after the arguments.
        while (!args.empty() && PieceOf(args[0]).text.empty() && !IsList(args[0])) {
          args.erase(args.begin());
        }
        if (args.empty()) return;
        if (name.ends_with('e') || name.ends_with("posix_spawn") ||
            name.ends_with("posix_spawnp")) {
          if (args.size() > 1) args.pop_back();
        }
        const Piece program = PieceOf(args[0]);
        call.computed = !program.literal;
        std::vector<std::string> rest;
        for (size_t k = 1; k < args.size(); ++k) {
          if (IsList(args[k])) {
            ListWords(args[k].parts[0], rest, call.computed);
            continue;
          }
          const Piece p = PieceOf(args[k]);
          call.computed = call.computed || !p.literal;
          if (!p.text.empty()) rest.push_back(p.text);
        }
        // The argument vector repeats the program as its first element: os.execv("/bin/rm", ["rm",
        // "-rf", "x"]) must give /bin/rm, -rf, x and not a second "rm".
        if (!rest.empty()) rest.erase(rest.begin());  // the program's own name
        if (!program.text.empty()) call.words.push_back(program.text);
        call.words.insert(call.words.end(), rest.begin(), rest.end());
        break;
      }
      case Form::kFlat: {
        for (const Arg& a : args) {
          for (const Part& part : a.parts) {
            if (part.kind == Part::kList) {
              ListWords(part, call.words, call.computed);
            } else if (part.kind == Part::kDict) {
              // Keys and values are separate items here, and only lists are taken, so
              // Deno.Command("ls", {args: ["-l"], cwd: "/x"}) gives "ls" and "-l" but not the
              // folder.
              for (const Arg& item : part.items) {
                if (IsList(item)) ListWords(item.parts[0], call.words, call.computed);
              }
            } else if (part.kind == Part::kString) {
              call.computed = call.computed || part.interpolated;
              if (!part.text.empty()) call.words.push_back(part.text);
            }
          }
        }
        // A lone word may hold a whole command line, so it is marked as a shell line; with several
        // words each is an argument of its own.
        if (call.words.size() == 1) call.shell = true;
        break;
      }
      case Form::kPipeOpen: {
        for (size_t k = 0; k < args.size(); ++k) {
          const Piece p = PieceOf(args[k]);
          // These two modes are compared before the general "|" test below, which would take "-|"
          // for a pipe from a command named "-". What follows the mode is the command: open(FH,
          // "-|", "ls", "-l") goes on as kAll with two arguments, a form that does not recurse
          // further.
          if (p.text == "-|" || p.text == "|-") {
            std::vector<Arg> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
            Build(name, Form::kAll, std::move(rest));
            return;
          }
          std::string_view t = p.text;
          while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
          while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
          // The older form has the pipe in the file name: open(FH, "ls -l |") gives the shell line
          // "ls -l ", with only the bar removed. Spaces are trimmed first so that a bar behind or
          // before them is still seen.
          if (t.starts_with('|') || t.ends_with('|')) {
            t = t.starts_with('|') ? t.substr(1) : t.substr(0, t.size() - 1);
            call.shell = true;
            call.computed = !p.literal;
            call.words = {std::string(t)};
            Add(std::move(call));
            return;
          }
        }
        return;  // a file is opened
      }
    }
    // Keeps the rule that a call marked as a shell line has at most one word.
    if (call.shell && call.words.size() > 1) call.shell = false;
    // os.system(cmd) has no readable word but is computed, so it is still reported; whoever reads
    // the results must expect empty `words`. A call with neither, such as run([]), is dropped.
    if (call.words.empty() && !call.computed) return;
    Add(std::move(call));
  }

  std::string_view s_;
  Lang lang_;
  size_t i_ = 0;
  std::vector<RunCall> out_;
};

}  // namespace

// Tells a script without run calls from one in a language that is not read, as FindRunCalls
// returns an empty vector for both.
bool ReadsRunCalls(std::string_view interpreter_base) {
  return LanguageOf(interpreter_base) != Lang::kNone;
}

std::vector<RunCall> FindRunCalls(std::string_view interpreter_base, std::string_view code) {
  const Lang lang = LanguageOf(interpreter_base);
  if (lang == Lang::kNone) return {};
  return Scanner(code, lang).Scan();
}

}  // namespace fenwyr::agentsvc::danger
