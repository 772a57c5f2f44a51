#pragma once

// The single gate that a tool's path passes before the file system sees it: the path is confined
// to the project root (through links and mount points too), a fixed set of places where secrets
// live is refused, the access policy that the application installs is applied, and the file
// operations themselves are done on the object that passed the checks.
//
// Paths are Linux paths: "/" separates components, letter case matters. `root` is the project root
// as the caller received it; `path` is the tool's path argument, relative to the root. An absolute
// tool path is read beneath the root too ("/etc/x" names <root>/etc/x).
//
// Errors:
// - every confinement refusal wraps kUnsafePath: "tools: unsafe path: <detail>";
// - a missing file is a raw error carrying filex::kNotExist;
// - a permission refusal of the file system is a raw error carrying kPermissionDenied;
// - "tools: path is a directory" / "tools: path is not a directory" are plain errors.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::pathguard {

// "tools: unsafe path"; IsUnsafePathError finds it through any wrapping.
extern const base::Error kUnsafePath;
// Carried by raw file-system errors for EACCES and EPERM.
extern const base::Error kPermissionDenied;
// Carried by the refusal of a whole-file read of a file larger than kMaxWholeFileBytes.
extern const base::Error kFileTooLarge;

// The most a file may hold to be read whole into memory (by SecureReadFile and by the searches
// that need a file's whole text): a file beyond it, a sparse one too, would exhaust memory.
inline constexpr int64_t kMaxWholeFileBytes = int64_t{64} << 20;
// "64 MiB": the limit as error texts name it.
std::string WholeFileLimitText();

bool IsUnsafePathError(const base::Error& err);

// ---- Policy hooks ----------------------------------------------------------------------------

// A check of one absolute path; an error refuses the path and its text is passed on unchanged.
using PathPolicy = std::function<base::Status(const std::string& abs_path)>;

// The path policy judges every path that is read, written, listed or stat'ed and every file a
// search walk meets; the traversal policy judges the base directory of a search and every directory
// a walk enters. Unset (or set to an empty function) means no policy check. Installed once at
// start-up; later calls replace the check for the operations that start afterwards.
void SetDirectoryPolicy(PathPolicy check);
void SetDirectoryTraversalPolicy(PathPolicy check);
// Whether a path policy is installed, the current call's own included (the grep tool leaves
// ripgrep aside when one is: ripgrep cannot ask it about the files it reads).
bool DirectoryPolicyInstalled();

// A check that one tool call adds to the path policy while it runs: it judges every path the
// call's operations on this thread read, write, list or stat, and every entry of a walk whose
// checker (WalkedEntryChecker) is made on this thread, directories included. Set for the
// lifetime of the object; nests.
class ScopedCallPolicy {
 public:
  explicit ScopedCallPolicy(PathPolicy check);
  ~ScopedCallPolicy();
  ScopedCallPolicy(const ScopedCallPolicy&) = delete;
  ScopedCallPolicy& operator=(const ScopedCallPolicy&) = delete;

 private:
  std::shared_ptr<const PathPolicy> previous_;
};

// ---- Paths -----------------------------------------------------------------------------------

// Joins `path` beneath `root` as if `root` were the top of the file system: empty and "."
// components are skipped, ".." stops at the root, a leading "/" is dropped, and a symbolic link met
// on the way is read and its target resolved again beneath the root (an absolute target restarts
// at the root); at most 255 links are followed. Components that do not exist are joined as they
// stand. A root holding ".." components, a link loop or a failure to inspect an existing component
// is an error. The result is lexically clean.
base::Result<std::string> SecureJoin(const std::string& root, const std::string& path);

// SecureJoin's result relative to the root ("." for the root itself): the name of what a tool path
// leads to through the links inside the root. nullopt when the path cannot be joined.
std::optional<std::string> JoinedRelative(const std::string& root, const std::string& path);

struct ResolvedPath {
  std::string joined;    // SecureJoin's result
  std::string resolved;  // the real location: every link resolved (for a missing final element,
                         // the real parent joined with that element)
};

// The joined path and where it really is, refused when that lies outside the real root:
// "tools: path escape attempt: <path>: <cause>", "tools: resolve project root: <cause>",
// "tools: resolve parent of <joined>: <cause>", "tools: path <joined> parent escapes project root",
// "tools: resolve <joined>: <cause>", "tools: path <joined> escapes project root via symlink".
// These errors do not carry kUnsafePath; OperationPath wraps them.
base::Result<ResolvedPath> ResolvePathWithinRoot(const std::string& root, const std::string& path);

// True when `candidate` is `root` or lies beneath it; both are cleaned lexically and compared
// byte for byte (case-sensitively) with "/" as the separator.
bool UnderRoot(std::string_view root, std::string_view candidate);

// ResolvePathWithinRoot, then `check` (when given and set) on the resolved path. Returns the joined
// path. ValidatePath uses the path policy, ValidateTraversalPath the traversal policy.
base::Result<std::string> ValidatePathWithPolicy(const std::string& root, const std::string& path,
                                                 const PathPolicy* check);
base::Result<std::string> ValidatePath(const std::string& root, const std::string& path);
base::Result<std::string> ValidateTraversalPath(const std::string& root, const std::string& path);

// For a path met during a directory walk (absolute, or relative to the working directory): made
// relative to the root ("tools: resolve walk candidate <candidate>: <cause>") and validated with
// the traversal policy for a directory, the path policy otherwise.
base::Status ValidateWalkCandidate(const std::string& root, const std::string& candidate,
                                   bool is_dir);

// The checks for the entries a descriptor walk reaches below the real root, every component opened
// relative to its parent without following links and on the root's device (so each entry is
// confined already): the sensitive-location refusal and the policy (the traversal policy for a
// directory, the path policy otherwise) on the entry's absolute real path, without resolving it
// again. The policies are those installed when the checker was made. Refusals wrap kUnsafePath.
class WalkedEntryChecker {
 public:
  WalkedEntryChecker();
  base::Status Check(const std::string& abs_path, bool is_dir) const;

 private:
  std::shared_ptr<const PathPolicy> path_policy_;
  std::shared_ptr<const PathPolicy> traversal_policy_;
  std::shared_ptr<const PathPolicy> call_policy_;
};

// Where a search walk under `path` starts: ValidateTraversalPath's answer as the real root and the
// base below it ("" for the root itself), for a descriptor walk from the real root.
struct WalkBase {
  std::string real_root;
  std::string start;
  std::string Abs() const { return start.empty() ? real_root : real_root + "/" + start; }
};
base::Result<WalkBase> ResolveWalkBase(const std::string& root, const std::string& path);

// The confinement rule behind every secure operation; returns the confined real path. Every
// component below the real root is inspected without following links; a symbolic link or a mount
// point is refused ("path <path> contains a symlink or reparse point"), as are a path outside the
// root ("path <path> escapes project root"), a sensitive location ("拒绝访问敏感路径(<reason>)")
// and a refusal of the path policy (its text). A missing component is a raw not-exist error,
// except a missing final element when `allow_missing_last`.
base::Result<std::string> OperationPath(const std::string& root, const std::string& path,
                                        bool allow_missing_last);

// The reason when `abs_path` lies in a place where secrets live (browser profiles, key stores,
// cloud and registry credentials, the client's own data and credential folders; see the table in
// pathguard.cc), else nullopt. Compared on the lower-cased path.
std::optional<std::string> IsSensitiveAbsPath(std::string_view abs_path);

// The reason when a regular file with more than one name is the same file (device and inode) as
// one in a place where secrets live: a hard link inside the project to ~/.ssh/id_ed25519 reads
// that key as surely as its own name does. nullopt otherwise.
std::optional<std::string> SensitiveHardLinkReason(const struct stat& st);

// The project's own client folder (<root>/.fenwyr, the checkpoints among them): tools never write
// or remove anything there, so no tool call can change the checkpoints that undo its changes.
inline constexpr std::string_view kClientFolder = ".fenwyr";

// True when the entry itself (not a link target) is a symbolic link or the root of a mount
// (the Linux counterparts of a reparse point).
base::Result<bool> PathIsReparsePoint(const std::string& path);

// ---- File details ----------------------------------------------------------------------------

// Details of one file-system entry as fstat/lstat report them.
struct FileInfo {
  std::string name;  // base name of the path the caller gave (after joining)
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  int64_t size = 0;
  int64_t mod_time_ns = 0;  // Unix nanoseconds

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  uint32_t Perm() const { return mode & 07777; }
};

// The same entry: equal device and inode.
bool SameFile(const FileInfo& a, const FileInfo& b);
// The same entry with the same content as far as the file system tells: SameFile, and equal size
// and modification time.
bool SameVersion(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  uint32_t type = 0;  // S_IFMT bits of the entry itself (not a link target)

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Reads up to `n` bytes; 0 at the end. Errors carry the errno text.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  int fd_ = -1;
};

struct FileContent {
  std::string data;
  FileInfo info;
};

struct OpenedFile {
  File file;
  FileInfo info;
};

// ---- Secure operations -----------------------------------------------------------------------

// The process-wide file operation lock: reads take it shared; replacement, removal and checkpoint
// restore take it alone. It orders this process's operations only; identities are re-checked
// against other processes.
base::SharedMutex& FileOperationLock();

// Reads the whole regular file. A directory gives "tools: path is a directory"; another kind of
// entry (FIFO, device, socket) "tools: path is not a regular file"; a file of more than
// kMaxWholeFileBytes (by its size, or by what it yields) "tools: <path> is larger than the 64 MiB
// limit for reading a file whole" (kFileTooLarge).
base::Result<FileContent> SecureReadFile(const std::string& root, const std::string& path);

// Reads at most limit + 1 bytes (1 byte for a negative limit), so that more than `limit` bytes
// tell the caller the file is longer.
base::Result<FileContent> SecureReadFileLimited(const std::string& root, const std::string& path,
                                                int64_t limit);

// Opens the regular file read-only; the lock is held only while opening, the caller reads.
base::Result<OpenedFile> SecureOpenFile(const std::string& root, const std::string& path);

// All entries of the directory ("." and ".." left out), in the order the directory yields them.
base::Result<std::vector<DirEntry>> SecureReadDir(const std::string& root, const std::string& path);

// Details of the file or directory the path names.
base::Result<FileInfo> SecureStat(const std::string& root, const std::string& path);

// Replaces (or creates) the file atomically (refused inside the client folder, kClientFolder): the
// data goes to an owner-only temporary file
// ".fenwyr-write-<random>" beside the target, is flushed, gets `perm` and is renamed over the
// target. `must_not_exist`: the caller found no file; `expected`: the file the caller read. A
// target that changed meanwhile (replaced, or written in place: SameVersion) is refused ("path
// <path> changed before replace", "... disappeared before replace", "... became a symlink or
// reparse point before replace") and left as it was.
// A backup (a name ending in ".fenwyr.bak") is always written owner-only, whatever `perm` says.
base::Status SecureWriteAtomic(const std::string& root, const std::string& path,
                               std::string_view data, uint32_t perm, bool must_not_exist,
                               const std::optional<FileInfo>& expected);

// Where a file tool's change of `path` would land, refused as the tool refuses it before it
// changes anything: the checks of its read of the current file (a folder, another kind of entry,
// a sensitive hard link, a file too large to read whole) and those of the replacement and the
// removal (the client folder). `name` is the target below the root, the links inside the project
// resolved; `exists` says whether a file is there now.
struct ChangeTarget {
  std::string name;
  bool exists = false;
};
base::Result<ChangeTarget> CheckChangeTarget(const std::string& root, const std::string& path);

// Removes a file (not a directory); refused inside the client folder, when it is not `expected`
// (when given, SameVersion) or changed between the checks.
base::Status SecureRemoveFile(const std::string& root, const std::string& path,
                              const std::optional<FileInfo>& expected);

// Removes the temporary file `temp_path` made for `path` only when the target still resolves
// inside the root and the temporary file lies in the target's directory.
void RemoveTempIfParentSafe(const std::string& root, const std::string& path,
                            const std::string& temp_path);

}  // namespace fenwyr::pathguard
