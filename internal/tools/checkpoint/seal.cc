/*
 * Ties checkpoint archives to this client and to a project with a small text seal kept beside each
 * archive: the archive's size, its SHA-256 and an HMAC over both, made with one process-wide key.
 * Sealing hashes the archive and writes that line. Checking goes in two steps: the seal's own MAC
 * is tested first, then whether the project it belongs to is acceptable under the caller's
 * SealCheck. Quick looks compare only the archive's size, while full verification hashes its bytes
 * as well. The same key also authenticates the store's other records, so a lasting key has to be
 * set before anything is sealed or checked.
 */
#include "internal/tools/checkpoint/seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSealSuffix = ".seal";
// Records of the store keep their own version; archive seals moved to v2 when they began to tie
// themselves to their project, and to v3 when they began to say which one, so that a checkpoint of
// a project that moved can be told from one that is not this client's.
constexpr std::string_view kSealVersion = "fenwyr-seal-v1";
constexpr std::string_view kProjectSealVersion = "fenwyr-seal-v2";
constexpr std::string_view kNamedSealVersion = "fenwyr-seal-v3";
// A path of PATH_MAX bytes in hex, and the rest of the line.
constexpr size_t kMaxSealBytes = 2 * 4096 + 256;

// Guards the key below, which stays empty until SetSealKey stores one or Key() makes one up.
base::Mutex key_mu;
std::string seal_key GUARDED_BY(key_mu);

// Hands out a copy, so no caller holds the lock while hashing. With no key set it makes a random
// one, and seals written under that key verify only as long as this process keeps it. If the
// random source fails the key stays empty, which ReadSeal and RecordMac treat as failure, and the
// next call tries again.
std::string Key() {
  base::MutexLock lock(key_mu);
  if (seal_key.empty()) {
    unsigned char b[kSealKeySize];
    if (base::SecureRandom(b, sizeof b)) seal_key.assign(reinterpret_cast<char*>(b), sizeof b);
  }
  return seal_key;
}

std::string ArchiveOf(const std::string& dir, const std::string& id) {
  return dir + "/" + id + ".tar.gz";
}
std::string SealOf(const std::string& dir, const std::string& id) {
  return dir + "/" + id + std::string(kSealSuffix);
}

// The SHA-256 of everything behind `fd` from its start, lower-case hex.
base::Result<std::string> DigestOf(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: init");
  }
  std::vector<char> buf(size_t{256} << 10);
  off_t offset = 0;
  for (;;) {
    // Reading by explicit offset starts at byte 0 wherever the descriptor stands and leaves its
    // position alone.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read archive", errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return base::Fail("sha256: update");
    }
    offset += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return base::Fail("sha256: final");
  return base::HexEncode(out, len);
}

// HMAC-SHA-256 in hex; empty when it fails.
std::string HmacHex(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &len) == nullptr) {
    return {};
  }
  return base::HexEncode(out, len);
}

// The seal's MAC over what it says of the archive; `project` is empty for a seal of v1.
std::string Mac(const std::string& key, std::string_view version, const std::string& project,
                const std::string& id, int64_t size, const std::string& digest) {
  // The fields are joined by newlines in a fixed order. For version v3, project /p, id a and size
  // 12 the message is "fenwyr-seal-v3", "/p", "a", "12" and the digest, one to a line. Changing
  // the order or the separators would invalidate the seals already on disk.
  const std::string tail = id + "\n" + std::to_string(size) + "\n" + digest;
  // An empty project selects the v1 message whatever version was passed, so callers that mean v2
  // or v3 must rule out an empty project first.
  if (project.empty()) return HmacHex(key, std::string(kSealVersion) + "\n" + tail);
  return HmacHex(key, std::string(version) + "\n" + project + "\n" + tail);
}

// What a seal file says, handed out by ReadSeal only after its MAC matched. The size and digest
// are still claims about the archive that the caller has to compare with the file itself.
struct Seal {
  int64_t size = 0;
  std::string digest;
  std::string project;  // empty for a seal of v1
};

// An empty `want` means the HMAC could not be computed and must not match an empty `got`. The
// lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both; it
// takes the same time wherever they differ.
bool SameMac(const std::string& want, std::string_view got) {
  return !want.empty() && want.size() == got.size() &&
         CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// The seal of `id` when it reads and its MAC is this client's. A seal of v2 says its project only
// through its MAC: the paths the check knows of are tried, this project's first.
std::optional<Seal> ReadSeal(const std::string& dir, const std::string& id,
                             const SealCheck& check) {
  // A pipe planted under the seal's name must not be waited on: only a regular file is read.
  UniqueFd fd(::open(SealOf(dir, id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The buffer holds 8448 bytes: 8192 for the path in hex and 256 for the other fields. A longer
  // line is cut, which spoils the MAC at its end, so it is refused.
  std::string buf(kMaxSealBytes, '\0');
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  const auto parts = base::Split(base::TrimSpace(buf), ' ');
  // v1 and v2 lines have four fields (version, size, digest, MAC); v3 has five, with the project
  // in hex before the MAC. The MAC is last in both, which is why `passes` takes the last part.
  const bool named = parts.size() == 5 && parts[0] == kNamedSealVersion;
  if (!named && parts.size() != 4) return std::nullopt;
  if (!named && parts[0] != kSealVersion && parts[0] != kProjectSealVersion) return std::nullopt;
  Seal seal;
  try {
    // Throws for text that is not a number as well as for one out of range; either way the seal
    // counts as unreadable.
    seal.size = std::stoll(parts[1]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  seal.digest = parts[2];
  const std::string key = Key();
  if (key.empty()) return std::nullopt;
  auto passes = [&](std::string_view version, const std::string& project) {
    return SameMac(Mac(key, version, project, id, seal.size, seal.digest), parts.back());
  };
  if (named) {
    auto project = base::HexDecode(parts[3]);
    // An empty project has to be refused before the MAC is tried, since Mac would then build the
    // v1 message and a v1 MAC would pass under a v3 label.
    if (!project || project->empty() || !passes(kNamedSealVersion, *project)) return std::nullopt;
    seal.project = std::move(*project);
    return seal;
  }
  if (parts[0] == kSealVersion) {
    if (!passes(kSealVersion, "")) return std::nullopt;
    return seal;
  }
  std::vector<const std::string*> tried = {&check.project, &check.moved_from};
  if (check.former != nullptr) {
    for (const auto& p : *check.former) tried.push_back(&p);
  }
  for (const std::string* project : tried) {
    // Unset paths are skipped for the same reason: an empty one would test the v1 message instead
    // of a v2 one.
    if (!project->empty() && passes(kProjectSealVersion, *project)) {
      seal.project = *project;
      return seal;
    }
  }
  return std::nullopt;
}

SealState StateOf(const Seal& seal, const SealCheck& check) {
  if (seal.project.empty()) return SealState::kLegacy;
  return seal.project == check.project ? SealState::kBound : SealState::kElsewhere;
}

// Decides whether a seal with a good MAC is acceptable here. With project /new and moved_from
// /old, a seal for /new passes, one for /old passes as a confirmed move, and one for /other passes
// only when `elsewhere` is set. A v1 seal depends on `legacy` alone.
bool Passes(const Seal& seal, const SealCheck& check) {
  switch (StateOf(seal, check)) {
    case SealState::kBound:
      return true;
    case SealState::kLegacy:
      return check.legacy;
    case SealState::kElsewhere:
      return check.elsewhere || (!check.moved_from.empty() && seal.project == check.moved_from);
    case SealState::kNone:
      break;
  }
  return false;
}

// Explains why Passes turned down a seal whose MAC was good; NotOurs covers the seals and archives
// that do not match at all.
base::Error Refusal(const std::string& id, const Seal& seal) {
  if (seal.project.empty()) {
    return base::Error::New(
        "snapshot: checkpoint " + id +
        " was made by an earlier version of the client, which did not tie it to its project, and "
        "the local history does not record its session under this project; it can be compared "
        "but not restored");
  }
  return base::Error::New("snapshot: checkpoint " + id + " was made for " + seal.project +
                          "; it is restored here only once you confirm that this project was "
                          "moved from there");
}

base::Error NotOurs(const std::string& id) {
  return base::Error::New("snapshot: checkpoint " + id + " was not made by this client");
}

base::Status WriteSeal(const std::string& dir, const std::string& id, const std::string& project,
                       int64_t size, const std::string& digest) {
  const std::string mac = Mac(Key(), kNamedSealVersion, project, id, size, digest);
  if (mac.empty()) return base::Fail("hmac failed");
  // The project is written in hex so that a space or newline in its path cannot break the split
  // into fields when the seal is read.
  const std::string text = std::string(kNamedSealVersion) + " " + std::to_string(size) + " " +
                           digest + " " + base::HexEncode(project) + " " + mac + "\n";
  return filex::WriteAtomic(SealOf(dir, id), text, 0600);
}

}  // namespace

// Replaces the key for the whole process: seals and record MACs made under a different key stop
// verifying from here on.
void SetSealKey(std::string key) {
  base::MutexLock lock(key_mu);
  seal_key = std::move(key);
}

// Returns the key without installing it; that takes a call to SetSealKey.
base::Result<std::string> LoadOrCreateSealKey(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
    // Any permission for group or others disqualifies the file: 0600 passes, while 0640 leaves 040
    // after the mask and fails.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(kSealKeySize)) {
      return base::Fail("snapshot: seal key " + path +
                        " is not a private file of the key's size; checkpoints made from now on "
                        "last only as long as this run");
    }
    std::string key(kSealKeySize, '\0');
    if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    return key;
  }
  // Only an absent file leads to a new key. Any other failure, such as a symbolic link under that
  // name, is reported, so an existing key is not replaced and the seals made with it stay
  // verifiable.
  if (errno != ENOENT) return base::Fail(base::ErrnoError("open " + path, errno));
  unsigned char b[kSealKeySize];
  if (!base::SecureRandom(b, sizeof b)) return base::Fail("snapshot: no random source for a key");
  std::string key(reinterpret_cast<char*>(b), sizeof b);
  if (auto st = filex::WriteAtomic(path, key, 0600); !st) return base::Fail(st.error());
  return key;
}

// Gives one spelling per folder, because seals compare projects as plain strings. Links are
// resolved when the path exists; otherwise the absolute path is only tidied, so /p/a/../b/ becomes
// /p/b. The root keeps its single slash.
std::string ProjectIdentity(const std::string& root) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(root), ec);
  if (ec) real = fs::absolute(fs::path(root), ec).lexically_normal();
  std::string out = real.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The project is two levels above its store, and the base folder is one level deeper: both /p/x/y
// and /p/x/y/base give /p.
std::string ProjectOfStore(const std::string& store_dir) {
  fs::path p = fs::path(ProjectIdentity(store_dir));
  if (p.filename() == "base") p = p.parent_path();
  return p.parent_path().parent_path().string();
}

// The archive must be complete by now, since any later change to its bytes makes VerifySealed
// refuse it.
base::Status SealArchive(const std::string& dir, const std::string& id,
                         const std::string& project) {
  if (project.empty()) return base::Fail("snapshot: seal archive: no project");
  UniqueFd fd(::open(ArchiveOf(dir, id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open archive", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat archive", errno));
  auto digest = DigestOf(fd.get());
  if (!digest) return base::Fail(digest.error());
  return WriteSeal(dir, id, project, st.st_size, *digest);
}

// Moves a seal to another project, and an older one to v3, without reading the archive. Size and
// digest are carried over from the old seal, so an archive altered since it was first sealed still
// fails VerifySealed.
base::Status Reseal(const std::string& dir, const std::string& id, const SealCheck& check,
                    const std::string& project) {
  if (project.empty()) return base::Fail("snapshot: seal archive: no project");
  auto seal = ReadSeal(dir, id, check);
  if (!seal) return base::Fail(NotOurs(id));
  if (!Passes(*seal, check)) return base::Fail(Refusal(id, *seal));
  return WriteSeal(dir, id, project, seal->size, seal->digest);
}

// A cheap look for listings: a change that keeps the archive's size goes unnoticed. It reports the
// state without judging it by Passes, and names the project only when it is a different one.
SealLook LookAtSeal(const std::string& dir, const std::string& id, const SealCheck& check) {
  auto seal = ReadSeal(dir, id, check);
  if (!seal) return {};
  struct stat st {};
  if (::lstat(ArchiveOf(dir, id).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != seal->size) {
    return {};
  }
  const SealState state = StateOf(*seal, check);
  return {state, state == SealState::kElsewhere ? seal->project : std::string()};
}

// As cheap as LookAtSeal, but also applies the caller's rules through Passes. Bytes are not
// hashed.
bool SealLooksValid(const std::string& dir, const std::string& id, const SealCheck& check) {
  auto seal = ReadSeal(dir, id, check);
  if (!seal || !Passes(*seal, check)) return false;
  struct stat st {};
  return ::lstat(ArchiveOf(dir, id).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == seal->size;
}

// Checks the very file the caller has open, so what was hashed is what it goes on to read, even if
// the name is pointed at another file meanwhile.
base::Status VerifySealed(const std::string& dir, const std::string& id, int fd,
                          const SealCheck& check) {
  auto seal = ReadSeal(dir, id, check);
  if (!seal) return base::Fail(NotOurs(id));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != seal->size) return base::Fail(NotOurs(id));
  auto digest = DigestOf(fd);
  if (!digest || *digest != seal->digest) return base::Fail(NotOurs(id));
  // Comes after the digest, so the message naming another project is given only for an archive
  // whose bytes match its seal.
  if (!Passes(*seal, check)) return base::Fail(Refusal(id, *seal));
  // The caller may have read from the descriptor already; on success it stands at the start of the
  // archive.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Fail(base::ErrnoError("seek archive", errno));
  return base::Ok();
}

void RemoveSeal(const std::string& dir, const std::string& id) {
  (void)::unlink(SealOf(dir, id).c_str());
}

// The kind goes into the message ahead of the data, so a MAC made for one kind of record does not
// pass for the same data under another. Empty when there is no key or the HMAC fails, and
// RecordMacValid then refuses whatever it is given.
std::string RecordMac(std::string_view kind, std::string_view data) {
  const std::string key = Key();
  if (key.empty()) return {};
  std::string message = std::string(kSealVersion) + "\n" + std::string(kind) + "\n";
  message.append(data);
  return HmacHex(key, message);
}

bool RecordMacValid(std::string_view kind, std::string_view data, std::string_view mac) {
  return SameMac(RecordMac(kind, data), mac);
}

}  // namespace fenwyr::checkpoint
