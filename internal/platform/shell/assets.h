#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::shell {

// The executable's section that holds a tree embedded outside its loaded image.
inline constexpr std::string_view kInterfaceSection = ".fenwyr_interface";

// One file of the embedded interface, stored in the executable for its whole life: in its loaded
// image at `data`, or (`data` null) at `section_offset` of kInterfaceSection, read from the file.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/main.js"
  std::string_view mime;
  const unsigned char* data = nullptr;
  size_t size = 0;       // of the file
  size_t zstd_size = 0;  // > 0: stored as a zstd frame of this many bytes
  uint64_t section_offset = 0;

  bool IsDocument() const { return mime.starts_with("text/html"); }
};

// A file's bytes: the loaded image's own when it is stored there as it is, else read or decoded
// into a buffer that lives as long as the value and its copies.
class AssetBytes {
 public:
  std::string_view view() const { return view_; }
  // The decoded buffer's keeper; nullptr for bytes of the executable.
  const std::shared_ptr<const void>& keeper() const { return keeper_; }

 private:
  friend base::Result<AssetBytes> ReadAsset(const Asset& asset);
  std::string_view view_;
  std::shared_ptr<const void> keeper_;
};

// Fails on a stored frame that does not decode to the file's size and on an executable whose
// section cannot be read.
base::Result<AssetBytes> ReadAsset(const Asset& asset);

// The file tree served to the application's pages.
class AssetTree {
 public:
  AssetTree() = default;
  explicit AssetTree(std::vector<Asset> files);

  // The file for a request path ("/" is "/index.html"; the query and fragment are ignored), or
  // nullptr. Paths with "." or ".." segments find nothing.
  const Asset* Find(std::string_view request_path) const;
  const std::vector<Asset>& files() const { return files_; }

 private:
  std::vector<Asset> files_;  // sorted by path
};

// The policy on every application document: nothing remote.
inline constexpr std::string_view kDocumentCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

}  // namespace fenwyr::shell
