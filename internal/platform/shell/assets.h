#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::shell {

// One file of the embedded interface; the bytes live in the executable for its whole life.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/main.js"
  std::string_view mime;
  const unsigned char* data = nullptr;
  size_t size = 0;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
  bool IsDocument() const { return mime.starts_with("text/html"); }
};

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
