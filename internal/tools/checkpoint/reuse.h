#pragma once

// What lets a later checkpoint of a project skip the files that did not change. The store keeps,
// in its "base" sub-folder, a sealed record (the head) of every file the incremental checkpoints
// copied: its identity and times as the system reported them, and the checkpoint whose archive
// holds its bytes. A later checkpoint that finds a file as the head describes it copies nothing
// and names that holder in an entry of its own (kUnchangedEntry), a list any tar reader extracts
// as a plain file. The head also says which holders each checkpoint names, so that deleting a
// checkpoint whose bytes others still need moves its archive into the base folder, where it stays
// until nothing names it.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/checkpoint/confined.h"

namespace fenwyr::checkpoint {

// The entry of an archive that lists its unchanged files. Inside the client's folder, where no
// checkpoint of a project file can be restored.
inline constexpr std::string_view kUnchangedEntry = ".fenwyr/unchanged-files";
// Largest list a reader accepts.
inline constexpr int64_t kMaxUnchangedBytes = int64_t{64} << 20;

// A file as the system reported it when its bytes were copied.
struct HeadFile {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  uint32_t mode = 0;
  std::string holder;  // the checkpoint whose archive holds the bytes
  // Set for a file whose times lay in the future when it was copied (a zip's local-time stamps, a
  // copy from a machine whose clock runs ahead): its times cannot tell a later change in the same
  // moment, so a later checkpoint compares its content with the SHA-256 (hex) of the copy.
  std::string digest;
  bool operator==(const HeadFile&) const = default;
};

HeadFile HeadFileOf(const struct stat& st, std::string holder);
// The file is the one the record describes, unchanged as far as the system can tell.
bool SameAs(const HeadFile& f, const struct stat& st);

// Whether a copy made at `started_ns` (the system clock) can stand for the file later: a file
// changed within `margin_ns` (more than the file system's time granularity) of the copy could
// change again without its times telling.
bool SettledBefore(const struct stat& st, int64_t started_ns, int64_t margin_ns);
// The file's times lie after `started_ns`: they will not settle before the clock reaches them.
bool DatedAfter(const struct stat& st, int64_t started_ns);
// The file's last change (its ctime, which the system sets from its own clock) lies `margin_ns`
// before `started_ns`: any later change shows in it, whatever the modification time says.
bool ChangeSettledBefore(const struct stat& st, int64_t started_ns, int64_t margin_ns);

// SHA-256 of bytes fed in pieces, lower-case hex.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;
  void Update(std::string_view bytes);
  // Empty when the digest failed.
  std::string Hex();

 private:
  struct Ctx;
  Ctx* ctx_;
  bool ok_ = true;
};
// The SHA-256 of the whole file behind `fd` (read from its start); empty when reading failed.
std::string DigestOfFile(int fd);

struct Head {
  std::unordered_map<std::string, HeadFile> files;
  // Checkpoint id -> the other checkpoints whose archives hold its unchanged files.
  std::map<std::string, std::set<std::string>> holders;
};

// The head of the base folder, read from its two records: the files (none when the record is
// missing, unreadable or not this client's) and the holders (`holders_known` false then).
Head ReadHead(const std::string& base_dir, bool* holders_known);
// Writes the holders, and the files when `files_changed`, without waiting for the disk: after a
// crash lost them the holders are read back from the archives, and the next checkpoint copies
// everything.
base::Status WriteHead(const std::string& base_dir, const Head& head, bool files_changed);

// One unchanged file of a checkpoint.
struct UnchangedFile {
  std::string path;
  std::string holder;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;  // Unix seconds, as the holder's entry has it
  bool operator==(const UnchangedFile&) const = default;
};

std::string EncodeUnchanged(const std::vector<UnchangedFile>& files);
base::Result<std::vector<UnchangedFile>> DecodeUnchanged(std::string_view text);

// The base folder of a store folder, made owner-only when `create`; fails when it is not a
// folder of its own.
base::Result<std::string> BaseDir(const std::string& store_dir, bool create);

// Holds the store's exclusive lock (a lock file in the base folder) while it lives.
class StoreLock {
 public:
  static base::Result<StoreLock> Acquire(const std::string& base_dir);

 private:
  explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Forgets checkpoints whose archives are gone and files whose holders are, and removes the base
// archives nothing names; true when it forgot files.
bool CollectBase(const std::string& store_dir, const std::string& base_dir, Head& head);

}  // namespace fenwyr::checkpoint
