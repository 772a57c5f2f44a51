/*
 * Captures text under labels in private files and, at the end, passes a capture through a chain of
 * line filters written like a shell rule; no shell runs. New makes the session's directory,
 * StartPipeline must precede AppendToPipeline and EndPipeline, and Cleanup removes the directory
 * with all its captures. ParsePipelineRule turns a rule into operations, and ApplyFilter runs them
 * in order, each on the lines the one before left. Files are opened afresh for each call, so
 * between calls the manager holds paths and counts but no descriptors.
 */
#include "internal/services/agentsvc/runtimetools/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/base/strings.h"

namespace fenwyr::agentsvc::runtimetools {
namespace {

constexpr int64_t kDefaultLines = 50;

// Reads errno, so it has to be called before anything that may change it; the failure paths below
// build the error first and close the descriptor afterwards.
base::Error Errno(const std::string& what) {
  return base::Error::New(what + ": " + std::strerror(errno));
}

// Makes `dir` (its parent exists) owner-only, or accepts it when it already is: a real directory,
// owned by this user, no access for anyone else.
base::Status EnsurePrivateDir(const std::string& dir) {
  // An existing entry is no failure yet; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno(dir));
  // Owner and mode are checked and changed through this descriptor, so they concern one and the
  // same directory even if the path is replaced meanwhile. O_NOFOLLOW refuses a link as the last
  // component.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno(dir));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // A wrong owner is refused, but loose permissions are put right: for mode 0755 the test gives
  // 055, so the directory is set to 0700.
  base::Status result = base::Ok();
  if (rc != 0) {
    result = base::Fail(Errno(dir));
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    result = base::Fail(dir + ": not a directory of this user");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = base::Fail(Errno(dir));
  }
  ::close(fd);
  return result;
}

// $XDG_RUNTIME_DIR when it is an absolute directory of this user that others cannot enter.
std::string UserRuntimeDir() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  // An empty result sends PipelineBaseDir on to the temporary directory.
  if (env == nullptr || env[0] != '/') return "";
  struct stat st {};
  if (::stat(env, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return "";
  }
  return env;
}

// What follows the last newline is a line too, even when empty: "a\nb\n" gives "a", "b" and "",
// and empty text gives one empty line. Joining the lines with newlines therefore restores the text
// exactly.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lowers one code point at a time with ICU's simple mapping. The result can differ from the input
// in byte length, so offsets in it do not fit the original.
std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Ill-formed UTF-8 gives a negative value; its bytes are copied unchanged, and U8_NEXT has
    // already moved past them.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, c, err);
    if (err) {
      out.append(s.substr(start, i - start));
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

// The whole text must be a number in range: "12" gives 12, while "12x", "+12", "" and an
// overflowing value give nothing.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return v;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Makes a single path component: slashes and dots become dashes, so a label cannot name another
// directory. Each other character gives one dash however many bytes it has, so "磁盘 a/b" becomes
// "---a-b".
std::string SafeLabel(std::string_view label) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(label.data());
  const int32_t n = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < n;) {
    const char c = label[i];
    // In some locales isalnum accepts bytes above 0x7F; the second test keeps parts of a
    // multi-byte character from being copied singly.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    UChar32 ignored;
    // Steps over the whole character, or the ill-formed bytes, so that a single dash replaces it.
    U8_NEXT(p, i, n, ignored);
    (void)ignored;
    out.push_back('-');
  }
  return out;
}

// Splits at spaces and tabs outside quotes. Quotes only group and are dropped, so -n "a b"c gives
// the words -n and a bc. There are no escapes, an unclosed quote runs to the end, and an empty
// quoted word vanishes.
std::vector<std::string> TokenizeRule(std::string_view stage) {
  stage = base::TrimSpace(stage);
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (char c : stage) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// For example, "grep -i error | head -n 5" gives a case-blind grep for error and then a head of 5.
// Stages with an unknown command are skipped without an error, and a blank rule gives no
// operations.
PipelineFilter ParsePipelineRule(std::string_view rule) {
  PipelineFilter filter;
  if (base::TrimSpace(rule).empty()) return filter;
  for (const auto& stage : base::Split(rule, '|')) {
    const auto words = TokenizeRule(stage);
    if (words.empty()) continue;
    const std::string cmd = base::ToLowerASCII(words[0]);
    if (cmd == "grep") {
      FilterOp op{.op = "grep"};
      // The first word that is not a flag is the pattern and later ones are ignored. Flags may
      // stand before or after it, and a grep without a pattern adds no operation.
      bool have_pattern = false;
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-i") {
          op.ignore_case = true;
        } else if (words[i] == "-v") {
          op.invert = true;
        } else if (!have_pattern) {
          op.pattern = TrimQuotes(words[i]);
          have_pattern = true;
        }
      }
      if (have_pattern) filter.operations.push_back(std::move(op));
    } else if (cmd == "head" || cmd == "tail") {
      FilterOp op{.op = cmd};
      for (size_t i = 1; i < words.size(); ++i) {
        // Both "head -n 5" and "head 5" give 5. The word after -n is consumed even when it is no
        // number, and then the count stays as it was.
        if (words[i] == "-n" && i + 1 < words.size()) {
          if (auto v = ParseInt(words[i + 1])) op.lines = *v;
          ++i;
        } else if (auto v = ParseInt(words[i])) {
          op.lines = *v;
        }
      }
      filter.operations.push_back(std::move(op));
    } else if (cmd == "uniq" || cmd == "dedup") {
      filter.operations.push_back({.op = "dedup"});
    }
  }
  return filter;
}

// Looks for plain substrings, not regular expressions; a line matches when it contains one of the
// alternatives. Empty lines are dropped, with invert too, but an empty pattern returns the input
// unchanged.
std::vector<std::string> FilterGrep(const std::vector<std::string>& lines, std::string_view pattern,
                                    bool ignore_case, bool invert) {
  if (pattern.empty()) return lines;
  std::vector<std::string> alternatives = base::Split(pattern, '|');
  if (ignore_case) {
    for (auto& a : alternatives) a = LowerUnicode(a);
  }
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    const std::string folded = ignore_case ? LowerUnicode(line) : std::string();
    const std::string& subject = ignore_case ? folded : line;
    bool match = false;
    for (const auto& a : alternatives) {
      if (subject.find(a) != std::string::npos) {
        match = true;
        break;
      }
    }
    // Keeps matching lines, or the others when inverted. The original line is stored, not its
    // lowered copy.
    if (match != invert) out.push_back(line);
  }
  return out;
}

std::vector<std::string> ApplyOp(std::vector<std::string> lines, const FilterOp& op) {
  // A count of zero or less means 50 lines, which also keeps a negative number out of the unsigned
  // conversion.
  const auto count = [&] { return static_cast<size_t>(op.lines <= 0 ? kDefaultLines : op.lines); };
  if (op.op == "grep") return FilterGrep(lines, op.pattern, op.ignore_case, op.invert);
  if (op.op == "head") {
    if (lines.size() > count()) lines.resize(count());
    return lines;
  }
  if (op.op == "tail") {
    // The size test comes first because end() - count() would otherwise point before the
    // beginning. Of 60 lines with a count of 50, the first 10 go.
    if (lines.size() > count()) lines.erase(lines.begin(), lines.end() - count());
    return lines;
  }
  if (op.op == "dedup") {
    // Compares with all earlier lines, not just the neighbour as the shell's uniq does: a, b, a
    // gives a, b.
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> out;
    for (auto& l : lines) {
      // The set stores its own copy, so the line itself can be moved out below.
      if (l.empty() || !seen.insert(l).second) continue;
      out.push_back(std::move(l));
    }
    return out;
  }
  // An unknown operation passes the lines through.
  return lines;
}

std::string ApplyFilter(std::string_view text, const PipelineFilter& filter) {
  // Without operations the text comes back byte for byte, with no splitting.
  if (filter.operations.empty()) return std::string(text);
  std::vector<std::string> lines = SplitLines(text);
  for (const auto& op : filter.operations) lines = ApplyOp(std::move(lines), op);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The given directory wins, then the user's runtime directory, then the system's temporary one.
// Only the last path component is created, so a given `base_dir` must already exist.
base::Result<std::string> PipelineBaseDir(const std::string& base_dir) {
  std::string dir;
  if (!base_dir.empty()) {
    dir = base_dir + "/fenwyr-pipeline";
  } else if (std::string runtime = UserRuntimeDir(); !runtime.empty()) {
    dir = runtime + "/fenwyr-pipeline";
  } else {
    std::error_code ec;
    const std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec) return base::Fail("temporary directory: " + ec.message());
    // A shared temporary directory: the folder carries the user's id and must be the user's.
    dir = tmp + "/fenwyr-pipeline-" + std::to_string(::geteuid());
  }
  if (auto st = EnsurePrivateDir(dir); !st) return base::Fail(st.error());
  return dir;
}

base::Result<std::shared_ptr<PipelineManager>> PipelineManager::New(const std::string& session_id,
                                                                    const std::string& base_dir) {
  auto base = PipelineBaseDir(base_dir);
  if (!base) return base::Fail(base::Error::Wrap("pipeline: mkdir", base.error()));
  std::string name = SafeLabel(session_id);
  // An empty name would make the session's directory the shared base itself, and Cleanup would
  // then delete the captures of other sessions as well.
  if (name.empty()) name = "session";
  const std::string dir = *base + "/" + name;
  // Base and session directory are made in two steps because mkdir creates one level at a time.
  if (auto st = EnsurePrivateDir(dir); !st) {
    return base::Fail(base::Error::Wrap("pipeline: mkdir", st.error()));
  }
  return std::shared_ptr<PipelineManager>(new PipelineManager(session_id, dir));
}

// Files stay on disk when the manager goes; Cleanup has to be called to remove them.
PipelineManager::~PipelineManager() = default;

base::Result<std::string> PipelineManager::StartPipeline(const std::string& label) {
  if (pipelines_.contains(label))
    return base::Fail("pipeline: " + base::Quote(label) + " already started");
  const std::string path = dir_ + "/" + SafeLabel(label) + ".txt";
  // O_TRUNC empties a file left under this name by an earlier manager, so a capture starts at zero
  // bytes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail("pipeline: create " + label + ": " + std::strerror(errno));
  }
  ::close(fd);
  // Recorded only once the file exists, so a label whose creation failed can be tried again.
  pipelines_[label] = State{label, path, 0};
  return path;
}

base::Status PipelineManager::AppendToPipeline(const std::string& label, std::string_view text) {
  auto it = pipelines_.find(label);
  if (it == pipelines_.end()) return base::Fail("pipeline: " + base::Quote(label) + " not started");
  // Without O_CREAT, a capture file that has been removed gives an error instead of silently
  // starting anew.
  const int fd = ::open(it->second.file_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno(it->second.file_path));
  size_t written = 0;
  // A write may take only part of the text or be interrupted by a signal; the loop goes on from
  // the first unwritten byte.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Error err = Errno(it->second.file_path);
      ::close(fd);
      return base::Fail(err);
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  // Each append counts its newlines plus one, so "a\nb" adds 2; empty text adds nothing.
  if (written > 0) {
    it->second.lines_count += static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  }
  return base::Ok();
}

namespace {

// Reads the capture file without following a link; at most `limit` bytes when limit >= 0.
base::Result<std::string> ReadCapture(const std::string& path, int64_t limit, int64_t* size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(path + ": not a regular file");
  }
  // The size of the whole file, whatever the limit, so that a caller can report how much was cut.
  if (size != nullptr) *size = st.st_size;
  std::string out;
  char buf[65536];
  for (;;) {
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Error err = Errno(path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Blocks of up to 64 KiB can overshoot the limit: with a limit of 101, a first read may bring
  // 65536 bytes, which are cut to 101 here.
  if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) out.resize(limit);
  return out;
}

}  // namespace

// Leaves file and label in place, so the same capture can be read again with another filter, and
// appending still works.
base::Result<std::string> PipelineManager::EndPipeline(const std::string& label,
                                                       const PipelineFilter& filter) {
  auto it = pipelines_.find(label);
  if (it == pipelines_.end()) return base::Fail("pipeline: " + base::Quote(label) + " not started");
  auto text = ReadCapture(it->second.file_path, -1, nullptr);
  if (!text) {
    return base::Fail(base::Error::WithCause(
        "pipeline: read " + label + ": " + text.error().message(), text.error()));
  }
  return ApplyFilter(*text, filter);
}

// An unknown label and an unreadable file both give an empty text. `limit` counts bytes and must
// not be negative: with 100, a file of 5000 bytes gives its first 100 and a note that names the
// 5000.
std::string PipelineManager::Preview(const std::string& label, int64_t limit) {
  auto it = pipelines_.find(label);
  if (it == pipelines_.end()) return "";
  int64_t size = 0;
  auto text = ReadCapture(it->second.file_path, limit + 1, &size);
  if (!text) return "";
  if (size <= limit) return *text;
  text->resize(limit);
  return *text + "\n... (truncated, " + std::to_string(size) + " bytes total)";
}

// Meant as the last call on a manager: the directory is made in New, so a later StartPipeline
// could not create its file. A failed removal is not reported, and the labels are forgotten in
// either case.
void PipelineManager::Cleanup() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  pipelines_.clear();
}

}  // namespace fenwyr::agentsvc::runtimetools
