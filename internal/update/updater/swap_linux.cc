// The swap by rename, its record, the process entry's rollback and the relaunch by execve.

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/update/updater/updater.h"
#include "internal/utils/filex/filex.h"

extern char** environ;

namespace fenwyr::updater {
namespace {

constexpr std::string_view kStateSwapping = "swapping";
constexpr std::string_view kStateSwapped = "swapped";
constexpr std::string_view kStateStarting = "starting";
constexpr std::string_view kStateFailed = "failed";
// The user stopped the new version before it came up: the old one goes back, the release stays
// on offer.
constexpr std::string_view kStateStopped = "stopped";
// The relaunched process's end of the watcher's pipe, and whether the version before had windows.
constexpr std::string_view kTrialFdVariable = "FENWYR_UPDATE_TRIAL_FD";
constexpr std::string_view kTrialWindowsVariable = "FENWYR_UPDATE_TRIAL_WINDOWS";
// The descriptor that carries what the process before handed down.
constexpr std::string_view kHandOffVariable = "FENWYR_UPDATE_HANDOFF_FD";
// The watcher's ends, where it is started: its pipe, and what is handed down.
constexpr int kWatchFd = 3;
constexpr int kWatchHandOffFd = 4;
// How long an ended new version may take to let go of its pipe.
constexpr int kEndWaitMs = 10000;
constexpr char kCommitByte = 'c';
// A desktop module is a few MiB; anything far larger in that section is not one.
constexpr uint64_t kMaxSectionBytes = 512ULL << 20;

struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct RecordFile {
  std::string target;
  FileIdentity old;
};

struct Record {
  std::string state;
  std::string from, to;
  int64_t pid = 0;      // the process that swapped, which runs the new version in its own place
  std::string process;  // its ProcessIdentity; empty in a record of an earlier version
  std::vector<RecordFile> files;
};

base::Json ToJson(const Record& r) {
  base::Json files = base::Json::array();
  for (const auto& f : r.files) {
    files.push_back({{"target", f.target}, {"dev", f.old.dev}, {"ino", f.old.ino}});
  }
  return base::Json{{"state", r.state}, {"from", r.from},       {"to", r.to},
                    {"pid", r.pid},     {"process", r.process}, {"files", files}};
}

std::optional<Record> ReadRecord(const std::string& path) {
  auto text = filex::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    Record r;
    r.state = j->at("state").get<std::string>();
    r.from = j->value("from", "");
    r.to = j->value("to", "");
    r.pid = j->value("pid", int64_t{0});
    r.process = j->value("process", "");
    for (const auto& f : j->at("files")) {
      r.files.push_back({f.at("target").get<std::string>(),
                         {f.at("dev").get<uint64_t>(), f.at("ino").get<uint64_t>()}});
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Status WriteRecord(const std::string& path, const Record& r) {
  return WriteDurable(path, base::WriteJSON(ToJson(r)), 0600);
}

void RemoveRecord(const std::string& path) {
  ::unlink(path.c_str());
  SyncDir(DirOf(path));
}

// Puts back every file of `r` that a swap replaced: its target is no longer the old file, and
// "<target>.old" still is. True when every such file is back.
bool Restore(const Record& r, std::string* why) {
  bool ok = true;
  for (const auto& f : r.files) {
    const std::string old = f.target + ".old";
    if (IdentityOf(f.target) == f.old) continue;
    if (IdentityOf(old) != f.old) {
      ok = false;
      if (why) *why = f.target + ": its old file is gone";
      continue;
    }
    if (::rename(old.c_str(), f.target.c_str()) != 0) {
      ok = false;
      if (why) *why = f.target + ": " + base::ErrnoText(errno);
      continue;
    }
    SyncDir(DirOf(f.target));
  }
  return ok;
}

// Before a failed swap puts the old files back: each staged file already moved in keeps its
// staged name, so the release stays staged and a later restart can swap it in.
void KeepStaged(const std::vector<SwapFile>& files, const Record& r) {
  for (size_t i = 0; i < files.size() && i < r.files.size(); ++i) {
    if (IdentityOf(files[i].target) == r.files[i].old) continue;
    if (::link(files[i].target.c_str(), files[i].staged.c_str()) == 0) {
      SyncDir(DirOf(files[i].staged));
    }
  }
}

// The process's arguments, for the relaunch; and the trial this start holds.
struct ProcessState {
  base::Mutex mu;
  std::vector<std::string> argv GUARDED_BY(mu);
  std::string pending_executable GUARDED_BY(mu);
  // The install folder, locked while this start is a trial.
  int trial_lock_fd GUARDED_BY(mu) = -1;
  std::string trial_record GUARDED_BY(mu);
  // The old version's watcher, told when this start commits.
  int trial_watch_fd GUARDED_BY(mu) = -1;
  bool windows GUARDED_BY(mu) = false;  // this process runs with windows
  // This program's entry serves as the watcher (TrialWatchEntry).
  bool can_watch GUARDED_BY(mu) = false;
  std::chrono::milliseconds trial_deadline GUARDED_BY(mu) = kDefaultTrialDeadline;
  bool committed GUARDED_BY(mu) = false;
  std::function<void()> on_commit GUARDED_BY(mu);
  std::string hand_off GUARDED_BY(mu);
};

ProcessState& Process() {
  static ProcessState* const p = new ProcessState();
  return *p;
}

// The environment without the relaunch's own variables, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string_view name = v.substr(0, v.find('='));
    if (name == kRelaunchMarker || name == kTrialFdVariable || name == kTrialWindowsVariable ||
        name == kHandOffVariable) {
      continue;
    }
    out.emplace_back(v);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A pipe that holds `data` and has no writer left: its read end, inherited across exec, or -1.
int HandOffPipe(std::string_view data) {
  if (data.empty() || data.size() > kMaxHandOffBytes) return -1;
  int fds[2];
  // Far below the pipe's capacity: the write does not block.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const bool written = filex::WriteAll(fds[1], data) == 0;
  ::close(fds[1]);
  if (!written) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// Reads what a hand-off pipe holds; empty unless it holds at most kMaxHandOffBytes and has no
// writer left.
std::string ReadHandOff(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return "";
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";  // a writer is still there: not ours
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxHandOffBytes) return "";
  }
}

// Executes `exe` with `args` (the saved ones when empty) in this process's place, handing down
// `hand_off`; returns only on failure.
int ExecWith(const std::string& exe, bool marker, std::vector<std::string> extra,
             std::vector<std::string> args, std::string_view hand_off) {
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv = Pointers(args);
  if (marker) extra.push_back(std::string(kRelaunchMarker) + "=1");
  const int hand_off_fd = HandOffPipe(hand_off);
  if (hand_off_fd >= 0) {
    ::fcntl(hand_off_fd, F_SETFD, 0);
    extra.push_back(std::string(kHandOffVariable) + "=" + std::to_string(hand_off_fd));
  }
  std::vector<std::string> env_text = Environment(extra);
  std::vector<char*> envp = Pointers(env_text);
  ::execve(exe.c_str(), argv.data(), envp.data());
  const int err = errno;
  if (hand_off_fd >= 0) ::close(hand_off_fd);
  return err;
}

// The same with the saved arguments and what was set to be handed down.
int Exec(const std::string& exe, bool marker, std::vector<std::string> extra = {}) {
  std::vector<std::string> args;
  std::string hand_off;
  {
    base::MutexLock lock(Process().mu);
    args = Process().argv;
    hand_off = Process().hand_off;
  }
  return ExecWith(exe, marker, std::move(extra), std::move(args), hand_off);
}

// A descriptor's copy at 10 or above (close-on-exec), so that it cannot stand where the watcher's
// descriptors go; the original is closed. -1 stays -1.
int Lifted(int fd) {
  if (fd < 0) return -1;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

// Starts this image again as the watcher of the trial recorded at `record`, in a session of its
// own and no child of this process (which is about to become the new version); the write end of
// its pipe, which the new version inherits, or -1 when it could not start.
int StartTrialWatch(const std::string& record) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  fds[0] = Lifted(fds[0]);
  std::vector<std::string> args = {"fenwyr", std::string(kTrialWatchFlag), record};
  std::string hand_off;
  {
    base::MutexLock lock(Process().mu);
    args.push_back(std::to_string(Process().trial_deadline.count()));
    args.insert(args.end(), Process().argv.begin(), Process().argv.end());
    hand_off = Process().hand_off;
  }
  const int hand_off_fd = Lifted(HandOffPipe(hand_off));
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env_text = Environment({});
  std::vector<char*> envp = Pointers(env_text);
  // The watcher must not become this process's child again once its parent is gone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    if (fds[0] < 0 || ::dup2(fds[0], kWatchFd) != kWatchFd) ::_exit(127);
    if (hand_off_fd >= 0 && ::dup2(hand_off_fd, kWatchHandOffFd) != kWatchHandOffFd) ::_exit(127);
    ::close_range(hand_off_fd >= 0 ? kWatchHandOffFd + 1 : kWatchFd + 1, ~0U, 0);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  if (fds[0] >= 0) ::close(fds[0]);
  if (hand_off_fd >= 0) ::close(hand_off_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (child < 0) {
    ::close(fds[1]);
    return -1;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Goes with the exec: the new version holds it until it commits or ends.
  ::fcntl(fds[1], F_SETFD, 0);
  return fds[1];
}

std::optional<int> ParseFd(std::string_view text) {
  int fd = 0;
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  if (fd <= 2) return std::nullopt;
  return fd;
}

// The watcher's descriptor this process was started with, taken out of the environment.
int TakeTrialWatchFd() {
  const char* text = std::getenv(std::string(kTrialFdVariable).c_str());
  if (text == nullptr) return -1;
  const auto fd = ParseFd(text);
  // At process entry, before any thread starts.
  ::unsetenv(std::string(kTrialFdVariable).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (!fd || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return *fd;
}

// What the process before handed down, taken out of the environment.
std::string TakeHandOff() {
  const char* text = std::getenv(std::string(kHandOffVariable).c_str());
  if (text == nullptr) return "";
  const auto fd = ParseFd(text);
  // At process entry, before any thread starts.
  ::unsetenv(std::string(kHandOffVariable).c_str());  // NOLINT(concurrency-mt-unsafe)
  struct stat st {};
  if (!fd || ::fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return "";
  std::string out = ReadHandOff(*fd);
  ::close(*fd);
  return out;
}

// The running image's identity (it stays what it was when its file was renamed away).
std::optional<FileIdentity> RunningIdentity() { return IdentityOf("/proc/self/exe"); }

}  // namespace

base::Status WriteDurable(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("updater: create " + path, errno));
  int err = filex::WriteAll(fd, data);
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return base::Fail(base::ErrnoError("updater: write " + path, err));
  }
  SyncDir(DirOf(path));
  return base::Ok();
}

std::string TrialRecordPath(const std::string& executable) { return executable + ".update-trial"; }

std::string ProcessIdentity(int64_t pid) {
  auto boot = filex::ReadFile("/proc/sys/kernel/random/boot_id");
  auto stat = filex::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !stat) return "";
  // The name in parentheses may hold spaces and parentheses; the fields after it do not. The
  // start time is the 22nd field, the 20th after the name.
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return "";
  const std::vector<std::string> fields =
      base::Split(base::TrimSpace(std::string_view(*stat).substr(name_end + 1)), ' ');
  if (fields.size() < 20 || fields[19].empty()) return "";
  return std::string(base::TrimSpace(*boot)) + "/" + fields[19];
}

base::Status Swap(const std::vector<SwapFile>& files, const std::string& record_path,
                  const std::string& from_version, const std::string& to_version) {
  constexpr std::string_view kUnchanged = "; the installed version is unchanged";
  Record record{std::string(kStateSwapping),
                from_version,
                to_version,
                ::getpid(),
                ProcessIdentity(::getpid()),
                {}};
  for (const auto& f : files) {
    auto id = IdentityOf(f.target);
    if (!id) {
      return base::Fail("updater: swap: " + f.target + ": " + base::ErrnoText(errno) +
                        std::string(kUnchanged));
    }
    struct stat staged {};
    if (::stat(f.staged.c_str(), &staged) != 0) {
      return base::Fail("updater: swap: staged " + f.staged + ": " + base::ErrnoText(errno) +
                        std::string(kUnchanged));
    }
    record.files.push_back({f.target, *id});
  }
  // Written first: a crash part-way is put right by the next start.
  if (auto st = WriteRecord(record_path, record); !st) {
    return base::Fail(base::Error::Wrap("updater: swap: record", st.error()));
  }
  std::string why;
  size_t done = 0;
  for (; done < files.size(); done++) {
    const SwapFile& f = files[done];
    const std::string old = f.target + ".old";
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      why = "remove " + old + ": " + base::ErrnoText(errno);
      break;
    }
    // A second name for the installed file, so that its name never stands empty.
    if (::link(f.target.c_str(), old.c_str()) != 0) {
      why = "keep " + f.target + " as " + old + ": " + base::ErrnoText(errno);
      break;
    }
    if (::rename(f.staged.c_str(), f.target.c_str()) != 0) {
      why = "replace " + f.target + ": " + base::ErrnoText(errno);
      ::unlink(old.c_str());
      break;
    }
    SyncDir(DirOf(f.target));
  }
  if (done < files.size()) {
    KeepStaged(files, record);
    std::string restore_why;
    if (!Restore(record, &restore_why)) why += "; and could not put back " + restore_why;
    RemoveRecord(record_path);
    return base::Fail("updater: swap: " + why + std::string(kUnchanged));
  }
  record.state = kStateSwapped;
  if (auto st = WriteRecord(record_path, record); !st) {
    // The next start takes the swap for interrupted and puts the old version back; better now.
    KeepStaged(files, record);
    Restore(record, nullptr);
    RemoveRecord(record_path);
    return base::Fail(base::Error::Wrap("updater: swap: record", st.error()));
  }
  return base::Ok();
}

std::string FailedVersion(const std::string& executable) {
  auto r = ReadRecord(TrialRecordPath(executable));
  if (!r || r->state != kStateFailed) return "";
  std::string_view v = base::TrimSpace(r->to);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

EntryResult AtProcessEntry(int argc, char** argv) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  if (auto resolved = std::filesystem::canonical(exe, ec); !ec) exe = resolved;
  return AtProcessEntryFor(exe.string(), argc, argv);
}

namespace {

// What the record beside `executable` makes of this start.
EntryResult EnterInstall(const std::string& executable) {
  EntryResult out;
  const std::string record_path = TrialRecordPath(executable);
  if (::access(record_path.c_str(), F_OK) != 0) return out;
  // Another start of the same install holds its trial: not ours to judge.
  const int dir = ::open(DirOf(executable).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    ::close(dir);
    return out;
  }
  auto record = ReadRecord(record_path);
  if (!record) {
    ::close(dir);
    out.error = "unreadable update record " + record_path;
    return out;
  }
  out.from_version = record->from;
  out.to_version = record->to;
  // The process that swapped is still on its way out (or still swapping): its relaunch, not this
  // start, is the new version's first. After a crash or a restart of the computer another
  // process may have its pid.
  if ((record->state == kStateSwapping || record->state == kStateSwapped) &&
      record->pid != ::getpid() && record->pid > 0 &&
      (::kill(static_cast<pid_t>(record->pid), 0) == 0 || errno == EPERM) &&
      (record->process.empty() || ProcessIdentity(record->pid) == record->process)) {
    ::close(dir);
    return out;
  }
  if (record->state == kStateSwapped) {
    // The first start of the new version: it is a trial until it is up.
    record->state = kStateStarting;
    if (auto st = WriteRecord(record_path, *record); !st) {
      ::close(dir);
      out.error = st.error().message();
      return out;
    }
    base::MutexLock lock(Process().mu);
    Process().trial_lock_fd = dir;
    Process().trial_record = record_path;
    out.trial = true;
    return out;
  }
  if (record->state == kStateFailed) {
    ::close(dir);
    return out;
  }
  // An interrupted swap, a start of the new version that never came up, or one the user stopped
  // first: the old files go back.
  const bool failed_start = record->state == kStateStarting;
  std::string why;
  if (!Restore(*record, &why)) {
    ::close(dir);
    out.error = "could not put the old version back: " + why;
    return out;
  }
  if (failed_start) {
    record->state = kStateFailed;
    if (auto st = WriteRecord(record_path, *record); !st) RemoveRecord(record_path);
    out.rolled_back_version = record->to;
  } else {
    RemoveRecord(record_path);
  }
  ::close(dir);
  // This process may be the version that was just put aside: the old one runs in its place.
  const auto installed = IdentityOf(executable);
  if (installed && RunningIdentity() != installed) {
    const int err = Exec(executable, false);
    out.error = "could not run " + executable + ": " + base::ErrnoText(err);
  }
  return out;
}

}  // namespace

EntryResult AtProcessEntryFor(const std::string& executable, int argc, char** argv) {
  {
    base::MutexLock lock(Process().mu);
    Process().argv.assign(argv, argv + argc);
  }
  const int watch_fd = TakeTrialWatchFd();
  std::string handed_down = TakeHandOff();
  const bool windows_expected = base::GetEnvTrimmed(kTrialWindowsVariable).has_value();
  ::unsetenv(std::string(kTrialWindowsVariable).c_str());  // NOLINT(concurrency-mt-unsafe)
  EntryResult out = EnterInstall(executable);
  out.handed_down = std::move(handed_down);
  base::MutexLock lock(Process().mu);
  if (out.trial) {
    out.windows_expected = windows_expected;
    Process().trial_watch_fd = watch_fd;
  } else if (watch_fd >= 0) {
    // No trial of this start to report: the watcher finds the record as this start left it.
    ::close(watch_fd);
  }
  return out;
}

void CommitStart() {
  std::function<void()> then;
  {
    base::MutexLock lock(Process().mu);
    if (Process().trial_lock_fd < 0) return;
    RemoveRecord(Process().trial_record);
    ::close(Process().trial_lock_fd);
    Process().trial_lock_fd = -1;
    Process().trial_record.clear();
    if (const int fd = Process().trial_watch_fd; fd >= 0) {
      // The record is gone first: a watcher that misses the byte finds nothing to roll back.
      while (::write(fd, &kCommitByte, 1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      Process().trial_watch_fd = -1;
    }
    Process().committed = true;
    then = std::move(Process().on_commit);
    Process().on_commit = nullptr;
  }
  if (then) then();
}

void WhenCommitted(std::function<void()> fn) {
  {
    base::MutexLock lock(Process().mu);
    if (!Process().committed) {
      Process().on_commit = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void EndTrialByUserStop() {
  base::MutexLock lock(Process().mu);
  if (Process().trial_lock_fd < 0) return;
  // Whoever judges the trial now (its watcher, or the next start) puts the old files back
  // without refusing the release.
  if (auto record = ReadRecord(Process().trial_record); record && record->state == kStateStarting) {
    record->state = kStateStopped;
    if (auto st = WriteRecord(Process().trial_record, *record); !st) {
      RemoveRecord(Process().trial_record);
    }
  }
  ::close(Process().trial_lock_fd);
  Process().trial_lock_fd = -1;
  Process().trial_record.clear();
  if (Process().trial_watch_fd >= 0) ::close(Process().trial_watch_fd);
  Process().trial_watch_fd = -1;
}

void SetRelaunchWithWindows(bool windows) {
  base::MutexLock lock(Process().mu);
  Process().windows = windows;
}

void SetTrialDeadline(std::chrono::milliseconds deadline) {
  base::MutexLock lock(Process().mu);
  Process().trial_deadline = deadline;
}

void SetRelaunchHandOff(std::string data) {
  base::MutexLock lock(Process().mu);
  Process().hand_off = data.size() <= kMaxHandOffBytes ? std::move(data) : "";
}

std::optional<int> TrialWatchEntry(int argc, char** argv) {
  if (argc < 4 || argv[1] != kTrialWatchFlag) {
    base::MutexLock lock(Process().mu);
    Process().can_watch = true;
    return std::nullopt;
  }
  TrialWatch watch;
  watch.fd = kWatchFd;
  watch.record = argv[2];
  const std::string_view deadline = argv[3];
  int64_t ms = 0;
  if (deadline.empty() || deadline.size() > 12 ||
      !std::all_of(deadline.begin(), deadline.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    ::close(kWatchFd);
    return 2;
  }
  for (const char c : deadline) ms = ms * 10 + (c - '0');
  watch.deadline = std::chrono::milliseconds(ms);
  watch.argv.assign(argv + 4, argv + argc);
  struct stat st {};
  if (::fstat(kWatchHandOffFd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    watch.handed_down = ReadHandOff(kWatchHandOffFd);
    ::close(kWatchHandOffFd);
  }
  WatchTrial(watch);
  return 0;
}

namespace {

enum class TrialEnd { kCommitted, kEnded, kOverdue };

// Waits for the commit byte or the end of the pipe, at most until `deadline` (none when zero).
TrialEnd AwaitTrial(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int timeout = -1;
    if (deadline.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return TrialEnd::kOverdue;
    char got = 0;
    const ssize_t r = ::read(fd, &got, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r == 1 && got == kCommitByte) return TrialEnd::kCommitted;
    if (r == 1) continue;
    return TrialEnd::kEnded;
  }
}

// Waits up to `ms` for every writer of the pipe to be gone.
bool AwaitEnd(int fd, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[64];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// The new version runs past its deadline: it is killed (it never came up, so nothing of its
// shutdown is owed), when the process under the record's pid is still the one that swapped.
void EndOverdue(int fd, const std::string& record_path) {
  auto record = ReadRecord(record_path);
  if (!record || record->pid <= 0 || record->process.empty() ||
      (record->state != kStateSwapped && record->state != kStateStarting)) {
    return;
  }
  if (ProcessIdentity(record->pid) != record->process) return;
  ::kill(static_cast<pid_t>(record->pid), SIGKILL);
  AwaitEnd(fd, kEndWaitMs);
}

// Starts the installed executable again, as the version before was started, detached.
void StartAgain(const std::string& executable, const TrialWatch& watch) {
  const pid_t child = ::fork();
  if (child != 0) return;
  ::close_range(kWatchFd, ~0U, 0);
  ExecWith(executable, false, {}, watch.argv, watch.handed_down);
  ::_exit(127);
}

}  // namespace

void WatchTrial(const TrialWatch& watch) {
  const TrialEnd end = AwaitTrial(watch.fd, watch.deadline);
  if (end == TrialEnd::kCommitted) {
    ::close(watch.fd);
    return;
  }
  if (end == TrialEnd::kOverdue) EndOverdue(watch.fd, watch.record);
  ::close(watch.fd);
  // The new version ended without coming up, however early it failed. A start that holds the
  // install meanwhile judges it first.
  const int dir = ::open(DirOf(watch.record).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
  }
  auto record = ReadRecord(watch.record);
  bool again = end == TrialEnd::kOverdue;
  if (record && (record->state == kStateSwapped || record->state == kStateStarting) &&
      Restore(*record, nullptr)) {
    record->state = kStateFailed;
    if (auto st = WriteRecord(watch.record, *record); !st) RemoveRecord(watch.record);
  } else if (record && record->state == kStateStopped) {
    // The user's own stop: nothing to start again, and the release may be tried once more.
    again = false;
    if (Restore(*record, nullptr)) RemoveRecord(watch.record);
  }
  ::close(dir);
  const std::string suffix = TrialRecordPath("");
  if (again && watch.record.ends_with(suffix)) {
    StartAgain(watch.record.substr(0, watch.record.size() - suffix.size()), watch);
  }
}

void SetPendingRelaunch(const std::string& executable) {
  base::MutexLock lock(Process().mu);
  Process().pending_executable = executable;
}

bool RelaunchPending() {
  base::MutexLock lock(Process().mu);
  return !Process().pending_executable.empty();
}

base::Status RelaunchIfPending() {
  std::string exe;
  {
    base::MutexLock lock(Process().mu);
    exe = Process().pending_executable;
  }
  if (exe.empty()) return base::Ok();
  bool windows = false;
  bool can_watch = false;
  {
    base::MutexLock lock(Process().mu);
    windows = Process().windows;
    can_watch = Process().can_watch;
  }
  const std::string record_path = TrialRecordPath(exe);
  const int watch_fd = can_watch ? StartTrialWatch(record_path) : -1;
  std::vector<std::string> extra;
  if (watch_fd >= 0)
    extra.push_back(std::string(kTrialFdVariable) + "=" + std::to_string(watch_fd));
  if (windows) extra.push_back(std::string(kTrialWindowsVariable) + "=1");
  const int err = Exec(exe, true, extra);
  std::string message = "updater: run the new version " + exe + ": " + base::ErrnoText(err);
  // It cannot run at all: the old version goes back and runs instead.
  auto record = ReadRecord(record_path);
  std::string why;
  const bool restored = record && Restore(*record, &why);
  if (restored) {
    record->state = kStateFailed;
    if (auto st = WriteRecord(record_path, *record); !st) RemoveRecord(record_path);
  }
  // The record says what happened: the watcher has nothing more to do.
  if (watch_fd >= 0) ::close(watch_fd);
  if (record) {
    if (restored) {
      const int again = Exec(exe, true);
      message += "; the old version is back but did not start either: " + base::ErrnoText(again);
    } else {
      message += "; could not put the old version back: " + why;
    }
  }
  return base::Fail(message);
}

base::Result<std::optional<std::string>> ReadELFSection(const std::string& path,
                                                        std::string_view name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  auto read_at = [&](void* buf, uint64_t len, uint64_t off) {
    if (off > size || len > size - off) return false;
    return ::pread(fd, buf, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  };
  auto bad = [&](const char* what) {
    return base::Fail(path + " is not an ELF file this build reads: " + what);
  };
  Elf64_Ehdr eh{};
  if (!read_at(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return bad("no ELF header");
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return bad("not 64-bit little-endian");
  }
  if (eh.e_shoff == 0) return std::optional<std::string>();
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return bad("unexpected section header size");
  Elf64_Shdr first{};
  if (!read_at(&first, sizeof first, eh.e_shoff)) return bad("section headers out of the file");
  const uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const uint64_t names_index = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  if (count == 0 || count > (size / sizeof(Elf64_Shdr)) || names_index >= count) {
    return bad("bad section count");
  }
  std::vector<Elf64_Shdr> sections(count);
  if (!read_at(sections.data(), count * sizeof(Elf64_Shdr), eh.e_shoff)) {
    return bad("section headers out of the file");
  }
  const Elf64_Shdr& names = sections[names_index];
  if (names.sh_size > kMaxSectionBytes) return bad("section names too large");
  std::string table(names.sh_size, '\0');
  if (!read_at(table.data(), table.size(), names.sh_offset))
    return bad("section names out of the file");
  for (const auto& s : sections) {
    if (s.sh_name >= table.size()) continue;
    const char* at = table.data() + s.sh_name;
    const size_t len = strnlen(at, table.size() - s.sh_name);
    if (std::string_view(at, len) != name) continue;
    if (s.sh_type == SHT_NOBITS) return std::optional<std::string>();
    if (s.sh_size > kMaxSectionBytes) return bad("section too large");
    std::string data(s.sh_size, '\0');
    if (!read_at(data.data(), data.size(), s.sh_offset)) return bad("section out of the file");
    return std::optional<std::string>(std::move(data));
  }
  return std::optional<std::string>();
}

}  // namespace fenwyr::updater
