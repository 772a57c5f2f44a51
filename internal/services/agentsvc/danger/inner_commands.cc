/*
 * Lists the commands that one command leads to: those behind wrappers, in inline shell scripts, in
 * interpreter code, in git settings and on standard input. Expand records a command, then calls
 * itself for what it finds inside, with the depth raised by one. ScriptParser supplies the
 * commands of shell text and ties pipeline stages together, so that text written by echo reaches
 * the input of the next stage. Both stop at fixed limits and set a truncated flag instead of
 * failing, so a list is complete only while that flag is unset.
 */
#include "internal/services/agentsvc/danger/inner_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/danger/git_settings.h"
#include "internal/services/agentsvc/danger/inline_code.h"
#include "internal/services/agentsvc/danger/native.h"

namespace fenwyr::agentsvc::danger {
namespace {

using base::ToLowerASCII;

// A hostile command can nest without end; what lies deeper is reported as unseen.
constexpr int kMaxDepth = 8;
// Applied to the output of each ScriptParser and, separately, to the whole list that Expand
// builds.
constexpr size_t kMaxCommands = 256;

// Selects the quoting rules of ScriptParser: the escape character is a backslash for kPosix, a
// caret for kCmd and a backtick for kPowerShell. Reserved words and leading assignments are
// recognised for kPosix alone.
enum class Flavor { kPosix, kCmd, kPowerShell };

// InlineScript reads the -c text of these, and Expand may parse their standard input as shell
// text. A shell missing here gets neither.
constexpr std::array<std::string_view, 11> kPosixShells = {
    "sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "yash", "fish", "rbash", "busybox-sh"};
// Programs whose output comes from the network: the download tools, and the raw clients a
// remote side feeds.
constexpr std::array<std::string_view, 11> kDownloaders = {
    "curl", "wget",   "fetch", "aria2c", "lwp-download", "lwp-request",
    "nc",   "netcat", "ncat",  "telnet", "socat"};
// Consulted by IsScriptRunner alone. Whether Expand reads the input of such a program is settled
// by IsInteractiveInterpreter and ReadsRunCalls, so a new entry here does not change the
// expansion.
constexpr std::array<std::string_view, 14> kStdinRunners = {
    "python", "python2", "python3", "perl", "ruby",       "node", "nodejs",
    "php",    "lua",     "tclsh",   "pwsh", "powershell", "deno", "bun"};
constexpr std::array<std::string_view, 4> kEvaluators = {"eval", "source", ".", "exec"};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ScriptParser stores an operator as a word of its own with its target as the next word.
// EndCommand, WritesText and WithoutRedirections rely on that pairing when they step over two
// words at a time.
bool IsRedirection(std::string_view word) {
  return word == ">" || word == ">>" || word == "<" || word == "<<" || word == "<<<" ||
         word == "<>" || word == ">|" || word == ">&" || word == "<&" || word == "&>" ||
         word == "&>>" || word == "<<-";
}

// A two-character name also matches inside a cluster: "-d" is found in "-dc", but not in
// "--decode", whose second dash rules out the cluster test. Longer names must match the whole
// argument.
bool HasOption(const std::vector<std::string>& args,
               std::initializer_list<std::string_view> names) {
  for (const auto& a : args) {
    for (std::string_view n : names) {
      if (a == n) return true;
      // A short option inside a cluster ("-dc").
      if (n.size() == 2 && n[0] == '-' && a.size() > 2 && a[0] == '-' && a[1] != '-' &&
          a.find(n[1], 1) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// The first group always unpacks; the second packs unless told otherwise, so "gzip -dc f" counts
// and "gzip f" does not.
bool IsDecompressor(std::string_view base, const std::vector<std::string>& args) {
  if (base == "gunzip" || base == "zcat" || base == "unxz" || base == "xzcat" ||
      base == "bunzip2" || base == "bzcat" || base == "unzstd" || base == "zstdcat") {
    return true;
  }
  return (base == "gzip" || base == "xz" || base == "bzip2" || base == "zstd") &&
         HasOption(args, {"-d", "--decompress"});
}

// ---- script parsing ----

struct Word {
  // Quotes and escapes are already removed, so a quoted space is an ordinary character here.
  std::string text;
  bool download = false;  // holds the output of a download
  bool decoded = false;   // holds the output of a decoder
};

// Makes one pass over the text with the cursor i_: characters gather in word_, finished words in
// words_, finished commands in out_. An object serves for a single Parse, which moves the result
// out. The text is held as a view and must outlive the parser.
class ScriptParser {
 public:
  // The truncated pointer must not be null, since it is written without a test when a limit is
  // reached. Nested parsers share it, and it is only ever set to true, so the caller provides the
  // initial false.
  ScriptParser(std::string_view s, Flavor flavor, int depth, bool* truncated)
      : s_(s), flavor_(flavor), depth_(depth), truncated_(truncated) {}

  std::vector<Command> Parse() {
    while (i_ < s_.size()) Step();
    // The text need not end in a separator, so the last command is still waiting in words_.
    EndCommand(/*pipe=*/false);
    // What a stage writes reaches the next one (cat <<EOF | sh), in pipeline order.
    for (const Link& link : links_) {
      // The index of the receiving stage was noted before Emit could refuse that command, so it
      // may lie past the end.
      if (link.from >= out_.size() || link.to >= out_.size()) continue;
      const Command& from = out_[link.from];
      // A link without text comes from cat, which passes on its own input. In "echo ls | cat | sh"
      // the first link gives cat its text, and the second can then copy it to sh; handling the
      // links out of order would lose it.
      if (!link.text && !from.stdin_known) continue;
      Command& to = out_[link.to];
      // A here-string or here-document of the stage itself wins over what the pipe brings.
      if (to.stdin_known) continue;
      to.stdin_text = link.text ? *link.text : from.stdin_text;
      to.stdin_known = true;
    }
    return std::move(out_);
  }

 private:
  // Handles one token or character at i_ and always moves forward, or Parse would not end. The
  // order of the tests matters: escapes and quotes come before operators, "<(" before "<", and
  // "&>" before "&".
  void Step() {
    const char c = s_[i_];
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (flavor_ == Flavor::kCmd && c == '^') {
      // A caret at the very end has nothing to escape. The cursor then lands one past the text,
      // which the "i_ < s_.size()" tests treat as the end.
      if (i_ + 1 < s_.size()) word_.text += next;
      in_word_ = true;
      i_ += 2;
      return;
    }
    if ((flavor_ == Flavor::kPosix && c == '\\') || (flavor_ == Flavor::kPowerShell && c == '`')) {
      // An escaped newline vanishes and joins the lines: "r", backslash, newline, "m" becomes the
      // word "rm". Any other escaped character is taken literally and starts a word if none is
      // open.
      if (next != '\n' && i_ + 1 < s_.size()) word_.text += next;
      in_word_ = in_word_ || next != '\n';
      i_ += 2;
      return;
    }
    if (c == '\'' && flavor_ != Flavor::kCmd) {
      // Nothing is special between single quotes, so the text is copied as it stands. Without a
      // closing quote the rest of the script belongs to the word.
      const size_t end = s_.find('\'', i_ + 1);
      const size_t stop = end == std::string_view::npos ? s_.size() : end;
      word_.text.append(s_.substr(i_ + 1, stop - i_ - 1));
      in_word_ = true;
      i_ = stop + 1;
      return;
    }
    if (c == '"') {
      DoubleQuoted();
      return;
    }
    // The PowerShell backtick was handled above as an escape, so a backtick opens a substitution
    // only in the POSIX flavour, as do "<(" and ">(".
    if (flavor_ != Flavor::kCmd &&
        ((c == '$' && next == '(') || (c == '`' && flavor_ == Flavor::kPosix) ||
         ((c == '<' || c == '>') && next == '(' && flavor_ == Flavor::kPosix))) {
      Substitution();
      return;
    }
    // For cmd a comma and an equals sign part words like a space: "a,b" is two words.
    if (c == ' ' || c == '\t' || c == '\r' || (flavor_ == Flavor::kCmd && (c == ',' || c == '='))) {
      EndWord();
      ++i_;
      return;
    }
    // Inside a word the sign is plain text, as in "a#b". The cursor stops on the newline, not
    // behind it, so that the next step still ends the command and reads any here-document.
    if (c == '#' && !in_word_ && flavor_ != Flavor::kCmd) {
      const size_t nl = s_.find('\n', i_);
      i_ = nl == std::string_view::npos ? s_.size() : nl;
      return;
    }
    // Were this left to the "&" case below, "make &>log" would fall apart into two commands.
    if (c == '&' && next == '>') {
      EndWord();
      const bool append = i_ + 2 < s_.size() && s_[i_ + 2] == '>';
      words_.push_back({append ? "&>>" : "&>", false});
      i_ += append ? 3 : 2;
      return;
    }
    if (c == '<' || c == '>') {
      Redirection();
      return;
    }
    if (c == '|') {
      // "||" starts a new pipeline, whereas "|" and "|&" hand output to the next stage.
      const bool pipe = next != '|';
      EndCommand(pipe);
      i_ += (next == '|' || next == '&') ? 2 : 1;
      return;
    }
    // Parentheses and standalone braces count as plain separators, so the commands of a group or
    // subshell land in the same flat list as the others.
    if (c == '\n' || c == ';' || c == '&' || c == '(' || c == ')' || c == '{' || c == '}') {
      if ((c == '{' || c == '}') && (in_word_ || (next != ' ' && next != '\t' && next != '\n' &&
                                                  next != ';' && next != '\0'))) {
        word_.text += c;  // a brace inside a word (${x}, {a,b}) is no grouping
        in_word_ = true;
        ++i_;
        return;
      }
      EndCommand(/*pipe=*/false);
      ++i_;
      if ((c == '&' && next == '&') || (c == ';' && next == ';')) ++i_;
      // The bodies begin right after this newline. EndCommand has to run first, because it is what
      // enters the documents of this line into pending_documents_.
      if (c == '\n') ReadHereDocuments();
      return;
    }
    word_.text += c;
    in_word_ = true;
    ++i_;
  }

  void DoubleQuoted() {
    // Set before any text is read, so that "" yields an empty argument rather than none.
    in_word_ = true;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if ((flavor_ == Flavor::kPosix && c == '\\') ||
          (flavor_ == Flavor::kPowerShell && c == '`')) {
        if (i_ + 1 < s_.size()) word_.text += next;
        i_ += 2;
        continue;
      }
      if (flavor_ != Flavor::kCmd &&
          ((c == '$' && next == '(') || (c == '`' && flavor_ == Flavor::kPosix))) {
        // Substitutions run inside double quotes too, so their commands are collected here just as
        // outside.
        Substitution();
        continue;
      }
      word_.text += c;
      ++i_;
    }
    ++i_;  // the closing quote
  }

  // $(...), `...`, <(...) or >(...) at i_: its commands are parsed as a script of their own and
  // the word keeps the raw text.
  void Substitution() {
    const size_t start = i_;
    std::string_view inner;
    if (s_[i_] == '`') {
      // An escaped backtick does not close the substitution. The step of two can pass the end of
      // the text, hence the std::min calls below.
      size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != '`') j += s_[j] == '\\' ? 2 : 1;
      inner = s_.substr(i_ + 1, std::min(j, s_.size()) - i_ - 1);
      i_ = std::min(j + 1, s_.size());
    } else {
      const bool arithmetic = s_[i_] == '$' && i_ + 2 < s_.size() && s_[i_ + 2] == '(';
      size_t j = i_ + 2;
      // Counts open parentheses, starting with the one at i_ + 1, so the ")" of an inner group
      // does not end the substitution.
      int level = 1;
      while (j < s_.size() && level > 0) {
        const char c = s_[j];
        if (c == '\\') {
          j += 2;
          continue;
        }
        // A ")" between single quotes is text and must not lower the level.
        if (c == '\'' && flavor_ == Flavor::kPosix) {
          const size_t end = s_.find('\'', j + 1);
          j = end == std::string_view::npos ? s_.size() : end + 1;
          continue;
        }
        if (c == '(') ++level;
        if (c == ')') --level;
        ++j;
      }
      // When closed, j stands one past the ")", which is left out: "$(ls)" at 0 ends with j = 5,
      // and substr(2, 2) gives "ls". When unclosed, all the remaining text counts as inner.
      inner = s_.substr(i_ + 2, (level == 0 ? j - 1 : j) - i_ - 2);
      i_ = j;
      if (arithmetic) inner = {};  // $(( )) computes a number and runs nothing
    }
    word_.text.append(s_.substr(start, i_ - start));
    in_word_ = true;
    if (inner.empty()) return;
    if (depth_ + 1 > kMaxDepth) {
      *truncated_ = true;
      return;
    }
    // Inner commands enter out_ before the command around them, which is added only at its end:
    // "echo $(curl u)" gives curl, then echo.
    ScriptParser nested(inner, flavor_, depth_ + 1, truncated_);
    for (auto& cmd : nested.Parse()) {
      // One downloader anywhere inside marks the word, so "$(curl u | head)" is marked although
      // head writes the final output.
      if (IsDownloader(CommandBaseName(cmd.program))) word_.download = true;
      if (IsDecoder(CommandBaseName(cmd.program), cmd.args)) word_.decoded = true;
      Emit(std::move(cmd));
    }
  }

  // Pushes the operator as a word and leaves the target to be read as the next one, so "2>&1" ends
  // up as the words ">&" and "1".
  void Redirection() {
    // A file-descriptor number right before the operator belongs to it ("2>").
    if (in_word_ && AllDigits(word_.text)) {
      // A number still open in word_ touches the operator and is dropped. In "echo 2 >f" the space
      // has already closed the word, so the 2 stays an argument.
      word_ = {};
      in_word_ = false;
    }
    EndWord();
    // Takes up to three operator characters, then gives back from the end until a known operator
    // is left: ">&-" shrinks to ">&", and the "-" becomes the target.
    size_t j = i_ + 1;
    while (j < s_.size() && j < i_ + 3 &&
           (s_[j] == '>' || s_[j] == '<' || s_[j] == '&' || s_[j] == '|' || s_[j] == '-')) {
      ++j;
    }
    std::string op(s_.substr(i_, j - i_));
    while (!op.empty() && !IsRedirection(op)) op.pop_back(), --j;
    if (op.empty()) op = std::string(1, s_[i_]), j = i_ + 1;
    words_.push_back({op, false});
    i_ = j;
  }

  void EndWord() {
    // The flag decides, not the text, because a quoted empty string is a real argument. With no
    // word open the call changes nothing, so callers need not check first.
    if (in_word_) words_.push_back(std::move(word_));
    word_ = {};
    in_word_ = false;
  }

  // Turns words_ into a Command and resets the state for the next one; pipe tells whether its
  // output goes on to the following command. It is also called with no words, after a blank line
  // for instance, and then emits nothing.
  void EndCommand(bool pipe) {
    EndWord();
    Command cmd;
    size_t k = 0;
    bool any_download = false;
    bool any_decoded = false;
    for (const auto& w : words_) {
      // Gathered over all words, including assignments and redirection targets, so "X=$(curl u)"
      // is marked even though it names no program.
      any_download = any_download || w.download;
      any_decoded = any_decoded || w.decoded;
    }
    // Reserved words and assignments before the program; "for", "case" and "select" heads name
    // no program.
    for (; k < words_.size(); ++k) {
      const std::string& w = words_[k].text;
      if (flavor_ == Flavor::kPosix &&
          (w == "if" || w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" ||
           w == "done" || w == "while" || w == "until" || w == "!" || w == "esac" || w == "in")) {
        // Skipping lets the real program surface: "if ! grep x f" is recorded as grep.
        continue;
      }
      if (flavor_ == Flavor::kPosix && IsIdentifierAssignment(w)) {
        cmd.assignments.push_back(w);
        continue;
      }
      if (IsRedirection(w)) {
        // A redirection may stand before the program. It moves to the arguments, so ">log ls -l"
        // becomes the program ls with the arguments ">", "log" and "-l".
        cmd.args.push_back(w);
        if (k + 1 < words_.size()) cmd.args.push_back(words_[++k].text);
        continue;
      }
      break;
    }
    // Such a head leaves the program empty, and without redirections nothing is emitted for it. In
    // "for f in a b; do rm x; done" the rm comes from the next command, once "do" is skipped.
    const bool head_only = k < words_.size() && flavor_ == Flavor::kPosix &&
                           (words_[k].text == "for" || words_[k].text == "case" ||
                            words_[k].text == "select" || words_[k].text == "function");
    if (k < words_.size() && !head_only) {
      cmd.program = words_[k].text;
      cmd.program_from_download = words_[k].download;
      for (++k; k < words_.size(); ++k) cmd.args.push_back(words_[k].text);
    }
    cmd.download_in_words = any_download;
    // These flags describe the stages before this one, so they must be read before the end of this
    // method updates them.
    cmd.stdin_from_download = pipeline_downloads_;
    cmd.decoded_in_words = any_decoded;
    cmd.stdin_from_decoder = pipeline_decodes_;
    cmd.in_script = true;
    const std::string base = CommandBaseName(cmd.program);
    const bool downloads = IsDownloader(base);
    // A decompressor fed decoded text passes it on (base64 -d | gunzip | sh).
    const bool decodes =
        IsDecoder(base, cmd.args) && (pipeline_decodes_ || !IsDecompressor(base, cmd.args));
    // The position this command takes if Emit accepts it. Its substitutions are already in out_,
    // so the number no longer shifts.
    const size_t index = out_.size();
    // Written as a + 1 < size so that an operator without a target is ignored and an empty list
    // does not wrap around.
    for (size_t a = 0; a + 1 < cmd.args.size(); ++a) {
      if (cmd.args[a] == "<<<") {
        cmd.stdin_text = cmd.args[a + 1];
        cmd.stdin_known = true;
      }
      if (cmd.args[a] == "<<" || cmd.args[a] == "<<-") {
        pending_documents_.push_back({cmd.args[a + 1], cmd.args[a] == "<<-", index});
      }
    }
    // Joins the previous stage to this one. It has to happen before pipe_from_ is set again below,
    // when this command becomes the writing side.
    if (pipe_from_) links_.push_back({pipe_from_->first, index, pipe_from_->second});
    pipe_from_.reset();
    std::optional<std::string> written;
    // Must come before Emit, which moves cmd and its arguments away.
    const bool source = WritesText(base, cmd.args, &written);
    const bool emitted = (!cmd.program.empty() || !cmd.args.empty()) && Emit(std::move(cmd));
    if (pipe && source && emitted) pipe_from_.emplace(index, std::move(written));
    words_.clear();
    // Download taint lasts for the whole pipeline: in "curl u | tee f | sh" it is still set at sh.
    // Decoder taint goes one stage further only if that stage decodes too. In "base64 -d | gunzip
    // | sh" both decode, so sh gets the flag; in "zcat f | sh" a lone decompressor does not set
    // it.
    pipeline_downloads_ = pipe && (pipeline_downloads_ || downloads);
    pipeline_decodes_ = pipe && decodes;
  }

  // Whether the command writes text the analysis can read: echo's and printf's words (into
  // `text`), or cat passing on its input (`text` stays empty: the input is the text).
  static bool WritesText(std::string_view base, const std::vector<std::string>& args,
                         std::optional<std::string>* text) {
    std::vector<std::string> words;
    for (size_t a = 0; a < args.size(); ++a) {
      if (IsRedirection(args[a])) {
        ++a;  // its target
        continue;
      }
      words.push_back(args[a]);
    }
    // Turns \n and \t into newline and tab and strips the backslash from other characters. It is
    // applied to echo with or without -e, since shells differ on that, so "echo 'a\nb'" is read as
    // two lines.
    auto unescape = [](std::string_view w) {
      std::string out;
      for (size_t k = 0; k < w.size(); ++k) {
        if (w[k] == '\\' && k + 1 < w.size()) {
          const char e = w[++k];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out += w[k];
        }
      }
      return out;
    };
    if (base == "echo") {
      size_t k = 0;
      // Skips options made only of the letters n, e and E. A lone "-" or a word such as "-x" is
      // text and ends the options.
      while (k < words.size() && words[k].size() > 1 && words[k][0] == '-' &&
             words[k].find_first_not_of("neE", 1) == std::string::npos) {
        ++k;
      }
      std::string joined;
      for (; k < words.size(); ++k) joined += (joined.empty() ? "" : " ") + words[k];
      *text = unescape(joined) + "\n";
      return true;
    }
    if (base == "printf" && !words.empty()) {
      const std::string format = unescape(words[0]);
      std::string out;
      // The format is used once for each argument, as printf repeats it: '%s\n' with a and b gives
      // the lines a and b.
      for (size_t k = 1; k < words.size(); ++k) {
        std::string line = format;
        for (size_t at = line.find("%s"); at != std::string::npos; at = line.find("%s", at)) {
          line.replace(at, 2, words[k]);
          // Moves past the inserted text. An argument that itself contains "%s" would otherwise be
          // replaced again and again without end.
          at += words[k].size();
        }
        out += line;
      }
      *text = words.size() == 1 ? format : out;
      return true;
    }
    if (base == "cat") {
      // True without operands as well, when cat copies its input. With a file name the output
      // cannot be known from the command.
      return std::all_of(words.begin(), words.end(), [](const std::string& w) { return w == "-"; });
    }
    return false;
  }

  // The bodies of the here-documents the line just ended opened, in order.
  void ReadHereDocuments() {
    // Starts with i_ at the first line after the command line. Several documents opened on one
    // line follow each other, each ending at its delimiter line, which is consumed but not stored.
    // A missing delimiter lets the body run to the end of the script.
    for (const PendingDocument& doc : pending_documents_) {
      std::string body;
      while (i_ < s_.size()) {
        const size_t nl = s_.find('\n', i_);
        std::string_view line = s_.substr(i_, (nl == std::string_view::npos ? s_.size() : nl) - i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        std::string_view bare = line;
        if (doc.strip_tabs) {
          while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
        }
        // Lets the delimiter match in a script with CRLF line ends.
        if (bare.ends_with('\r')) bare.remove_suffix(1);
        if (bare == doc.delimiter) break;
        body.append(line);
        body += '\n';
      }
      // The command may have been refused by Emit; its body still had to be consumed above, or its
      // lines would be parsed as commands.
      if (doc.command < out_.size()) {
        out_[doc.command].stdin_text = std::move(body);
        out_[doc.command].stdin_known = true;
        out_[doc.command].stdin_here_document = true;
      }
    }
    pending_documents_.clear();
  }

  // The result matters to EndCommand: a refused command must not become the source of a pipe link.
  bool Emit(Command cmd) {
    if (out_.size() >= kMaxCommands) {
      *truncated_ = true;
      return false;
    }
    out_.push_back(std::move(cmd));
    return true;
  }

  std::string_view s_;
  Flavor flavor_;
  int depth_;
  bool* truncated_;
  // May pass s_.size() by one after an escape or an unclosed quote, so test it with < and never
  // with !=.
  size_t i_ = 0;
  Word word_;
  // Kept apart from word_.text because an open word can be empty, as after ''.
  bool in_word_ = false;
  std::vector<Word> words_;
  // True when an earlier stage of the current pipeline was a downloader.
  bool pipeline_downloads_ = false;
  bool pipeline_decodes_ = false;
  struct PendingDocument {
    std::string delimiter;
    bool strip_tabs = false;
    // Stored as an index, since out_ may reallocate while the document waits for its body.
    size_t command = 0;  // in out_
  };
  std::vector<PendingDocument> pending_documents_;
  // The stage before a pipe that writes readable text, and that text when known already.
  std::optional<std::pair<size_t, std::optional<std::string>>> pipe_from_;
  struct Link {
    size_t from = 0;
    size_t to = 0;
    // Unset when the writer merely passes on its own input, which may become known only after the
    // link is made.
    std::optional<std::string> text;
  };
  std::vector<Link> links_;
  std::vector<Command> out_;
};

// ---- wrappers ----

struct WrapperSpec {
  // Letters and names are stored without dashes. An option that takes a value but is missing here
  // makes UnwrapWrapper mistake the value for the command.
  std::string_view value_short;              // short options that take a value
  std::vector<std::string_view> value_long;  // long options that take a value
  bool assignments = false;                  // NAME=value words before the command
  int operands = 0;                          // operands before the command (timeout's time)
  // Holds short letters and long names together, because UnwrapWrapper looks up both here.
  std::vector<std::string_view> no_command;  // flags after which no command follows
};

const WrapperSpec* FindWrapper(std::string_view base) {
  // Built on first use and never freed, so the returned pointers stay valid for the life of the
  // process.
  static const auto* kSpecs = new std::vector<std::pair<std::string_view, WrapperSpec>>{
      {"sudo",
       {"CDghpRrTtUu",
        {"user", "group", "host", "prompt", "role", "type", "other-user", "close-from", "chdir",
         "chroot", "command-timeout"},
        true,
        0,
        {"l", "list", "v", "validate", "k", "K", "e", "edit", "V", "version"}}},
      {"doas", {"uC", {}, false, 0, {"L"}}},
      {"pkexec", {"", {"user"}, false, 0, {"version"}}},
      {"env", {"uC", {"unset", "chdir"}, true, 0, {}}},
      {"nice", {"n", {"adjustment"}, false, 0, {}}},
      {"ionice",
       {"cnpPu",
        {"class", "classdata", "pid", "pgid", "uid"},
        false,
        0,
        {"p", "P", "u", "pid", "pgid", "uid"}}},
      {"nohup", {"", {}, false, 0, {}}},
      {"setsid", {"", {}, false, 0, {}}},
      {"timeout", {"sk", {"signal", "kill-after"}, false, 1, {}}},
      {"time", {"fo", {"format", "output"}, false, 0, {}}},
      {"stdbuf", {"ioe", {"input", "output", "error"}, false, 0, {}}},
      {"chrt",
       {"TPD",
        {"sched-runtime", "sched-period", "sched-deadline"},
        false,
        0,
        {"p", "pid", "m", "max"}}},
      {"taskset", {"", {}, false, 1, {"p", "pid"}}},
      {"command", {"", {}, false, 0, {}}},
      {"exec", {"a", {}, false, 0, {}}},
      {"builtin", {"", {}, false, 0, {}}},
      {"xargs",
       {"aEILnPsd",
        {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var",
         "max-lines"},
        false,
        0,
        {}}},
      {"chroot", {"", {"userspec", "groups"}, false, 1, {}}},
      {"flock", {"wE", {"timeout", "conflict-exit-code"}, false, 1, {}}},
  };
  if (base == "gxargs") base = "xargs";
  for (const auto& [name, spec] : *kSpecs) {
    if (name == base) return &spec;
  }
  return nullptr;
}

bool IsXargs(std::string_view base) { return base == "xargs" || base == "gxargs"; }

// The command a wrapper runs, when it runs one.
std::optional<Command> UnwrapWrapper(std::string_view base, const Command& c) {
  const WrapperSpec* spec = FindWrapper(base);
  if (spec == nullptr) return std::nullopt;
  const auto& a = c.args;
  std::vector<std::string> split;  // env -S's string, split into words before the rest
  size_t i = 0;
  auto no_command = [&](std::string_view flag) {
    return std::find(spec->no_command.begin(), spec->no_command.end(), flag) !=
           spec->no_command.end();
  };
  // Walks over the wrapper's own options; afterwards i marks its first operand. It can end up past
  // the last argument when an option's value is missing.
  for (; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() >= 2 && arg[0] == '-' && AllDigits(std::string_view(arg).substr(1))) {
      continue;  // nice's "-10"
    }
    if (arg == "-" && base == "env") continue;  // the old spelling of -i
    if (arg.starts_with("--")) {
      const std::string_view body = std::string_view(arg).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      // With "sudo --list", for example, the wrapper itself does the work and runs nothing.
      if (no_command(name)) return std::nullopt;
      if (base == "env" && name == "split-string") {
        const std::string value = eq != std::string_view::npos
                                      ? std::string(body.substr(eq + 1))
                                      : (i + 1 < a.size() ? a[++i] : std::string());
        for (auto& w : base::Split(value, ' ')) {
          if (!w.empty()) split.push_back(std::move(w));
        }
        continue;
      }
      // "--user root" uses up the next argument, while "--user=root" carries its value along.
      if (eq == std::string_view::npos &&
          std::find(spec->value_long.begin(), spec->value_long.end(), name) !=
              spec->value_long.end()) {
        ++i;
      }
      continue;
    }
    if (arg[0] != '-' || arg.size() < 2) break;
    // Reads a cluster letter by letter. For sudo's "-nu root ls", n takes no value, u does and is
    // the last letter, so "root" is skipped and "ls" starts the command. In "-uroot" the rest of
    // the argument is the value, and the loop stops.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char f = arg[k];
      if (no_command(std::string_view(&f, 1))) return std::nullopt;
      if (base == "env" && f == 'S') {
        const std::string value =
            k + 1 < arg.size() ? arg.substr(k + 1) : (i + 1 < a.size() ? a[++i] : std::string());
        for (auto& w : base::Split(value, ' ')) {
          if (!w.empty()) split.push_back(std::move(w));
        }
        break;
      }
      if (spec->value_short.find(f) != std::string_view::npos) {
        if (k + 1 == arg.size()) ++i;  // the value is the next argument
        break;
      }
    }
  }
  std::vector<std::string> rest = split;
  // The std::min guards against an i beyond the end, which would give an invalid iterator.
  rest.insert(rest.end(), a.begin() + static_cast<std::ptrdiff_t>(std::min(i, a.size())), a.end());
  size_t k = 0;
  std::vector<std::string> assignments;
  // "sudo A=1 rm x" runs rm, with A=1 kept in the assignments of the inner command.
  while (spec->assignments && k < rest.size() && IsIdentifierAssignment(rest[k])) {
    assignments.push_back(rest[k++]);
  }
  if (base == "chrt" && k < rest.size() && AllDigits(rest[k])) ++k;  // the priority
  // Steps over fixed operands: in "timeout 5 rm x" the 5 goes and rm becomes the program.
  for (int n = 0; n < spec->operands && k < rest.size(); ++n) ++k;
  // Here flock passes one text to a shell instead of running the words, so an "sh -c" command is
  // returned for InlineScript to open later.
  if (base == "flock" && k < rest.size() && (rest[k] == "-c" || rest[k] == "--command")) {
    Command shell{"sh", {"-c"}};
    if (k + 1 < rest.size()) shell.args.push_back(rest[k + 1]);
    return shell;
  }
  if (k >= rest.size()) return std::nullopt;
  Command inner;
  inner.program = rest[k];
  inner.args.assign(rest.begin() + static_cast<std::ptrdiff_t>(k) + 1, rest.end());
  // The wrapped program inherits the wrapper's standard input, so in "curl u | sudo sh" it is sh
  // that receives the download.
  inner.stdin_from_download = c.stdin_from_download;
  inner.download_in_words = c.download_in_words;
  inner.stdin_from_decoder = c.stdin_from_decoder;
  inner.decoded_in_words = c.decoded_in_words;
  inner.in_script = c.in_script;
  // Marks a command whose further operands come from somewhere the text does not show, as with
  // xargs.
  inner.fed = c.fed || IsXargs(base);
  inner.assignments = std::move(assignments);
  if (!IsXargs(base)) {  // xargs turns its input into arguments
    inner.stdin_text = c.stdin_text;
    inner.stdin_known = c.stdin_known;
    inner.stdin_here_document = c.stdin_here_document;
  }
  return inner;
}

// su and runuser run their -c text as a shell script; busybox its first argument as the
// program; eval and watch their words joined as a script.
std::optional<Command> UnwrapSpecial(std::string_view base, const Command& c) {
  const auto& a = c.args;
  if (base == "busybox") {
    if (a.empty() || a[0].starts_with("-")) return std::nullopt;
    // The first argument is the applet, so "busybox sh -c x" goes on as "sh -c x" and is opened
    // like any other shell.
    Command inner{a[0], {a.begin() + 1, a.end()}};
    inner.stdin_from_download = c.stdin_from_download;
    inner.stdin_from_decoder = c.stdin_from_decoder;
    inner.in_script = c.in_script;
    inner.stdin_text = c.stdin_text;
    inner.stdin_known = c.stdin_known;
    inner.stdin_here_document = c.stdin_here_document;
    return inner;
  }
  if (base == "su" || base == "runuser") {
    for (size_t i = 0; i < a.size(); ++i) {
      if ((a[i] == "-c" || a[i] == "--command" || a[i] == "--session-command") &&
          i + 1 < a.size()) {
        return Command{"sh", {"-c", a[i + 1]}};
      }
      if (a[i].starts_with("--command=")) return Command{"sh", {"-c", a[i].substr(10)}};
      // After "--" runuser gets the program and its arguments as separate words, with no shell in
      // between.
      if (a[i] == "--" && base == "runuser" && i + 1 < a.size()) {
        return Command{a[i + 1], {a.begin() + static_cast<std::ptrdiff_t>(i) + 2, a.end()}};
      }
    }
    return std::nullopt;
  }
  // Joining has to come before parsing: eval reads its words a second time, so quoted text such as
  // 'a; b' becomes two commands.
  if (base == "eval") {  // its words, joined, are a script
    std::string script;
    for (const auto& w : a) script += (script.empty() ? "" : " ") + w;
    return Command{"sh", {"-c", script}};
  }
  if (base == "watch") {
    size_t i = 0;
    bool exec = false;
    // The interval option takes the next argument along, so "watch -n 5 rm x" gives the script "rm
    // x" and not "5 rm x".
    for (; i < a.size() && a[i].starts_with("-"); ++i) {
      if (a[i] == "--") {
        ++i;
        break;
      }
      if (a[i] == "-x" || a[i] == "--exec") exec = true;
      if (a[i] == "-n" || a[i] == "--interval") ++i;
    }
    if (i >= a.size()) return std::nullopt;
    // With -x the words are executed directly; joining them for a shell would split arguments that
    // contain spaces.
    if (exec) return Command{a[i], {a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end()}};
    std::string script;
    for (; i < a.size(); ++i) script += (script.empty() ? "" : " ") + a[i];
    return Command{"sh", {"-c", script}};
  }
  return std::nullopt;
}

// The inline script of a shell, cmd or PowerShell call, and its flavour.
std::optional<std::pair<std::string, Flavor>> InlineScript(std::string_view base,
                                                           const std::vector<std::string>& a) {
  if (In(kPosixShells, base)) {
    // The script is the first operand after the options, not necessarily the word after -c: in
    // "bash -c -e 'ls'" the flag is remembered, -e skipped and "ls" returned.
    bool c_flag = false;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& arg = a[i];
      if (arg == "--" || arg == "-") {
        if (c_flag && i + 1 < a.size()) return std::make_pair(a[i + 1], Flavor::kPosix);
        return std::nullopt;
      }
      if (arg == "-o" || arg == "+o" || arg == "-O" || arg == "+O" || arg == "--rcfile" ||
          arg == "--init-file") {
        // The value of such an option must not pass for the script: in "bash -o pipefail -c ls",
        // pipefail is skipped.
        ++i;
        continue;
      }
      if (arg.starts_with("--")) {
        if (arg == "--command") c_flag = true;  // fish
        continue;
      }
      if ((arg[0] == '-' || arg[0] == '+') && arg.size() > 1) {
        // Matches inside clusters too, as in "-lc".
        if (arg.find('c', 1) != std::string::npos) c_flag = true;
        continue;
      }
      if (c_flag) return std::make_pair(arg, Flavor::kPosix);
      return std::nullopt;  // a script file
    }
    return std::nullopt;
  }
  if (base == "cmd") {
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string lower = ToLowerASCII(a[i]);
      if (lower.size() >= 2 && lower[0] == '/' &&
          (lower[1] == 'c' || lower[1] == 'k' || lower[1] == 'r')) {
        // The command may be glued to the switch: "/cdir" gives "dir". All later arguments belong
        // to it as well, so "cmd /s /c del x" gives "del x".
        std::string script = a[i].substr(2);
        for (size_t j = i + 1; j < a.size(); ++j) script += (script.empty() ? "" : " ") + a[j];
        return std::make_pair(script, Flavor::kCmd);
      }
    }
    return std::nullopt;
  }
  if (base == "powershell" || base == "pwsh" || base == "powershell_ise") {
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string lower = ToLowerASCII(a[i]);
      std::string_view name = lower;
      if (!name.starts_with("-") && !name.starts_with("/")) {
        if (base == "pwsh") return std::nullopt;  // pwsh runs a script file by default
        name = {};
      } else {
        name.remove_prefix(1);
      }
      // PowerShell accepts shortened parameter names, so "-c" and "-com" match as beginnings of
      // "command". The name was lowered before, which makes case irrelevant.
      const bool command = !name.empty() && std::string_view("command").starts_with(name);
      if (name.empty() || command) {
        std::string script;
        // After -Command the script starts at the next argument. Without it the current argument
        // is already the first word of the script.
        for (size_t j = command ? i + 1 : i; j < a.size(); ++j) {
          script += (script.empty() ? "" : " ") + a[j];
        }
        return std::make_pair(script, Flavor::kPowerShell);
      }
      // A script file or an encoded command offers no script text that could be parsed here.
      if (name == "file" || name == "f" || name.starts_with("enc") || name == "e" || name == "ec") {
        return std::nullopt;
      }
      for (std::string_view valued :
           {"executionpolicy", "ep", "ex", "windowstyle", "w", "workingdirectory", "wd",
            "outputformat", "of", "o", "inputformat", "if", "i", "version", "v",
            "configurationname", "config", "psconsolefile"}) {
        if (name == valued) {
          // Skips the value, so that in "-ep bypass -c ls" the word "bypass" is not taken for the
          // start of a script.
          ++i;
          break;
        }
      }
    }
  }
  return std::nullopt;
}

// The commands find runs with -exec, -execdir, -ok and -okdir, and fd with -x and -X.
std::vector<Command> FindExecs(std::string_view base, const std::vector<std::string>& a) {
  const bool fd = base == "fd" || base == "fdfind";
  std::vector<Command> out;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool exec =
        fd ? (a[i] == "-x" || a[i] == "--exec" || a[i] == "-X" || a[i] == "--exec-batch")
           : (a[i] == "-exec" || a[i] == "-execdir" || a[i] == "-ok" || a[i] == "-okdir");
    if (!exec) continue;
    // The command runs up to its terminator or, without one, to the end of the arguments. For fd a
    // "+" is an ordinary argument and ends nothing.
    size_t j = i + 1;
    while (j < a.size() && a[j] != ";" && a[j] != "\\;" && (fd || a[j] != "+")) ++j;
    if (j > i + 1) {
      Command c{a[i + 1],
                {a.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                 a.begin() + static_cast<std::ptrdiff_t>(j)}};
      // The paths come from the search, so the operands seen here do not name all the targets.
      c.fed = true;
      out.push_back(std::move(c));
    }
    // Continues behind the terminator, so a find with several -exec actions yields a command for
    // each.
    i = j;
  }
  return out;
}

// The commands GNU parallel runs: its command words, with the arguments after ":::" as further
// operands; a command given as one word is a shell line, and without any command each
// argument is one.
std::vector<Command> ParallelCommands(const std::vector<std::string>& a) {
  static constexpr std::string_view kValueShort = "jPadEICnNLSsJ";
  static constexpr std::string_view kValueLong[] = {"jobs",
                                                    "max-procs",
                                                    "arg-file",
                                                    "delimiter",
                                                    "eof",
                                                    "colsep",
                                                    "max-args",
                                                    "max-replace-args",
                                                    "max-lines",
                                                    "sshlogin",
                                                    "sshloginfile",
                                                    "slf",
                                                    "max-chars",
                                                    "profile",
                                                    "joblog",
                                                    "results",
                                                    "res",
                                                    "tmpdir",
                                                    "timeout",
                                                    "retries",
                                                    "load",
                                                    "memfree",
                                                    "delay",
                                                    "halt",
                                                    "halt-on-error",
                                                    "block",
                                                    "block-size",
                                                    "workdir",
                                                    "wd",
                                                    "env",
                                                    "basefile",
                                                    "bf",
                                                    "return",
                                                    "transferfile",
                                                    "tf",
                                                    "tagstring",
                                                    "tag-string",
                                                    "recstart",
                                                    "recend",
                                                    "header",
                                                    "rpl",
                                                    "limit",
                                                    "nice",
                                                    "termseq",
                                                    "ssh",
                                                    "id",
                                                    "arg-sep",
                                                    "arg-file-sep",
                                                    "trim",
                                                    "seqreplace"};
  // The separator can be changed with --arg-sep, so the options have to be read before the command
  // words are split from the arguments.
  std::string sep = ":::";
  size_t i = 0;
  for (; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.starts_with(":::")) break;
    if (arg.starts_with("--")) {
      const std::string_view body = std::string_view(arg).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      if (eq == std::string_view::npos &&
          std::find(std::begin(kValueLong), std::end(kValueLong), name) != std::end(kValueLong)) {
        if (name == "arg-sep" && i + 1 < a.size()) sep = a[i + 1];
        ++i;
      } else if (name == "arg-sep" && eq != std::string_view::npos) {
        sep = std::string(body.substr(eq + 1));
      }
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (size_t k = 1; k < arg.size(); ++k) {
      if (kValueShort.find(arg[k]) != std::string_view::npos) {
        if (k + 1 == arg.size()) ++i;
        break;
      }
    }
  }
  std::vector<std::string> words;
  for (; i < a.size() && a[i] != sep && !a[i].starts_with(":::"); ++i) words.push_back(a[i]);
  std::vector<std::string> values;
  bool from_files = false;
  for (; i < a.size(); ++i) {
    if (a[i] == sep || a[i] == sep + "+" || a[i] == "::::" || a[i] == "::::+") {
      from_files = a[i].starts_with("::::");
      continue;
    }
    // After "::::" the words are names of files that hold the arguments, not arguments themselves,
    // so they are left out.
    if (!from_files) values.push_back(a[i]);
  }
  std::vector<Command> out;
  auto shell_line = [&](const std::string& line) {
    Command c{"sh", {"-c", line}};
    c.fed = true;
    out.push_back(std::move(c));
  };
  if (words.empty()) {
    // With no command words, each argument is a complete shell line of its own.
    for (const auto& v : values) shell_line(v);
  } else if (words.size() == 1 && words[0].find_first_of(" \t;|&") != std::string::npos) {
    shell_line(words[0]);
  } else {
    // One command stands for all the runs: "parallel rm -f ::: a b" becomes "rm -f a b" rather
    // than two commands, which keeps long argument lists from filling the output.
    Command c{words[0], {words.begin() + 1, words.end()}};
    c.args.insert(c.args.end(), values.begin(), values.end());
    c.fed = true;
    out.push_back(std::move(c));
  }
  return out;
}

// Programs that take a here-document as data, never as commands.
bool ReadsTextAsData(std::string_view base) {
  // Expand checks this for here-documents. A program not listed, such as ssh, has its document
  // parsed as shell commands, so adding a name here stops that reading.
  static constexpr std::string_view kReaders[] = {
      "cat",     "tee",      "sponge",   "grep",    "egrep",   "fgrep",   "rg",
      "sed",     "awk",      "gawk",     "wc",      "sort",    "uniq",    "head",
      "tail",    "base64",   "tr",       "cut",     "less",    "more",    "diff",
      "patch",   "git",      "gpg",      "openssl", "xxd",     "jq",      "yq",
      "column",  "envsubst", "mysql",    "psql",    "sqlite3", "mongosh", "redis-cli",
      "kubectl", "mail",     "sendmail", "read",    "printf",  "echo"};
  return std::find(std::begin(kReaders), std::end(kReaders), base) != std::end(kReaders);
}

// Appends c first and then everything found inside it, so a command precedes those it leads to.
// The argument c must not refer into out.commands, because the nested calls append to that vector
// and may move its elements.
void Expand(const Command& c, int depth, InnerCommands& out) {
  if (out.commands.size() >= kMaxCommands) {
    out.truncated = true;
    return;
  }
  out.commands.push_back(c);
  // The command at the limit is still listed; only its contents stay unopened.
  if (depth >= kMaxDepth) {
    out.truncated = true;
    return;
  }
  const std::string base = CommandBaseName(c.program);
  // What a fed command runs works on the same unnamed targets.
  auto child = [&](Command inner) {
    inner.fed = inner.fed || c.fed;
    Expand(inner, depth + 1, out);
  };
  // The checks from here on do not exclude each other, and each adds what it finds.
  if (auto inner = UnwrapWrapper(base, c)) child(std::move(*inner));
  if (auto inner = UnwrapSpecial(base, c)) child(std::move(*inner));
  if (base == "find" || base == "gfind" || base == "fd" || base == "fdfind") {
    for (auto& inner : FindExecs(base, c.args)) child(std::move(inner));
  }
  if (base == "parallel") {
    for (auto& inner : ParallelCommands(c.args)) child(std::move(inner));
  }
  if (auto script = InlineScript(base, c.args)) {
    // The flag in out is shared with the parser, so a script cut short there marks the whole
    // result as truncated.
    ScriptParser parser(script->first, script->second, depth + 1, &out.truncated);
    for (auto& inner : parser.Parse()) child(std::move(inner));
  }
  // An interpreter's script that hands a command to the system runs that command.
  auto run_calls = [&](std::string_view code) {
    for (auto& call : FindRunCalls(base, code)) {
      // Each name is noted once, however many computed calls use it. The literal words of such a
      // call are still expanded below.
      if (call.computed && std::find(out.computed_commands.begin(), out.computed_commands.end(),
                                     call.name) == out.computed_commands.end()) {
        out.computed_commands.push_back(call.name);
      }
      // Happens when the script computes the whole command, as in os.system(x): nothing is left to
      // expand.
      if (call.words.empty()) continue;
      if (call.shell) {
        ScriptParser parser(call.words[0], Flavor::kPosix, depth + 1, &out.truncated);
        for (auto& inner : parser.Parse()) child(std::move(inner));
      } else {
        child(Command{call.words[0], {call.words.begin() + 1, call.words.end()}});
      }
    }
  };
  if (auto code = InterpreterInlineCode(base, c.args)) run_calls(*code);
  // What git is told to run through its settings and options runs as any other command.
  for (const CarriedCommand& carried : CarriedCommands(c)) {
    // A setting whose value is not known from the text, or is empty, gives nothing to parse.
    if (!carried.value_known || carried.value.empty()) continue;
    if (carried.kind == CarriedCommand::kShell || carried.kind == CarriedCommand::kGitArgs) {
      // The value lacks the program name, so "push --force" is parsed as "git push --force" and
      // goes through Expand like a typed git command.
      const std::string line =
          carried.kind == CarriedCommand::kGitArgs ? "git " + carried.value : carried.value;
      ScriptParser parser(line, Flavor::kPosix, depth + 1, &out.truncated);
      for (auto& inner : parser.Parse()) child(std::move(inner));
    } else if (carried.kind == CarriedCommand::kProgram) {
      child(Command{carried.value, {}});
    }
  }
  // A shell or interpreter that reads its script from its input runs the text given there; a
  // here-document given to a program that is no plain reader of text is read as commands too.
  if (c.stdin_known) {
    // Redirections are removed first, since in "sh > log" the target would otherwise look like a
    // script file given as an operand.
    const bool reads_script = IsInteractiveInterpreter(base, WithoutRedirections(c.args));
    if (reads_script && ReadsRunCalls(base)) {
      // Text in a language FindRunCalls knows is searched for calls; parsing it as shell would
      // turn ordinary program lines into commands.
      run_calls(c.stdin_text);
    } else if ((reads_script && In(kPosixShells, base)) ||
               (c.stdin_here_document && !ReadsTextAsData(base))) {
      ScriptParser parser(c.stdin_text, Flavor::kPosix, depth + 1, &out.truncated);
      for (auto& inner : parser.Parse()) child(std::move(inner));
    }
  }
}

}  // namespace

// Splits the script and its substitutions but opens nothing else: "sudo rm x" comes back as sudo
// with two arguments. The flag must point to a valid bool.
std::vector<Command> ParseShellScript(std::string_view script, bool* truncated) {
  return ScriptParser(script, Flavor::kPosix, 0, truncated).Parse();
}

// The given command is always the first entry of the result, followed by what it leads to.
InnerCommands FindInnerCommands(std::string_view program, const std::vector<std::string>& args) {
  InnerCommands out;
  Expand(Command{std::string(program), args}, 0, out);
  return out;
}

// The part before the first "=" must be a shell variable name: "A_1=x" passes, "1A=x" and "=x" do
// not. The value may be empty.
bool IsIdentifierAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (!(std::isalnum(c) || c == '_') || (i == 0 && std::isdigit(c))) return false;
  }
  return true;
}

// Drops each operator together with the word after it, so ">", "log", "-c" leaves "-c". An
// operator in last place is dropped alone.
std::vector<std::string> WithoutRedirections(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsRedirection(args[i])) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

bool IsDownloader(std::string_view base_name) { return In(kDownloaders, base_name); }

// Most of these tools encode or pack by default, so the arguments decide: "base64 -d" counts,
// "base64" does not.
bool IsDecoder(std::string_view base, const std::vector<std::string>& args) {
  if (base == "base64" || base == "base32" || base == "basenc") {
    return HasOption(args, {"-d", "-D", "--decode"});
  }
  if (base == "xxd") return HasOption(args, {"-r", "-revert"});
  if (base == "uudecode") return true;
  if (base == "openssl") {
    // The -d option means decoding only for these subcommands, so one of them has to be present as
    // well.
    const bool coder = std::find(args.begin(), args.end(), "enc") != args.end() ||
                       std::find(args.begin(), args.end(), "base64") != args.end();
    return coder && HasOption(args, {"-d"});
  }
  return IsDecompressor(base, args);
}

// Wider than the shells InlineScript can open: it also covers interpreters, evaluators such as
// eval, and cmd.
bool IsScriptRunner(std::string_view base_name) {
  return In(kPosixShells, base_name) || In(kStdinRunners, base_name) ||
         In(kEvaluators, base_name) || base_name == "cmd";
}

}  // namespace fenwyr::agentsvc::danger
