/*
 * Starts programs, follows them to their end and carries their output back. Prepare turns a
 * RunSpec into start options after checking it against the whitelist and, where called for, the
 * registered projects; StartProcess then takes it through the restart gate and counts it in
 * running_. Run and StartManaged record the process in procs_ and leave a watcher thread to wait
 * for it, while RunSync waits on the calling thread and gathers both streams in BoundedOutput.
 * Three mutexes split the shared state: mu_ for procs_, app_mu_ for the event sink and watch_mu_
 * for the watcher threads.
 */
#include "internal/services/subprocess/subprocess.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <thread>

namespace fenwyr::subprocess {
namespace fs = std::filesystem;

void from_json(const base::Json& j, RunSpec& s) {
  // Cleared first, so that a reused spec keeps nothing old; a missing or null field then stays
  // empty.
  s = RunSpec{};
  if (!j.is_object()) throw base::Json::type_error::create(302, "RunSpec must be an object", &j);
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) s.name = it->get<std::string>();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    s.args = it->get<std::vector<std::string>>();
  }
  if (auto it = j.find("cwd"); it != j.end() && !it->is_null()) s.cwd = it->get<std::string>();
}

void to_json(base::Json& j, const RunResult& r) { j = base::Json{{"id", r.id}, {"pid", r.pid}}; }
void to_json(base::Json& j, const Item& i) {
  j = base::Json{{"id", i.id}, {"name", i.name}, {"pid", i.pid}};
}
void to_json(base::Json& j, const AvailableCommand& c) {
  j = base::Json{{"name", c.name}, {"description", c.description}};
}

// ---- bounded output ---------------------------------------------------------------------------

void BoundedOutput::Write(std::string_view data) {
  // head_ never grows past kHead, so the subtraction cannot wrap. Once the head is full, fit is 0
  // and everything goes to the ring.
  const size_t fit = std::min(data.size(), kHead - head_.size());
  if (head_.empty() && fit > 0) head_.reserve(std::min(kHead, data.size()));
  head_.append(data.data(), fit);
  data.remove_prefix(fit);
  if (data.empty()) return;
  if (ring_.empty()) ring_.resize(kRing);
  // A chunk of at least kRing bytes replaces the whole tail, so its own front and the tail held
  // before both count as omitted: with 100 bytes held, a chunk of kRing + 5 adds 105.
  if (data.size() >= kRing) {
    omitted_ += static_cast<int64_t>(data.size() - kRing + tail_len_);
    ring_.assign(data.substr(data.size() - kRing));
    tail_start_ = 0;
    tail_len_ = kRing;
    return;
  }
  // The rest is shorter than the ring and takes at most two passes. With tail_start_ 0 and
  // tail_len_ 3145720, 20 bytes go in as 8 at the end and 12 at offset 0; the second pass moves
  // tail_start_ to 12 and adds 12 to omitted_.
  while (!data.empty()) {
    const size_t pos = (tail_start_ + tail_len_) % kRing;
    const size_t n = std::min(data.size(), kRing - pos);
    std::memcpy(ring_.data() + pos, data.data(), n);
    tail_len_ += n;
    if (tail_len_ > kRing) {
      const size_t excess = tail_len_ - kRing;
      tail_start_ = (tail_start_ + excess) % kRing;
      omitted_ += static_cast<int64_t>(excess);
      tail_len_ = kRing;
    }
    data.remove_prefix(n);
  }
}

std::string BoundedOutput::String() const {
  std::string out = head_;
  if (omitted_ > 0) {
    out += "\n…[subprocess: 输出超出预算，已省略中间 " + std::to_string(omitted_) + " 字节]\n";
  }
  // The tail is read oldest first: from tail_start_ to the end of ring_, then the part that
  // wrapped to the front. If the head never overflowed, both lengths are 0.
  const size_t first = std::min(tail_len_, kRing - tail_start_);
  out.append(ring_, tail_start_, first);
  out.append(ring_, 0, tail_len_ - first);
  return out;
}

// ---- the whitelist ----------------------------------------------------------------------------

struct Command {
  std::string name;
  std::string description;
  std::string program;
  // Placed before the caller's arguments: head with 2 and notes.txt runs as head -n 2 notes.txt.
  std::vector<std::string> fixed_args;
  // Null refuses every argument, unless max_args is -1.
  const RE2* pattern = nullptr;
  // -1 turns the argument checks off, pattern included; 0 allows no arguments.
  int max_args = -1;
  std::vector<std::string> allowed_roots;
  // The program hands what it opens to the desktop, which must outlive it.
  bool hands_off = false;
};

namespace {

constexpr char kOpenInExplorer[] = "open-in-explorer";

// The first character can't be a slash, which keeps absolute paths out. Dots and slashes still let
// a/../../x through, so climbing out of the project is left for ValidateProject to catch.
const RE2& PathPattern() {
  static const RE2 re(R"(^[\w._-][\w._/-]*$)");
  return re;
}
const RE2& CountOrPathPattern() {
  static const RE2 re(R"(^\d+$|^[\w._-][\w._/-]*$)");
  return re;
}
// Unlike PathPattern it takes spaces after the first character, so a folder such as "sub dir" can
// be opened.
const RE2& ExplorerPattern() {
  static const RE2 re(R"(^[\w._-][\w._/ -]*$)");
  return re;
}

}  // namespace

namespace {

std::string Quote(std::string_view s) { return base::WriteJSON(base::Json(std::string(s))); }

// Works on the text of the path, which need not exist. The trailing slash goes, so /w/p/ and
// /w/p/sub/.. both come out as /w/p and can be compared as strings.
std::string Abs(const std::string& p) {
  fs::path path(p);
  if (path.is_relative()) {
    std::error_code ec;
    path = fs::current_path(ec) / path;
  }
  std::string out = path.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether `path` (absolute, clean) is `root` or lies beneath it.
bool Within(const std::string& root, const std::string& path) {
  // Compared by component, not by prefix: from /w/p, /w/p itself gives ".", /w/p/a gives "a" and
  // /w/pq gives "../pq", which is outside.
  const fs::path rel = fs::path(path).lexically_relative(root);
  if (rel.empty()) return false;
  const std::string r = rel.string();
  // The slash is part of the test so that a name such as ..cache still counts as inside.
  return r != ".." && !r.starts_with("../");
}

// The rows live as long as the program, so Prepare can hold a pointer to one.
const std::vector<Command>& Whitelist() {
  static const std::vector<Command> rows = {
      {"cat", "Read file content (project root only)", "cat", {}, &PathPattern(), 5, {}, false},
      {"head",
       "Read first N lines of a file (project root only)",
       "head",
       {"-n"},
       &CountOrPathPattern(),
       2,
       {},
       false},
      {"tail",
       "Read last N lines of a file (project root only)",
       "tail",
       {"-n"},
       &CountOrPathPattern(),
       2,
       {},
       false},
      {"wc",
       "Count lines/words/bytes in files (project root only)",
       "wc",
       {"-l"},
       &PathPattern(),
       10,
       {},
       false},
      {"du",
       "Estimate disk usage of directories (project root only)",
       "du",
       {"-sh"},
       &PathPattern(),
       10,
       {},
       false},
      {kOpenInExplorer,
       "Open file or directory in system file explorer (project root only)",
       "xdg-open",
       {},
       &ExplorerPattern(),
       1,
       {},
       true},
  };
  return rows;
}

// The -1 case comes first because programs outside the whitelist have no pattern. A null pattern
// reaches the loop only when there are no arguments, so it is not dereferenced.
base::Status ValidateArgs(const Command& row, const std::vector<std::string>& args) {
  if (row.max_args == -1) return base::Ok();
  const std::string q = Quote(row.name);
  if (row.max_args == 0 && !args.empty()) {
    return base::Fail("subprocess: command " + q + " does not accept arguments");
  }
  if (row.max_args > 0 && static_cast<int>(args.size()) > row.max_args) {
    return base::Fail("subprocess: command " + q + " allows at most " +
                      std::to_string(row.max_args) + " arguments");
  }
  if (row.pattern == nullptr && !args.empty()) {
    return base::Fail("subprocess: command " + q + " has no ArgPattern; rejecting arguments");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!RE2::FullMatch(args[i], *row.pattern)) {
      return base::Fail("subprocess: command " + q + " arg #" + std::to_string(i) + " " +
                        Quote(args[i]) + " rejected by pattern");
    }
  }
  return base::Ok();
}

base::Status ValidateCwd(const Command& row, const std::string& cwd) {
  if (cwd.empty() || row.allowed_roots.empty()) return base::Ok();
  const std::string dir = Abs(cwd);
  for (const std::string& root : row.allowed_roots) {
    if (Within(Abs(root), dir)) return base::Ok();
  }
  return base::Fail("subprocess: cwd is outside allowed roots");
}

// Used only to detect blank input; the untrimmed text is what gets checked and run.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The working directory must be a registered project's root and every argument a path inside it.
base::Status ValidateProject(const Command& row, storage::Holder* holder, const std::string& cwd,
                             const std::vector<std::string>& args) {
  const bool explorer = row.name == kOpenInExplorer;
  const std::string who = explorer ? "open-in-explorer" : row.name;
  const std::string noun = explorer ? "explorer path" : row.name + " path";
  if (holder == nullptr) return base::Fail("subprocess: " + who + " requires storage holder");
  if (Trim(cwd).empty()) {
    return base::Fail("subprocess: " + who + " requires workspace root as cwd");
  }
  // Normalised because the query compares whole strings: the root with a trailing slash is found,
  // a folder below it is not.
  const std::string root = Abs(cwd);
  std::shared_ptr<storage::DB> db = holder->Current();
  bool registered = false;
  if (db != nullptr) {
    auto v = db->conn().QueryValue("SELECT 1 FROM projects WHERE path = ? LIMIT 1", {root});
    // A failed query counts as not registered, just like a missing row or database.
    registered = v && v->has_value();
  }
  if (!registered) return base::Fail("subprocess: cwd is not a registered workspace root");
  std::vector<std::string> check = args;
  if (check.empty()) check.push_back(".");
  for (const std::string& a : check) {
    if (Trim(a).empty()) return base::Fail("subprocess: empty " + noun);
    const fs::path clean = fs::path(a).lexically_normal();
    if (clean.is_absolute()) {
      return base::Fail("subprocess: " + noun + " must be relative to workspace root");
    }
    // For root /w/p, a/../../x is cleaned to ../x and joined to /w/x, which is refused. A line
    // count passes here as a relative name.
    if (!Within(root, Abs((fs::path(root) / clean).string()))) {
      return base::Fail("subprocess: " + noun + " is outside workspace root");
    }
  }
  return base::Ok();
}

}  // namespace

// ---- the service ------------------------------------------------------------------------------

struct Service::Watchers {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Entry> list;
  // Joins the watchers that have finished.
  void Collect() {
    for (auto it = list.begin(); it != list.end();) {
      if (it->finished->load()) {
        // The flag is set after the watched function returned, so this does not wait for a
        // program. The join must precede the erase, since destroying a joinable std::thread ends
        // the process.
        it->thread.join();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Service::Service(App* app, std::shared_ptr<storage::Holder> holder)
    : holder_(std::move(holder)),
      log_(logx::For("subprocess")),
      app_(app),
      watchers_(std::make_unique<Watchers>()) {}

// procs_ is copied so that mu_ is free again when the watchers need it to erase their entries. The
// kills let their Wait calls return, and the joins come last because watchers use this object. A
// RunSync still under way is not covered and must have returned before.
Service::~Service() {
  std::map<uint64_t, Tracked> procs;
  {
    base::MutexLock lock(mu_);
    procs = procs_;
  }
  // Detached before the kills, so the exit events that follow are dropped.
  AttachApp(nullptr);
  for (auto& [id, t] : procs) t.proc->Kill();
  // Held through the joins, so a watcher's function, on_exit included, must not start another
  // watched program at this point.
  base::MutexLock lock(watch_mu_);
  for (auto& w : watchers_->list) w.thread.join();
}

void Service::AttachApp(App* app) {
  base::MutexLock lock(app_mu_);
  app_ = app;
}

// gate_ has no mutex, so set it before other threads start programs.
void Service::SetRestartGate(std::shared_ptr<restartgate::Gate> gate) { gate_ = std::move(gate); }

std::string Service::Containment(const base::Context&) const {
  return std::string(procx::Containment());
}

std::vector<AvailableCommand> Service::AvailableCommands(const base::Context&) const {
  std::vector<AvailableCommand> out;
  for (const Command& r : Whitelist()) out.push_back({r.name, r.description});
  return out;
}

// The interface may only name whitelist rows. The agent may name any program, but a name that
// matches a row still gets that row's fixed arguments and limits.
base::Result<procx::StartOptions> Service::Prepare(const RunSpec& spec, Caller caller) const {
  const Command* row = nullptr;
  for (const Command& r : Whitelist()) {
    if (r.name == spec.name) {
      row = &r;
      break;
    }
  }
  // Declared out here because row may point to it until the end. Its defaults, max_args -1 and no
  // roots, pass both validations.
  Command bare;
  if (row == nullptr) {
    if (caller == Caller::kInterface) {
      return base::Fail("subprocess: command " + Quote(spec.name) + " not in whitelist");
    }
    bare.name = bare.program = spec.name;
    row = &bare;
  }
  if (auto st = ValidateArgs(*row, spec.args); !st) return base::Fail(st.error());
  if (auto st = ValidateCwd(*row, spec.cwd); !st) return base::Fail(st.error());
  // The agent skips the project check except for open-in-explorer, which needs it whoever calls.
  if (caller == Caller::kInterface || row->name == kOpenInExplorer) {
    if (row != &bare) {
      if (auto st = ValidateProject(*row, holder_.get(), spec.cwd, spec.args); !st) {
        return base::Fail(st.error());
      }
    }
  }
  procx::StartOptions o;
  o.name = row->program;
  o.args = row->fixed_args;
  o.args.insert(o.args.end(), spec.args.begin(), spec.args.end());
  // The desktop's opener needs a target; the project check read a missing one as the folder.
  if (row->name == kOpenInExplorer && spec.args.empty()) o.args.push_back(".");
  o.dir = spec.cwd;
  o.capture_output = true;
  o.keep_descendants = row->hands_off;
  return o;
}

// On success the caller owes one decrement of running_ after Wait: RunSync makes it itself, Run
// and StartManaged leave it to their watcher. A failed spawn has already taken its count back.
base::Result<std::shared_ptr<procx::Process>> Service::StartProcess(const base::Context& ctx,
                                                                    procx::StartOptions opts) {
  std::shared_ptr<procx::Process> proc;
  base::Status st = restartgate::Admit(gate_.get(), [&]() -> base::Status {
    // Counted before the spawn: a program that is already running is never reported as none.
    running_.fetch_add(1);
    auto p = procx::StartCtx(ctx, std::move(opts));
    if (!p) {
      running_.fetch_sub(1);
      return base::Fail(p.error());
    }
    proc = std::move(*p);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return proc;
}

// The mutex stays held during the call, so an App::Emit must not call AttachApp, which takes the
// same one.
void Service::Emit(const std::string& name, const base::Json& data) {
  base::MutexLock lock(app_mu_);
  if (app_ != nullptr) (void)app_->Emit(name, data);
}

void Service::Watch(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(watch_mu_);
  // Finished threads are reclaimed at each new start, so they don't pile up over the service's
  // life.
  watchers_->Collect();
  watchers_->list.push_back({std::thread([fn = std::move(fn), finished] {
                               fn();
                               finished->store(true);
                             }),
                             finished});
}

base::Result<RunResult> Service::Run(const base::Context&, const RunSpec& spec) {
  auto opts = Prepare(spec, Caller::kInterface);
  if (!opts) return base::Fail(opts.error());
  // Taken before the start because the event names contain it. A refusal in Prepare uses up no id;
  // a refusal by the gate or a failed spawn does.
  const uint64_t id = ++next_id_;
  const std::string prefix = EventNamePrefix();
  // Captures by value, since the callbacks go on after Run has returned.
  auto emitter = [this, id, prefix](std::string stream) {
    return [this, id, prefix, stream](std::string_view line) {
      Emit(prefix + ":" + stream + ":" + std::to_string(id),
           base::Json{{"id", id}, {"stream", stream}, {"line", std::string(line)}});
    };
  };
  opts->on_stdout = emitter("stdout");
  opts->on_stderr = emitter("stderr");
  // The child outlives the call that started it.
  auto proc = StartProcess(base::Context::Background(), std::move(*opts));
  if (!proc) return base::Fail(proc.error());
  const int pid = (*proc)->PID();
  {
    // Recorded before the watcher exists; otherwise a quick exit could erase first and leave the
    // entry behind for good.
    base::MutexLock lock(mu_);
    procs_[id] = Tracked{id, spec.name, *proc};
  }
  log_.Info("started", {{"id", id}, {"name", spec.name}, {"pid", pid}});
  Watch([this, id, name = spec.name, p = *proc, prefix] {
    base::Status st = p->Wait();
    // Lowered before the exit event goes out, so a listener no longer finds this run counted. The
    // entry in procs_ goes only afterwards, so List may still show it.
    running_.fetch_sub(1);
    const std::string err = st ? "" : st.error().message();
    Emit(prefix + ":exit:" + std::to_string(id),
         base::Json{{"id", id}, {"exitCode", p->ExitCode()}, {"error", err}});
    {
      base::MutexLock lock(mu_);
      procs_.erase(id);
    }
    if (base::Error oe = p->OutputErr(); !oe.empty()) {
      log_.Warn("output read error", {{"id", id}, {"name", name}, logx::Err(oe)});
    }
    log_.Info("exited", {{"id", id}, {"name", name}, {"err", err}});
  });
  return RunResult{id, pid};
}

void Service::Stop(const base::Context&, uint64_t id) {
  std::shared_ptr<procx::Process> p;
  {
    base::MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return;
    // The shared pointer keeps the process object alive if the watcher erases the entry before
    // Stop is called outside the lock.
    p = it->second.proc;
  }
  p->Stop();
}

// Ordered by id, as the map is. RunSync's programs have no id and don't appear.
std::vector<Item> Service::List(const base::Context&) {
  base::MutexLock lock(mu_);
  std::vector<Item> out;
  out.reserve(procs_.size());
  for (const auto& [id, t] : procs_) out.push_back({id, t.name, t.proc->PID()});
  return out;
}

// A program that ran and failed is still a successful result, with its status in exit; an error
// means it was refused or did not start. Unlike Run, the caller's context governs the program.
base::Result<SyncResult> Service::RunSync(const base::Context& ctx, const RunSpec& spec) {
  auto opts = Prepare(spec, Caller::kAgent);
  if (!opts) return base::Fail(opts.error());
  struct Buffers {
    base::Mutex mu;
    BoundedOutput out GUARDED_BY(mu);
    BoundedOutput err GUARDED_BY(mu);
  };
  auto bufs = std::make_shared<Buffers>();
  opts->on_stdout_text = [bufs](std::string_view text) {
    base::MutexLock lock(bufs->mu);
    bufs->out.Write(text);
  };
  opts->on_stderr_text = [bufs](std::string_view text) {
    base::MutexLock lock(bufs->mu);
    bufs->err.Write(text);
  };
  auto proc = StartProcess(ctx, std::move(*opts));
  if (!proc) return base::Fail(proc.error());
  log_.Info("runsync started", {{"name", spec.name}, {"pid", (*proc)->PID()}});
  SyncResult r;
  r.exit = (*proc)->Wait();
  running_.fetch_sub(1);
  if (!r.exit)
    log_.Warn("runsync exited with error", {{"name", spec.name}, logx::Err(r.exit.error())});
  base::MutexLock lock(bufs->mu);
  r.output = bufs->out.String();
  // Standard error follows all of standard output, whatever order they were printed in. Each has
  // its own 4 MiB budget, so the text can reach 8 MiB plus markers.
  if (bufs->err.Len() >= 1) r.output += "\n[stderr]\n" + bufs->err.String();
  if (base::Error oe = (*proc)->OutputErr(); !oe.empty()) {
    log_.Warn("runsync output read error", {{"name", spec.name}, logx::Err(oe)});
    r.output += "\n[subprocess: 读取输出时出错，内容可能不完整: " + oe.message() + "]\n";
  }
  if (bufs->out.Truncated() || bufs->err.Truncated()) {
    log_.Warn("runsync output truncated", {{"name", spec.name},
                                           {"stdout_bytes", bufs->out.Len()},
                                           {"stderr_bytes", bufs->err.Len()}});
  }
  return r;
}

// on_exit runs on the watcher thread, which the destructor joins, so it must not destroy the
// service.
base::Result<ManagedProcess> Service::StartManaged(const base::Context& ctx, const RunSpec& spec,
                                                   ManagedLineHandler on_line,
                                                   ManagedExitHandler on_exit) {
  auto opts = Prepare(spec, Caller::kAgent);
  if (!opts) return base::Fail(opts.error());
  const uint64_t id = ++next_id_;
  if (on_line) {
    // One handler for both streams.
    auto handler = std::make_shared<ManagedLineHandler>(std::move(on_line));
    opts->on_stdout = [handler](std::string_view l) { (*handler)("stdout", l); };
    opts->on_stderr = [handler](std::string_view l) { (*handler)("stderr", l); };
  }
  opts->use_stdin_pipe = true;
  auto proc = StartProcess(ctx, std::move(*opts));
  if (!proc) return base::Fail(proc.error());
  std::shared_ptr<procx::Process> p = *proc;
  {
    base::MutexLock lock(mu_);
    procs_[id] = Tracked{id, spec.name, p};
  }
  Watch([this, id, name = spec.name, p, on_exit = std::move(on_exit)] {
    base::Status st = p->Wait();
    running_.fetch_sub(1);
    {
      base::MutexLock lock(mu_);
      // Unlike in Run, the entry is gone before the exit is reported, so on_exit no longer finds
      // the program in List.
      procs_.erase(id);
    }
    if (base::Error oe = p->OutputErr(); !oe.empty()) {
      log_.Warn("managed output read error", {{"id", id}, {"name", name}, logx::Err(oe)});
    }
    if (on_exit) on_exit(st);
  });
  // The closures hold the process and not the service, so they stay callable after the entry is
  // erased.
  return ManagedProcess{.id = id,
                        .pid = p->PID(),
                        .stop = [p] { p->Stop(); },
                        .write_stdin = [p](const base::Context& ctx,
                                           std::string_view b) { return p->WriteStdin(ctx, b); }};
}

}  // namespace fenwyr::subprocess
