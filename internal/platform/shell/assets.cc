/*
 * Finds embedded files by request path and hands out their bytes. A caller gets an Asset from
 * AssetTree::Find and passes it to ReadAsset, which returns a view straight into the loaded image
 * or fills a Buffer from a section of the executable file, decoding a zstd frame where one is
 * stored. The section is located on the first read that needs it, and later reads share its
 * descriptor and bounds.
 */
#include "internal/platform/shell/assets.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fenwyr::shell {
namespace {

// Decoded files of 64 KiB and more get pages of their own, back to the system as soon as the last
// reader lets go: through malloc a freed large block moves its thresholds up, and the next
// file's block would stay in the heap after it is freed.
constexpr size_t kMappedFrom = size_t{64} << 10;

// Owns one block from mmap or new[]. The destructor repeats the constructor's size test to pick
// the matching release, so size_ must stay as it was constructed.
class Buffer {
 public:
  // A failed allocation leaves data_ null instead of throwing, so callers test data() before using
  // it.
  explicit Buffer(size_t size) : size_(size) {
    if (size_ >= kMappedFrom) {
      void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    } else {
      // An empty file still gets one byte, so its pointer is not null and is not taken for a
      // failed allocation.
      data_ = new (std::nothrow) char[size_ == 0 ? 1 : size_];
    }
  }
  ~Buffer() {
    if (data_ == nullptr) return;
    if (size_ >= kMappedFrom) {
      munmap(data_, size_);
    } else {
      delete[] data_;
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() const { return data_; }

 private:
  size_t size_;
  char* data_ = nullptr;
};

// All of `size` bytes at `offset`, or false.
bool ReadFully(int fd, char* to, size_t size, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped; reaching
  // the end of the file early counts as failure. pread leaves the descriptor's own position alone,
  // so concurrent reads can share it.
  while (size > 0) {
    ssize_t n = pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The running executable (the file it was started from, also after an update renamed another one
// over it) and where its interface section begins and ends; fd -1 when there is none.
struct InterfaceFile {
  int fd = -1;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Reads the ELF header, the section headers and the section names in turn. The descriptor passes
// to the result only on a match; the other exits after opening close it.
InterfaceFile FindInterfaceSection() {
  InterfaceFile f;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  Elf64_Ehdr eh;
  std::vector<Elf64_Shdr> sh;
  std::vector<char> names;
  // These fields are checked before use: the table is read as an array of Elf64_Shdr, and
  // e_shstrndx indexes it.
  if (!ReadFully(fd, reinterpret_cast<char*>(&eh), sizeof eh, 0) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    close(fd);
    return f;
  }
  sh.resize(eh.e_shnum);
  if (!ReadFully(fd, reinterpret_cast<char*>(sh.data()), sh.size() * sizeof(Elf64_Shdr),
                 eh.e_shoff)) {
    close(fd);
    return f;
  }
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  // The extra zero byte ends a last name that has no terminator, so the comparison below stops
  // inside the vector.
  names.resize(strtab.sh_size + 1, '\0');
  if (!ReadFully(fd, names.data(), strtab.sh_size, strtab.sh_offset)) {
    close(fd);
    return f;
  }
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name < strtab.sh_size && names.data() + s.sh_name == kInterfaceSection) {
      f = {fd, s.sh_offset, s.sh_offset + s.sh_size};
      return f;
    }
  }
  close(fd);
  return f;
}

// Opened once, kept open for the process's life.
const InterfaceFile& Interface() {
  // Initialised once even when several threads arrive together. A failed search is kept too and is
  // not repeated.
  static const InterfaceFile file = FindInterfaceSection();
  return file;
}

base::Error Unreadable(const Asset& asset, std::string_view why) {
  return base::Error::New("shell: " + std::string(asset.path) + ": " + std::string(why));
}

}  // namespace

base::Result<AssetBytes> ReadAsset(const Asset& asset) {
  AssetBytes out;
  if (asset.data != nullptr && asset.zstd_size == 0) {
    out.view_ = {reinterpret_cast<const char*>(asset.data), asset.size};
    return out;
  }
  auto buffer = std::make_shared<Buffer>(asset.size);
  if (buffer->data() == nullptr) return base::Fail(Unreadable(asset, "no memory to read it"));
  const unsigned char* stored = asset.data;
  // Declared outside the block below because `stored` may point into it until decompression is
  // done.
  std::unique_ptr<Buffer> read;
  if (stored == nullptr) {
    const InterfaceFile& file = Interface();
    const size_t length = asset.zstd_size != 0 ? asset.zstd_size : asset.size;
    if (file.fd < 0)
      return base::Fail(Unreadable(asset, "the executable has no interface section"));
    // Comparing with the space left avoids a sum that could wrap. In a section of 100 bytes,
    // offset 90 leaves 10, so a length of 16 is refused.
    if (asset.section_offset > file.end - file.begin ||
        length > file.end - file.begin - asset.section_offset) {
      return base::Fail(Unreadable(asset, "outside the interface section"));
    }
    char* to = buffer->data();
    if (asset.zstd_size != 0) {
      read = std::make_unique<Buffer>(length);
      to = read->data();
      if (to == nullptr) return base::Fail(Unreadable(asset, "no memory to read it"));
    }
    if (!ReadFully(file.fd, to, length, file.begin + asset.section_offset)) {
      return base::Fail(Unreadable(asset, "cannot read the executable"));
    }
    stored = reinterpret_cast<const unsigned char*>(to);
  }
  if (asset.zstd_size != 0) {
    size_t n = ZSTD_decompress(buffer->data(), asset.size, stored, asset.zstd_size);
    if (ZSTD_isError(n) || n != asset.size) {
      return base::Fail(Unreadable(asset, "stored frame does not decode"));
    }
  }
  out.view_ = {buffer->data(), asset.size};
  // The shared_ptr<const void> still runs Buffer's destructor when the last copy goes.
  out.keeper_ = std::move(buffer);
  return out;
}

AssetTree::AssetTree(std::vector<Asset> files) : files_(std::move(files)) {
  // Find's binary search depends on this order.
  std::sort(files_.begin(), files_.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });
}

const Asset* AssetTree::Find(std::string_view request_path) const {
  // Cut first, so "/?x=1" becomes "/" and then "/index.html".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return nullptr;
  if (path == "/") path = "/index.html";
  // Looks at one segment per turn: "/assets/../index.html" passes "assets" and is refused at "..".
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos + 1);
    std::string_view seg =
        path.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    if (seg == "." || seg == "..") return nullptr;
    if (end == std::string_view::npos) break;
    pos = end;
  }
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the request, which may be a different file.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace fenwyr::shell
