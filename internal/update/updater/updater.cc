#include "internal/update/updater/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "internal/base/strings.h"
#include "internal/utils/logx/logx.h"
#include "internal/utils/procx/procx.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::updater {
namespace {

logx::Logger Log() { return logx::For("updater"); }

std::string Canonical(std::string_view v) {
  v = base::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

constexpr std::string_view kNotWritable = "installation_directory_not_writable";

constexpr auto kStartCheckLimit = std::chrono::seconds(20);

// Whether the executable starts on this system and is the release it was offered as: run with
// --version, it prints "fenwyr <version>" and exits 0 before it touches anything of the
// installation.
base::Status StartsHere(const base::Context& ctx, const std::string& exe,
                        const std::string& version) {
  auto [check, stop] = base::Context::WithTimeout(ctx, kStartCheckLimit);
  std::string first;
  bool seen = false;
  auto st = procx::Run(check, {.name = exe,
                               .args = {"--version"},
                               .on_stdout =
                                   [&](std::string_view line) {
                                     if (!seen) first = line;
                                     seen = true;
                                   },
                               .capture_output = true,
                               .max_line_bytes = 256});
  if (!st) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Error::Wrap("updater: the release does not start on this system",
                                        check.Done() ? base::Error::New("no answer") : st.error()));
  }
  // Installed, one that calls itself another version would be offered its own release again and
  // show that version in About.
  if (base::TrimSpace(first) != "fenwyr " + Canonical(version)) {
    return base::Fail("updater: the release does not say it is version " + Canonical(version) +
                      " when asked --version");
  }
  return base::Ok();
}

// Holds `path` for this download (a lock on the file itself), so that no start takes it for
// left over; -1 when it cannot be opened.
int Hold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

// Removes `path`, a download's file left by a process that ended before it was staged (a kill
// while its --version ran), unless a download still holds it.
void RemoveUnheld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Not a file a download makes: its name goes, what it points to stays.
    if (errno == ELOOP) ::unlink(path.c_str());
    return;
  }
  struct stat held {
  }, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

bool DirWritable(const std::string& dir) {
  std::string tmpl = dir + "/.fenwyr-update-write-test-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool closed = ::close(fd) == 0;
  return ::unlink(tmpl.c_str()) == 0 && closed;
}

}  // namespace

base::Result<Install> LocateInstall(const std::vector<std::string>& module_candidates) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("updater: executable path unavailable: " + ec.message());
  if (auto resolved = std::filesystem::canonical(exe, ec); !ec) exe = resolved;
  Install out;
  out.executable = exe.lexically_normal().string();
  for (const auto& candidate : module_candidates) {
    if (std::filesystem::is_regular_file(candidate, ec)) {
      auto resolved = std::filesystem::canonical(candidate, ec);
      out.module = ec ? candidate : resolved.string();
      break;
    }
  }
  return out;
}

Writable InstallWritable(const Install& install) {
  std::vector<std::string> dirs{std::filesystem::path(install.executable).parent_path().string()};
  if (!install.module.empty()) {
    dirs.push_back(std::filesystem::path(install.module).parent_path().string());
  }
  for (const auto& dir : dirs) {
    if (!DirWritable(dir)) return {false, std::string(kNotWritable)};
  }
  return {true, ""};
}

Updater::Updater(Options options)
    : install_(std::move(options.install)), quit_(std::move(options.quit)) {}

Updater::~Updater() = default;

base::Status Updater::Init(InitOptions options) {
  if (options.provider == nullptr) return base::Fail("updater: no update provider");
  if (base::TrimSpace(options.current_version).empty()) {
    return base::Fail("updater: current version is empty");
  }
  if (install_.executable.empty()) return base::Fail("updater: executable path unavailable");
  if (options.platform.empty()) options.platform = std::string(updatefeed::kClientPlatform);
  if (options.arch.empty()) options.arch = std::string(updatefeed::kClientArch);
  const std::string failed = FailedVersion(install_.executable);
  RemoveStaleNext();
  // The installed executable is the basis of the next download once this version stays.
  WhenCommitted([provider = options.provider] { provider->Installed(); });
  base::MutexLock lock(mu_);
  init_ = std::move(options);
  initialized_ = true;
  state_ = "idle";
  failed_version_ = failed;
  return base::Ok();
}

bool Updater::Initialized() const {
  base::MutexLock lock(mu_);
  return initialized_;
}

std::string Updater::CurrentVersion() const {
  base::MutexLock lock(mu_);
  return init_.current_version;
}

std::string Updater::State() const {
  base::MutexLock lock(mu_);
  return state_;
}

std::string Updater::DownloadedPath() const {
  base::MutexLock lock(mu_);
  return state_ == "ready" ? StagedExecutable() : "";
}

void Updater::SkipVersion(const std::string& version) {
  base::MutexLock lock(mu_);
  skipped_ = Canonical(version);
}

base::Result<std::optional<Release>> Updater::Check(const base::Context& ctx) {
  InitOptions init;
  std::string previous;
  {
    base::MutexLock lock(mu_);
    if (!initialized_) return base::Fail("updater: not initialized");
    init = init_;
    previous = state_;
    if (state_ != "ready") state_ = "checking";
  }
  auto found = init.provider->Check(ctx, {init.current_version, init.platform, init.arch});
  base::MutexLock lock(mu_);
  const bool staged = previous == "ready";
  if (!found) {
    state_ = staged ? "ready" : "idle";
    return base::Fail(found.error());
  }
  std::optional<Release> release = std::move(*found);
  if (release && !skipped_.empty() && Canonical(release->version) == skipped_) {
    release.reset();
  }
  if (release && !failed_version_.empty() && Canonical(release->version) == failed_version_) {
    // Not "nothing newer": the client stays behind the release it was asked to install.
    last_.reset();
    if (!staged) state_ = "idle";
    return base::Fail("updater: release " + release->version +
                      " is not installed again: its first start failed and was rolled back");
  }
  last_ = release;
  if (!staged) state_ = release ? "available" : "idle";
  return release;
}

base::Status Updater::DownloadAndInstall(const base::Context& ctx) {
  base::MutexLock work(work_mu_);
  Release release;
  std::shared_ptr<Provider> provider;
  {
    base::MutexLock lock(mu_);
    if (!initialized_) return base::Fail("updater: not initialized");
    if (!last_) return base::Fail("updater: no release to download");
    release = *last_;
    provider = init_.provider;
    state_ = "downloading";
  }
  const std::string staged = StagedExecutable();
  const std::string staged_module = StagedModule();
  // The new download is made and tried beside what is staged, which stays staged until the new
  // one has passed and takes its place.
  const std::string next = NextExecutable();
  const std::string next_module = NextModule();
  RemoveStaleNext();
  int held = -1, held_module = -1;
  auto release_holds = [&] {
    for (int* fd : {&held, &held_module}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  };
  auto fail = [&](base::Status st) {
    ::unlink(next.c_str());
    if (!next_module.empty()) ::unlink(next_module.c_str());
    release_holds();
    base::MutexLock lock(mu_);
    state_ =
        !staged_version_.empty() && ::access(staged.c_str(), F_OK) == 0 ? "ready" : "available";
    return st;
  };
  if (auto st = provider->Download(ctx, release, next, nullptr); !st) return fail(st);
  held = Hold(next);
  if (::chmod(next.c_str(), 0755) != 0) {
    return fail(base::Fail(base::ErrnoError("updater: chmod " + next, errno)));
  }
  // Swapped in, a release that cannot start would be what every later start runs, before the code
  // that puts the old version back: it is tried here first.
  if (auto st = StartsHere(ctx, next, release.version); !st) return fail(st);
  if (!next_module.empty()) {
    auto module = ReadELFSection(next, kDesktopModuleSection);
    base::Status st = base::Ok();
    if (!module) {
      st = base::Fail(
          base::Error::Wrap("updater: read the release's desktop module", module.error()));
    } else if (!module->has_value()) {
      st = base::Fail("updater: the release carries no desktop module for " + install_.module);
    } else {
      st = WriteDurable(next_module, **module, 0755);
      if (st) held_module = Hold(next_module);
    }
    if (!st) return fail(st);
  }
  {
    // From here on what was staged is gone, whatever follows.
    base::MutexLock lock(mu_);
    staged_version_.clear();
  }
  if (!next_module.empty() && ::rename(next_module.c_str(), staged_module.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    ::unlink(staged_module.c_str());
    return fail(base::Fail(base::ErrnoError("updater: stage " + staged_module, err)));
  }
  if (::rename(next.c_str(), staged.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    if (!staged_module.empty()) ::unlink(staged_module.c_str());
    return fail(base::Fail(base::ErrnoError("updater: stage " + staged, err)));
  }
  release_holds();
  base::MutexLock lock(mu_);
  staged_version_ = release.version;
  state_ = "ready";
  return base::Ok();
}

void Updater::RemoveStaleNext() const {
  RemoveUnheld(NextExecutable());
  if (!install_.module.empty()) RemoveUnheld(NextModule());
}

base::Status Updater::Restart(const base::Context& ctx) {
  base::MutexLock work(work_mu_);
  std::string from, to;
  {
    base::MutexLock lock(mu_);
    if (state_ != "ready") return base::Fail("updater: no staged release");
    from = init_.current_version;
    to = staged_version_;
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::vector<SwapFile> files;
  if (!install_.module.empty()) files.push_back({install_.module, StagedModule()});
  files.push_back({install_.executable, StagedExecutable()});
  if (auto st = Swap(files, TrialRecordPath(install_.executable), from, to); !st) return st;
  {
    base::MutexLock lock(mu_);
    state_ = "restarting";
  }
  Log().Info("update swapped in, restarting", {{"from", from}, {"to", to}});
  SetPendingRelaunch(install_.executable);
  if (quit_) quit_();
  return base::Ok();
}

}  // namespace fenwyr::updater
