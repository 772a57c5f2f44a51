// read (a numbered window of a file's lines) and glob (files by name pattern, newest first).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/files/files.h"
#include "internal/tools/files/files_internal.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/walk/glob.h"
#include "internal/tools/walk/walk.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::files {
namespace {

constexpr int64_t kReadDefaultLines = 2000;
constexpr size_t kReadOutputMax = 65536;
constexpr size_t kGlobOutputMax = 32768;
// What the read tool takes of a file at a time: the piece that holds the window is redacted whole.
constexpr size_t kReadPieceBytes = 64 << 10;
// ... and before the window, where its lines are only counted.
constexpr size_t kReadSkipBytes = 1 << 20;

bool Skipped(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".task";
}

}  // namespace

namespace internal {

tools::ToolResult ReadLinesInPieces(std::string_view args, const std::string& root,
                                    size_t piece_bytes) {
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
  auto opened = pathguard::SecureOpenFile(root, path);
  if (!opened) {
    if (pathguard::IsUnsafePathError(opened.error())) {
      return tools::Failure(tools::kPathOutOfBounds, opened.error().message());
    }
    if (base::Is(opened.error(), filex::kNotExist)) {
      return tools::Failure(tools::kFileNotFound, "file not found: " + path);
    }
    return tools::Failure(tools::kUpstreamError, opened.error().message());
  }
  // The lines are those of the whole text after redaction, but the file is read only as far as
  // the window reaches, piece by piece: each piece ends where redacting it alone masks what
  // redacting the whole would, and a piece before the window whose redaction keeps its lines is
  // only counted.
  const int64_t last = offset > INT64_MAX - limit ? INT64_MAX : offset + limit - 1;
  std::string pending;  // text read and not yet taken, from a line start
  bool eof = false;
  int64_t line = 1;   // the number of the line `carry` begins
  std::string carry;  // the redacted start of that line
  std::string out;
  bool truncated = false;
  bool done = false;
  // Line `line` is complete (`ended`: a line feed follows it); false once the window is full.
  auto take = [&](std::string_view text, bool ended) {
    if (line >= offset) {
      char num[24];
      std::snprintf(num, sizeof num, "%6lld\t", static_cast<long long>(line));
      out += num;
      out.append(text);
      out.push_back('\n');
      if (out.size() > kReadOutputMax) {
        out.resize(kReadOutputMax);
        truncated = true;
        return false;
      }
      if (line == last) {
        truncated = ended;
        return false;
      }
    }
    ++line;
    return true;
  };
  const size_t small = std::max<size_t>(piece_bytes, 1);
  const size_t big = std::max(small, kReadSkipBytes);
  size_t want = big;
  while (!done) {
    while (!eof && pending.size() < want) {
      const size_t had = pending.size();
      pending.resize(want);
      auto n = opened->file.Read(pending.data() + had, want - had);
      if (!n) {
        return tools::Failure(tools::kUpstreamError, "read " + path + ": " + n.error().message());
      }
      pending.resize(had + *n);
      eof = *n == 0;
    }
    const std::string_view view(pending.data(), std::min(pending.size(), want));
    const bool last_piece = eof && view.size() == pending.size();
    bool joins_lines = true;
    const size_t cut = redact::SegmentEnd(view, !last_piece, &joins_lines);
    if (cut == 0 && !last_piece) {
      // One line, or one block that redaction takes whole, runs on: read more of it.
      if (view.size() > static_cast<size_t>(pathguard::kMaxWholeFileBytes)) {
        return tools::Failure(tools::kUpstreamError,
                              "read: " + path + " has a line longer than the " +
                                  pathguard::WholeFileLimitText() + " limit for reading it");
      }
      want = view.size() * 2;
      continue;
    }
    const std::string_view piece = view.substr(0, cut);
    if (carry.empty() && !joins_lines && !last_piece) {
      // Before the window only the lines are counted, in large pieces; the piece the window
      // starts in is taken up to the window's first line, and the rest in small pieces, which
      // are redacted.
      const int64_t feeds = base::CountLineFeeds(piece);
      size_t counted = 0;
      if (line + feeds <= offset) {
        counted = cut;
      } else if (line < offset) {
        size_t at = 0;
        for (int64_t n = line; n < offset; ++n) at = piece.find('\n', at) + 1;
        counted = redact::SegmentEnd(piece.substr(0, at), true);
      }
      if (counted > 0) {
        line += counted == cut ? feeds : base::CountLineFeeds(piece.substr(0, counted));
        pending.erase(0, counted);
        want = counted == cut ? big : small;
        continue;
      }
      if (want > small) {
        want = small;
        continue;
      }
    }
    want = small;
    const std::string clean = redact::SanitizeContent(piece);
    size_t from = 0;
    for (size_t nl = clean.find('\n'); nl != std::string::npos; nl = clean.find('\n', from)) {
      const std::string_view rest(clean.data() + from, nl - from);
      bool more;
      if (carry.empty()) {
        more = take(rest, true);
      } else {
        carry.append(rest);
        more = take(carry, true);
        carry.clear();
      }
      from = nl + 1;
      if (!more) {
        done = true;
        break;
      }
    }
    if (!done) carry.append(clean, from);
    pending.erase(0, cut);
    if (last_piece) break;
  }
  if (!done) {
    // The text's last line (empty after a final line feed).
    if (line < offset) return tools::Success("");
    take(carry, false);
  }
  auto r = redact::SanitizeResult(true, out, "", truncated, JudgedPath(root, path));
  return {.ok = r.ok,
          .output = std::move(r.output),
          .error_code = std::move(r.error_code),
          .truncated = r.truncated};
}

}  // namespace internal

tools::ToolResult ReadLines(std::string_view args, const std::string& root) {
  return internal::ReadLinesInPieces(args, root, kReadPieceBytes);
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
