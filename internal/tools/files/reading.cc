// read_file, stat, list_dir, search and read_logs.

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/files/files.h"
#include "internal/tools/files/files_internal.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/walk/glob.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::files {
namespace {

constexpr size_t kSniffBytes = 8000;
constexpr int64_t kReadFileDefault = 65536;
// What read_file reads past the bytes it may show, for the masking only.
constexpr int64_t kReadMaskMargin = 1024;
constexpr int64_t kLogTailDefault = 500;
constexpr int64_t kLogTailMax = 2000;
constexpr size_t kSearchMaxHits = 50;
constexpr size_t kSearchOutputMax = 32768;
// read_logs reads at most this much of a file's end, however long its lines; search keeps at
// most this much of one line. Both keep memory bounded whatever a file's size.
constexpr size_t kLogWindowMax = 16 << 20;
constexpr size_t kSearchLineMax = 1 << 20;
// Read before read_logs' window too, so that a secret block ending in the window is seen whole by
// the redaction.
constexpr size_t kLogRedactionMargin = 64 << 10;

tools::ToolResult FromSanitized(redact::SanitizedResult r) {
  return {.ok = r.ok,
          .output = std::move(r.output),
          .error_code = std::move(r.error_code),
          .truncated = r.truncated};
}

tools::ToolResult FileFailure(const base::Error& err) {
  return tools::Failure(ClassifyFileError(err), err.message());
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
base::Result<std::string> ReadAt(int fd, int64_t offset, size_t n) {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Unicode lower case, code point by code point (invalid bytes kept).
std::string LowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      const char c = static_cast<char>(p[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

struct Hit {
  std::string file;
  int64_t line = 0;
  std::string content;
};

// Searches one opened file line by line, reading it in blocks.
void SearchFile(int fd, const std::string& rel, const std::string& query, bool sensitive,
                std::vector<Hit>& hits, size_t max_hits) {
  std::string carry;  // the unfinished line from earlier blocks, at most kSearchLineMax bytes
  bool carry_cut = false;
  int64_t line_no = 0;
  std::vector<char> buf(1 << 20);
  // Every line tells the masker where a private key's lines run; only hits are masked.
  redact::LineMasker masker;
  auto on_line = [&](std::string_view line) {
    ++line_no;
    if (LowerUTF8(line).find(query) == std::string::npos) {
      masker.Observe(line);
      return true;
    }
    std::string content = sensitive ? std::string(redact::kSensitiveFileRedacted)
                                    : std::string(base::TrimSpace(masker.Mask(line)));
    hits.push_back({rel, line_no, std::move(content)});
    return hits.size() < max_hits;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view block(buf.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = block.find('\n')) != std::string_view::npos;) {
      bool more;
      if (carry.empty() && !carry_cut) {
        more = on_line(block.substr(0, nl));
      } else {
        if (!carry_cut) carry.append(block.substr(0, std::min(nl, kSearchLineMax - carry.size())));
        more = on_line(carry);
        carry.clear();
        carry_cut = false;
      }
      if (!more) return;
      block.remove_prefix(nl + 1);
    }
    const size_t room = kSearchLineMax - carry.size();
    carry.append(block.substr(0, std::min(block.size(), room)));
    if (block.size() > room) carry_cut = true;
  }
  on_line(carry);  // the last piece, empty when the file ends with a line feed
}

// The project paths a search glob names, in lexical order within each directory. Only the part
// below the root is a pattern; the root itself is taken literally.
base::Result<std::vector<std::string>> ExpandGlob(const std::string& root,
                                                  const std::string& pattern) {
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(pattern, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty()) return std::vector<std::string>{};  // climbs out of the root
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  for (const std::string& p : parts) {
    if (!walk::ValidGlob(p)) return base::Fail("syntax error in pattern");
  }
  // "a" + "/" + "b", or "b" alone under an empty prefix.
  auto under = [](const std::string& prefix, const std::string& name) {
    if (prefix.empty()) return name;
    std::string joined = prefix;
    joined += '/';
    joined += name;
    return joined;
  };
  std::vector<std::string> current = {""};
  for (const std::string& part : parts) {
    std::vector<std::string> next;
    const bool meta = part.find_first_of("*?[") != std::string::npos;
    for (const std::string& rel : current) {
      if (!meta) {
        next.push_back(under(rel, part));
        continue;
      }
      const std::string dir = rel.empty() ? root : under(root, rel);
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
      if (d == nullptr) continue;
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (walk::MatchElement(part, name)) names.emplace_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) next.push_back(under(rel, n));
    }
    current = std::move(next);
  }
  // Names without wildcards are kept only when they exist.
  std::vector<std::string> out;
  for (const std::string& rel : current) {
    struct stat st;
    const std::string abs = rel.empty() ? root : under(root, rel);
    if (::lstat(abs.c_str(), &st) == 0) out.push_back(rel.empty() ? "." : rel);
  }
  return out;
}

}  // namespace

namespace internal {

std::string JudgedPath(const std::string& root, const std::string& path) {
  if (redact::IsSensitivePath(path)) return path;
  auto target = pathguard::JoinedRelative(root, path);
  if (target && redact::IsSensitivePath(*target)) return *target;
  return path;
}

}  // namespace internal

std::string ClassifyFileError(const base::Error& err) {
  if (err.empty()) return "";
  if (pathguard::IsUnsafePathError(err)) return std::string(tools::kPathOutOfBounds);
  if (base::Is(err, filex::kNotExist)) return std::string(tools::kFileNotFound);
  if (base::Is(err, pathguard::kPermissionDenied)) return std::string(tools::kPermissionDenied);
  return std::string(tools::kUpstreamError);
}

bool LooksLikeBinary(std::string_view content) {
  if (content.empty()) return false;
  const std::string_view sample = content.substr(0, kSniffBytes);
  if (sample.find('\0') != std::string_view::npos) return true;
  if (base::IsValidUTF8(sample)) return false;
  if (sample.size() == content.size()) return true;
  for (size_t drop = 1; drop <= 3 && drop < sample.size(); ++drop) {
    if (base::IsValidUTF8(sample.substr(0, sample.size() - drop))) return false;
  }
  return true;
}

std::string JoinJSONArrayWithin(const std::vector<std::string>& items, size_t max_bytes,
                                bool* cut) {
  std::string out = "[";
  *cut = false;
  for (const std::string& item : items) {
    if (out.size() + (out.size() > 1 ? 1 : 0) + item.size() + 1 > max_bytes) {
      *cut = true;
      break;
    }
    if (out.size() > 1) out.push_back(',');
    out += item;
  }
  out.push_back(']');
  return out;
}

tools::ToolResult ReadFile(std::string_view args, const std::string& root) {
  std::string path;
  int64_t max_bytes = 0;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &path}, {"max_bytes", &max_bytes}}, &failure)) {
    return failure;
  }
  if (max_bytes <= 0) max_bytes = kReadFileDefault;
  // What is asked for is held in memory: no more than a whole-file read may hold.
  max_bytes = std::min(max_bytes, pathguard::kMaxWholeFileBytes);
  const int64_t limit = std::max<int64_t>(max_bytes, static_cast<int64_t>(kSniffBytes));
  // Read past what is shown by a margin: a secret that the cut would split is masked whole.
  auto read = pathguard::SecureReadFileLimited(root, path, limit + kReadMaskMargin);
  if (!read) return FileFailure(read.error());
  const std::string& data = read->data;
  if (LooksLikeBinary(data)) {
    const auto counted = std::min<int64_t>(static_cast<int64_t>(data.size()), limit + 1);
    return tools::Failure(tools::kBinaryFile, "binary file (read " + std::to_string(counted) +
                                                  " bytes); not readable as text");
  }
  // Masked before the cut, so that a secret the cut would split is still recognised whole.
  const bool truncated = static_cast<int64_t>(data.size()) > max_bytes;
  std::string text = redact::SanitizeContent(data);
  if (static_cast<int64_t>(text.size()) > max_bytes) text.resize(static_cast<size_t>(max_bytes));
  return FromSanitized(
      redact::SanitizeResult(true, text, "", truncated, internal::JudgedPath(root, path)));
}

tools::ToolResult Stat(std::string_view args, const std::string& root) {
  std::string path;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &path}}, &failure)) return failure;
  auto info = pathguard::SecureStat(root, path);
  if (!info) {
    const std::string code = ClassifyFileError(info.error());
    if (code == tools::kFileNotFound) return tools::Failure(code, "file not found: " + path);
    return tools::Failure(code, info.error().message());
  }
  base::Json doc = base::Json::object();
  doc["is_dir"] = info->IsDir();
  doc["modtime"] = info->mod_time_ns >= 0 ? info->mod_time_ns / 1000000000
                                          : -((-info->mod_time_ns + 999999999) / 1000000000);
  doc["name"] = redact::SanitizeContent(info->name);
  doc["size"] = info->size;
  return tools::Success(base::WriteJSON(doc));
}

tools::ToolResult ListDir(std::string_view args, const std::string& root) {
  std::string path;
  int64_t depth = 0;  // accepted; one level is listed whatever it says
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &path}, {"depth", &depth}}, &failure)) return failure;
  if (path.empty()) path = ".";
  auto entries = pathguard::SecureReadDir(root, path);
  if (!entries) return FileFailure(entries.error());
  if (entries->empty()) return tools::Success("null");
  auto dir = pathguard::OperationPath(root, path, false);
  base::Json list = base::Json::array();
  for (const pathguard::DirEntry& e : *entries) {
    int64_t size = 0;
    struct stat st;
    if (dir && ::lstat((*dir + "/" + e.name).c_str(), &st) == 0) size = st.st_size;
    base::Json item = base::Json::object();
    // A file's name can hold a secret too (a token saved as "ghp_....txt").
    item["name"] = redact::SanitizeContent(e.name);
    item["is_dir"] = e.IsDir();
    item["size"] = size;
    list.push_back(std::move(item));
  }
  return tools::Success(base::WriteJSON(list));
}

tools::ToolResult Search(std::string_view args, const std::string& root) {
  std::string query;
  std::string glob;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"query", &query}, {"glob", &glob}}, &failure)) return failure;
  if (glob.empty()) glob = "*";
  auto clean_root = pathguard::SecureJoin(root, ".");
  if (!clean_root) return tools::Failure(tools::kPathOutOfBounds, clean_root.error().message());
  // An absolute glob is read below the root, as every tool path is.
  auto matches = ExpandGlob(*clean_root, glob);
  if (!matches) return tools::Failure(tools::kInvalidArgument, matches.error().message());
  const std::string lower_query = LowerUTF8(query);
  std::vector<Hit> hits;
  // One hit more than is shown tells whether the list was cut.
  const size_t want = kSearchMaxHits + 1;
  for (const std::string& rel : *matches) {
    if (hits.size() >= want) break;
    auto opened = pathguard::SecureOpenFile(root, rel);
    if (!opened) continue;
    SearchFile(opened->file.fd(), rel, lower_query,
               redact::IsSensitivePath(internal::JudgedPath(root, rel)), hits, want);
  }
  bool truncated = hits.size() > kSearchMaxHits;
  if (truncated) hits.resize(kSearchMaxHits);
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  if (hits.empty()) return tools::Success("null");
  std::vector<std::string> items;
  items.reserve(hits.size());
  for (const Hit& h : hits) {
    base::Json item = base::Json::object();
    item["file"] = redact::SanitizeContent(h.file);
    item["line"] = h.line;
    item["content"] = h.content;
    std::string text = base::WriteJSON(item);
    // A single hit longer than the whole output shows the start of its line.
    if (text.size() + 2 > kSearchOutputMax) {
      const size_t over = text.size() + 2 - kSearchOutputMax;
      std::string content =
          h.content.substr(0, h.content.size() - std::min(h.content.size(), over + 64));
      item["content"] = base::ToValidUTF8(content);
      text = base::WriteJSON(item);
      truncated = true;
    }
    items.push_back(std::move(text));
  }
  bool cut = false;
  std::string out = JoinJSONArrayWithin(items, kSearchOutputMax, &cut);
  return tools::Success(std::move(out), truncated || cut);
}

tools::ToolResult ReadLogs(std::string_view args, const std::string& root) {
  std::string path;
  int64_t tail = 0;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &path}, {"tail_lines", &tail}}, &failure)) {
    return failure;
  }
  if (tail <= 0) tail = kLogTailDefault;
  tail = std::min(tail, kLogTailMax);
  auto opened = pathguard::SecureOpenFile(root, path);
  if (!opened) return FileFailure(opened.error());
  const int fd = opened->file.fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileFailure(base::ErrnoError("stat " + path, errno));
  const int64_t size = st.st_size;

  // Walk back from the end until the window holds more line feeds than lines are asked for.
  int64_t start = size;
  int64_t newlines = 0;
  constexpr int64_t kStep = 64 << 10;
  while (start > 0 && newlines <= tail && size - start < static_cast<int64_t>(kLogWindowMax)) {
    const int64_t from = std::max<int64_t>(0, start - kStep);
    auto block = ReadAt(fd, from, static_cast<size_t>(start - from));
    if (!block) return tools::Failure(tools::kUpstreamError, block.error().message());
    newlines += std::count(block->begin(), block->end(), '\n');
    start = from;
  }
  const int64_t window_start =
      std::max<int64_t>(0, start - static_cast<int64_t>(kLogRedactionMargin));
  auto window = ReadAt(fd, window_start, static_cast<size_t>(size - window_start));
  if (!window) return tools::Failure(tools::kUpstreamError, window.error().message());
  std::string text = redact::SanitizeContent(*window);
  // The window's first piece is only part of a line when the window starts inside the file.
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    pieces.emplace_back(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  const bool partial_first = window_start > 0;
  const size_t usable = pieces.size() - (partial_first ? 1 : 0);
  const size_t keep = std::min(usable, static_cast<size_t>(tail));
  const bool truncated = partial_first || keep < pieces.size();
  std::string out;
  for (size_t i = pieces.size() - keep; i < pieces.size(); ++i) {
    if (i > pieces.size() - keep) out.push_back('\n');
    out.append(pieces[i]);
  }
  return FromSanitized(
      redact::SanitizeResult(true, out, "", truncated, internal::JudgedPath(root, path)));
}

}  // namespace fenwyr::files
