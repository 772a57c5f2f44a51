// The download: the installed executable as the basis (when it proves to be a signed release),
// the chunks the cache lacks fetched by four workers, and the new executable rebuilt from the
// cache in manifest order into a temporary file that takes its name only once verified.

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/updatechunks/chunks.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::selfupdate {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// The first error of the download's workers; later ones are dropped.
class ErrorSlot {
 public:
  // True when this error took the slot.
  bool Offer(const Error& err) {
    // An empty err_ means that no error has come yet. Workers stopped by the cancellation may
    // offer errors of their own, but by then the slot holds the one that caused it.
    base::MutexLock lock(mu_);
    if (!err_.empty()) return false;
    err_ = err;
    return true;
  }
  Error Get() {
    base::MutexLock lock(mu_);
    return err_;
  }

 private:
  base::Mutex mu_;
  Error err_ GUARDED_BY(mu_);
};

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A download holds a lock on its temporary file for as long as it writes it: one that nobody holds
// was left by a download that ended without removing it (a crash, a kill). One younger than this
// may be one whose download has made it and not locked it yet.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// True for the name StagedFile gives a temporary of `output_name`: the id as base::NewID makes
// it, 32 lower-case hex digits or, without a random source, decimal digits.
bool IsTemporaryOf(std::string_view name, std::string_view output_name) {
  // For the output "app", ".app-12.tmp" loses the dot and the name, which leaves "-12.tmp"; taking
  // off the dash and the suffix gives the id "12", accepted as decimal. ".app-x-12.tmp" leaves
  // "x-12" and is refused, so the temporaries of an output named "app-x" are not taken for those
  // of "app".
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(output_name)) return false;
  name.remove_prefix(output_name.size());
  if (!name.starts_with('-') || !name.ends_with(kSuffix)) return false;
  const std::string_view id = name.substr(1, name.size() - 1 - kSuffix.size());
  if (id.empty() || id.size() > 32) return false;
  const bool hex = id.size() == 32 && id.find_first_not_of("0123456789abcdef") == id.npos;
  return hex || id.find_first_not_of("0123456789") == id.npos;
}

// Best effort: a stray that cannot be removed must not stop the download.
void RemoveStaleTemporaries(const std::string& dir, const std::string& output_name) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // The modification time must be strictly older than this: a file written 61 seconds ago
  // qualifies, one written 60 seconds ago does not.
  const time_t before = ::time(nullptr) - std::chrono::seconds(kStaleTemporaryAge).count();
  while (const dirent* e = ::readdir(d)) {
    if (!IsTemporaryOf(e->d_name, output_name)) continue;
    // O_NOFOLLOW and O_NONBLOCK keep a link from being followed and a FIFO of that name from
    // stalling the download. The type is checked after the open.
    const int fd =
        ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Removed while locked here, so that no download takes it up meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// A temporary file beside the output that becomes the output only when Publish is called.
class StagedFile {
 public:
  // Clears old strays, then creates and locks a new temporary. The object returned owns both the
  // descriptor and the name, and its destructor removes the file unless Publish has renamed it.
  static Result<std::unique_ptr<StagedFile>> Create(const std::string& output) {
    const fs::path out(output);
    std::string dir = out.parent_path().string();
    if (dir.empty()) dir = ".";
    RemoveStaleTemporaries(dir, out.filename().string());
    // It sits in the output's own directory because rename cannot cross filesystems and replaces
    // the output in one step within one.
    const std::string temp =
        (fs::path(dir) / ("." + out.filename().string() + "-" + base::NewID() + ".tmp")).string();
    // O_EXCL makes sure that the file is new. Mode 0600 keeps it private and not executable until
    // Publish.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(base::ErrnoError("selfupdate: create " + temp, errno));
    // Held until the file is closed: how a later download tells this one is still under way.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(base::ErrnoError("selfupdate: lock " + temp, err));
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<StagedFile>(new StagedFile(output, dir, temp, fd));
  }
  ~StagedFile() {
    // After Publish has taken the descriptor fd_ is -1, and there is nothing left to close.
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(temp_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Status Write(std::string_view bytes) {
    // WriteAll gives the error number as its result, with 0 for success, so errno is not read
    // here.
    if (int err = filex::WriteAll(fd_, bytes); err != 0) {
      return Fail(base::ErrnoError("selfupdate: write " + temp_, err));
    }
    return Ok();
  }

  // Flushed, made executable, renamed over the output, and the directory flushed.
  Status Publish() {
    // The content is flushed before the rename; otherwise a crash could leave the output's name on
    // a file whose data never reached the disk.
    if (::fsync(fd_) != 0) return Fail(base::ErrnoError("selfupdate: sync " + temp_, errno));
    if (::fchmod(fd_, 0755) != 0)
      return Fail(base::ErrnoError("selfupdate: chmod " + temp_, errno));
    // Given up before the close, so that the destructor does not close the same number again if
    // close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(base::ErrnoError("selfupdate: close " + temp_, errno));
    if (::rename(temp_.c_str(), output_.c_str()) != 0) {
      return Fail(base::ErrnoError("selfupdate: rename " + temp_ + " to " + output_, errno));
    }
    // Set before the directory is flushed: the temporary name is already gone, so the destructor
    // has nothing to remove. If that flush fails, Publish returns an error with the new output in
    // place.
    published_ = true;
    // A directory that cannot be opened is passed over, while one that opens but fails to sync is
    // reported.
    if (const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      const int rc = ::fsync(dfd);
      const int err = errno;
      ::close(dfd);
      if (rc != 0) return Fail(base::ErrnoError("selfupdate: sync " + dir_, err));
    }
    return Ok();
  }

 private:
  StagedFile(std::string output, std::string dir, std::string temp, int fd)
      : output_(std::move(output)), dir_(std::move(dir)), temp_(std::move(temp)), fd_(fd) {}

  std::string output_;
  std::string dir_;
  std::string temp_;
  int fd_;
  bool published_ = false;
};

}  // namespace

// The raw hash is left out because the caller has already matched the two chunks by it. The
// encoded hash is compared without regard to case, as hexadecimal may come in either; the path
// must match exactly.
bool SameChunkObject(const updatefeed::Chunk& a, const updatefeed::Chunk& b) {
  return a.raw_size == b.raw_size && a.encoded_size == b.encoded_size &&
         base::EqualFoldASCII(a.encoded_sha256, b.encoded_sha256) && a.path == b.path;
}

// Checks every chunk's sizes and hash and builds two lists: hashes follows the input position by
// position, repeats included, and unique holds each chunk once in order of first appearance. For
// A, B, A, hashes is A, B, A and unique is A, B; the third chunk is compared with unique[0]. An
// empty input gives an empty plan.
Result<ChunkPlan> DeduplicateChunks(const std::vector<updatefeed::Chunk>& chunks) {
  ChunkPlan plan;
  plan.hashes.reserve(chunks.size());
  std::unordered_map<updatechunks::Hash, size_t> first;  // hash -> its position in plan.unique
  for (size_t i = 0; i < chunks.size(); ++i) {
    const updatefeed::Chunk& c = chunks[i];
    if (c.raw_size < 1 || c.raw_size > updatechunks::kMaxRawBlockSize) {
      return Fail("selfupdate: chunk " + std::to_string(i) + " raw size outside supported range");
    }
    if (c.encoded_size < 1 || c.encoded_size > updatechunks::kMaxEncodedBlockSize) {
      return Fail("selfupdate: chunk " + std::to_string(i) +
                  " encoded size outside supported range");
    }
    auto hash = updatechunks::ParseHash(c.sha256);
    if (!hash) {
      return Fail(
          Error::Wrap("selfupdate: chunk " + std::to_string(i) + " raw hash", hash.error()));
    }
    plan.hashes.push_back(*hash);
    auto [it, inserted] = first.emplace(*hash, plan.unique.size());
    if (inserted) {
      plan.unique.push_back(c);
    } else if (!SameChunkObject(plan.unique[it->second], c)) {
      return Fail("selfupdate: conflicting metadata for raw chunk " + hash->String());
    }
  }
  return plan;
}

// Has three outcomes: true as soon as one candidate's manifest matches the executable, false when
// at least one manifest was fetched but none matched, and an error when none could be fetched. A
// failed fetch only moves on to the next URL, with its message kept for that error.
Result<bool> Provider::Impl::SignedBasisMatches(const base::Context& ctx, Fetcher& fetcher,
                                                std::string_view version) const {
  bool verified = false;
  std::vector<std::string> failures;
  for (const URL& url : ReleaseCandidateURLs(version)) {
    auto found = FetchReleaseAt(ctx, fetcher, version, url);
    if (!found) {
      // A cancelled context would fail the remaining candidates too, so it is returned as itself
      // and not listed as a failed fetch.
      if (ctx.Done()) return Fail(ctx.Err());
      failures.push_back(url.DecodedPath() + ": " + found.error().message());
      continue;
    }
    auto same = FileSHA256Equals(ctx, executable, found->manifest.artifact.size,
                                 found->manifest.artifact.sha256);
    // A failure to compare is not tied to one candidate, so it ends the search.
    if (!same) return Fail(same.error());
    if (*same) return true;
    verified = true;
  }
  if (verified) return false;
  return Fail("selfupdate: fetch current release candidates: " + JoinLines(failures));
}

// Fills the cache from the installed executable, so that Rebuild has less to fetch. The first
// version whose signed release matches is scanned and ends the loop. Finding no match is still Ok
// with *used false, whereas a failure to read the matching executable or to store its chunks is an
// error.
Status Provider::Impl::PrepareBasis(const base::Context& ctx, const Release& release,
                                    const ChunkPlan& plan, bool* used) const {
  *used = false;
  const std::string current = CanonicalVersion(release.metadata.current_version);
  if (current.empty()) return Fail("selfupdate: current version missing");
  // Built from the new release's hashes; the scan looks up each chunk of the old executable in it.
  const std::unordered_set<updatechunks::Hash> needed(plan.hashes.begin(), plan.hashes.end());
  const int64_t size = release.metadata.manifest->artifact.size;
  Fetcher fetcher;
  for (const std::string& version : SignedBasisVersions(current, release.version)) {
    auto matched = SignedBasisMatches(ctx, fetcher, version);
    // An executable that is not byte for byte a signed release (a build of one's own, a damaged
    // or patched file, a release the feed no longer holds) is no basis: then every chunk is
    // fetched, which the manifest's digests check just the same.
    if (!matched) {
      if (ctx.Done()) return Fail(ctx.Err());
      continue;
    }
    if (!*matched) continue;
    Report(Progress{.stage = "verifying-basis", .total = size, .payload_total_bytes = size});
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Error::Wrap("selfupdate: open executable", base::ErrnoError(executable, errno)));
    }
    const updatechunks::Cache cache(cache_dir);
    // Only what the new release uses is worth a place in the cache.
    auto scanned = updatechunks::Scan(
        updatechunks::FileReader(fd),
        [&](std::string_view bytes, const updatechunks::ScanChunk& chunk) -> Status {
          // Checked once per chunk, so that a cancellation stops the scan of a large executable
          // early.
          if (ctx.Done()) return Fail(ctx.Err());
          if (!needed.contains(chunk.hash)) return Ok();
          auto stored = cache.PutRaw(bytes);
          if (!stored) return Fail(stored.error());
          return Ok();
        });
    // Closed before either result is looked at, so that a failed scan does not leak the
    // descriptor. When both fail, the scan's error stays the cause and the close is added to its
    // message.
    const bool closed = ::close(fd) == 0;
    if (!scanned && !closed) {
      return Fail(Error::WithCause(scanned.error().message() + "\nselfupdate: close executable",
                                   scanned.error()));
    }
    if (!scanned) return Fail(scanned.error());
    if (!closed) return Fail("selfupdate: close executable");
    *used = true;
    return Ok();
  }
  return Ok();
}

// Fetches each distinct chunk once with a fixed set of workers. The first failure cancels the
// others, and its error is the one returned.
Status Provider::Impl::DownloadMissing(const base::Context& ctx,
                                       const std::vector<updatefeed::Chunk>& missing) const {
  if (missing.empty()) return Ok();
  // Checks the sizes again and drops repeats, so that the network total below counts each transfer
  // once.
  auto plan = DeduplicateChunks(missing);
  if (!plan) return Fail(plan.error());
  const std::vector<updatefeed::Chunk>& chunks = plan->unique;
  auto derived = base::Context::WithCancel(ctx);
  const base::Context work = derived.first;
  const base::CancelFunc& cancel = derived.second;
  TransferCounters counters;
  // Counts encoded sizes, since these are the bytes transferred; raw sizes are used for the
  // payload figures in Rebuild.
  for (const updatefeed::Chunk& c : chunks) counters.network_total += c.encoded_size;
  std::atomic<size_t> next{0};
  ErrorSlot slot;
  {
    // A chunk is handed out only when a worker is free.
    std::vector<std::jthread> workers;
    workers.reserve(kDownloadWorkers);
    for (int w = 0; w < kDownloadWorkers; ++w) {
      workers.emplace_back([&] {
        Fetcher fetcher;
        for (;;) {
          if (work.Done()) return;
          // fetch_add gives each index to one worker only. With 10 chunks and 4 workers, next ends
          // at 14 after a run without errors, because each worker draws one index past the end
          // before it stops.
          const size_t i = next.fetch_add(1);
          if (i >= chunks.size()) return;
          auto st = DownloadChunk(work, fetcher, &counters, chunks[i]);
          if (!st) {
            // The error is stored before the cancellation, so an error caused by the cancellation
            // cannot take its place.
            if (slot.Offer(st.error())) cancel();
            return;
          }
        }
      });
    }
  }
  // The workers were joined at the end of the block above, so the slot is final. The context is
  // checked next because workers that saw a cancellation return without offering an error.
  if (Error err = slot.Get(); !err.empty()) return Fail(err);
  if (ctx.Done()) return Fail(ctx.Err());
  return Ok();
}

// Brings all the chunks into the cache, then reads them back in manifest order into the sink. The
// sink receives bytes before the whole digest is known, so its output must not be used until
// Rebuild has succeeded. The artifact's signature is left to the caller, which gets the raw digest
// for it.
Result<Provider::Impl::Rebuilt> Provider::Impl::Rebuild(const base::Context& ctx,
                                                        const Release& release,
                                                        const ChunkSink& sink,
                                                        const ByteProgressFunc& on_bytes) const {
  if (!release.metadata.release) return Fail("selfupdate: signed release metadata missing");
  if (!release.metadata.manifest) return Fail("selfupdate: signed manifest metadata missing");
  const updatefeed::Manifest& manifest = *release.metadata.manifest;
  const std::string current = CanonicalVersion(release.metadata.current_version);
  if (current.empty()) return Fail("selfupdate: current version missing");
  {
    // Held for this check only, so that the lock is not kept through the transfers.
    base::ReaderMutexLock lock(mu);
    if (auto st = AllowedOver(CanonicalVersion(release.version), current, allowed_older); !st) {
      return Fail(st.error());
    }
  }
  auto plan = DeduplicateChunks(manifest.chunks);
  if (!plan) return Fail(plan.error());
  bool basis_used = false;
  if (auto st = PrepareBasis(ctx, release, *plan, &basis_used); !st) return Fail(st.error());

  const updatechunks::Cache cache(cache_dir);
  const int64_t size = manifest.artifact.size;
  // Remembers for each hash whether the cache holds it, so a repeated chunk is read only once
  // here. Reused bytes count each use: with A of 100 bytes cached and B of 50 missing, the
  // sequence A, B, A gives 200 reused bytes.
  std::unordered_map<updatechunks::Hash, bool> available;
  int64_t reused = 0;
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    const updatechunks::Hash& hash = plan->hashes[i];
    auto [it, first] = available.emplace(hash, false);
    if (first) {
      auto raw = cache.GetRaw(hash);
      if (raw) {
        if (static_cast<int64_t>(raw->size()) != manifest.chunks[i].raw_size) {
          return Fail("selfupdate: CAS chunk size conflicts with signed metadata");
        }
        it->second = true;
      } else if (base::Is(raw.error(), updatechunks::kCorruptBlock)) {
        // A corrupt block is removed and its chunk stays marked as unavailable, so it is fetched
        // again. If the removal fails, the rebuild stops, with both messages in the error.
        if (auto removed = cache.RemoveCorrupt(hash); !removed) {
          return Fail(Error::WithCause(raw.error().message() + "\n" + removed.error().message(),
                                       raw.error()));
        }
      } else if (!base::Is(raw.error(), filex::kNotExist)) {
        return Fail(raw.error());
      }
    }
    if (it->second) reused += manifest.chunks[i].raw_size;
  }
  Report(Progress{.stage = "scanning",
                  .current = reused,
                  .total = size,
                  .reused_bytes = reused,
                  .payload_total_bytes = size});

  std::vector<updatefeed::Chunk> missing;
  std::unordered_set<updatechunks::Hash> listed;
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    const updatechunks::Hash& hash = plan->hashes[i];
    // The loop above has entered every hash, so this lookup adds none. The listed set keeps a
    // repeated chunk from being requested twice.
    if (!available[hash] && listed.insert(hash).second) missing.push_back(manifest.chunks[i]);
  }
  if (auto st = DownloadMissing(ctx, missing); !st) return Fail(st.error());

  Report(Progress{.stage = "reconstructing",
                  .total = size,
                  .reused_bytes = reused,
                  .payload_total_bytes = size});
  // Hashed as the chunks go to the sink, so the digest covers the same bytes in the same order
  // without a second read of the output.
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("selfupdate: cannot hash the reconstructed artifact");
  }
  int64_t written = 0;
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto hash = updatechunks::ParseHash(manifest.chunks[i].sha256);
    if (!hash) return Fail(hash.error());
    // Reused and fetched chunks both come from the cache here, one at a time, so the whole
    // artifact is not held in memory.
    auto raw = cache.GetRaw(*hash);
    if (!raw) return Fail(raw.error());
    if (static_cast<int64_t>(raw->size()) != manifest.chunks[i].raw_size) {
      return Fail("selfupdate: reconstructed chunk size mismatch");
    }
    if (auto st = sink(*raw); !st) return Fail(st.error());
    EVP_DigestUpdate(md.get(), raw->data(), raw->size());
    written += static_cast<int64_t>(raw->size());
    if (on_bytes) on_bytes(written, size);
    Report(Progress{.stage = "reconstructing",
                    .current = written,
                    .total = size,
                    .reused_bytes = reused,
                    .payload_written_bytes = written,
                    .payload_total_bytes = size});
  }
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  // The chunk hashes cover the pieces; this covers the whole, including their order and total
  // size. A manifest without chunks passes only if its size is 0 and its hash is that of empty
  // input.
  if (written != size || !base::EqualFoldASCII(base::HexEncode(digest), manifest.artifact.sha256)) {
    return Fail("selfupdate: reconstructed artifact hash mismatch");
  }
  return Rebuilt{std::move(digest), reused};
}

// Rebuilds into a temporary file, checks the signature, and only then publishes. An error before
// the rename leaves the existing output untouched, and the staged file's destructor removes the
// temporary.
Status Provider::Download(const base::Context& ctx, const Release& release,
                          const std::string& output_path, const ByteProgressFunc& on_bytes) {
  const Impl& p = *impl_;
  auto staged = StagedFile::Create(output_path);
  if (!staged) return Fail(staged.error());
  auto rebuilt = p.Rebuild(
      ctx, release, [&](std::string_view bytes) { return (*staged)->Write(bytes); }, on_bytes);
  if (!rebuilt) return Fail(rebuilt.error());
  // Rebuild has already refused a release without a manifest, so the pointer may be used here.
  const updatefeed::Artifact& artifact = release.metadata.manifest->artifact;
  auto signature = DecodeSignature(artifact.signature);
  // The signed message is the 32-byte raw digest, not the file's content or the digest's
  // hexadecimal text.
  if (!signature || !VerifyEd25519(p.public_key, rebuilt->digest, *signature)) {
    return Fail("selfupdate: reconstructed artifact signature invalid");
  }
  if (auto st = (*staged)->Publish(); !st) return Fail(st.error());
  // The cache keeps what this release is made of and nothing of those before it: the client
  // that runs it takes the rest from its own executable.
  std::unordered_set<updatechunks::Hash> keep;
  // Rebuild has parsed these same hashes, so none is dropped by the condition here.
  for (const updatefeed::Chunk& c : release.metadata.manifest->chunks) {
    if (auto h = updatechunks::ParseHash(c.sha256)) keep.insert(*h);
  }
  // Runs only after publishing: a download that fails earlier returns before this point, and its
  // chunks stay cached for the next attempt.
  updatechunks::Cache(p.cache_dir).Prune([&](const updatechunks::Hash& h) {
    return keep.contains(h);
  });
  // Sent after Publish, so a listener that sees "complete" can count on the output being in place.
  p.Report(Progress{.stage = "complete",
                    .current = artifact.size,
                    .total = artifact.size,
                    .reused_bytes = rebuilt->reused,
                    .payload_written_bytes = artifact.size,
                    .payload_total_bytes = artifact.size});
  return Ok();
}

// Rebuild does not depend on blocks kept from an earlier download: it treats an absent chunk as
// missing, and PrepareBasis can supply chunks from the installed executable.
void Provider::Installed() { updatechunks::Cache(impl_->cache_dir).RemoveBlocks(); }

}  // namespace fenwyr::selfupdate
