#include "internal/tools/grep/engine.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/tools/walk/walk.h"

namespace fenwyr::grep {
namespace {

// Files up to this size are read in one block; larger ones block by block, so memory stays
// bounded whatever the file's size (multiline searches excepted: a match may span the file).
constexpr size_t kBlockBytes = 8 << 20;
// Binary files are recognised by a zero byte this early.
constexpr size_t kSniffBytes = 8000;
constexpr size_t kMultilineMatchBytes = 400;
// Text past a cut that the masking of what is shown before it still sees.
constexpr size_t kMaskMarginBytes = 1024;

bool IsPlainLiteral(std::string_view p) {
  if (p.empty()) return false;
  return p.find_first_of("\\^$.|?*+()[]{}\n") == std::string_view::npos;
}

// The longest run of plain characters that every match of `p` must contain (3 bytes at least),
// or "" when the pattern's shape does not tell (alternations, flags, escapes other than
// punctuation and character classes). Found in a block with memmem, it leads straight to the few
// lines worth testing.
std::string RequiredLiteral(std::string_view p) {
  std::string best;
  std::string cur;
  int depth = 0;
  auto flush = [&] {
    if (depth == 0 && cur.size() > best.size()) best = cur;
    cur.clear();
  };
  auto drop_last = [&] {  // the character before an optional quantifier
    if (!cur.empty()) cur.pop_back();
    flush();
  };
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    switch (c) {
      case '|':
        return "";
      case '\\': {
        if (i + 1 >= p.size()) return "";
        const char n = p[++i];
        if (std::isalnum(static_cast<unsigned char>(n))) {
          if (std::string_view("bBwWdDsS").find(n) == std::string_view::npos) return "";
          flush();
        } else if (depth == 0) {
          cur.push_back(n);
        }
        break;
      }
      case '[': {
        flush();
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;
        while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
        if (j >= p.size()) return "";
        i = j;
        break;
      }
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') return "";
        flush();
        ++depth;
        break;
      case ')':
        flush();
        --depth;
        break;
      case '*':
      case '?':
        drop_last();
        break;
      case '{': {
        drop_last();
        const size_t close = p.find('}', i);
        if (close == std::string_view::npos) return "";
        i = close;
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
        flush();
        break;
      default:
        if (depth == 0) cur.push_back(c);
    }
  }
  flush();
  return best.size() >= 3 ? best : "";
}

RE2::Options EngineOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// An owned descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What one thread needs: its own compiled expressions (RE2 serialises threads on a shared
// object's cache) and its read buffer.
struct Worker {
  std::unique_ptr<RE2> line_re;  // tests one line (or, multiline, the whole text)
  std::unique_ptr<RE2> scan_re;  // finds candidate matches in a block of lines
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  std::vector<FileMatches> found;

  char* Reserve(size_t n) {
    if (n > cap) {
      buf = std::make_unique_for_overwrite<char[]>(n);
      cap = n;
    }
    return buf.get();
  }
};

// Reads until `want` bytes are in `dst` or the file ends; the number read, or -1. A short read
// that reaches `size_hint` (the size fstat gave) is taken as the end, which saves a read per file.
ssize_t ReadFull(int fd, char* dst, size_t want, size_t size_hint = SIZE_MAX) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, dst + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got >= size_hint) break;
  }
  return static_cast<ssize_t>(got);
}

// Finds a piece of plain text: candidates where its two rarest bytes both stand, sixteen
// positions at a time, then a comparison. A single rare byte found by memchr stops every few
// dozen bytes in text and code, and each stop costs calls.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {
    for (size_t i = 0; i < needle_.size(); ++i) {
      if (Rank(needle_[i]) < Rank(needle_[rare_])) rare_ = i;
    }
    rare2_ = rare_;
    for (size_t i = 0; i < needle_.size(); ++i) {
      if (i == rare_) continue;
      // Another byte value says more than the same byte elsewhere.
      const auto score = [&](size_t k) {
        return Rank(needle_[k]) + (needle_[k] == needle_[rare_] ? 1000 : 0);
      };
      if (rare2_ == rare_ || score(i) < score(rare2_)) rare2_ = i;
    }
  }
  bool empty() const { return needle_.empty(); }
  size_t Find(std::string_view hay, size_t pos) const {
    size_t start = pos;
#ifdef __SSE2__
    const size_t reach = std::max(rare_, rare2_) + 16;
    const __m128i b1 = _mm_set1_epi8(needle_[rare_]);
    const __m128i b2 = _mm_set1_epi8(needle_[rare2_]);
    const char* h = hay.data();
    for (; start + reach <= hay.size(); start += 16) {
      const __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + start + rare_));
      const __m128i at2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + start + rare2_));
      auto bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at1, b1), _mm_cmpeq_epi8(at2, b2))));
      while (bits != 0) {
        const size_t cand = start + static_cast<size_t>(__builtin_ctz(bits));
        if (Matches(hay, cand)) return cand;
        bits &= bits - 1;
      }
    }
#endif
    const char b = needle_[rare_];
    size_t at = start + rare_;
    while (at < hay.size()) {
      const void* hit = std::memchr(hay.data() + at, b, hay.size() - at);
      if (hit == nullptr) return std::string_view::npos;
      const size_t found = static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
      if (Matches(hay, found - rare_)) return found - rare_;
      at = found + 1;
    }
    return std::string_view::npos;
  }

 private:
  bool Matches(std::string_view hay, size_t start) const {
    return start + needle_.size() <= hay.size() &&
           std::memcmp(hay.data() + start, needle_.data(), needle_.size()) == 0;
  }

  // How common a byte is in text and code (higher is more common), roughly.
  static int Rank(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == 'e' || c == 't') return 250;
    if (std::strchr("aoinsrhl\n", c) != nullptr) return 230;
    if (std::strchr("dcumfpgwybv_.,;:()=-/*\"'{}<>#\t0123", c) != nullptr) return 200;
    if (c >= 'a' && c <= 'z') return 150;
    if (c >= '0' && c <= '9') return 140;
    if (std::strchr("ETASRINOCDLMP", c) != nullptr) return 110;
    if (c >= 'A' && c <= 'Z') return 80;
    if (c >= 0x80) return 60;
    return 100;
  }

  std::string needle_;
  size_t rare_ = 0;
  size_t rare2_ = 0;
};

// The line search of one file, fed block by block with whole lines.
class LineSearch {
 public:
  LineSearch(const Engine& engine, bool literal, bool scan, const Finder& needle, Worker& w,
             const Hooks& hooks, FileMatches& out)
      : q_(engine.query()),
        literal_(literal),
        scan_(scan),
        needle_(needle),
        w_(w),
        hooks_(hooks),
        out_(out) {}

  // Searches `block`, complete lines only (the last one unterminated only at the end of the
  // file). False when the file needs no further reading.
  bool Feed(std::string_view block, bool last) {
    block_ = block;
    obs_ = 0;
    every_line_.reset();
    FillPending();
    size_t pos = 0;
    while (pos < block.size()) {
      size_t m = FindCandidate(pos);
      if (m == std::string_view::npos) break;
      const size_t start = LineStart(pos, m);
      const size_t end = LineEnd(m);
      const std::string_view line = block.substr(start, end - start);
      if (literal_ || RE2::PartialMatch(line, *w_.line_re)) {
        ++out_.count;
        if (q_.mode == Mode::kFilesWithMatches) return false;
        if (q_.mode == Mode::kContent && collecting_) AddEntry(start, end);
      }
      pos = end + 1;
    }
    if (!last) Carry();
    return true;
  }

 private:
  size_t FindCandidate(size_t pos) const {
    if (!needle_.empty()) return needle_.Find(block_, pos);
    if (!scan_) return pos;  // every line is a candidate
    re2::StringPiece match;
    if (!w_.scan_re->Match(block_, pos, block_.size(), RE2::UNANCHORED, &match, 1)) {
      return std::string_view::npos;
    }
    return static_cast<size_t>(match.data() - block_.data());
  }

  size_t LineStart(size_t from, size_t m) const {
    if (m == from) return m;
    const void* nl = ::memrchr(block_.data() + from, '\n', m - from);
    return nl == nullptr ? from
                         : static_cast<size_t>(static_cast<const char*>(nl) - block_.data()) + 1;
  }

  size_t LineEnd(size_t m) const {
    const void* nl = ::memchr(block_.data() + m, '\n', block_.size() - m);
    return nl == nullptr ? block_.size()
                         : static_cast<size_t>(static_cast<const char*>(nl) - block_.data());
  }

  // The number of the line starting at `start` (counting line feeds lazily).
  int64_t LineNumber(size_t start) {
    line_no_ += base::CountLineFeeds(block_.substr(counted_, start - counted_));
    counted_ = start;
    return line_no_;
  }

  // False, and nothing added, once the entry is longer than an output: its further lines would
  // only be cut off again (many lines of context under a long path would take many times the
  // file's size).
  bool AppendLine(std::string& entry, int64_t no, int64_t at, std::string_view text) {
    if (entry.size() > kMaxOutputBytes) return false;
    if (!entry.empty()) entry.push_back('\n');
    entry += path_;
    if (q_.line_numbers) {
      entry.push_back(':');
      entry += std::to_string(no);
    }
    entry.push_back(':');
    entry += Show(at, text);
    return true;
  }

  // The line at file offset `at` as shown. Where the lines of a block must all reach the display
  // in order (a private key or a Secret's data may run across them, and a line says nothing of
  // it on its own), the lines before it that are not shown are observed first; a line shown
  // once (overlapping context) is shown the same again.
  std::string Show(int64_t at, std::string_view text) {
    if (auto it = shown_.find(at); it != shown_.end()) return it->second;
    const bool every = EveryLine();
    if (every && at >= base_) {
      const auto s = static_cast<size_t>(at - base_);
      while (obs_ < s) {
        const size_t e = LineEnd(obs_);
        hooks_.observe_text(out_.rel, block_.substr(obs_, e - obs_));
        obs_ = e + 1;
      }
      obs_ = std::max(obs_, s + text.size() + 1);
    }
    std::string shown = hooks_.display_text(out_.rel, text);
    if (every) shown_.emplace(at, shown);
    return shown;
  }

  // Whether every line of the block must reach the display in order; asked once a line of the
  // block is shown, so a block with nothing to show costs nothing.
  bool EveryLine() {
    if (!every_line_) {
      every_line_ = q_.mode == Mode::kContent && hooks_.needs_every_line &&
                    hooks_.needs_every_line(out_.rel, block_);
    }
    return *every_line_;
  }

  // For a block none of whose lines was shown, whether its lines must still reach the display
  // for the blocks after it: when the display is inside a block already (all of them, from the
  // start), or when the block's last part may open one (from there: what a private key or a
  // Secret's data opens nearer the end is all that can run on).
  void DecideEveryLineAtEnd() {
    if (every_line_ || q_.mode != Mode::kContent || !hooks_.needs_every_line) return;
    if (hooks_.needs_every_line(out_.rel, {})) {
      every_line_ = true;
      return;
    }
    constexpr size_t kTail = 64 << 10;
    const size_t from = block_.size() > kTail ? LineStart(0, block_.size() - kTail) : 0;
    every_line_ = hooks_.needs_every_line(out_.rel, block_.substr(from));
    if (*every_line_) obs_ = from;
  }

  void AddEntry(size_t start, size_t end) {
    if (path_.empty()) path_ = hooks_.display_path(out_.rel);
    const int64_t no = LineNumber(start);
    // Lines before: from this block, then from what the blocks before left.
    std::vector<std::pair<int64_t, std::string_view>> before;
    size_t cur = start;
    size_t from_carry = 0;
    while (static_cast<int64_t>(before.size()) < q_.before) {
      if (cur > 0) {
        const size_t prev_end = cur - 1;
        const size_t prev_start = LineStart(0, prev_end);
        before.emplace_back(base_ + static_cast<int64_t>(prev_start),
                            block_.substr(prev_start, prev_end - prev_start));
        cur = prev_start;
        continue;
      }
      if (from_carry >= carry_.size()) break;
      const auto& [at, text] = carry_[carry_.size() - 1 - from_carry];
      before.emplace_back(at, text);
      ++from_carry;
    }
    std::string entry;
    for (size_t k = before.size(); k > 0; --k) {
      AppendLine(entry, no - static_cast<int64_t>(k), before[k - 1].first, before[k - 1].second);
    }
    AppendLine(entry, no, base_ + static_cast<int64_t>(start), block_.substr(start, end - start));
    // Lines after: as many as this block holds, the rest from the next block.
    int64_t left = q_.after;
    size_t next = end + 1;
    int64_t next_no = no + 1;
    while (left > 0 && next < block_.size()) {
      const size_t e = LineEnd(next);
      if (!AppendLine(entry, next_no++, base_ + static_cast<int64_t>(next),
                      block_.substr(next, e - next))) {
        left = 0;
        break;
      }
      next = e + 1;
      --left;
    }
    entry_bytes_ += entry.size() + 1;
    out_.entries.push_back(std::move(entry));
    if (left > 0) pending_.push_back({out_.entries.size() - 1, left, next_no});
    if (entry_bytes_ > kMaxOutputBytes || out_.entries.size() >= q_.max_entries) {
      collecting_ = false;
    }
  }

  void FillPending() {
    std::vector<Pending> still;
    for (Pending p : pending_) {
      size_t next = 0;
      while (p.left > 0 && next < block_.size()) {
        const size_t e = LineEnd(next);
        if (!AppendLine(out_.entries[p.entry], p.no++, base_ + static_cast<int64_t>(next),
                        block_.substr(next, e - next))) {
          p.left = 0;
          break;
        }
        next = e + 1;
        --p.left;
      }
      if (p.left > 0) still.push_back(p);
    }
    pending_ = std::move(still);
  }

  // Keeps the last lines of a block that the next block's matches may show before them, and the
  // line count.
  void Carry() {
    const bool may_show = collecting_ || !pending_.empty();
    if (may_show) DecideEveryLineAtEnd();
    const bool every = every_line_.value_or(false);
    if (q_.mode == Mode::kContent && q_.before > 0) {
      std::vector<std::pair<int64_t, std::string>> lines;
      size_t end = block_.size();
      if (end > 0 && block_[end - 1] == '\n') --end;
      size_t cur = end;
      while (static_cast<int64_t>(lines.size()) < q_.before) {
        const size_t s = LineStart(0, cur);
        lines.emplace_back(base_ + static_cast<int64_t>(s), block_.substr(s, cur - s));
        if (s == 0) break;
        cur = s - 1;
      }
      std::reverse(lines.begin(), lines.end());
      // Where lines must reach the display in order, the kept ones are shown now, in their place,
      // so that a later match shows them as they are here.
      if (every && collecting_) {
        for (const auto& [at, text] : lines) (void)Show(at, text);
      }
      for (auto& l : lines) carry_.push_back(std::move(l));
      if (carry_.size() > static_cast<size_t>(q_.before)) {
        carry_.erase(carry_.begin(), carry_.end() - q_.before);
      }
    }
    // The rest of the block passes the display in order too, while anything may still be shown.
    if (every && may_show) {
      while (obs_ < block_.size()) {
        const size_t e = LineEnd(obs_);
        hooks_.observe_text(out_.rel, block_.substr(obs_, e - obs_));
        obs_ = e + 1;
      }
    }
    // Only what the next block's context may show again is kept.
    const int64_t keep_from =
        carry_.empty() ? base_ + static_cast<int64_t>(block_.size()) : carry_.front().first;
    shown_.erase(shown_.begin(), shown_.lower_bound(keep_from));
    if (q_.line_numbers) LineNumber(block_.size());
    counted_ = 0;
    base_ += static_cast<int64_t>(block_.size());
  }

  struct Pending {
    size_t entry;
    int64_t left;
    int64_t no;
  };

  const Query& q_;
  const bool literal_;
  const bool scan_;
  const Finder& needle_;  // what every matching line holds, when known
  Worker& w_;
  const Hooks& hooks_;
  FileMatches& out_;
  std::string_view block_;
  std::string path_;
  int64_t line_no_ = 1;
  size_t counted_ = 0;
  std::vector<std::pair<int64_t, std::string>> carry_;  // file offset and text
  int64_t base_ = 0;                                    // the file offset of the block
  std::optional<bool> every_line_;        // every line of the block reaches the display, in order
  size_t obs_ = 0;                        // the block's lines before this have reached it
  std::map<int64_t, std::string> shown_;  // lines shown, by file offset
  std::vector<Pending> pending_;
  size_t entry_bytes_ = 0;
  bool collecting_ = true;
};

std::string EscapeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void SearchMultiline(const Engine& engine, std::string_view text, Worker& w, const Hooks& hooks,
                     FileMatches& out) {
  const Query& q = engine.query();
  std::string path;
  size_t bytes = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!w.line_re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    ++out.count;
    if (q.mode == Mode::kFilesWithMatches) return;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    if (q.mode == Mode::kContent && bytes <= kMaxOutputBytes &&
        out.entries.size() < q.max_entries) {
      if (path.empty()) path = hooks.display_path(out.rel);
      // Masked before the cut, with what follows the cut up to a margin: a token the cut falls
      // into is recognised whole, not shown by its head.
      const std::string_view around =
          text.substr(at, std::min(m.size(), kMultilineMatchBytes + kMaskMarginBytes));
      std::string shown = hooks.display_text(out.rel, around);
      if (shown.size() > kMultilineMatchBytes) shown.resize(kMultilineMatchBytes);
      std::string entry = path + ": " + EscapeNewlines(shown);
      bytes += entry.size() + 1;
      out.entries.push_back(std::move(entry));
    }
    pos = at + m.size() + (m.empty() ? 1 : 0);
  }
}

void SearchFile(const Engine& engine, bool literal, bool scan, const Finder& needle, int fd,
                const struct stat& st, Worker& w, const Hooks& hooks, FileMatches& out) {
  const Query& q = engine.query();
  const size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  if (q.multiline) {
    // The whole text: a match may span any number of lines. The file's size is only a claim (a
    // sparse file claims what it likes, a growing one less than it holds): what is read is
    // bounded too.
    const size_t max = q.multiline_max_bytes;
    if (size > max) {
      out.too_large = true;
      return;
    }
    std::string text;
    text.resize(size);
    ssize_t n = ReadFull(fd, text.data(), size);
    if (n < 0) return;
    text.resize(static_cast<size_t>(n));
    for (char chunk[65536]; (n = ReadFull(fd, chunk, sizeof chunk)) > 0;) {
      if (text.size() + static_cast<size_t>(n) > max) {
        out.too_large = true;
        return;
      }
      text.append(chunk, static_cast<size_t>(n));
    }
    if (std::string_view(text).substr(0, kSniffBytes).find('\0') != std::string_view::npos) return;
    SearchMultiline(engine, text, w, hooks, out);
    return;
  }

  const size_t block = std::min(std::max<size_t>(size + 1, 4096), kBlockBytes);
  char* buf = w.Reserve(block);
  LineSearch search(engine, literal, scan, needle, w, hooks, out);
  size_t kept = 0;  // bytes of an unfinished line carried to the front of the buffer
  bool first = true;
  for (;;) {
    if (kept == w.cap) {  // one line longer than a block: grow to hold it
      auto bigger = std::make_unique_for_overwrite<char[]>(w.cap * 2);
      std::memcpy(bigger.get(), w.buf.get(), kept);
      w.buf = std::move(bigger);
      w.cap *= 2;
      buf = w.buf.get();
    }
    const ssize_t n = ReadFull(fd, buf + kept, w.cap - kept, first ? size : SIZE_MAX);
    if (n < 0) return;
    const size_t have = kept + static_cast<size_t>(n);
    if (first) {
      first = false;
      if (std::memchr(buf, 0, std::min(have, kSniffBytes)) != nullptr) return;
    }
    const bool eof = have < w.cap;
    std::string_view data(buf, have);
    if (eof) {
      search.Feed(data, true);
      return;
    }
    const size_t last_nl = data.rfind('\n');
    if (last_nl == std::string_view::npos) {
      kept = have;
      continue;
    }
    if (!search.Feed(data.substr(0, last_nl + 1), false)) return;
    kept = have - last_nl - 1;
    std::memmove(buf, buf + last_nl + 1, kept);
  }
}

}  // namespace

base::Result<Engine> Engine::Compile(const Query& q) {
  Engine e;
  e.q_ = q;
  std::string flags;
  if (q.ignore_case) flags += "i";
  if (q.multiline) flags += "s";
  e.expr_ = flags.empty() ? q.pattern : "(?" + flags + ")" + q.pattern;
  RE2 re(e.expr_, EngineOptions());
  if (!re.ok()) return base::Fail("grep: invalid regex: " + re.error());
  e.literal_ = !q.ignore_case && !q.multiline && IsPlainLiteral(q.pattern);
  if (!e.literal_ && !q.ignore_case && !q.multiline) e.required_ = RequiredLiteral(q.pattern);
  // Text anchors would match at every line start in a line-by-line test but only at a block's
  // ends in a scan.
  e.line_scan_ =
      q.pattern.find("\\A") == std::string::npos && q.pattern.find("\\z") == std::string::npos;
  return e;
}

base::Result<std::vector<FileMatches>> Engine::Search(const std::string& root,
                                                      const std::string& start, int threads,
                                                      const Hooks& hooks) const {
  threads = std::max(1, threads);
  std::vector<Worker> workers(static_cast<size_t>(threads));
  for (Worker& w : workers) {
    w.line_re = std::make_unique<RE2>(expr_, EngineOptions());
    w.scan_re = std::make_unique<RE2>("(?m)" + expr_, EngineOptions());
  }
  const Finder needle(literal_ ? q_.pattern : required_);
  walk::Options opts{
      .root = root, .start = start, .threads = threads, .enter_dir = hooks.enter_dir};
  opts.on_file = [&](const walk::FileEntry& e) {
    if (e.is_symlink || !hooks.admit_file(e.rel)) return;
    struct stat st;
    FdCloser fd{hooks.open_file(e, &st)};
    if (fd.fd < 0) return;
    Worker& w = workers[static_cast<size_t>(e.worker)];
    FileMatches m;
    m.rel = std::string(e.rel);
    SearchFile(*this, literal_, line_scan_, needle, fd.fd, st, w, hooks, m);
    if (m.count > 0 || m.too_large) w.found.push_back(std::move(m));
  };
  if (auto st = walk::Walk(opts); !st) return base::Fail(st.error());
  std::vector<FileMatches> all;
  for (Worker& w : workers) {
    for (FileMatches& m : w.found) all.push_back(std::move(m));
  }
  std::sort(all.begin(), all.end(), [](const FileMatches& a, const FileMatches& b) {
    return walk::WalkOrderLess(a.rel, b.rel);
  });
  return all;
}

}  // namespace fenwyr::grep
