#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/keyed_mutex.h"
#include "internal/update/updatechunks/chunks.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::updatechunks {

const base::Error kCorruptBlock = base::Error::Sentinel("updatechunks: corrupt cache block");

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Error Corrupt(const std::string& detail) {
  return Error::WithCause(kCorruptBlock.message() + ": " + detail, kCorruptBlock);
}

Error Wrapped(std::string_view prefix, const std::error_code& ec) {
  return Error::Wrap(prefix, Error::New(base::ErrnoText(ec.value())));
}

// Lexically cleaned, without a trailing separator (except for "/" itself).
fs::path Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether `target` is `base` or below it; both absolute and cleaned.
bool PathWithin(const fs::path& base, const fs::path& target) {
  const fs::path rel = target.lexically_relative(base);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string s = rel.string();
  return s != ".." && s.rfind("../", 0) != 0;
}

// The path with symbolic links resolved in the part that exists; the rest, which cannot hold a
// link yet, is appended as it stands.
Result<fs::path> ResolveExisting(const fs::path& p, std::string_view what) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return Fail(Wrapped(what, ec));
  return Clean(resolved);
}

// The checks every path of the cache passes before it is opened, created or removed: inside the
// root as written, and still inside it once symbolic links are followed (the final element, which
// is never followed, excepted).
Status ValidateTrustedPath(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec);
  if (ec) return Fail(Wrapped("updatechunks: resolve cache root", ec));
  const fs::path abs_path = fs::absolute(path, ec);
  if (ec) return Fail(Wrapped("updatechunks: resolve cache path", ec));
  const fs::path clean_root = Clean(abs_root);
  const fs::path clean_path = Clean(abs_path);
  if (!PathWithin(clean_root, clean_path)) {
    return Fail("updatechunks: cache path escapes trusted root");
  }
  // Resolving only what exists keeps a root reached through a link usable before its block
  // directories are made: the missing levels are taken as written on both sides.
  auto real_root = ResolveExisting(clean_root, "updatechunks: resolve cache root symlinks");
  if (!real_root) return Fail(real_root.error());
  auto real_parent =
      ResolveExisting(clean_path.parent_path(), "updatechunks: resolve cache path symlinks");
  if (!real_parent) return Fail(real_parent.error());
  if (!PathWithin(*real_root, *real_parent / clean_path.filename())) {
    return Fail("updatechunks: cache path escapes trusted root through symlink");
  }
  return Ok();
}

// The process-wide path locks, keyed by the absolute, cleaned path.
base::KeyedMutex& PathLocks() {
  static base::KeyedMutex* locks = new base::KeyedMutex();
  return *locks;
}

Result<base::KeyedMutex::Held> AcquirePathLock(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Wrapped("updatechunks: resolve cache lock path", ec));
  return PathLocks().Lock(Clean(abs).string());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads, decodes and verifies the block at `path`; the caller holds the path's lock.
Result<std::string> GetRawLocked(const std::string& root, const std::string& path,
                                 const Hash& want) {
  if (auto st = ValidateTrustedPath(root, path); !st) return Fail(st.error());
  // Not following a link and not waiting on a pipe: what sits at a block's name is only a block
  // if it is a regular file, and anything else is damage to be replaced.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail(Corrupt("not a regular file"));
    const Error e = base::ErrnoError("open " + path, err);
    if (err == ENOENT) return Fail(Error::WithCause(e.message(), filex::kNotExist));
    return Fail(e);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("updatechunks: read cache block", base::ErrnoError("fstat", err)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Corrupt("not a regular file"));
  if (st.st_size > kMaxEncodedBlockSize) return Fail(Corrupt("encoded size exceeds limit"));
  // The size is only a hint (the file may change under us); the read itself is bounded.
  std::string data(static_cast<size_t>(std::min<int64_t>(st.st_size + 1, kMaxCachedFileRead)),
                   '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= static_cast<size_t>(kMaxCachedFileRead)) break;
      data.resize(static_cast<size_t>(kMaxCachedFileRead));
    }
    const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::Wrap("updatechunks: read cache block", Error::New(base::ErrnoText(err))));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (static_cast<int64_t>(got) > kMaxEncodedBlockSize) {
    return Fail(Corrupt("encoded size exceeds limit"));
  }
  auto raw = DecodeBlock(data, kMaxRawBlockSize);
  if (!raw) return Fail(Corrupt(raw.error().message()));
  const Hash got_hash = Hash::Of(*raw);
  if (got_hash != want) {
    return Fail(Corrupt("raw SHA-256 got " + got_hash.String() + " want " + want.String()));
  }
  return raw;
}

Status RemoveTrustedPath(const std::string& root, const std::string& path) {
  if (auto st = ValidateTrustedPath(root, path); !st) return st;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return Fail(Error::Wrap("updatechunks: remove cache path", Error::New(base::ErrnoText(err))));
  }
  return Ok();
}

Status EnsureDir(const std::string& dir) {
  if (auto st = filex::EnsureDir(dir); !st) {
    return Fail(Error::Wrap("updatechunks: create cache directory", st.error()));
  }
  return Ok();
}

// Publishes `bytes` at `path` whole or not at all: written to a fresh file beside it, flushed,
// then renamed over it.
Status WriteAtomicPart(const std::string& root, const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  if (auto st = EnsureDir(target.parent_path().string()); !st) return st;
  if (auto st = ValidateTrustedPath(root, path); !st) return st;
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "-" +
                                               base::NewID().substr(0, 16) + ".part");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::Wrap("updatechunks: create part file", Error::New(base::ErrnoText(err))));
  }
  auto abandon = [&](std::string_view step, int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(step, Error::New(base::ErrnoText(err))));
  };
  if (const int err = filex::WriteAll(fd, bytes); err != 0) {
    return abandon("updatechunks: write part file", err, true);
  }
  if (::fsync(fd) != 0) return abandon("updatechunks: sync part file", errno, true);
  if (::close(fd) != 0) return abandon("updatechunks: close part file", errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon("updatechunks: publish cache block", errno, false);
  }
  return Ok();
}

bool IsMissing(const Error& e) { return e.Is(filex::kNotExist); }

// A corruption whose removal failed too: both texts, still recognised as the corruption.
Error Joined(const Error& corrupt, const Error& removal) {
  return Error::WithCause(corrupt.message() + "; " + removal.message(), corrupt);
}

}  // namespace

Result<std::string> CachePath(std::string_view root, const Hash& hash) {
  if (root.empty()) return Fail("updatechunks: empty cache root");
  const std::string hex = hash.String();
  return Clean(fs::path(root) / "sha256" / hex.substr(0, 2) / (hex.substr(2) + ".zst")).string();
}

Result<std::string> Cache::PartPath(const Hash& hash) const {
  auto path = BlockPath(hash);
  if (!path) return path;
  return *path + ".part";
}

Status Cache::EnsureParent(const Hash& hash) const {
  auto path = BlockPath(hash);
  if (!path) return Fail(path.error());
  if (auto st = EnsureDir(fs::path(*path).parent_path().string()); !st) return st;
  return ValidateTrustedPath(root_, *path);
}

Result<Hash> Cache::PutRaw(std::string_view raw) const {
  // The size rule first, so a block that can never be stored touches nothing.
  const auto n = static_cast<int64_t>(raw.size());
  if (n < 1 || n > kMaxRawBlockSize) {
    return Fail("updatechunks: raw block size " + std::to_string(n) + " outside 1.." +
                std::to_string(kMaxRawBlockSize));
  }
  const Hash hash = Hash::Of(raw);
  auto path = BlockPath(hash);
  if (!path) return Fail(path.error());
  auto lock = AcquirePathLock(*path);
  if (!lock) return Fail(lock.error());

  auto existing = GetRawLocked(root_, *path, hash);
  if (existing) return hash;
  if (existing.error().Is(kCorruptBlock)) {
    if (auto st = RemoveTrustedPath(root_, *path); !st) {
      return Fail(Joined(existing.error(), st.error()));
    }
  } else if (!IsMissing(existing.error())) {
    return Fail(existing.error());
  }
  // Encoded only when it is to be written: a chunk already cached costs a read, not a compression.
  auto encoded = EncodeBlock(raw);
  if (!encoded) return Fail(encoded.error());
  if (auto st = WriteAtomicPart(root_, *path, *encoded); !st) {
    // Another process may have published the same chunk meanwhile.
    if (GetRawLocked(root_, *path, hash)) return hash;
    return Fail(st.error());
  }
  if (auto check = GetRawLocked(root_, *path, hash); !check) {
    return Fail(Error::Wrap("updatechunks: verify published cache block", check.error()));
  }
  return hash;
}

Result<std::string> Cache::GetRaw(const Hash& hash) const {
  auto path = BlockPath(hash);
  if (!path) return Fail(path.error());
  auto lock = AcquirePathLock(*path);
  if (!lock) return Fail(lock.error());
  auto raw = GetRawLocked(root_, *path, hash);
  if (raw || !raw.error().Is(kCorruptBlock)) return raw;
  // A damaged block is never offered twice: gone now, the next reader finds it missing and the
  // chunk is fetched again.
  if (auto st = RemoveTrustedPath(root_, *path); !st) return Fail(Joined(raw.error(), st.error()));
  return raw;
}

Status Cache::RemoveCorrupt(const Hash& hash) const {
  auto path = BlockPath(hash);
  if (!path) return Fail(path.error());
  auto lock = AcquirePathLock(*path);
  if (!lock) return Fail(lock.error());
  auto existing = GetRawLocked(root_, *path, hash);
  if (existing || IsMissing(existing.error())) return Ok();
  if (!existing.error().Is(kCorruptBlock)) return Fail(existing.error());
  return RemoveTrustedPath(root_, *path);
}

Status Cache::RemoveRaw(const Hash& hash) const {
  auto path = BlockPath(hash);
  if (!path) return Fail(path.error());
  auto lock = AcquirePathLock(*path);
  if (!lock) return Fail(lock.error());
  return RemoveTrustedPath(root_, *path);
}

Status Cache::RemovePart(const Hash& hash) const {
  auto path = PartPath(hash);
  if (!path) return Fail(path.error());
  return RemoveTrustedPath(root_, *path);
}

namespace {

// Each block (part false) and partial download (part true) of the cache at `root`, by hash.
void ForEachEntry(const std::string& root, const std::function<void(const Hash&, bool part)>& fn) {
  const fs::path blocks = fs::path(root) / "sha256";
  std::error_code ec;
  for (fs::directory_iterator dir(blocks, ec), end; !ec && dir != end; dir.increment(ec)) {
    const std::string prefix = dir->path().filename().string();
    if (prefix.size() != 2 || !dir->is_directory(ec) || dir->is_symlink(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(dir->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = file->path().filename().string();
      const bool part = name.ends_with(".zst.part");
      if (!part && !name.ends_with(".zst")) continue;
      auto hash = ParseHash(prefix + name.substr(0, name.find('.')));
      if (!hash || !file->is_regular_file(inner) || file->is_symlink(inner)) continue;
      fn(*hash, part);
    }
  }
}

}  // namespace

void Cache::Prune(const std::function<bool(const Hash&)>& keep) const {
  ForEachEntry(root_, [&](const Hash& hash, bool part) {
    if (keep(hash)) return;
    (void)(part ? RemovePart(hash) : RemoveRaw(hash));
  });
}

void Cache::RemoveBlocks() const {
  ForEachEntry(root_, [&](const Hash& hash, bool part) {
    if (!part) (void)RemoveRaw(hash);
  });
}

}  // namespace fenwyr::updatechunks
