/*
 * Runs programs as sessions under one manager and answers the agent's tool calls and the panel in
 * JSON. Tool decodes a call and dispatches it; Create enters the session in the map before the
 * runner starts, so the runner's callbacks can find it by id and feed output through AddLine and
 * the exit through MarkClosed. One mutex guards the sessions and summaries, and the runner, stop,
 * stdin and emitter functions are called with it released. Expired sessions are not swept by a
 * timer: creates, reads, lists and arriving lines reclaim them.
 */
#include "internal/tools/terminal/terminal.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::terminal {
namespace {

// Sorted keys: nlohmann's own object keeps its keys in byte order.
using Obj = nlohmann::json;

// Wall-clock time for the timestamps sent out, which also ranks closed sessions in MakeRoomLocked.
// Expiry uses now_ instead, so that with the default steady clock a change of system time does not
// alter a closed session's lifetime.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// The budget is measured on the serialised text. An array keeps its longest prefix that fits and
// is returned with the cut flag; an oversized object has no items to drop, so it becomes a
// failure.
tools::ToolResult Result(const Obj& value) {
  std::string text = base::WriteJSON(value);
  if (text.size() <= kMaxOutput) return tools::Success(std::move(text));
  // Callers fit what can grow; anything else is cut by whole array items.
  if (value.is_array()) {
    Obj part = Obj::array();
    for (const Obj& item : value) {
      part.push_back(item);
      // Measured with the item already in place, so that brackets and commas count too; the item
      // that goes over is taken out again.
      if (base::WriteJSON(part).size() > kMaxOutput) {
        part.erase(part.size() - 1);
        break;
      }
    }
    return tools::Success(base::WriteJSON(part), true);
  }
  return tools::Failure(tools::kUpstreamError, "terminal: result too large");
}

// A name or command as the panel and the events show it: secrets masked, control and direction
// characters as escapes.
std::string Shown(std::string_view text) {
  // Masking comes first, so that it sees the text as written and not with escapes inside it.
  return base::EscapeForDisplay(redact::SanitizeContent(text));
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view s, size_t n) {
  // Past this check s[n] exists, so the loop can look at the first byte to be dropped. While that
  // is a continuation byte, the cut lies inside a character and moves back: for a three-byte
  // character at bytes 4 to 6 and n = 5, four bytes are kept.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// The reason points to a string literal, so nothing has to own or free it.
struct Pattern {
  std::unique_ptr<RE2> re;
  const char* reason;
};

// Compiled once, on the first call; C++ makes that initialisation thread-safe. Order matters,
// since DangerousInput reports the first match. Literal letters must be lower case, because the
// input is lowercased before matching.
const std::vector<Pattern>& DangerPatterns() {
  static const std::vector<Pattern> patterns = [] {
    const char* kInterp = "检测到通过解释器调用外部命令的模式";
    const char* kDestroy = "检测到破坏性系统命令";
    const char* kInject = "检测到 shell 注入模式";
    const std::vector<std::pair<const char*, const char*>> src = {
        {R"(os\s*\.\s*(system|popen|exec[a-z]*)\s*\()", kInterp},
        {R"(subprocess\s*\.\s*(call|run|popen|check_output|check_call|getoutput)\s*\()", kInterp},
        {R"(__import__\s*\(\s*['"]os['"]\s*\))", kInterp},
        {R"((eval|exec)\s*\(\s*['"].*?(os\.|subprocess|import)\s*)", kInterp},
        {R"(require\s*\(\s*['"]child_process['"]\s*\))", kInterp},
        {R"((execsync|spawnsync)\s*\()", kInterp},
        {R"(\b(system|exec)\s*\(\s*['"](rm|del|rd|format|mkfs|dd |shred))", kInterp},
        {R"((invoke-expression|iex)\s+)", kInterp},
        {R"(\brm\s+(-[a-z]*r[a-z]*\s+|-[a-z]*f[a-z]*\s+){1,2})", kDestroy},
        {R"(\b(rd|rmdir)\s+.*(/s|\\s))", kDestroy},
        {R"(\bdel\s+.*(/[fsq]\b|\\[fsq]\b).*(/[fsq]\b|\\[fsq]\b))", kDestroy},
        {R"(\bformat\s+[a-z]:)", kDestroy},
        {R"(\bmkfs\b)", kDestroy},
        {R"(\bdd\s+if=)", kDestroy},
        {R"(\bdiskpart\b)", kDestroy},
        {R"(\bvssadmin\s+.*delete)", kDestroy},
        {R"((\|\s*(sh|bash|cmd|powershell)\b)|(`[^`]*?(rm |del |format |dd |mkfs)[^`]*`)|(\$\([^)]*?(rm |del |format |dd |mkfs)))",
         kInject},
    };
    // Pattern holds a unique_ptr and cannot be copied out of an initialiser list, so the table is
    // plain pairs first and is converted here.
    std::vector<Pattern> out;
    out.reserve(std::size(src));
    for (const auto& [re, reason] : src) out.push_back({std::make_unique<RE2>(re), reason});
    return out;
  }();
  return patterns;
}

}  // namespace

std::optional<std::string> DangerousInput(std::string_view input) {
  std::string s = Trim(input);
  // Short answers such as "y" or "yes" skip the pattern scan.
  if (s.size() <= 3) return std::nullopt;
  // tolower is undefined for negative values, which bytes of UTF-8 text can be where char is
  // signed; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Pattern& p : DangerPatterns()) {
    if (RE2::PartialMatch(s, *p.re)) return std::string(p.reason);
  }
  return std::nullopt;
}

// The struct has no lock of its own: its fields are read and changed under the manager's mu_. It
// is held by shared_ptr so that a waiting Read keeps it alive after it leaves the map.
struct Manager::Session {
  std::string id, name, command;
  int pid = 0;
  bool closed = false;
  std::string exit_error;
  int64_t created_at = 0, last_activity = 0;
  // Index in `lines` where the next incremental read starts. AddLine shifts it when a line goes in
  // before it or lines fall off the front.
  size_t last_read = 0;
  struct Line {
    std::string stream, text;
  };
  std::deque<Line> lines;
  // Both functions are empty until the runner has returned, though the session is already visible
  // by then, so users must test them before calling.
  std::function<void()> stop;
  std::function<base::Status(const base::Context&, std::string_view)> write_stdin;
  // Text bytes now in the buffer; dropped lines are subtracted.
  int64_t bytes = 0;
  // Lines discarded from the front so far. Added to an index in `lines`, it gives the line's
  // number counted from the session's first.
  int64_t dropped = 0;
  // On the now_ clock and used just for expiry; it has no calendar meaning.
  std::optional<Clock::time_point> closed_at;
  // Lines are masked as they arrive, one masker per stream: what the program prints reaches the
  // agent, the events and the panel only with its secrets masked.
  std::map<std::string, redact::LineMasker, std::less<>> maskers;

  // The offset is the position in the current buffer, so the same line gets a smaller one once
  // older lines are dropped.
  Obj LineJSON(size_t i) const {
    return Obj{{"offset", i}, {"stream", lines[i].stream}, {"text", lines[i].text}};
  }
};

struct Manager::Summary {
  std::string id, name, command, exit_error;
  int pid = 0;
  int64_t lines = 0, bytes = 0, created_at = 0, closed_at = 0;
  Obj JSON() const {
    Obj j{{"id", id},       {"name", name},   {"command", command},       {"pid", pid},
          {"lines", lines}, {"bytes", bytes}, {"created_at", created_at}, {"closed_at", closed_at}};
    if (!exit_error.empty()) j["exit_error"] = exit_error;
    return j;
  }
};

// Values as the call gave them, untrimmed; each action trims what it needs.
struct Manager::Args {
  std::string action, terminal_id, input, name, command, cwd, wait_for;
  std::vector<std::string> args;
  int64_t last_n_lines = 0, timeout_ms = 0;
};

std::shared_ptr<Manager> Manager::New(std::chrono::milliseconds closed_ttl,
                                      std::function<Clock::time_point()> now) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // Create hands out weak_from_this.
  return std::shared_ptr<Manager>(new Manager(closed_ttl, std::move(now)));
}

Manager::Manager(std::chrono::milliseconds closed_ttl, std::function<Clock::time_point()> now)
    : closed_ttl_(closed_ttl.count() > 0 ? closed_ttl : kClosedTTL),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void Manager::SetRunner(Runner runner) {
  base::MutexLock lock(mu_);
  runner_ = std::move(runner);
}

void Manager::SetEmitter(Emitter emitter) {
  base::MutexLock lock(mu_);
  emit_ = std::move(emitter);
}

// Shared by Precheck and Write, so a refused input gets the same answer whether it is checked
// ahead or on the write itself.
std::optional<tools::ToolResult> Manager::CheckInput(std::string_view input) {
  if (input.empty()) return tools::Failure(tools::kInvalidArgument, "terminal: input is required");
  if (auto reason = DangerousInput(input)) {
    return tools::Failure("DANGEROUS_INPUT",
                          "terminal: 输入被安全策略拦截 — " + *reason +
                              "\n此操作无法自动撤销，如确需执行请在终端中手动输入。");
  }
  return std::nullopt;
}

// A returned value means failure; nullopt means `out` is filled. The action is checked trimmed but
// stored as given, so callers trim it again.
std::optional<tools::ToolResult> Manager::ReadArgs(std::string_view args, Args* out) {
  Args& a = *out;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args,
                           {{"action", &a.action},
                            {"terminal_id", &a.terminal_id},
                            {"input", &a.input},
                            {"name", &a.name},
                            {"command", &a.command},
                            {"args", &a.args},
                            {"cwd", &a.cwd},
                            {"last_n_lines", &a.last_n_lines},
                            {"wait_for", &a.wait_for},
                            {"timeout_ms", &a.timeout_ms}},
                           &failure)) {
    return failure;
  }
  const std::string action = Trim(a.action);
  // Keep this list in step with the dispatch in Tool, which treats whatever is left at its end as
  // "close": an action added only here would close the session.
  for (std::string_view known : {"create", "read", "write", "list", "rename", "close"}) {
    if (action == known) return std::nullopt;
  }
  return tools::Failure(tools::kInvalidArgument,
                        "terminal: action must be create/read/write/list/rename/close");
}

std::optional<tools::ToolResult> Manager::Precheck(std::string_view args) {
  Args a;
  if (auto refusal = ReadArgs(args, &a)) return refusal;
  // These two control characters, matched exactly, make Write close the session instead of sending
  // input, so there is no text to check.
  if (Trim(a.action) != "write" || a.input == "\x03" || a.input == "\x04") return std::nullopt;
  return CheckInput(a.input);
}

tools::ToolResult Manager::Tool(const tools::CallContext& ctx, std::string_view args,
                                const std::string& root) {
  Args a;
  if (auto refusal = ReadArgs(args, &a)) return *refusal;
  const std::string action = Trim(a.action);
  const std::string id = Trim(a.terminal_id);
  if (action == "create") return Create(ctx, a, root);
  if (action == "read") {
    a.terminal_id = id;
    return Read(ctx, a);
  }
  if (action == "write") return Write(ctx.call, id, a.input);
  if (action == "list") return List();
  if (action == "rename") return Rename(id, a.name);
  return Close(id);
}

// Arguments and directory are checked before a slot is taken, so those refusals leave no session
// behind. A program that fails to start has its entry removed again.
tools::ToolResult Manager::Create(const tools::CallContext& ctx, const Args& a,
                                  const std::string& root) {
  // Copied under the lock and called without it: a runner that delivers a line before it returns
  // ends up in AddLine, which takes mu_.
  Runner runner;
  {
    base::MutexLock lock(mu_);
    runner = runner_;
  }
  if (!runner) return tools::Failure(tools::kToolUnsupported, "terminal: runner not initialized");
  std::string command = Trim(a.command);
  // With a blank command the name is run instead, so a create with only the name "top" starts
  // "top".
  if (command.empty()) command = Trim(a.name);
  if (command.empty()) {
    return tools::Failure(tools::kInvalidArgument,
                          "terminal: command is required for managed terminal");
  }
  std::string cwd = root;
  if (!Trim(a.cwd).empty()) {
    // A directory named outside the root is refused, not clamped to the root: the program would
    // run somewhere the agent did not ask for.
    const std::filesystem::path asked =
        (std::filesystem::path(a.cwd).is_absolute() ? std::filesystem::path(a.cwd)
                                                    : std::filesystem::path(root) / a.cwd)
            .lexically_normal();
    if (!pathguard::UnderRoot(root, asked.string())) {
      return tools::Failure(tools::kPathOutOfBounds, "terminal: cwd is outside project root");
    }
    // The path is made relative to the normalised root: for root /p and cwd "a/../b", `asked` is
    // /p/b and "b" is validated.
    auto v = pathguard::ValidatePath(
        root, asked.lexically_relative(std::filesystem::path(root).lexically_normal()).string());
    if (!v) return tools::Failure(tools::kPathOutOfBounds, v.error().message());
    cwd = *v;
  }
  // What the program gets is the path ValidatePath returned, not `asked`, so the bound is tested
  // on that as well.
  if (!pathguard::UnderRoot(root, cwd)) {
    return tools::Failure(tools::kPathOutOfBounds, "terminal: cwd is outside project root");
  }
  std::string id;
  {
    base::MutexLock lock(mu_);
    // Expired sessions go first, so they do not count against the limit or cost a younger closed
    // session its place.
    ReclaimLocked();
    if (!MakeRoomLocked()) {
      return tools::Failure("RESOURCE_EXHAUSTED",
                            "terminal: " + std::to_string(kMaxSessions) +
                                " active sessions reached the limit; close one before creating "
                                "another");
    }
    id = "term-" + std::to_string(++next_id_);
    auto s = std::make_shared<Session>();
    s->id = id;
    // The command line is shown in every event and listing: a password in it is masked there,
    // and line feeds or direction overrides in it show as escapes.
    s->name = Shown(Trim(a.name).empty() ? command : Trim(a.name));
    s->command = Shown(command);
    s->created_at = s->last_activity = NowMillis();
    // Must precede the runner call: AddLine ignores lines for an unknown id, so early output would
    // be lost.
    sessions_[id] = s;
  }
  // The callbacks do not keep the manager alive; output or an exit that comes after it is gone is
  // ignored.
  std::weak_ptr<Manager> self = weak_from_this();
  // Runs under the session's context, not the call's, so the program outlives this tool call.
  auto proc = runner(
      ctx.session, RunSpec{command, a.args, cwd},
      [self, id](std::string_view stream, std::string_view text) {
        if (auto m = self.lock()) m->AppendLine(id, stream, text);
      },
      // A program that ends with its session (the run's end stops it) did not fail.
      [self, id, session = ctx.session](const base::Status& exit) {
        if (auto m = self.lock()) m->MarkClosed(id, session.Done() ? base::Ok() : exit);
      });
  if (!proc) {
    base::MutexLock lock(mu_);
    sessions_.erase(id);
    return tools::Failure(tools::kUpstreamError, proc.error().message());
  }
  Obj out;
  {
    base::MutexLock lock(mu_);
    // Looked up again because the lock was released meanwhile: a program that has already ended
    // may have been evicted to make room. The reply is then built from the command alone.
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second->pid = proc->pid;
      it->second->stop = proc->stop;
      it->second->write_stdin = proc->write_stdin;
      out = Obj{{"id", id},
                {"name", it->second->name},
                {"command", it->second->command},
                {"pid", proc->pid}};
    } else {
      const std::string shown = Shown(command);
      out = Obj{{"id", id}, {"name", shown}, {"command", shown}, {"pid", proc->pid}};
    }
  }
  Emit(id, "created");
  return Result(out);
}

// Two modes: with last_n_lines the newest lines are returned and the read position stays; without
// it, lines come from last_read on and the position advances. The mutex is held throughout, except
// while WaitUntil sleeps.
tools::ToolResult Manager::Read(const tools::CallContext& ctx, const Args& a) {
  // A cancelled call stops a wait. Registered before the lock is taken (a done context runs the
  // callback at once) and dropped after it is released.
  base::Context::Registration reg;
  if (!a.wait_for.empty()) {
    reg = ctx.call.OnDone([this] {
      // Taking the lock keeps the wake-up from falling between the loop's test of Done and its
      // wait, where it would be lost.
      base::MutexLock l(mu_);
      changed_.NotifyAll();
    });
  }
  base::MutexLock lock(mu_);
  ReclaimLocked();
  auto it = sessions_.find(a.terminal_id);
  if (it == sessions_.end()) {
    auto sum = summaries_.find(a.terminal_id);
    if (sum == summaries_.end()) {
      return tools::Failure("NOT_FOUND", "terminal: session not found");
    }
    const Summary& s = *sum->second;
    return Result(Obj{{"id", s.id},
                      {"name", s.name},
                      {"closed", true},
                      {"reclaimed", true},
                      {"exit_error", s.exit_error},
                      {"lines", Obj::array()},
                      {"summary", s.JSON()}});
  }
  // Another call can evict the session during the wait; this pointer keeps it valid.
  std::shared_ptr<Session> s = it->second;
  // Zero or a negative timeout gives the default of 30 seconds; 600000 is capped at 300000.
  const auto wait =
      a.timeout_ms > 0 ? std::min(std::chrono::milliseconds(a.timeout_ms), kMaxWait) : kDefaultWait;
  // Searches the whole buffer, lines already read and echoed input included, so a text that is
  // already there ends the wait at once. A text split over two lines is not found.
  auto contains = [&]() {
    return std::any_of(s->lines.begin(), s->lines.end(), [&](const Session::Line& l) {
      return l.text.find(a.wait_for) != std::string::npos;
    });
  };
  if (!a.wait_for.empty()) {
    const auto deadline = Clock::now() + wait;
    // All conditions are tested again after each wake-up, since changed_ is shared by all sessions
    // and also signals lines that do not match.
    while (!contains() && !s->closed && !ctx.call.Done() && Clock::now() < deadline) {
      changed_.WaitUntil(mu_, deadline);
    }
  }
  const size_t n = s->lines.size();
  size_t from = 0;
  const bool tail = a.last_n_lines > 0;
  if (tail) {
    // The min stops the unsigned subtraction from wrapping: 10 lines asked of 3 gives from = 0, of
    // 100 gives 90.
    from = n - std::min<size_t>(n, static_cast<size_t>(a.last_n_lines));
  } else {
    from = s->last_read <= n ? s->last_read : 0;
  }
  // `timeout` is also true when the session closed or the call was cancelled before the text
  // appeared.
  Obj out{{"id", s->id},
          {"name", s->name},
          {"closed", s->closed},
          {"exit_error", s->exit_error},
          {"timeout", !a.wait_for.empty() && !contains()}};
  // The output stays valid JSON within the budget: an incremental read returns the oldest lines
  // that fit and leaves the rest for the next read; a read of the last lines the newest.
  auto build = [&](size_t first, size_t last) {
    Obj lines = Obj::array();
    for (size_t i = first; i < last; ++i) lines.push_back(s->LineJSON(i));
    Obj o = out;
    o["lines"] = std::move(lines);
    return o;
  };
  size_t first = from, last = n;
  bool cut = false;
  if (base::WriteJSON(build(first, last)).size() > kMaxOutput) {
    cut = true;
    // Binary search, valid because the text grows with each line kept. With 10 lines of which 6
    // fit, (lo, hi) goes (0, 10), (5, 10), (5, 7), (6, 7) and 6 are kept.
    size_t lo = 0, hi = last - first;  // lines kept: lo fits, hi does not
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      const bool fits = tail ? base::WriteJSON(build(last - mid, last)).size() <= kMaxOutput
                             : base::WriteJSON(build(first, first + mid)).size() <= kMaxOutput;
      (fits ? lo : hi) = mid;
    }
    if (tail) {
      first = last - lo;
    } else {
      last = first + lo;
    }
  }
  Obj result = build(first, last);
  if (cut && first == last && from < n) {
    // Not even one line fits: the line comes cut.
    const size_t i = tail ? n - 1 : from;
    Obj one = s->LineJSON(i);
    const std::string text = s->lines[i].text;
    size_t keep = text.size();
    for (;;) {
      const size_t over = base::WriteJSON(result).size() + base::WriteJSON(one).size() + 1;
      if (over <= kMaxOutput || keep == 0) break;
      // Shortens by the excess: keep 40000 with over 40100 is 7332 too much, so 32668 bytes stay.
      // Escaped characters take more room in JSON than in the text, so such lines can lose more
      // than strictly needed.
      keep = keep > over - kMaxOutput ? keep - (over - kMaxOutput) : 0;
      one["text"] = CutUTF8(text, keep);
    }
    result["lines"].push_back(one);
    // Counts the cut line as read; otherwise each incremental read would return the same line and
    // never get past it.
    if (!tail) last = i + 1;
  }
  if (!tail) s->last_read = last;
  std::string text = base::WriteJSON(result);
  return tools::Success(std::move(text), cut);
}

tools::ToolResult Manager::Write(const base::Context& ctx, const std::string& id,
                                 std::string_view input) {
  if (input == "\x03" || input == "\x04") return Close(id);
  if (auto refusal = CheckInput(input)) return *refusal;
  std::function<base::Status(const base::Context&, std::string_view)> writer;
  int64_t at = 0;  // the line the input goes before, counted from the session's first
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return tools::Failure("NOT_FOUND", "terminal: session not found");
    Session& s = *it->second;
    if (s.closed) return tools::Failure("FAILED_PRECONDITION", "terminal: session already closed");
    if (!s.write_stdin) {
      return tools::Failure(tools::kToolUnsupported, "terminal: session has no writable stdin");
    }
    s.last_activity = NowMillis();
    // Copied so that the write, which may block, runs without the mutex; the program's output
    // needs it to be recorded meanwhile.
    writer = s.write_stdin;
    at = s.dropped + static_cast<int64_t>(s.lines.size());
  }
  // Recorded once written, where the transcript stood before the write: a program that answers
  // at once must not get its reply ahead of the input, and input that never reached it is none.
  if (base::Status st = writer(ctx, input); !st) {
    if (ctx.Done()) return tools::Failure(tools::kToolCanceled, st.error().message());
    return tools::Failure(tools::kUpstreamError, st.error().message());
  }
  // Line ends are removed from the recorded copy only; the program received them, and `written`
  // counts them.
  std::string_view echo = input;
  while (!echo.empty() && (echo.back() == '\n' || echo.back() == '\r')) echo.remove_suffix(1);
  AddLine(id, "stdin", echo, at);
  return Result(Obj{{"id", id}, {"written", input.size()}});
}

// Sessions come in the map's string order, so term-10 stands before term-2.
tools::ToolResult Manager::List() {
  base::MutexLock lock(mu_);
  ReclaimLocked();
  Obj out = Obj::array();
  for (const auto& [id, s] : sessions_) {
    out.push_back(Obj{{"id", s->id},
                      {"name", s->name},
                      {"command", s->command},
                      {"pid", s->pid},
                      {"closed", s->closed},
                      {"created_at", s->created_at},
                      {"last_activity", s->last_activity}});
  }
  return Result(out);
}

std::string Manager::ListJSON() { return List().output; }

tools::ToolResult Manager::Rename(const std::string& id, const std::string& name) {
  // Masked and escaped before it is stored, because listings, events and reads send the stored
  // name as it is.
  const std::string n = Shown(Trim(name));
  if (n.empty()) return tools::Failure(tools::kInvalidArgument, "terminal: name is required");
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return tools::Failure("NOT_FOUND", "terminal: session not found");
    it->second->name = n;
    it->second->last_activity = NowMillis();
  }
  Emit(id, "renamed");
  return Result(Obj{{"id", id}, {"name", n}});
}

// Marks the session closed without waiting for the program to end. The program's own exit later
// goes through MarkClosed, so listeners can get "closed" twice.
tools::ToolResult Manager::Close(const std::string& id) {
  std::function<void()> stop;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return tools::Failure("NOT_FOUND", "terminal: session not found");
    Session& s = *it->second;
    s.closed = true;
    s.last_activity = NowMillis();
    // Closing again keeps the first time, so repeated closes do not postpone reclaiming.
    if (!s.closed_at) s.closed_at = now_();
    stop = s.stop;
    changed_.NotifyAll();
  }
  // Called without the lock, since stopping may report the exit, and MarkClosed takes mu_.
  if (stop) stop();
  Emit(id, "closed");
  return Result(Obj{{"id", id}, {"closed", true}});
}

void Manager::AppendLine(const std::string& id, std::string_view stream, std::string_view text) {
  AddLine(id, stream, text, -1);
}

void Manager::AddLine(const std::string& id, std::string_view stream, std::string_view text,
                      int64_t at) {
  std::string line;
  {
    base::MutexLock lock(mu_);
    ReclaimLocked();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    // The map's std::less<> allows a lookup by string_view; a std::string is built only for a
    // stream's first line.
    auto masker = s.maskers.find(stream);
    if (masker == s.maskers.end())
      masker = s.maskers.emplace(std::string(stream), redact::LineMasker()).first;
    // Masked whole, then cut: a token the cut falls into is recognised, not kept by its head.
    line = masker->second.Mask(text);
    if (line.size() > kMaxLineBytes) {
      // Taken before the resize: a line of 65600 bytes reports 64 dropped. The note comes on top,
      // so a stored line can be slightly longer than kMaxLineBytes.
      const size_t dropped = line.size() - kMaxLineBytes;
      line.resize(kMaxLineBytes);
      line += "…[terminal: line truncated, " + std::to_string(dropped) + " bytes dropped]";
    }
    s.bytes += static_cast<int64_t>(line.size());
    // Lines dropped since `at` was taken move it forward; a line read already stays read.
    const size_t index = at < 0 ? s.lines.size()
                                : static_cast<size_t>(std::clamp<int64_t>(
                                      at - s.dropped, 0, static_cast<int64_t>(s.lines.size())));
    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(index),
                   {std::string(stream), line});
    // Keeps the position on the same unread line. An echo placed before it counts as read; one
    // placed exactly at it is returned by the next read.
    if (index < s.last_read) ++s.last_read;
    size_t n = 0;
    // Either limit drops lines from the front. One line is far below the byte limit, so the buffer
    // is never emptied here.
    while (s.lines.size() > kMaxLines || s.bytes > kMaxBufferBytes) {
      s.bytes -= static_cast<int64_t>(s.lines.front().text.size());
      s.lines.pop_front();
      ++n;
    }
    if (n > 0) {
      s.dropped += static_cast<int64_t>(n);
      // If unread lines were dropped as well, the position falls to 0, the oldest line left:
      // last_read 30 with 50 dropped gives 0.
      s.last_read = s.last_read > n ? s.last_read - n : 0;
    }
    s.last_activity = NowMillis();
    changed_.NotifyAll();
  }
  Emit(id, "line", stream, line);
}

void Manager::MarkClosed(const std::string& id, const base::Status& exit) {
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    s.closed = true;
    if (!exit) s.exit_error = redact::SanitizeContent(exit.error().message());
    s.last_activity = NowMillis();
    // Replaces the time set by an earlier Close, so the lifetime runs from the program's real
    // exit.
    s.closed_at = now_();
    changed_.NotifyAll();
  }
  Emit(id, "closed");
}

void Manager::Emit(const std::string& id, std::string_view event, std::string_view stream,
                   std::string_view line) {
  Emitter emit;
  Obj payload;
  {
    base::MutexLock lock(mu_);
    if (!emit_) return;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    const Session& s = *it->second;
    // The emitter is copied here and called after the lock is released, so it may call back into
    // the manager. The payload shows the state at this moment: a "line" event can already say
    // closed.
    emit = emit_;
    payload = Obj{{"event", event},
                  {"id", s.id},
                  {"name", s.name},
                  {"command", s.command},
                  {"pid", s.pid},
                  {"closed", s.closed},
                  {"exit_error", s.exit_error}};
    if (event == "line") {
      payload["stream"] = stream;
      payload["line"] = line;
    }
  }
  emit("diag:terminal", base::WriteJSON(payload));
}

void Manager::ReclaimLocked() {
  const auto now = now_();
  // Ids are collected first, because EvictLocked erases from the map this loop walks.
  std::vector<std::string> expired;
  for (const auto& [id, s] : sessions_) {
    if (s->closed && s->closed_at && now - *s->closed_at >= closed_ttl_) expired.push_back(id);
  }
  for (const std::string& id : expired) EvictLocked(id);
}

void Manager::EvictLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const Session& s = *it->second;
  auto sum = std::make_shared<Summary>();
  sum->id = s.id;
  sum->name = s.name;
  sum->command = s.command;
  sum->pid = s.pid;
  sum->exit_error = s.exit_error;
  sum->lines = static_cast<int64_t>(s.lines.size()) + s.dropped;
  // Unlike the line count above, which includes dropped lines, this covers only what was still
  // buffered.
  sum->bytes = s.bytes;
  sum->created_at = s.created_at;
  // Taken from last_activity because the session's closed_at is not a calendar time.
  sum->closed_at = s.last_activity;
  // Each id is queued once, so the loop below removes the oldest summaries first and the queue
  // matches the map.
  if (summaries_.count(id) == 0) summary_order_.push_back(id);
  summaries_[id] = sum;
  while (summary_order_.size() > kMaxSummaries) {
    summaries_.erase(summary_order_.front());
    summary_order_.pop_front();
  }
  // Must stay last: `id` may refer to the string inside this session, as it does when
  // MakeRoomLocked calls, and dies with it.
  sessions_.erase(it);
}

// Evicts at most one session, the closed one with the oldest activity, whether or not its lifetime
// is over. Running sessions are never evicted, so with 16 of them the answer is false.
bool Manager::MakeRoomLocked() {
  if (sessions_.size() < kMaxSessions) return true;
  const Session* oldest = nullptr;
  for (const auto& [id, s] : sessions_) {
    if (s->closed && (oldest == nullptr || s->last_activity < oldest->last_activity)) {
      oldest = s.get();
    }
  }
  if (oldest == nullptr) return false;
  EvictLocked(oldest->id);
  return true;
}

WriteOutcome Manager::WriteStdin(const std::string& id, std::string_view input) {
  // The panel's call has no end of its own: closing the terminal ends a write it holds.
  const tools::ToolResult r = Write(base::Context::Background(), id, input);
  if (!r.ok) return {0, r.error_code, r.output};
  auto j = base::ParseJSON(r.output);
  // The count is read back from Write's reply. A control character that closed the session has no
  // "written" there, so the outcome is 0 bytes with no error code.
  if (j && j->contains("written")) return {(*j)["written"].get<int64_t>(), "", ""};
  return {0, "", ""};
}

// Returns the whole buffer, without the kMaxOutput budget, and leaves the agent's read position
// alone.
std::string Manager::SnapshotJSON(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::WriteJSON(Obj{{"error", "not_found"}});
  const Session& s = *it->second;
  // push_back turns null into an array, so a session without lines yields null, not an empty
  // array.
  Obj lines = nullptr;
  for (size_t i = 0; i < s.lines.size(); ++i) lines.push_back(s.LineJSON(i));
  return base::WriteJSON(Obj{{"id", s.id},
                             {"name", s.name},
                             {"command", s.command},
                             {"pid", s.pid},
                             {"closed", s.closed},
                             {"exit_error", s.exit_error},
                             {"lines", lines}});
}

Manager& Default() {
  // Created on first use. Until SetRunner has been called on it, creating a session is refused.
  static const std::shared_ptr<Manager> m = Manager::New();
  return *m;
}

tools::ToolResult TerminalTool(const tools::CallContext& ctx, std::string_view args,
                               const std::string& root) {
  return Default().Tool(ctx, args, root);
}

}  // namespace fenwyr::terminal
