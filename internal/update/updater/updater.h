#pragma once

// The updater that stages and swaps a new release of the client on Linux. It checks and
// downloads through a provider; the downloaded executable is staged next to the installed one
// (and the desktop module it carries next to the installed module), flushed to disk, mode 0755.
// The restart renames the staged files over the installed ones, keeping each old file as
// "<name>.old" for one rollback, and, once the application has shut down, the process executes
// the new executable in its own place with FENWYR_UPDATE_RELAUNCHED=1.
//
// Until the new version has come up once, a record beside the executable ("<exe>.update-trial")
// says what was swapped: a start of the new version that does not get that far is rolled back by
// the next start (AtProcessEntry), which then runs the old version again, and that release is not
// offered again. That needs nothing of the new code: the relaunch leaves a watcher running the old
// image, which puts the old files back when the new version ends before it commits. A swap that
// fails puts back what it had replaced and says why.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::updater {

inline constexpr std::string_view kRelaunchMarker = "FENWYR_UPDATE_RELAUNCHED";
// The ELF section of the executable that carries the desktop module built with it: one file to
// download, and the two swapped together always match.
inline constexpr std::string_view kDesktopModuleSection = ".fenwyr_desktop_module";

// A release as a provider found it.
struct Release {
  std::string version;
  int64_t artifact_size = 0;
  struct Verification {
    std::string digest_algorithm;
    std::string digest;  // raw bytes
    std::string signature_algorithm;
    std::string signature;  // raw bytes
  };
  std::optional<Verification> verification;
  // The provider's own record of the release, handed back to its Download.
  std::shared_ptr<const void> provider_data;
};

struct CheckRequest {
  std::string current_version;
  std::string platform;
  std::string arch;
};

// Bytes of the executable written so far, and its size.
using ByteProgress = std::function<void(int64_t written, int64_t total)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::optional<Release>> Check(const base::Context& ctx,
                                                     const CheckRequest& request) = 0;
  // Writes the release's executable at `output_path`, which appears only once verified.
  virtual base::Status Download(const base::Context& ctx, const Release& release,
                                const std::string& output_path, const ByteProgress& on_bytes) = 0;
  // The release this client runs is installed for good (its first start committed): what the
  // provider kept to make it goes, the parts of an unfinished download stay.
  virtual void Installed() {}
};

// Where the client is installed.
struct Install {
  std::string executable;  // resolved, absolute
  std::string module;      // the desktop module the executable loads, or empty when it has none
};

// The running executable and the first of `module_candidates` (in the order the executable
// looks for its module) that exists.
base::Result<Install> LocateInstall(const std::vector<std::string>& module_candidates);

struct Writable {
  bool ok = false;
  std::string reason;  // "installation_directory_not_writable", or empty when ok
};
// Whether this user may replace the installed files: a test file in each of their folders.
Writable InstallWritable(const Install& install);

struct Options {
  Install install;
  // Ends the application; the relaunch follows once it has shut down (RelaunchIfPending).
  std::function<void()> quit;
};

struct InitOptions {
  std::string current_version;
  std::shared_ptr<Provider> provider;
  std::string platform;  // empty: "linux"
  std::string arch;      // empty: this machine's
};

class Updater {
 public:
  explicit Updater(Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  base::Status Init(InitOptions options) EXCLUDES(mu_);
  bool Initialized() const EXCLUDES(mu_);

  // The release to install: the provider's, unless it is the skipped version (then none). One
  // whose start failed and was rolled back is refused with an error that says so.
  base::Result<std::optional<Release>> Check(const base::Context& ctx) EXCLUDES(mu_);
  std::string CurrentVersion() const EXCLUDES(mu_);
  // Downloads and stages the release of the last Check; one that does not start on this system
  // (run with --version) is not staged.
  base::Status DownloadAndInstall(const base::Context& ctx) EXCLUDES(mu_);
  // The staged executable while State() is "ready", else empty.
  std::string DownloadedPath() const EXCLUDES(mu_);
  // Swaps the staged files in and quits the application for the relaunch.
  base::Status Restart(const base::Context& ctx) EXCLUDES(mu_);
  void SkipVersion(const std::string& version) EXCLUDES(mu_);
  // "uninitialized", "idle", "checking", "available", "downloading", "ready" or "restarting".
  std::string State() const EXCLUDES(mu_);

  const Install& install() const { return install_; }
  std::string StagedExecutable() const { return install_.executable + ".new"; }
  std::string StagedModule() const {
    return install_.module.empty() ? "" : install_.module + ".new";
  }
  // Where a download is made and tried before it is staged.
  std::string NextExecutable() const { return StagedExecutable() + ".next"; }
  std::string NextModule() const { return install_.module.empty() ? "" : StagedModule() + ".next"; }

 private:
  // Removes what a download left before it was staged, unless one still holds it.
  void RemoveStaleNext() const;

  const Install install_;
  const std::function<void()> quit_;
  mutable base::Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  InitOptions init_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_) = "uninitialized";
  std::string skipped_ GUARDED_BY(mu_);
  std::string failed_version_ GUARDED_BY(mu_);
  std::optional<Release> last_ GUARDED_BY(mu_);
  std::string staged_version_ GUARDED_BY(mu_);
  base::Mutex work_mu_;  // one download or restart at a time
};

// ---- The swap and the process entry ------------------------------------------------------------

// A file to replace: the installed `target` by the staged `staged`.
struct SwapFile {
  std::string target;
  std::string staged;
};

// Renames each staged file over its target, keeping the target as "<target>.old", and records
// the swap at `record` (with the versions, from and to) until the new version has started. On any
// failure, what was replaced is put back and the error says which file and why.
base::Status Swap(const std::vector<SwapFile>& files, const std::string& record,
                  const std::string& from_version, const std::string& to_version);

// The trial record of an installed executable.
std::string TrialRecordPath(const std::string& executable);

// Which process runs under `pid`: this boot and the process's start time, so that a process that
// later got the same pid is told apart from it. Empty when it cannot be read (no such process).
std::string ProcessIdentity(int64_t pid);

// What the process entry found and did.
struct EntryResult {
  // This start is the first of a swapped-in version; Commit once it is up.
  bool trial = false;
  std::string from_version, to_version;
  // The version before ran with windows: this one must open them too, or its start failed.
  bool windows_expected = false;
  // A failed start was rolled back; when the old executable could not be run in its place, why.
  std::string rolled_back_version;
  std::string error;
  // What the process before the relaunch handed down (SetRelaunchHandOff); empty when nothing.
  std::string handed_down;
};

// Runs first at process entry. Finishes what an interrupted swap left, rolls back a version
// whose first start never came up (and then runs the old executable in this process's place), or
// marks this start as the first of a new version. `argv` is kept for the relaunch.
EntryResult AtProcessEntry(int argc, char** argv);
EntryResult AtProcessEntryFor(const std::string& executable, int argc, char** argv);

// The new version came up (its first page called the application): the trial record goes, the
// ".old" files stay, and the old version's watcher ends.
void CommitStart();
// Runs `fn` once this start's trial has committed: at once when it already has, never when this
// start is no trial or it does not commit. One at a time; a later one replaces it.
void WhenCommitted(std::function<void()> fn);

// The user stopped this start (SIGINT, SIGTERM) before it came up: its watcher puts the old
// version back once it has ended, but the release stays on offer for the next start.
void EndTrialByUserStop();

// `<exe> --update-trial-watch RECORD DEADLINE_MS ARGV...` with the watch descriptor as 3 and what
// is handed down as 4: the old version's watcher of a relaunch (see RelaunchIfPending); its exit
// status. nullopt for any other command line, and from then on a relaunch of this program starts
// a watcher (a program that never asks has none).
inline constexpr std::string_view kTrialWatchFlag = "--update-trial-watch";
std::optional<int> TrialWatchEntry(int argc, char** argv);

struct TrialWatch {
  int fd = -1;         // the pipe's read end; the new version holds the other
  std::string record;  // the trial record
  // How long the new version has to come up; past it the watcher ends it, puts the old version
  // back and starts that with `argv` (and `handed_down`). Zero: no deadline.
  std::chrono::milliseconds deadline{0};
  std::vector<std::string> argv;
  std::string handed_down;
};
// Waits on the pipe until the new version commits or ends, or the deadline passes; when it ended
// first, a trial that the record still holds is rolled back and its release marked failed (not
// when the user stopped it).
void WatchTrial(const TrialWatch& watch);

// How long a relaunched version has to come up before its watcher ends it.
inline constexpr std::chrono::minutes kDefaultTrialDeadline{5};
void SetTrialDeadline(std::chrono::milliseconds deadline);

// Bytes for the process the relaunch starts (at most kMaxHandOffBytes), handed down as the
// trial's pipe is: through an inherited descriptor, never on the command line or in the
// environment. The same bytes go to the old version if it has to run again instead.
inline constexpr size_t kMaxHandOffBytes = 4096;
void SetRelaunchHandOff(std::string data);

// The process runs with windows: a relaunch expects its new version to open them too.
void SetRelaunchWithWindows(bool windows);

// The version whose start failed and was rolled back, from the record beside `executable`.
std::string FailedVersion(const std::string& executable);

// After the application shut down: when a Restart swapped a release in, starts the watcher of its
// trial from this image and executes the release in this process's place with the relaunch
// marker; returns only when that failed (after putting the old files back and trying the old
// executable).
base::Status RelaunchIfPending();
bool RelaunchPending();
// What Restart leaves for RelaunchIfPending.
void SetPendingRelaunch(const std::string& executable);

// The bytes of the section `name` of the ELF file at `path`; nullopt when it has none.
base::Result<std::optional<std::string>> ReadELFSection(const std::string& path,
                                                        std::string_view name);

// Writes `data` at `path` through a temporary file in the same folder, flushed with the folder,
// with `mode`.
base::Status WriteDurable(const std::string& path, std::string_view data, mode_t mode);

}  // namespace fenwyr::updater
