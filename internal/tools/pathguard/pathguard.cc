// The text rules of the path guard: errors, hooks, containment, the sensitive-location table.

#include "internal/tools/pathguard/pathguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/strings.h"
#include "internal/tools/pathguard/pathguard_internal.h"
#include "internal/tools/pathguard/pathguard_testing.h"

namespace fenwyr::pathguard {

// Holds the lexical half of the path checks: pure string functions that clean, join and compare
// paths, a table of places that are refused by name, and the installed policy checks. A tool path
// goes through ResolvePathWithinRoot first, and a policy then judges the real location. Entries
// met in a walk go to WalkedEntryChecker, which applies the table and the policies to the path as
// given. The two process-wide policies share one mutex, the policy of a running call is kept per
// thread, and the test overrides are atomic pointers.
const base::Error kUnsafePath = base::Error::Sentinel("tools: unsafe path");
const base::Error kPermissionDenied = base::Error::Sentinel("permission denied");
const base::Error kFileTooLarge = base::Error::Sentinel("tools: file is too large to read whole");

// The shift turns bytes into MiB: 67108864 >> 20 is 64, so the text follows the constant when the
// limit is changed.
std::string WholeFileLimitText() { return std::to_string(kMaxWholeFileBytes >> 20) + " MiB"; }

bool IsUnsafePathError(const base::Error& err) { return base::Is(err, kUnsafePath); }

namespace {

// Guards just the two pointers, not the running of a check: readers copy the shared_ptr under the
// lock and call it afterwards, so a slow check blocks nobody.
base::Mutex hooks_mu;
std::shared_ptr<const PathPolicy> path_policy GUARDED_BY(hooks_mu);
std::shared_ptr<const PathPolicy> traversal_policy GUARDED_BY(hooks_mu);

std::atomic<const testing::WalkHook*> walk_hook{nullptr};

// The current tool call's own check, per thread.
thread_local std::shared_ptr<const PathPolicy> call_policy;

std::shared_ptr<const PathPolicy> Share(PathPolicy check) {
  // An empty function becomes a null pointer, so a non-null result of Share can be called without
  // another test. The nested lambda in ScopedCallPolicy relies on this.
  if (!check) return nullptr;
  return std::make_shared<const PathPolicy>(std::move(check));
}

// A row without prefix matches its fragment anywhere in the path, whoever's home it is in. A
// prefix row matches from the start of the path and on whole components.
struct SensitiveRow {
  std::string fragment;  // lower case, "/" separators
  std::string reason;
  bool prefix = false;  // true: the path is this folder or lies beneath it
};

// A folder of our own, matched as a prefix of the lower-cased path ("" when unknown).
void AddFolderRow(std::vector<SensitiveRow>& rows, const std::string& dir, const char* reason) {
  // An unknown or relative folder gets no row, since prefix rows are compared with the start of an
  // absolute path.
  if (dir.empty() || dir[0] != '/') return;
  std::string clean = base::ToLowerASCII(internal::CleanPath(dir));
  if (clean == "/") return;
  rows.push_back({clean, reason, true});
  // The same folder reached through a link (a home on another disk, say).
  char real[PATH_MAX];
  // realpath fails for a folder that does not exist, and then the row made from its text stands
  // alone. A second row is added just when the real path differs, so an unlinked folder is listed
  // once.
  if (::realpath(dir.c_str(), real) != nullptr) {
    std::string r = base::ToLowerASCII(internal::CleanPath(real));
    if (r != clean && r != "/") rows.push_back({r, reason, true});
  }
}

// Lookup returns the first row that matches, so the order here decides which reason is shown.
// Fragments must be written in lower case, because the path is lowered before the comparison and
// the fragment is not.
std::vector<SensitiveRow> BuildTable(const std::string& data_dir, const std::string& cred_dir) {
  std::vector<SensitiveRow> rows = {
      {"appdata/local/google/chrome/user data", "Chrome 浏览器用户数据(含密码、Cookie、自动填充)"},
      {"appdata/local/microsoft/edge/user data", "Edge 浏览器用户数据(含密码、Cookie、自动填充)"},
      {"appdata/roaming/mozilla/firefox/profiles", "Firefox 浏览器配置(含密码、Cookie、历史记录)"},
      {"appdata/roaming/tencent", "腾讯应用数据(QQ/微信聊天记录)"},
      {"documents/wechat files", "微信聊天文件和数据库"},
      {"wechat files", "微信聊天文件和数据库"},
      {"/.ssh/", "SSH 密钥和配置(含私钥)"},
      {"appdata/local/microsoft/credentials", "Windows 凭据存储"},
      {"appdata/roaming/microsoft/crypto", "Windows 加密密钥存储(DPAPI)"},
      {"appdata/roaming/microsoft/protect", "Windows DPAPI 主密钥"},
      // The same kinds of places on Linux, wherever a home directory lies.
      {"/.mozilla/", "Firefox 浏览器配置(含密码、Cookie、历史记录)"},
      {"/.config/google-chrome/", "Chrome 浏览器用户数据(含密码、Cookie、自动填充)"},
      {"/.config/chromium/", "Chromium 浏览器用户数据(含密码、Cookie、自动填充)"},
      {"/.config/bravesoftware/", "Brave 浏览器用户数据(含密码、Cookie、自动填充)"},
      {"/.gnupg/", "GnuPG 密钥环(含私钥)"},
      {"/.local/share/keyrings/", "桌面密钥环(含保存的密码)"},
      {"/.password-store/", "pass 密码库"},
      {"/.aws/", "AWS 凭据和配置"},
      {"/.kube/", "Kubernetes 集群凭据"},
      {"/.docker/config.json", "Docker 镜像仓库凭据"},
      {"/.netrc", "网络登录凭据(.netrc)"},
  };
  AddFolderRow(rows, data_dir, "Fenwyr 应用数据(含会话记录和数据库)");
  AddFolderRow(rows, cred_dir, "Fenwyr 登录凭据");
  return rows;
}

// The home-relative rows as places below `home`, and the client's own folders as they are.
std::vector<internal::SensitivePlace> PlacesOf(const std::string& home, const std::string& data_dir,
                                               const std::string& cred_dir) {
  // Unlike the table rows, these paths keep the letter case of the home and client folders, so
  // they name real entries on a case-sensitive file system.
  std::vector<internal::SensitivePlace> places;
  if (!home.empty() && home[0] == '/') {
    for (const auto& row : BuildTable("", "")) {
      // Keeps the rows that start with a dot entry of a home directory and skips the appdata and
      // chat folder fragments. With home "/home/ann", "/.ssh/" becomes "/home/ann/.ssh", as
      // CleanPath drops the last slash.
      if (row.prefix || !row.fragment.starts_with("/.")) continue;
      std::string path = internal::CleanPath(home + row.fragment);
      places.push_back({std::move(path), row.reason});
    }
  }
  if (!data_dir.empty() && data_dir[0] == '/') {
    places.push_back({internal::CleanPath(data_dir), "Fenwyr 应用数据(含会话记录和数据库)"});
  }
  if (!cred_dir.empty() && cred_dir[0] == '/') {
    places.push_back({internal::CleanPath(cred_dir), "Fenwyr 登录凭据"});
  }
  return places;
}

std::atomic<const std::vector<internal::SensitivePlace>*> places_override{nullptr};

const std::vector<SensitiveRow>& ProcessTable() {
  // Built once, on first use, and kept until the process ends; a later change of the home or data
  // folder does not reach it. A folder that cannot be found stays "" and adds no row.
  static const std::vector<SensitiveRow> table = [] {
    std::string data_dir;
    std::string cred_dir;
    if (auto d = base::AppDataDir()) data_dir = *d;
    if (auto h = base::HomeDir()) cred_dir = *h + "/.fenwyr";
    return BuildTable(data_dir, cred_dir);
  }();
  return table;
}

std::optional<std::string> Lookup(const std::vector<SensitiveRow>& table,
                                  std::string_view abs_path) {
  const std::string lower = base::ToLowerASCII(abs_path);
  for (const auto& row : table) {
    if (row.prefix) {
      // The character after the fragment must be a slash, so "/home/ann/.fenwyr" covers
      // "/home/ann/.fenwyr/db" but not "/home/ann/.fenwyr2". The size test comes first so that the
      // index stays inside the string.
      if (lower == row.fragment ||
          (lower.size() > row.fragment.size() && lower.starts_with(row.fragment) &&
           lower[row.fragment.size()] == '/')) {
        return row.reason;
      }
    } else if (lower.find(row.fragment) != std::string::npos) {
      return row.reason;
    }
  }
  // Wallet files have no fixed folder, so they are known by their ending, and both conditions must
  // hold: a ".wallet" file outside an appdata path is not matched here.
  if (lower.find("appdata") != std::string::npos && lower.ends_with(".wallet")) {
    return std::string("加密货币钱包文件");
  }
  return std::nullopt;
}

}  // namespace

void SetDirectoryPolicy(PathPolicy check) {
  // The shared copy is made before the lock is taken, which keeps the allocation out of the locked
  // part. Operations that already hold the former policy finish with it.
  auto shared = Share(std::move(check));
  base::MutexLock lock(hooks_mu);
  path_policy = std::move(shared);
}

void SetDirectoryTraversalPolicy(PathPolicy check) {
  auto shared = Share(std::move(check));
  base::MutexLock lock(hooks_mu);
  traversal_policy = std::move(shared);
}

// Purely textual: no link is read. ".." is folded before comparing, so "/p/a/../../q" counts as
// "/q" and is not under "/p".
bool UnderRoot(std::string_view root, std::string_view candidate) {
  const std::string r = internal::CleanPath(root);
  const std::string c = internal::CleanPath(candidate);
  if (r == c) return true;
  // The root needs its own case: the general test looks for a slash just after the root's text,
  // and in "/a" that position holds "a".
  if (r == "/") return c.starts_with('/');
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

std::optional<std::string> JoinedRelative(const std::string& root, const std::string& path) {
  auto joined = SecureJoin(root, path);
  if (!joined) return std::nullopt;
  // SecureJoin's result is lexically clean, so the root is cleaned too; RelBeneath compares plain
  // text and "/p/" would not match "/p/a".
  return internal::RelBeneath(internal::CleanPath(root), *joined);
}

base::Result<std::string> ValidatePath(const std::string& root, const std::string& path) {
  auto check = internal::CurrentPathPolicy();
  return ValidatePathWithPolicy(root, path, check.get());
}

bool DirectoryPolicyInstalled() {
  auto check = internal::CurrentPathPolicy();
  if (check != nullptr && *check) return true;
  // The call policy is thread-local and needs no lock. The answer therefore depends on the thread
  // that asks, and the traversal policy has no part in it.
  return call_policy != nullptr && *call_policy;
}

// The outer policy is saved even when the new check is empty, so the destructor can restore it in
// either case. Objects must end on the thread that made them and in reverse order, as scoped
// locals do, or a wrong policy is put back.
ScopedCallPolicy::ScopedCallPolicy(PathPolicy check) : previous_(call_policy) {
  auto own = Share(std::move(check));
  if (own == nullptr) return;
  if (previous_ == nullptr) {
    call_policy = std::move(own);
    return;
  }
  // Nested calls: both checks apply.
  call_policy = std::make_shared<const PathPolicy>(
      [outer = previous_, inner = std::move(own)](const std::string& path) -> base::Status {
        if (auto st = (*outer)(path); !st) return st;
        return (*inner)(path);
      });
}

ScopedCallPolicy::~ScopedCallPolicy() { call_policy = std::move(previous_); }

base::Result<std::string> ValidateTraversalPath(const std::string& root, const std::string& path) {
  auto check = internal::CurrentTraversalPolicy();
  return ValidatePathWithPolicy(root, path, check.get());
}

base::Result<std::string> ValidatePathWithPolicy(const std::string& root, const std::string& path,
                                                 const PathPolicy* check) {
  auto resolved = ResolvePathWithinRoot(root, path);
  if (!resolved) return base::Fail(resolved.error());
  if (check != nullptr && *check) {
    // The policy sees the real location, with links resolved, while the caller gets the joined
    // name back. A link inside the project thus cannot hide its target from the policy.
    if (auto st = (*check)(resolved->resolved); !st) return base::Fail(st.error());
  }
  return std::move(resolved->joined);
}

base::Status ValidateWalkCandidate(const std::string& root, const std::string& candidate,
                                   bool is_dir) {
  auto abs_root = internal::AbsPath(root);
  auto abs_candidate = internal::AbsPath(candidate);
  if (!abs_root) {
    return base::Fail(
        base::Error::Wrap("tools: resolve walk candidate " + candidate, abs_root.error()));
  }
  if (!abs_candidate) {
    return base::Fail(
        base::Error::Wrap("tools: resolve walk candidate " + candidate, abs_candidate.error()));
  }
  // A candidate outside the root would otherwise be clamped to some other path inside it, and
  // that path, not the candidate, would be judged.
  auto rel = internal::RelBeneath(*abs_root, *abs_candidate);
  if (!rel) {
    return base::Fail("tools: resolve walk candidate " + candidate + ": outside the project root");
  }
  auto check = is_dir ? internal::CurrentTraversalPolicy() : internal::CurrentPathPolicy();
  // The relative name goes through the full resolution again, so a link among the candidate's
  // components is followed and checked like one in a tool's own path.
  auto validated = ValidatePathWithPolicy(root, *rel, check.get());
  if (!validated) return base::Fail(validated.error());
  return base::Ok();
}

// The three policies are captured once, so one walk is judged by the same rules from start to end,
// even if a policy is replaced meanwhile or Check runs on another thread.
WalkedEntryChecker::WalkedEntryChecker()
    : path_policy_(internal::CurrentPathPolicy()),
      traversal_policy_(internal::CurrentTraversalPolicy()),
      call_policy_(internal::CurrentCallPolicy()) {}

base::Status WalkedEntryChecker::Check(const std::string& abs_path, bool is_dir) const {
  if (auto reason = IsSensitiveAbsPath(abs_path)) {
    return base::Fail(internal::Unsafe("拒绝访问敏感路径(" + *reason + ")"));
  }
  // The call's own policy is asked second and for directories as well as files; the first refusal
  // wins. Its message is kept but wrapped, so that IsUnsafePathError recognises it.
  for (const PathPolicy* check :
       {is_dir ? traversal_policy_.get() : path_policy_.get(), call_policy_.get()}) {
    if (check == nullptr || !*check) continue;
    if (auto st = (*check)(abs_path); !st)
      return base::Fail(internal::Unsafe(st.error().message()));
  }
  return base::Ok();
}

base::Result<WalkBase> ResolveWalkBase(const std::string& root, const std::string& path) {
  auto base = ValidateTraversalPath(root, path);
  if (!base) return base::Fail(base.error());
  // Resolving "." gives the root in both forms. The base is measured against the joined form,
  // which it shares, and the remainder is attached to the real one: if root "/p" leads to
  // "/disk/p", then "src" starts at "/disk/p/src".
  auto top = ResolvePathWithinRoot(root, ".");
  if (!top) return base::Fail(top.error());
  auto rel = internal::RelBeneath(top->joined, *base);
  if (!rel) return base::Fail("tools: path " + path + " escapes project root");
  return WalkBase{top->resolved, *rel == "." ? "" : *rel};
}

std::optional<std::string> IsSensitiveAbsPath(std::string_view abs_path) {
  return Lookup(ProcessTable(), abs_path);
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

// Inode numbers are unique only within one file system, so the device has to match as well.
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

bool SameVersion(const FileInfo& a, const FileInfo& b) {
  return SameFile(a, b) && a.size == b.size && a.mod_time_ns == b.mod_time_ns;
}

bool DirEntry::IsDir() const { return S_ISDIR(type); }
bool DirEntry::IsRegular() const { return S_ISREG(type); }
bool DirEntry::IsSymlink() const { return S_ISLNK(type); }

namespace internal {

// The message repeats the sentinel's text for the reader, while the sentinel itself travels as the
// cause, which is what IsUnsafePathError looks for.
base::Error Unsafe(std::string_view detail) {
  std::string text = kUnsafePath.message();
  text += ": ";
  text += detail;
  return base::Error::WithCause(std::move(text), kUnsafePath);
}

// Drops empty and "." parts but keeps "..", so "a//./b/../" gives "a", "b", "..". The views point
// into `path`, whose text must outlive the result.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : Components(path)) {
    if (part == "..") {
      // A ".." removes the last real name. With none left, a rooted path stays at "/", so
      // "/a/../../b" becomes "/b", while a relative path keeps the step, so "a/../../b" becomes
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '/';
  s += name;
  return CleanPath(s);
}

// Makes the path absolute by text alone, without resolving links or asking whether it exists. An
// empty path gives the working directory.
base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail("getwd: " + ec.message());
  return JoinPath(cwd.string(), path);
}

// Both arguments must already be clean, since nothing is folded here. For root "/proj", "/proj/a"
// gives "a", while "/project/a" gives nullopt because "e" follows the root's text, not a slash.
std::optional<std::string> RelBeneath(std::string_view root, std::string_view candidate) {
  if (candidate == root) return std::string(".");
  if (root == "/") {
    if (candidate.starts_with('/')) return std::string(candidate.substr(1));
    return std::nullopt;
  }
  if (candidate.size() > root.size() && candidate.starts_with(root) &&
      candidate[root.size()] == '/') {
    return std::string(candidate.substr(root.size() + 1));
  }
  return std::nullopt;
}

std::string_view BaseName(std::string_view path) {
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Expects a clean path: "/a" gives "/", "a" gives ".", and "/a/b" gives "/a". The result is a view
// into `path`, except for the two fixed answers.
std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::shared_ptr<const PathPolicy> CurrentPathPolicy() {
  base::MutexLock lock(hooks_mu);
  return path_policy;
}

std::shared_ptr<const PathPolicy> CurrentTraversalPolicy() {
  base::MutexLock lock(hooks_mu);
  return traversal_policy;
}

std::shared_ptr<const PathPolicy> CurrentCallPolicy() { return call_policy; }

std::vector<SensitivePlace> SensitivePlaces() {
  // The override is looked at on each call, ahead of the cached list, so a test's places apply
  // even after the machine's own were computed.
  if (const auto* places = places_override.load(std::memory_order_acquire)) return *places;
  static const std::vector<SensitivePlace> machine = [] {
    std::string home;
    std::string data_dir;
    if (auto h = base::HomeDir()) home = *h;
    if (auto d = base::AppDataDir()) data_dir = *d;
    // Without a home the credential folder stays empty too; joining regardless would yield
    // "/.fenwyr" at the top of the file system.
    return PlacesOf(home, data_dir, home.empty() ? std::string() : home + "/.fenwyr");
  }();
  return machine;
}

const testing::WalkHook* CurrentWalkHook() { return walk_hook.load(std::memory_order_acquire); }

}  // namespace internal

namespace testing {

ScopedWalkHook::ScopedWalkHook(WalkHook hook) {
  // The release store pairs with the acquire load in CurrentWalkHook, so a thread that sees the
  // pointer also sees the finished hook.
  walk_hook.store(new WalkHook(std::move(hook)), std::memory_order_release);
}

ScopedWalkHook::~ScopedWalkHook() { delete walk_hook.exchange(nullptr); }

ScopedSensitivePlaces::ScopedSensitivePlaces(
    const std::vector<std::pair<std::string, std::string>>& places) {
  auto* list = new std::vector<internal::SensitivePlace>();
  for (const auto& [path, reason] : places) list->push_back({path, reason});
  // The new list is in place before the identity index is reset, so a caller of SensitivePlaces
  // after the reset gets the new places. The destructor keeps the same order.
  delete places_override.exchange(list);
  internal::ResetIdentityIndex();
}

ScopedSensitivePlaces::~ScopedSensitivePlaces() {
  delete places_override.exchange(nullptr);
  internal::ResetIdentityIndex();
}

std::optional<std::string> SensitiveReasonFor(std::string_view abs_path,
                                              const std::string& data_dir,
                                              const std::string& cred_dir) {
  // Builds a fresh table for each call, so a test can try folders of its own without touching the
  // one that ProcessTable caches.
  return Lookup(BuildTable(data_dir, cred_dir), abs_path);
}

}  // namespace testing

}  // namespace fenwyr::pathguard
