/*
 * Writes and reads tar archives compressed as a chain of gzip members. The writer gathers tar
 * bytes in a buffer, cuts it into pieces, compresses them on other threads when allowed and writes
 * the members in their original order. Its calls go header, then data, for each entry, then
 * CloseTar and CloseGzip. The reader joins the members back into one byte stream; after Open, Next
 * steps through the entries and Read returns the data of the current one. On both sides,
 * remaining_ holds how much of the current entry is still to come.
 */
#include "internal/tools/checkpoint/archive.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace fenwyr::checkpoint {
namespace {

constexpr size_t kBlock = 512;
// Largest values the ustar numeric fields hold (11 and 7 octal digits).
constexpr int64_t kMaxOctal11 = 077777777777;
// A PAX header or GNU long name larger than this is not one of ours.
constexpr int64_t kMaxExtendedHeader = int64_t{1} << 20;

// A single write may take just part of the data, so the loop drops what was taken and goes on. A
// call interrupted by a signal is repeated.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Fills from the right, three bits at a time: 0644 in a field of width 8 becomes "0000644" and a
// NUL. Digits that do not fit are lost, so callers check the range first.
void PutOctal(char* field, size_t width, uint64_t value) {
  // width - 1 zero-padded digits and a NUL.
  std::memset(field, '0', width - 1);
  field[width - 1] = '\0';
  for (size_t i = width - 1; i > 0 && value != 0; --i) {
    field[i - 1] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

bool PlainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

// Splits a name into the ustar prefix and name fields; false when they cannot hold it.
bool SplitUstarName(std::string_view name, std::string_view* prefix, std::string_view* base) {
  if (name.size() <= 100) {
    *prefix = {};
    *base = name;
    return true;
  }
  // The longest name that fits is 155 bytes of prefix, the slash, which is not stored, and 100
  // bytes of name: 256.
  if (name.size() > 256) return false;
  // Searches backwards for the last slash that leaves a prefix of at most 155 bytes. A slash
  // further left would only make the rest longer, so the first one found decides. With 150 bytes
  // and a slash at index 60, the prefix has 60 bytes and the name 89.
  for (size_t i = std::min<size_t>(155, name.size() - 1); i > 0; --i) {
    if (name[i] != '/') continue;
    if (name.size() - i - 1 > 100) return false;
    if (name.size() - i - 1 == 0) return false;
    *prefix = name.substr(0, i);
    *base = name.substr(i + 1);
    return true;
  }
  return false;
}

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Appends one "length key=value" record, where the length counts the whole record, its own digits
// included.
void AppendPaxRecord(std::string& out, std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // Adding the digits can itself add a digit. A body of 98 bytes first gives 98 + 2 = 100, which
  // has three digits, so the loop settles on 98 + 3 = 101.
  size_t len = body + Digits(body);
  while (body + Digits(len) != len) len = body + Digits(len);
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// Builds one header block. Fields not set here stay zero, and text longer than its field is cut,
// so names must be split beforehand.
std::array<char, kBlock> UstarBlock(std::string_view prefix, std::string_view name, char type,
                                    uint32_t mode, uint64_t size, uint64_t mtime) {
  std::array<char, kBlock> b{};
  // An empty view may hold no pointer at all, which memcpy must not be given.
  if (!name.empty()) std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(&b[100], 8, mode & 07777);
  PutOctal(&b[108], 8, 0);  // uid
  PutOctal(&b[116], 8, 0);  // gid
  PutOctal(&b[124], 12, size);
  PutOctal(&b[136], 12, mtime);
  b[156] = type;
  // Six bytes, so the terminating NUL of the magic is copied too.
  std::memcpy(&b[257], "ustar", 6);
  std::memcpy(&b[263], "00", 2);
  if (!prefix.empty()) std::memcpy(&b[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
  // The checksum is taken with its own field read as eight spaces, so they must be in place before
  // the sum. The largest sum, 512 * 255 = 130560, is 377000 in octal and fits the six digits.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  PutOctal(&b[148], 7, sum);
  b[155] = ' ';
  return b;
}

}  // namespace

// Compresses `data` into one complete gzip member. Members placed one after another decompress as
// one stream, which is what lets pieces be compressed apart from each other. The data's length
// must fit zlib's uInt counters.
base::Result<std::string> GzipMember(std::string_view data, int level) {
  // Zeroed so that zlib uses its default allocator.
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: deflate init failed");
  }
  std::string out;
  // With room for the worst case, a single deflate call can finish the member; any other return
  // code is treated as failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: deflate failed");
  out.resize(produced);
  return out;
}

// The two zero blocks that end a tar archive, as a gzip member of their own. It is stored
// uncompressed at level 0 and built once.
const std::string& EndMember() {
  static const std::string member = [] {
    auto m = GzipMember(std::string(kBlock * 2, '\0'), 0);
    return m ? *m : std::string();
  }();
  return member;
}

ArchiveWriter::ArchiveWriter(int fd, CompressionOptions options) : fd_(fd), options_(options) {
  // At least one thread and one block per piece, so the size tests and the in-flight limit below
  // work with sensible numbers.
  if (options_.threads < 1) options_.threads = 1;
  if (options_.member_bytes < kBlock) options_.member_bytes = kBlock;
  pending_.reserve(options_.member_bytes + kBlock);
}

// Waits for compression still running. Members not yet written are dropped, so an archive is
// complete only after CloseGzip succeeds.
ArchiveWriter::~ArchiveWriter() {
  for (auto& f : in_flight_) f.wait();
}

// Takes the oldest member, waiting for it if needed. Writing strictly from the front keeps the
// output in order whichever thread finishes first.
base::Status ArchiveWriter::DrainOne() {
  auto member = in_flight_.front().get();
  in_flight_.pop_front();
  if (!member) return base::Fail(member.error());
  return WriteAll(fd_, *member);
}

// Turns the buffered bytes into a member, then writes finished members until few enough are
// waiting. With `final` set, it writes out everything.
base::Status ArchiveWriter::SubmitPending(bool final) {
  if (!pending_.empty()) {
    std::string piece;
    piece.reserve(options_.member_bytes + kBlock);
    // The swap hands the filled buffer to the piece and leaves pending_ with the freshly reserved
    // one.
    std::swap(piece, pending_);
    // Writing directly is right only while nothing is queued, or this member would overtake
    // earlier ones. With one thread the queue is never used.
    if (options_.threads <= 1 || (final && in_flight_.empty())) {
      auto member = GzipMember(piece, options_.level);
      if (!member) return base::Fail(member.error());
      if (auto st = WriteAll(fd_, *member); !st) return st;
    } else {
      // Shared so that the piece is still at hand in the catch branch when the thread cannot be
      // started.
      auto shared = std::make_shared<const std::string>(std::move(piece));
      try {
        in_flight_.push_back(std::async(std::launch::async, [shared, level = options_.level] {
          return GzipMember(*shared, level);
        }));
      } catch (const std::system_error&) {
        // No thread to be had: compress here, in order.
        std::promise<base::Result<std::string>> done;
        done.set_value(GzipMember(*shared, options_.level));
        in_flight_.push_back(done.get_future());
      }
    }
  }
  // Bounds memory and running jobs: with 4 threads up to 8 members may wait, and a ninth makes the
  // caller wait for the oldest.
  const size_t limit = final ? 0 : static_cast<size_t>(options_.threads) * 2;
  while (in_flight_.size() > limit) {
    if (auto st = DrainOne(); !st) return st;
  }
  return base::Ok();
}

// The size is tested after appending, so a piece can exceed member_bytes. Cuts may fall inside a
// header or a file, which does no harm since the members join up again.
base::Status ArchiveWriter::Emit(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= options_.member_bytes) return SubmitPending(false);
  return base::Ok();
}

// Closes the current entry: its promised bytes must all have arrived, and zeros fill the last
// block.
base::Status ArchiveWriter::FinishEntry() {
  if (remaining_ != 0) {
    return base::Fail("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  }
  // 700 bytes leave 188 in the last block and need 324 of padding. The outer remainder turns 512
  // into 0 for sizes that already fill their blocks.
  const size_t pad = static_cast<size_t>((kBlock - entry_size_ % kBlock) % kBlock);
  // Cleared so that a second call finds a size of 0 and adds no padding.
  entry_size_ = 0;
  if (pad == 0) return base::Ok();
  static const std::array<char, kBlock> zeros{};
  return Emit(std::string_view(zeros.data(), pad));
}

// Starts an entry, after which exactly h.size bytes must follow through Write or CopyFrom. Values
// the plain header cannot hold go into a PAX record block ahead of it.
base::Status ArchiveWriter::WriteHeader(const TarHeader& h) {
  if (!failure_.empty()) return base::Fail(failure_);
  if (tar_closed_) return base::Fail("archive/tar: write after close");
  if (auto st = FinishEntry(); !st) return st;
  std::string_view prefix;
  std::string_view base;
  // A name with control or non-ASCII bytes goes the PAX way even when it is short.
  const bool name_fits = PlainASCII(h.name) && SplitUstarName(h.name, &prefix, &base);
  const bool size_fits = h.size >= 0 && h.size <= kMaxOctal11;
  const bool mtime_fits = h.mtime >= 0 && h.mtime <= kMaxOctal11;
  if (!name_fits || !size_fits || !mtime_fits) {
    std::string records;
    if (!name_fits) {
      AppendPaxRecord(records, "path", h.name);
    }
    if (!size_fits) AppendPaxRecord(records, "size", std::to_string(h.size));
    if (!mtime_fits) AppendPaxRecord(records, "mtime", std::to_string(h.mtime));
    auto x = UstarBlock({}, "PaxHeaders/entry", 'x', 0644, records.size(), 0);
    if (auto st = Emit(std::string_view(x.data(), x.size())); !st) return st;
    // The records are padded like file data, so their length is lent to FinishEntry for a moment;
    // the real entry's size is set at the end.
    entry_size_ = static_cast<int64_t>(records.size());
    if (auto st = Emit(records); !st) return st;
    if (auto st = FinishEntry(); !st) return st;
  }
  std::string fallback;
  if (!name_fits) {
    // Readers without PAX support see a plain ASCII stand-in.
    fallback = h.name.substr(0, 100);
    for (char& c : fallback) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) c = '_';
    }
    prefix = {};
    base = fallback;
  }
  // A size or time that does not fit is written as 0 here, and the PAX record carries the true
  // value.
  auto block =
      UstarBlock(prefix, base, h.type, h.mode, size_fits ? h.size : 0, mtime_fits ? h.mtime : 0);
  if (auto st = Emit(std::string_view(block.data(), block.size())); !st) return st;
  remaining_ = h.size;
  entry_size_ = h.size;
  return base::Ok();
}

// Data beyond the size in the header is refused before a byte is buffered, because it would be
// read back as the next header.
base::Status ArchiveWriter::Write(std::string_view data) {
  if (!failure_.empty()) return base::Fail(failure_);
  if (static_cast<int64_t>(data.size()) > remaining_)
    return base::Fail("archive/tar: write too long");
  remaining_ -= static_cast<int64_t>(data.size());
  return Emit(data);
}

// Fills the rest of the current entry from `fd`, which must stand at the matching position. `seen`
// is shown the bytes as they pass, so a caller can process them without a second read.
base::Status ArchiveWriter::CopyFrom(int fd, const std::function<void(std::string_view)>& seen) {
  if (!failure_.empty()) return base::Fail(failure_);
  while (remaining_ > 0) {
    const size_t room = options_.member_bytes > pending_.size()
                            ? options_.member_bytes - pending_.size()
                            : size_t{64} << 10;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(room)));
    // Reads straight into the buffer's tail to avoid a copy. The tail is cut back to what arrived,
    // or removed altogether on an interrupt or failure, so that filler bytes never reach the
    // archive.
    const size_t old = pending_.size();
    pending_.resize(old + want);
    ssize_t n = ::read(fd, pending_.data() + old, want);
    if (n < 0 && errno == EINTR) {
      pending_.resize(old);
      continue;
    }
    if (n <= 0) {
      // Saved at once, since later calls may change errno.
      const int err = errno;
      pending_.resize(old);
      if (n < 0) return base::Fail(base::ErrnoError("read", err));
      return base::Fail("archive/tar: file shrank by " + std::to_string(remaining_) +
                        " bytes while it was archived");
    }
    pending_.resize(old + static_cast<size_t>(n));
    // Must come before SubmitPending, which gives the buffer away. The view is valid only during
    // the call.
    if (seen) seen(std::string_view(pending_).substr(old));
    remaining_ -= n;
    if (pending_.size() >= options_.member_bytes) {
      if (auto st = SubmitPending(false); !st) return st;
    }
  }
  // One more read tells whether the file now holds more than the header promised. It must return
  // 0, the end of the file.
  char extra;
  ssize_t n;
  do {
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::ErrnoError("read", errno));
  if (n > 0) return base::Fail("archive/tar: write too long (the file grew while it was archived)");
  return base::Ok();
}

// Pads the last entry and stops further headers. The end marker is not written here but by
// CloseGzip, so the two are called in this order. A second call does nothing.
base::Status ArchiveWriter::CloseTar() {
  if (!failure_.empty()) return base::Fail(failure_);
  if (tar_closed_) return base::Ok();
  if (auto st = FinishEntry(); !st) return st;
  if (auto st = SubmitPending(false); !st) return st;
  tar_closed_ = true;
  return base::Ok();
}

base::Status ArchiveWriter::CloseGzip() {
  if (!failure_.empty()) return base::Fail(failure_);
  base::Status st = SubmitPending(true);
  // Without a successful CloseTar the end marker is left out, so an archive given up halfway does
  // not look finished.
  if (st && tar_closed_) st = WriteAll(fd_, EndMember());
  // Kept so that later calls on this writer report the same error.
  if (!st) failure_ = st.error();
  return st;
}

ArchiveReader::ArchiveReader(int fd) : fd_(fd) {}

ArchiveReader::~ArchiveReader() {
  if (zs_ready_) inflateEnd(&zs_);
}

// Checks the two gzip magic bytes and prepares decompression. It must succeed before other reads.
// An empty input gives "EOF", a single byte "unexpected EOF".
base::Status ArchiveReader::Open() {
  in_.resize(size_t{256} << 10);
  size_t have = 0;
  // A pipe may deliver one byte at a time, so this repeats until both magic bytes are there.
  while (have < 2) {
    ssize_t n = ::read(fd_, in_.data() + have, in_.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    if (n == 0) {
      eof_ = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  if (have < 2) return base::Fail(have == 0 ? "EOF" : "unexpected EOF");
  if (static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b) {
    return base::Fail("gzip: invalid header");
  }
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: inflate init failed");
  zs_ready_ = true;
  // The bytes read for the check belong to the first member and are passed on, not read again.
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(have);
  out_.resize(size_t{256} << 10);
  out_pos_ = out_.size();  // nothing decompressed yet
  return base::Ok();
}

// Returns up to `n` decompressed bytes, refilling out_ once it is used up. Zero means the whole
// stream has ended, provided `n` is not zero.
base::Result<size_t> ArchiveReader::ReadSome(char* dst, size_t n) {
  while (out_pos_ >= out_.size()) {
    if (stream_end_) return size_t{0};
    if (zs_.avail_in == 0 && !eof_) {
      ssize_t r = ::read(fd_, in_.data(), in_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::ErrnoError("read", errno));
      if (r == 0) {
        eof_ = true;
      } else {
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(r);
      }
    }
    // The last round shrank out_ to what it produced; growing back to the capacity restores the
    // full buffer without allocating.
    out_.resize(out_.capacity());
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t produced = out_.size() - zs_.avail_out;
    out_.resize(produced);
    out_pos_ = 0;
    // The bytes produced with the end of a member are still delivered, since the loop condition is
    // tested again first. stream_end_ takes effect on the call that finds out_ empty.
    if (rc == Z_STREAM_END) {
      // Another member may follow; the stream ends only where the input does.
      if (zs_.avail_in == 0 && !eof_) {
        ssize_t r;
        do {
          r = ::read(fd_, in_.data(), in_.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) return base::Fail(base::ErrnoError("read", errno));
        if (r == 0) eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(std::max<ssize_t>(r, 0));
      }
      if (zs_.avail_in == 0 && eof_) {
        stream_end_ = true;
      } else {
        // Prepares for the next member's header but keeps the unread input, which is where that
        // member begins.
        inflateReset(&zs_);
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress, no input left and the file at its end: the member was cut short. In other cases
    // the loop fetches more input.
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && eof_) return base::Fail("unexpected EOF");
    if (rc == Z_BUF_ERROR) continue;
    return base::Fail(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
  }
  const size_t take = std::min(n, out_.size() - out_pos_);
  std::memcpy(dst, out_.data() + out_pos_, take);
  out_pos_ += take;
  return take;
}

// Reads exactly `n` bytes. False means the stream ended cleanly before the first one; an end
// partway through is an error. Next relies on this to tell a finished archive from a damaged one.
base::Result<bool> ArchiveReader::ReadFull(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(dst + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return base::Fail("unexpected EOF");
    }
    got += *r;
  }
  return true;
}

// Reads and discards, because a compressed stream cannot be jumped over. Ending early is an error.
base::Status ArchiveReader::Skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    auto r = ReadFull(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Fail("unexpected EOF");
    n -= std::min<int64_t>(n, sizeof buf);
  }
  return base::Ok();
}

namespace {

// A field filled to its full width has no NUL, so the search is bounded and the whole width is
// then the text.
std::string_view CString(const char* field, size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  return {field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width};
}

// An octal field, or a base-256 one (GNU: high bit of the first byte set).
std::optional<int64_t> ParseNumeric(const char* field, size_t width) {
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    if (static_cast<unsigned char>(field[0]) & 0x40) return std::nullopt;  // negative
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x3f;
    for (size_t i = 1; i < width; ++i) {
      // Stops before a shift by 8 could pass 63 bits, so the result stays a valid positive
      // int64_t.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return static_cast<int64_t>(v);
  }
  std::string_view s = CString(field, width);
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  // A blank field counts as zero.
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Accepts the sum over unsigned or signed bytes, since some old tar programs added them as signed.
// A byte 0xC3 counts as 195 in one and -61 in the other; for pure ASCII the sums agree.
bool ChecksumOK(const char* b) {
  auto want = ParseNumeric(b + 148, 8);
  if (!want) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(b[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(b[i]);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// Values gathered for the next real entry; one that is unset leaves the header's own field in
// force.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<int64_t> size;
  std::optional<int64_t> mtime;
};

// Reads records such as "18 path=some/name\n", where 18 counts the entire record, newline
// included. Unknown keys are skipped, and a repeated key keeps its last value.
base::Status ParsePax(std::string_view records, PaxValues* pax) {
  while (!records.empty()) {
    const size_t sp = records.find(' ');
    if (sp == std::string_view::npos) return base::Fail("archive/tar: invalid PAX record");
    size_t len = 0;
    auto [p, ec] = std::from_chars(records.data(), records.data() + sp, len);
    // The length must reach past the space and stay inside the data, which also keeps the
    // subtraction below from wrapping. In the example above sp is 2, so the key and value take 18
    // - 2 - 2 = 14 bytes.
    if (ec != std::errc() || p != records.data() + sp || len <= sp + 1 || len > records.size() ||
        records[len - 1] != '\n') {
      return base::Fail("archive/tar: invalid PAX record");
    }
    std::string_view kv = records.substr(sp + 1, len - sp - 2);
    records.remove_prefix(len);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return base::Fail("archive/tar: invalid PAX record");
    std::string_view key = kv.substr(0, eq);
    std::string_view value = kv.substr(eq + 1);
    if (key == "path") {
      pax->path = std::string(value);
    } else if (key == "size" || key == "mtime") {
      // Times may have a fraction, which is cut off: "12.75" gives 12.
      std::string_view whole = value.substr(0, value.find('.'));
      int64_t v = 0;
      auto [q, ec2] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
      if (ec2 != std::errc() || q != whole.data() + whole.size()) {
        return base::Fail("archive/tar: invalid PAX record");
      }
      if (key == "size") {
        if (v < 0) return base::Fail("archive/tar: invalid PAX record");
        pax->size = v;
      } else {
        pax->mtime = v;
      }
    }
  }
  return base::Ok();
}

}  // namespace

// Moves to the next entry and returns its header, or nothing at the end of the archive. Extended
// headers met on the way are collected or skipped until a real entry comes.
base::Result<std::optional<TarHeader>> ArchiveReader::Next() {
  // The caller may have read the last entry in part or not at all; the rest and its padding must
  // go before a header can be read.
  if (auto st = Skip(remaining_ + padding_); !st) return base::Fail(st.error());
  remaining_ = 0;
  padding_ = 0;
  PaxValues pax;
  std::optional<std::string> long_name;
  std::array<char, kBlock> b;
  for (;;) {
    auto got = ReadFull(b.data(), kBlock);
    if (!got) return base::Fail(got.error());
    if (!*got) return std::optional<TarHeader>();
    // A zero block ends the archive when another follows or the stream stops there. Anything else
    // after it is an error.
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
      auto second = ReadFull(b.data(), kBlock);
      if (!second) return base::Fail(second.error());
      if (!*second || std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
        return std::optional<TarHeader>();
      }
      return base::Fail("archive/tar: invalid tar header");
    }
    if (!ChecksumOK(b.data())) return base::Fail("archive/tar: invalid tar header");
    auto size = ParseNumeric(&b[124], 12);
    auto mtime = ParseNumeric(&b[136], 12);
    auto mode = ParseNumeric(&b[100], 8);
    if (!size || !mtime || !mode) return base::Fail("archive/tar: invalid tar header");
    const char type = b[156];
    const int64_t pad = static_cast<int64_t>((kBlock - *size % kBlock) % kBlock);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      // Global PAX headers and GNU long link names are not used, but their data must be skipped to
      // find the next header.
      if (type == 'g' || type == 'K') {
        if (auto st = Skip(*size + pad); !st) return base::Fail(st.error());
        continue;
      }
      // The size comes from the archive itself, so it is limited before memory is set aside for
      // it.
      if (*size > kMaxExtendedHeader) return base::Fail("archive/tar: extended header too large");
      std::string data(static_cast<size_t>(*size), '\0');
      if (auto r = ReadFull(data.data(), data.size()); !r || (!*r && !data.empty())) {
        return base::Fail(r ? base::Error::New("unexpected EOF") : r.error());
      }
      if (auto st = Skip(pad); !st) return base::Fail(st.error());
      if (type == 'x') {
        if (auto st = ParsePax(data, &pax); !st) return base::Fail(st.error());
      } else {
        long_name = std::string(CString(data.data(), data.size()));
      }
      continue;
    }
    TarHeader h;
    h.type = type;
    h.mode = static_cast<uint32_t>(*mode);
    h.size = pax.size.value_or(*size);
    h.mtime = pax.mtime.value_or(*mtime);
    if (pax.path) {
      h.name = *pax.path;
    } else if (long_name) {
      h.name = *long_name;
    } else {
      std::string_view name = CString(&b[0], 100);
      std::string_view prefix;
      // The prefix bytes have this meaning only under the ustar magic, so without it they are
      // ignored.
      if (std::memcmp(&b[257], "ustar", 5) == 0) prefix = CString(&b[345], 155);
      h.name = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    if (type == kTypeDirectory || type == kTypeTombstone) {
      // Entries without data: a folder's size field is not data either.
      if (type == kTypeDirectory) h.size = 0;
    }
    remaining_ = (type == kTypeDirectory) ? 0 : h.size;
    padding_ =
        (type == kTypeDirectory) ? 0 : static_cast<int64_t>((kBlock - h.size % kBlock) % kBlock);
    // Read would offer no data for a folder, so a size given in its header is skipped right away.
    if (type == kTypeDirectory && *size > 0) {
      if (auto st = Skip(*size + pad); !st) return base::Fail(st.error());
    }
    return std::optional<TarHeader>(std::move(h));
  }
}

// May return fewer bytes than asked, so callers repeat until it gives 0, the end of this entry. It
// never runs into the padding or the next header, and a stream that stops inside the entry is an
// error.
base::Result<size_t> ArchiveReader::Read(char* dst, size_t n) {
  if (remaining_ == 0 || n == 0) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto r = ReadSome(dst, want);
  if (!r) return base::Fail(r.error());
  if (*r == 0) return base::Fail("unexpected EOF");
  remaining_ -= static_cast<int64_t>(*r);
  return *r;
}

}  // namespace fenwyr::checkpoint
