// read (a numbered window of a file's lines) and glob (files by name pattern, newest first).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/tools/args.h"
#include "internal/tools/files/files.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/redact/redact.h"
#include "internal/tools/walk/glob.h"
#include "internal/tools/walk/walk.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::files {
namespace {

constexpr int64_t kReadDefaultLines = 2000;
constexpr size_t kReadOutputMax = 65536;
constexpr size_t kGlobOutputMax = 32768;

bool Skipped(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".task";
}

}  // namespace

tools::ToolResult ReadLines(std::string_view args, const std::string& root) {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &path}, {"offset", &offset}, {"limit", &limit}},
                           &failure)) {
    return failure;
  }
  if (path.empty()) return tools::Failure(tools::kInvalidArgument, "read: path is required");
  if (offset <= 0) offset = 1;
  if (limit <= 0) limit = kReadDefaultLines;
  auto read = pathguard::SecureReadFile(root, path);
  if (!read) {
    if (pathguard::IsUnsafePathError(read.error())) {
      return tools::Failure(tools::kPathOutOfBounds, read.error().message());
    }
    if (base::Is(read.error(), filex::kNotExist)) {
      return tools::Failure(tools::kFileNotFound, "file not found: " + path);
    }
    return tools::Failure(tools::kUpstreamError, read.error().message());
  }
  const std::string text = redact::SanitizeContent(read->data);
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    lines.emplace_back(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  const size_t first = static_cast<size_t>(offset - 1);
  if (first >= lines.size()) return tools::Success("");
  const size_t end = std::min(lines.size(), first + static_cast<size_t>(limit));
  std::string out;
  bool truncated = end < lines.size();
  for (size_t i = first; i < end; ++i) {
    char num[24];
    std::snprintf(num, sizeof num, "%6zu\t", i + 1);
    out += num;
    out.append(lines[i]);
    out.push_back('\n');
    if (out.size() > kReadOutputMax) {
      out.resize(kReadOutputMax);
      truncated = true;
      break;
    }
  }
  auto r = redact::SanitizeResult(true, out, "", truncated, path);
  return {.ok = r.ok,
          .output = std::move(r.output),
          .error_code = std::move(r.error_code),
          .truncated = r.truncated};
}

tools::ToolResult GlobFiles(std::string_view args, const std::string& root) {
  std::string pattern;
  std::string path;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"pattern", &pattern}, {"path", &path}}, &failure)) {
    return failure;
  }
  if (pattern.empty()) return tools::Failure(tools::kInvalidArgument, "glob: pattern is required");
  if (path.empty()) path = ".";
  // The walk reaches entries by descriptors from the real root, never through a link nor onto
  // another device; each entry then passes the guard's refusals and policies.
  auto base = pathguard::ResolveWalkBase(root, path);
  if (!base) return tools::Failure(tools::kPathOutOfBounds, base.error().message());
  const pathguard::WalkedEntryChecker checker;
  const std::string root_prefix = base->real_root == "/" ? "/" : base->real_root + "/";

  struct Match {
    std::string rel;
    int64_t mtime = 0;
  };
  base::Mutex mu;
  std::vector<Match> found;
  walk::Options opts{
      .root = base->real_root,
      .start = base->start,
      .threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))};
  opts.enter_dir = [&](std::string_view rel, std::string_view name) {
    if (Skipped(name)) return false;
    return checker.Check(root_prefix + std::string(rel), true).has_value();
  };
  opts.on_file = [&](const walk::FileEntry& e) {
    if (!walk::MatchGlob(pattern, e.rel)) return;
    if (!checker.Check(root_prefix + std::string(e.rel), false)) return;
    int64_t mtime = 0;
    struct stat st;
    const std::string name(e.name);
    if (::fstatat(e.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) mtime = st.st_mtime;
    base::MutexLock lock(mu);
    found.push_back({std::string(e.rel), mtime});
  };
  if (auto st = walk::Walk(opts); !st) {
    return tools::Failure(tools::kUpstreamError, st.error().message());
  }
  std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.rel < b.rel;
  });
  std::vector<std::string> items;
  items.reserve(found.size());
  // A file's name can hold a secret too (a token saved as "ghp_....txt").
  for (const Match& m : found) {
    items.push_back(base::WriteJSON(base::Json(redact::SanitizeContent(m.rel))));
  }
  bool cut = false;
  std::string out = JoinJSONArrayWithin(items, kGlobOutputMax, &cut);
  return tools::Success(std::move(out), cut);
}

}  // namespace fenwyr::files
