#include "internal/tools/grep/grep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/grep/engine.h"
#include "internal/tools/grep/rg.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/walk/glob.h"

namespace fenwyr::grep {
namespace {

constexpr auto kRgLimit = std::chrono::seconds(30);

struct Args {
  std::string pattern;
  std::string path;
  std::string glob;
  std::string output_mode;
  bool ignore_case = false;
  bool line_numbers = false;
  int64_t after = 0;
  int64_t before = 0;
  int64_t context = 0;
  int64_t head_limit = 0;
  bool multiline = false;
  std::string type;
};

bool Skipped(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".task";
}

std::string DisplayPath(std::string_view rel) {
  if (redact::IsSensitivePath(rel)) return std::string(redact::kSensitivePathRedacted);
  return redact::SanitizeContent(rel);
}

// `line` below `prefix`, both relative to the root, cleaned ("./a" and "a" are the same file).
std::string JoinRel(std::string_view prefix, std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::string_view s : {prefix, line}) {
    size_t start = 0;
    while (start <= s.size()) {
      size_t slash = s.find('/', start);
      if (slash == std::string_view::npos) slash = s.size();
      const std::string_view part = s.substr(start, slash - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = slash + 1;
    }
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "." : out;
}

// Head limit, line feeds between entries, and the cut to the output's size.
tools::ToolResult Format(const std::vector<std::string>& entries, int64_t head_limit) {
  size_t n = entries.size();
  if (head_limit > 0) n = std::min(n, static_cast<size_t>(head_limit));
  std::string out;
  bool truncated = false;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out += entries[i];
    if (out.size() > kMaxOutputBytes) {
      truncated = true;
      out.resize(kMaxOutputBytes);
      break;
    }
  }
  return tools::Success(std::move(out), truncated);
}

// ripgrep for the file-list and count modes; nullopt when it cannot serve the request.
std::optional<tools::ToolResult> ViaRg(const Args& a, Mode mode, const std::string& base,
                                       const std::string& prefix) {
  const std::string* rg = RgPath();
  if (rg == nullptr) return std::nullopt;
  std::vector<std::string> args = {"--color", "never", mode == Mode::kCount ? "-c" : "-l"};
  if (a.ignore_case) args.push_back("-i");
  if (a.multiline) args.insert(args.end(), {"-U", "--multiline-dotall"});
  if (!a.glob.empty()) args.insert(args.end(), {"--glob", a.glob});
  if (!a.type.empty()) args.insert(args.end(), {"--type", a.type});
  args.insert(args.end(), {"--", a.pattern, "."});
  std::vector<std::string> lines;
  size_t bytes = 0;
  const size_t keep = a.head_limit > 0 ? static_cast<size_t>(a.head_limit) : SIZE_MAX;
  auto run = RunRg(*rg, args, base, kRgLimit, [&](std::string_view line) {
    // Only what the output can show is kept; the rest is read and dropped.
    if (lines.size() >= keep || bytes > kMaxOutputBytes) return;
    std::string shown;
    if (mode == Mode::kFilesWithMatches) {
      shown = DisplayPath(JoinRel(prefix, line));
    } else {
      const size_t colon = line.rfind(':');
      const std::string_view digits =
          colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (colon != std::string_view::npos && colon > 0 && !digits.empty() &&
          digits.find_first_not_of("0123456789") == std::string_view::npos) {
        shown = DisplayPath(JoinRel(prefix, line.substr(0, colon))) + ":" + std::string(digits);
      } else {
        shown = redact::SanitizeContent(line);
      }
    }
    bytes += shown.size() + 1;
    lines.push_back(std::move(shown));
  });
  if (!run || (run->exit_status != 0 && run->exit_status != 1)) return std::nullopt;
  tools::ToolResult r = Format(lines, a.head_limit);
  // Lines dropped above only show that the output was cut.
  if (bytes > kMaxOutputBytes) r.truncated = true;
  return r;
}

// Whether a line of `text` may open a block that the masker follows across lines: a private
// key's BEGIN marker, a PuTTY key's "Private-Lines:", a .netrc entry's "machine", or a YAML
// "data:" or "stringData:" key alone on its line (a Secret's data).
bool MayOpenBlock(std::string_view text) {
  if (text.empty()) return false;
  // Where `needle` stands in `text` from `from`, or npos (memmem: far faster than a search that
  // stops at every first letter).
  const auto find = [text](std::string_view needle, size_t from) {
    const void* hit =
        ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  };
  for (size_t at = find("-----BEGIN", 0); at != std::string_view::npos;
       at = find("-----BEGIN", at + 10)) {
    const size_t eol = std::min(text.find('\n', at), text.size());
    if (text.substr(at, eol - at).find("PRIVATE") != std::string_view::npos) return true;
  }
  if (find("Private-Lines:", 0) != std::string_view::npos ||
      find("machine", 0) != std::string_view::npos) {
    return true;
  }
  for (size_t at = find("ata:", 0); at != std::string_view::npos; at = find("ata:", at + 4)) {
    if (at == 0 || (text[at - 1] != 'd' && text[at - 1] != 'D')) continue;
    size_t i = at + 4;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i == text.size() || text[i] == '\n' || text[i] == '#') return true;
  }
  return false;
}

// The file whose lines a search thread shows, and how.
struct ShownFile {
  std::string rel;
  bool sensitive = false;
  redact::LineMasker masker;
};

ShownFile& CurrentShownFile() {
  thread_local ShownFile f;
  return f;
}

ShownFile& ShownFileFor(std::string_view rel) {
  ShownFile& f = CurrentShownFile();
  if (rel != f.rel) {
    f.rel = rel;
    f.sensitive = redact::IsSensitivePath(rel);
    f.masker = redact::LineMasker();
  }
  return f;
}

tools::ToolResult ViaEngine(const Args& a, Mode mode, const pathguard::WalkBase& base) {
  auto engine = Engine::Compile(
      {.pattern = a.pattern,
       .mode = mode,
       .ignore_case = a.ignore_case,
       .line_numbers = a.line_numbers,
       .after = mode == Mode::kContent ? std::max<int64_t>(a.after, 0) : 0,
       .before = mode == Mode::kContent ? std::max<int64_t>(a.before, 0) : 0,
       .multiline = a.multiline,
       .multiline_max_bytes = static_cast<size_t>(pathguard::kMaxWholeFileBytes),
       // The first entries overall are shown, so no file needs more than these.
       .max_entries = a.head_limit > 0 ? static_cast<size_t>(a.head_limit) : SIZE_MAX});
  if (!engine) return tools::Failure(tools::kInvalidArgument, engine.error().message());
  // Every file and folder is reached by a walk of descriptors from the real root that never
  // follows a link nor leaves the root's device; each entry then passes the guard's refusals of
  // sensitive locations and the installed policies, and is opened without following a link.
  const pathguard::WalkedEntryChecker checker;
  const std::string root_prefix = base.real_root == "/" ? "/" : base.real_root + "/";
  Hooks hooks;
  hooks.enter_dir = [&](std::string_view rel, std::string_view name) {
    if (Skipped(name)) return false;
    return checker.Check(root_prefix + std::string(rel), true).has_value();
  };
  hooks.admit_file = [&](std::string_view rel) {
    if (!a.glob.empty() && !walk::MatchGlob(a.glob, rel)) return false;
    if (!a.type.empty() && !MatchFileType(a.type, rel)) return false;
    return checker.Check(root_prefix + std::string(rel), false).has_value();
  };
  hooks.open_file = [](const walk::FileEntry& e, struct stat* st) {
    base::ReaderMutexLock lock(pathguard::FileOperationLock());
    const int fd = walk::OpenRegularFileAt(e.dir_fd, e.name, st);
    // Another device, or a second name of a file where secrets live.
    if (fd >= 0 && (st->st_dev != e.dir_dev || pathguard::SensitiveHardLinkReason(*st))) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  hooks.display_path = DisplayPath;
  // Lines of one file come together, in order; its sensitivity is decided once, and the lines of
  // a private key between its markers are masked as a stream of them is: where a block holds a
  // marker, its lines that are not shown still reach the masker, so that a line of key material
  // shown alone (the short last one) is known for what it is.
  hooks.display_text = [](std::string_view rel, std::string_view text) {
    ShownFile& f = ShownFileFor(rel);
    if (f.sensitive) return std::string(redact::kSensitiveFileRedacted);
    return f.masker.Mask(text);
  };
  hooks.needs_every_line = [](std::string_view rel, std::string_view block) {
    // Asked of every block of every file: a file met for the first time starts outside a block,
    // and its details are looked up only once something of it is shown or observed.
    return (rel == CurrentShownFile().rel && CurrentShownFile().masker.InBlock()) ||
           MayOpenBlock(block);
  };
  hooks.observe_text = [](std::string_view rel, std::string_view line) {
    ShownFileFor(rel).masker.Observe(line);
  };
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  auto found = engine->Search(base.real_root, base.start, threads, hooks);
  if (!found) return tools::Failure(tools::kUpstreamError, found.error().message());
  // Entries past what the output can show are never built (their paths would be redacted for
  // nothing); one past the byte limit is enough to know the output was cut.
  std::vector<std::string> entries;
  const size_t keep = a.head_limit > 0 ? static_cast<size_t>(a.head_limit) : SIZE_MAX;
  size_t bytes = 0;
  auto add = [&](std::string e) {
    if (entries.size() >= keep || bytes > kMaxOutputBytes) return false;
    bytes += e.size() + 1;
    entries.push_back(std::move(e));
    return true;
  };
  std::vector<std::string> too_large;
  for (FileMatches& f : *found) {
    if (f.too_large) {
      too_large.push_back(DisplayPath(f.rel));
      continue;
    }
    bool more = true;
    switch (mode) {
      case Mode::kContent:
        for (std::string& e : f.entries) {
          more = add(std::move(e));
          if (!more) break;
        }
        break;
      case Mode::kFilesWithMatches:
        more = add(DisplayPath(f.rel));
        break;
      case Mode::kCount:
        more = add(DisplayPath(f.rel) + ":" + std::to_string(f.count));
        break;
    }
    if (!more) break;
  }
  tools::ToolResult r = Format(entries, a.head_limit);
  // A search that could not look into a file says so rather than report it as without matches.
  if (!too_large.empty()) {
    std::string note = "grep: not searched, larger than the " + pathguard::WholeFileLimitText() +
                       " a multiline search holds: " + too_large[0];
    size_t i = 1;
    for (; i < too_large.size() && note.size() < 1024; ++i) note += ", " + too_large[i];
    if (i < too_large.size()) note += " and " + std::to_string(too_large.size() - i) + " more";
    if (!r.output.empty()) r.output.push_back('\n');
    r.output += note;
  }
  return r;
}

}  // namespace

bool MatchFileType(std::string_view type, std::string_view path) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTypes = {
      {"go", {".go"}},
      {"js", {".js", ".mjs", ".cjs", ".jsx"}},
      {"ts", {".ts", ".tsx"}},
      {"py", {".py"}},
      {"rust", {".rs"}},
      {"java", {".java"}},
      {"c", {".c", ".h"}},
      {"cpp", {".cpp", ".cc", ".cxx", ".hpp"}},
      {"md", {".md", ".markdown"}},
      {"json", {".json"}},
      {"yaml", {".yaml", ".yml"}},
      {"html", {".html", ".htm"}},
      {"css", {".css"}},
      {"sh", {".sh", ".bash"}},
  };
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ToLowerASCII(name.substr(dot));
  const std::string t = base::ToLowerASCII(type);
  if (auto it = kTypes.find(t); it != kTypes.end()) {
    return std::find(it->second.begin(), it->second.end(), ext) != it->second.end();
  }
  return ext == "." + t;
}

tools::ToolResult Grep(std::string_view args, const std::string& root) {
  Args a;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args,
                           {{"pattern", &a.pattern},
                            {"path", &a.path},
                            {"glob", &a.glob},
                            {"output_mode", &a.output_mode},
                            {"-i", &a.ignore_case},
                            {"-n", &a.line_numbers},
                            {"-A", &a.after},
                            {"-B", &a.before},
                            {"-C", &a.context},
                            {"head_limit", &a.head_limit},
                            {"multiline", &a.multiline},
                            {"type", &a.type}},
                           &failure)) {
    return failure;
  }
  if (a.pattern.empty())
    return tools::Failure(tools::kInvalidArgument, "grep: pattern is required");
  Mode mode;
  if (a.output_mode.empty() || a.output_mode == "files_with_matches") {
    mode = Mode::kFilesWithMatches;
  } else if (a.output_mode == "content") {
    mode = Mode::kContent;
  } else if (a.output_mode == "count") {
    mode = Mode::kCount;
  } else {
    return tools::Failure(tools::kInvalidArgument,
                          "grep: output_mode must be content | files_with_matches | count");
  }
  if (a.path.empty()) a.path = ".";
  if (a.context > 0) a.after = a.before = a.context;

  auto base = pathguard::ResolveWalkBase(root, a.path);
  if (!base) return tools::Failure(tools::kPathOutOfBounds, base.error().message());

  if (!pathguard::DirectoryPolicyInstalled() && mode != Mode::kContent) {
    if (auto r = ViaRg(a, mode, base->Abs(), base->start)) return *std::move(r);
  }
  return ViaEngine(a, mode, *base);
}

}  // namespace fenwyr::grep
