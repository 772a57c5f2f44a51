#include "internal/platform/shell/assets.h"

#include <algorithm>
#include <utility>

namespace fenwyr::shell {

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
