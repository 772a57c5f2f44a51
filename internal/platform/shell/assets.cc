#include "internal/platform/shell/assets.h"

#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <utility>

namespace fenwyr::shell {
namespace {

// Decoded files of 64 KiB and more get pages of their own, back to the system as soon as the last
// reader lets go: through malloc a freed large block moves its thresholds up, and the next
// file's block would stay in the heap after it is freed.
constexpr size_t kMappedFrom = size_t{64} << 10;

class Buffer {
 public:
  explicit Buffer(size_t size) : size_(size) {
    if (size_ >= kMappedFrom) {
      void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    } else {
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

}  // namespace

base::Result<AssetBytes> ReadAsset(const Asset& asset) {
  AssetBytes out;
  if (asset.zstd_size == 0) {
    out.view_ = {reinterpret_cast<const char*>(asset.data), asset.size};
    return out;
  }
  auto buffer = std::make_shared<Buffer>(asset.size);
  if (buffer->data() == nullptr) {
    return base::Fail("shell: " + std::string(asset.path) + ": no memory to decode it");
  }
  size_t n = ZSTD_decompress(buffer->data(), asset.size, asset.data, asset.zstd_size);
  if (ZSTD_isError(n) || n != asset.size) {
    return base::Fail("shell: " + std::string(asset.path) + ": stored frame does not decode");
  }
  out.view_ = {buffer->data(), asset.size};
  out.keeper_ = std::move(buffer);
  return out;
}

AssetTree::AssetTree(std::vector<Asset> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });
}

const Asset* AssetTree::Find(std::string_view request_path) const {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return nullptr;
  if (path == "/") path = "/index.html";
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
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace fenwyr::shell
