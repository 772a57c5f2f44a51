#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/update/updatechunks/chunks.h"
#include "internal/update/updatechunks/fastcdc.h"

namespace fenwyr::updatechunks {
Hash Hash::Of(std::string_view data) {
  Bytes out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return Hash(out);
}

std::string Hash::String() const { return base::HexEncode(bytes_.data(), bytes_.size()); }

base::Result<Hash> ParseHash(std::string_view text) {
  if (text.size() != 2 * Hash::kSize) {
    return base::Fail("updatechunks: SHA-256 hash must contain 64 hexadecimal characters");
  }
  const std::optional<std::string> decoded = base::HexDecode(text);
  if (!decoded) return base::Fail("updatechunks: invalid SHA-256 hash");
  Hash::Bytes bytes;
  std::memcpy(bytes.data(), decoded->data(), bytes.size());
  return Hash(bytes);
}

namespace {

// What the cutter hands to the hasher: a block of the stream and the chunks cut in it.
struct Block {
  std::vector<char> data;
  size_t size = 0;                                // bytes of data in use
  int64_t offset = 0;                             // where data[0] lies in the stream
  std::vector<std::pair<size_t, size_t>> chunks;  // start in data, length
  base::Error err;                                // the reader's; the block is the last
  bool last = false;
};

// The blocks go round between the cutter and the hasher, so that each works while the other does
// and the cutter may run a few blocks ahead. One holds the chunks cut in it and the start of the
// next one: 32 MiB in all.
constexpr size_t kBlockSize = 2 * kScanMaxSize;
constexpr size_t kBlocks = 4;

class Handover {
 public:
  // Block until a block is there or the handover stopped (nullptr).
  Block* TakeFree() EXCLUDES(mu_) { return Take(false); }
  Block* TakeFull() EXCLUDES(mu_) { return Take(true); }
  void PutFree(Block* b) EXCLUDES(mu_) { Put(false, b); }
  void PutFull(Block* b) EXCLUDES(mu_) { Put(true, b); }
  void Stop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }

 private:
  Block* Take(bool full) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::deque<Block*>& from = full ? full_ : free_;
    while (from.empty() && !stopped_) cv_.Wait(mu_);
    if (from.empty()) return nullptr;
    Block* b = from.front();
    from.pop_front();
    return b;
  }
  void Put(bool full, Block* b) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    (full ? full_ : free_).push_back(b);
    cv_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Block*> free_ GUARDED_BY(mu_);
  std::deque<Block*> full_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Reads and cuts the stream block by block. A cut sees a whole maximum-size chunk ahead of it, or
// everything up to the end; what is left of a block starts the next one.
void Cut(const ScanReader& reader, Handover& handover) {
  Block* cur = handover.TakeFree();
  if (cur == nullptr) return;
  for (;;) {
    bool eof = false;
    while (cur->size < cur->data.size() && !eof) {
      auto n = reader(cur->data.data() + cur->size, cur->data.size() - cur->size);
      if (!n || *n > cur->data.size() - cur->size) {
        cur->err = n ? base::Error::New("updatechunks: scan reader overran its buffer") : n.error();
        cur->last = true;
        handover.PutFull(cur);
        return;
      }
      eof = *n == 0;
      cur->size += *n;
    }
    size_t start = 0;
    while (start < cur->size && (eof || cur->size - start >= kScanMaxSize)) {
      const size_t length =
          FastCDCCut(std::string_view(cur->data.data() + start, cur->size - start));
      cur->chunks.emplace_back(start, length);
      start += length;
    }
    if (eof) {
      cur->last = true;
      handover.PutFull(cur);
      return;
    }
    Block* next = handover.TakeFree();
    if (next == nullptr) return;
    next->size = cur->size - start;
    next->offset = cur->offset + static_cast<int64_t>(start);
    next->chunks.clear();
    std::memcpy(next->data.data(), cur->data.data() + start, next->size);
    handover.PutFull(cur);
    cur = next;
  }
}

}  // namespace

base::Status Scan(const ScanReader& reader, const ScanCallback& callback) {
  if (!reader) return base::Fail("updatechunks: nil scan reader");
  if (!callback) return base::Fail("updatechunks: nil scan callback");
  Block blocks[kBlocks];
  Handover handover;
  for (Block& b : blocks) {
    b.data.resize(kBlockSize);
    handover.PutFree(&b);
  }
  // The chunks are cut on a thread of their own while this one hashes those cut before.
  std::thread cutter([&] { Cut(reader, handover); });
  base::Status result = base::Ok();
  for (;;) {
    Block* b = handover.TakeFull();
    if (b == nullptr) break;
    for (const auto& [at, length] : b->chunks) {
      const std::string_view bytes(b->data.data() + at, length);
      const ScanChunk chunk{.offset = b->offset + static_cast<int64_t>(at),
                            .length = static_cast<int64_t>(length),
                            .hash = Hash::Of(bytes)};
      if (auto st = callback(bytes, chunk); !st) {
        result = st;
        break;
      }
    }
    if (!result) break;
    if (b->last) {
      if (!b->err.empty()) result = base::Fail(b->err);
      break;
    }
    b->chunks.clear();
    handover.PutFree(b);
  }
  handover.Stop();
  cutter.join();
  return result;
}

ScanReader FileReader(int fd) {
  return [fd](char* buf, size_t len) -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("updatechunks: read", errno));
    }
  };
}

}  // namespace fenwyr::updatechunks
