/*
 * Keeps the state that lets a checkpoint refer to bytes already held by an earlier archive. A Head
 * maps each path to the stat values and holder recorded for it, and each checkpoint to the holders
 * it relies on. WriteHead encodes both maps into two sealed records in the base folder, and
 * ReadHead verifies the seals before it decodes them. CollectBase drops what points at archives
 * that are gone and deletes base archives that nothing names. These functions take no lock
 * themselves, so a sequence of read, collect and write on one folder has to run under a StoreLock.
 */
#include "internal/tools/checkpoint/reuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "internal/base/ids.h"
#include "internal/tools/checkpoint/seal.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::checkpoint {
namespace {

constexpr std::string_view kHeadName = "head";
// Each magic is both the first word of its record and the kind its MAC is made for, so ReadRecord
// refuses a holders record found under the head's name.
constexpr std::string_view kHeadMagic = "fenwyr-head-v1";
constexpr std::string_view kHoldersName = "holders";
constexpr std::string_view kHoldersMagic = "fenwyr-holders-v1";
constexpr std::string_view kUnchangedMagic = "fenwyr-unchanged-v1";
constexpr std::string_view kBaseFolder = "base";
constexpr std::string_view kArchiveEnding = ".tar.gz";
constexpr int64_t kMaxHeadBytes = int64_t{256} << 20;

int64_t Ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Fields are "<length>:<bytes>", so that names may hold any byte.
void Put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}
void Put(std::string& out, int64_t n) { Put(out, std::to_string(n)); }

// A cursor over encoded text: a successful call moves rest_ on. After a failure part of a row may
// be consumed, so callers give up on the whole text. The views handed out point into that text and
// must not outlive it.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  bool AtEnd() const { return rest_.empty(); }
  bool Char(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Given "3:abcX" this yields "abc" and leaves "X"; on failure nothing is consumed.
  bool Text(std::string_view* out) {
    size_t len = 0;
    auto [p, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), len);
    if (ec != std::errc() || p == rest_.data() + rest_.size() || *p != ':') return false;
    const size_t used = static_cast<size_t>(p - rest_.data()) + 1;
    // Compared by subtraction because used + len could overflow for a huge stated length.
    if (rest_.size() - used < len) return false;
    *out = rest_.substr(used, len);
    rest_.remove_prefix(used + len);
    return true;
  }
  template <typename N>
  bool Number(N* out) {
    std::string_view t;
    if (!Text(&t)) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return ec == std::errc() && p == t.data() + t.size();
  }

 private:
  std::string_view rest_;
};

// Rows carry no field names: Decode reads the same fields in the same order, so the two must
// change together. A row starts like "F5:a.txt5:pre-1" for path a.txt held by pre-1.
std::string EncodeFiles(const Head& head) {
  std::string out;
  out.reserve(head.files.size() * 96);
  for (const auto& [path, f] : head.files) {
    // "C": a file checked by its content, its digest last.
    out += f.digest.empty() ? 'F' : 'C';
    Put(out, path);
    Put(out, f.holder);
    Put(out, f.size);
    Put(out, f.mtime_ns);
    Put(out, f.ctime_ns);
    // Unsigned 64-bit values skip the int64_t overload, which would write a value above its range
    // as negative, and Number refuses a minus sign for an unsigned type.
    Put(out, std::to_string(f.ino));
    Put(out, std::to_string(f.dev));
    Put(out, f.mode);
    if (!f.digest.empty()) Put(out, f.digest);
    out += '\n';
  }
  return out;
}

std::string EncodeHolders(const Head& head) {
  std::string out;
  for (const auto& [id, holders] : head.holders) {
    for (const auto& h : holders) {
      out += 'H';
      Put(out, id);
      Put(out, h);
      out += '\n';
    }
  }
  return out;
}

// Takes rows of either record and fills the matching map; ReadHead checks that the other map
// stayed empty. On false the head may hold the rows read so far, so the caller must discard it.
bool Decode(std::string_view body, Head& head) {
  Fields in(body);
  while (!in.AtEnd()) {
    const bool checked = in.Char('C');
    if (checked || in.Char('F')) {
      std::string_view path, holder, digest;
      HeadFile f;
      if (!in.Text(&path) || !in.Text(&holder) || !in.Number(&f.size) || !in.Number(&f.mtime_ns) ||
          !in.Number(&f.ctime_ns) || !in.Number(&f.ino) || !in.Number(&f.dev) ||
          !in.Number(&f.mode) || (checked && (!in.Text(&digest) || digest.empty())) ||
          !in.Char('\n')) {
        return false;
      }
      f.holder = std::string(holder);
      f.digest = std::string(digest);
      head.files[std::string(path)] = std::move(f);
    } else if (in.Char('H')) {
      std::string_view id, holder;
      if (!in.Text(&id) || !in.Text(&holder) || !in.Char('\n')) return false;
      head.holders[std::string(id)].insert(std::string(holder));
    } else {
      return false;
    }
  }
  return true;
}

base::Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st {};
  // Checked on the open descriptor, so type and size belong to the file that is read, and the
  // limit holds before memory is allocated for it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    return base::Fail("snapshot: " + path + " is not a record of the store");
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::ErrnoError("read " + path, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return data;
}

bool IsDirNoLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HeadFile HeadFileOf(const struct stat& st, std::string holder) {
  return {static_cast<int64_t>(st.st_size),
          Ns(st.st_mtim),
          Ns(st.st_ctim),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint32_t>(st.st_mode),
          std::move(holder)};
}

// Holder and digest take no part. The change time catches a file rewritten at the same size with
// its mtime set back, since a program cannot choose ctime as it can mtime.
bool SameAs(const HeadFile& f, const struct stat& st) {
  return f.size == static_cast<int64_t>(st.st_size) && f.mtime_ns == Ns(st.st_mtim) &&
         f.ctime_ns == Ns(st.st_ctim) && f.ino == static_cast<uint64_t>(st.st_ino) &&
         f.dev == static_cast<uint64_t>(st.st_dev) && f.mode == static_cast<uint32_t>(st.st_mode);
}

// Both stamps must lie before the margin, strictly: with a start of 1000 and a margin of 100, 899
// passes and 900 does not. On a coarse clock, a file touched nearer the start could change again
// without its stamps showing it.
bool SettledBefore(const struct stat& st, int64_t started_ns, int64_t margin_ns) {
  return Ns(st.st_mtim) < started_ns - margin_ns && Ns(st.st_ctim) < started_ns - margin_ns;
}

bool DatedAfter(const struct stat& st, int64_t started_ns) {
  return Ns(st.st_mtim) > started_ns || Ns(st.st_ctim) > started_ns;
}

bool ChangeSettledBefore(const struct stat& st, int64_t started_ns, int64_t margin_ns) {
  return Ns(st.st_ctim) < started_ns - margin_ns;
}

struct ContentDigest::Ctx {
  EVP_MD_CTX* md = nullptr;
};

// A failure here is kept in ok_ rather than thrown; Update then does nothing and Hex returns an
// empty string.
ContentDigest::ContentDigest() : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  ok_ = ctx_->md != nullptr && EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1;
}

ContentDigest::~ContentDigest() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void ContentDigest::Update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1;
}

// Works once: finishing the hash clears ok_, so a second call returns an empty string. Callers
// have to read empty as a failure, not as a digest.
std::string ContentDigest::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_->md, out, &len) != 1) return {};
  ok_ = false;
  return base::HexEncode(out, len);
}

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor moves. A
// read error gives an empty string, not the digest of a part.
std::string DigestOfFile(int fd) {
  ContentDigest digest;
  std::string buf(size_t{256} << 10, '\0');
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
  }
  return digest.Hex();
}

namespace {

// A sealed record of the base folder: "<kind> <mac>" on the first line, the body after it.
bool ReadRecord(const std::string& base_dir, std::string_view name, std::string_view kind,
                Head& into) {
  auto text = ReadSmallFile(base_dir + "/" + std::string(name), kMaxHeadBytes);
  if (!text) return false;
  const std::string_view all = *text;
  const size_t nl = all.find('\n');
  if (nl == std::string_view::npos) return false;
  const std::string_view first = all.substr(0, nl);
  const std::string_view body = all.substr(nl + 1);
  if (!first.starts_with(std::string(kind) + " ")) return false;
  // The MAC is checked before Decode, so rows are parsed only from a body that was sealed.
  if (!RecordMacValid(kind, body, first.substr(kind.size() + 1))) return false;
  return Decode(body, into);
}

std::string Sealed(std::string_view kind, const std::string& body) {
  const std::string mac = RecordMac(kind, body);
  if (mac.empty()) return {};
  std::string text = std::string(kind) + " " + mac + "\n";
  text += body;
  return text;
}

// Written beside the target and renamed over it, without waiting for the disk.
base::Status WriteUnsynced(const std::string& path, std::string_view data) {
  // The name is fixed, so two writers of one record would share this file; the caller has to keep
  // them apart.
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + tmp, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      (void)::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write " + tmp, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (auto st = fd.Close(); !st) return st;
  // Since nothing is synced, a crash can leave the target with incomplete bytes; the MAC then
  // fails to match and ReadHead treats the record as absent.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + tmp, errno));
  }
  return base::Ok();
}

}  // namespace

// The two records fail separately. Without a valid head record the file map is empty; without a
// valid holders record *holders_known is false, and the empty holder map then means "unknown", not
// "no holders".
Head ReadHead(const std::string& base_dir, bool* holders_known) {
  Head head;
  if (!ReadRecord(base_dir, kHeadName, kHeadMagic, head) || !head.holders.empty()) {
    head = {};
  }
  Head holders;
  *holders_known =
      ReadRecord(base_dir, kHoldersName, kHoldersMagic, holders) && holders.files.empty();
  if (*holders_known) head.holders = std::move(holders.holders);
  return head;
}

base::Status WriteHead(const std::string& base_dir, const Head& head, bool files_changed) {
  // The holders first: a checkpoint they do not name could lose its holders to a deletion.
  const std::string holders = Sealed(kHoldersMagic, EncodeHolders(head));
  if (holders.empty()) return base::Fail("snapshot: no key to seal the store's head");
  if (auto st = WriteUnsynced(base_dir + "/" + std::string(kHoldersName), holders); !st) return st;
  if (!files_changed) return base::Ok();
  const std::string files = Sealed(kHeadMagic, EncodeFiles(head));
  if (files.empty()) return base::Fail("snapshot: no key to seal the store's head");
  return WriteUnsynced(base_dir + "/" + std::string(kHeadName), files);
}

std::string EncodeUnchanged(const std::vector<UnchangedFile>& files) {
  // The holders once each ("h", numbered in order), the files by a holder's number ("U").
  std::string out = std::string(kUnchangedMagic) + "\n";
  out.reserve(files.size() * 48);
  std::unordered_map<std::string_view, int64_t> numbers;
  std::string body;
  body.reserve(files.size() * 40);
  for (const auto& f : files) {
    // The size is read before the insertion, so numbers start at 0. Files held by pre-1, pre-2 and
    // pre-1 give two "h" lines and the numbers 0, 1 and 0.
    auto [it, fresh] = numbers.try_emplace(f.holder, static_cast<int64_t>(numbers.size()));
    if (fresh) {
      out += 'h';
      Put(out, f.holder);
      out += '\n';
    }
    body += 'U';
    Put(body, f.path);
    Put(body, it->second);
    Put(body, f.size);
    Put(body, f.mode);
    Put(body, f.mtime);
    body += '\n';
  }
  // Holder lines come first, as DecodeUnchanged resolves a number against the holders read so far.
  return out + body;
}

base::Result<std::vector<UnchangedFile>> DecodeUnchanged(std::string_view text) {
  const std::string magic = std::string(kUnchangedMagic) + "\n";
  const auto unreadable = [] { return base::Fail("snapshot: unreadable list of unchanged files"); };
  if (!text.starts_with(magic)) return unreadable();
  std::vector<std::string> holders;
  std::vector<UnchangedFile> out;
  Fields in(text.substr(magic.size()));
  while (!in.AtEnd()) {
    std::string_view path, holder;
    size_t number = 0;
    if (in.Char('h')) {
      if (!in.Text(&holder) || !in.Char('\n')) return unreadable();
      holders.emplace_back(holder);
      continue;
    }
    UnchangedFile f;
    if (!in.Char('U') || !in.Text(&path) || !in.Number(&number) || number >= holders.size() ||
        !in.Number(&f.size) || !in.Number(&f.mode) || !in.Number(&f.mtime) || !in.Char('\n')) {
      return unreadable();
    }
    f.path = std::string(path);
    f.holder = holders[number];
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::string> BaseDir(const std::string& store_dir, bool create) {
  const std::string dir = store_dir + "/" + std::string(kBaseFolder);
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir " + dir, errno));
  }
  // A project may ship this name as a link; the store's records are never written through one.
  if (!IsDirNoLink(dir))
    return base::Fail(base::Error::WithCause(dir + " is not a directory", filex::kNotExist));
  return dir;
}

// Waits until the lock is free. The lock belongs to this open descriptor, so a second Acquire on
// the same folder waits even within one process, and a thread that already holds it would wait for
// itself. Closing the descriptor releases it.
base::Result<StoreLock> StoreLock::Acquire(const std::string& base_dir) {
  const std::string path = base_dir + "/lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("lock " + path, errno));
  }
  return StoreLock(std::move(fd));
}

// head.holders must be complete, since a base archive named by neither map is deleted. If
// pre-2.tar.gz is gone from the store, its row goes; pre-1.tar.gz in the base folder follows
// unless another checkpoint or a file entry still names pre-1. The result tells whether file
// entries were dropped, which fits the files_changed argument of WriteHead.
bool CollectBase(const std::string& store_dir, const std::string& base_dir, Head& head) {
  for (auto it = head.holders.begin(); it != head.holders.end();) {
    const std::string archive = store_dir + "/" + it->first + std::string(kArchiveEnding);
    struct stat st {};
    it = ::lstat(archive.c_str(), &st) == 0 ? std::next(it) : head.holders.erase(it);
  }
  // A holder removed behind the store's back cannot stand for anything.
  std::unordered_map<std::string_view, bool> present;
  auto exists = [&](const std::string& id) {
    auto [it, fresh] = present.try_emplace(id, false);
    if (fresh) {
      struct stat st {};
      const std::string file = id + std::string(kArchiveEnding);
      it->second = ::lstat((store_dir + "/" + file).c_str(), &st) == 0 ||
                   ::lstat((base_dir + "/" + file).c_str(), &st) == 0;
    }
    return it->second;
  };
  const bool forgot = std::erase_if(head.files, [&](const auto& entry) {
                        return !exists(entry.second.holder);
                      }) != 0;
  // Built after both maps were pruned, so that dropped rows no longer keep an archive alive.
  std::unordered_set<std::string_view> named;
  for (const auto& [path, f] : head.files) named.insert(f.holder);
  for (const auto& [id, holders] : head.holders) named.insert(holders.begin(), holders.end());
  DIR* d = ::opendir(base_dir.c_str());
  if (d == nullptr) return forgot;
  // Names are gathered first and the files removed after closedir, so the folder is not changed
  // while readdir walks it.
  std::vector<std::string> unnamed;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(kArchiveEnding)) continue;
    std::string id(name.substr(0, name.size() - kArchiveEnding.size()));
    if (named.count(id) == 0) unnamed.push_back(std::move(id));
  }
  ::closedir(d);
  for (const auto& id : unnamed) {
    std::string archive = base_dir;
    archive += "/";
    archive += id;
    archive += kArchiveEnding;
    (void)::unlink(archive.c_str());
    RemoveSeal(base_dir, id);
  }
  return forgot;
}

}  // namespace fenwyr::checkpoint
