#include "internal/tools/patch/patch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/strings.h"

namespace fenwyr::patch {
namespace {

// One line of a file or of a hunk side: its bytes without the line feed, and whether a line feed
// ends it (only a file's last line may lack one).
struct Line {
  std::string_view text;
  bool newline = true;
  bool operator==(const Line&) const = default;
};

struct Hunk {
  int64_t old_start = 0;
  int64_t old_count = 1;
  int64_t new_start = 0;
  int64_t new_count = 1;
  std::vector<Line> before;  // context and removed lines
  std::vector<Line> after;   // context and added lines
  size_t leading = 0;        // context lines before the first change
  size_t trailing = 0;       // context lines after the last change
};

std::vector<Line> SplitLines(std::string_view s) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({s.substr(start), false});
      break;
    }
    out.push_back({s.substr(start, nl - start), true});
    start = nl + 1;
  }
  return out;
}

std::string HeaderText(const Hunk& h) {
  return "@@ -" + std::to_string(h.old_start) + "," + std::to_string(h.old_count) + " +" +
         std::to_string(h.new_start) + "," + std::to_string(h.new_count) + " @@";
}

base::Error HunkError(const Hunk& h, const std::string& reason) {
  return base::Error::New("hunk " + HeaderText(h) + ": " + reason);
}

// Larger line numbers and counts in a header are refused: no file the tools take has that many
// lines, and the placement's arithmetic stays far from overflow.
constexpr int64_t kMaxHeaderNumber = int64_t{1} << 31;

// Reads "<digits>[,<digits>]" at `s`; advances past it.
bool ReadRange(std::string_view& s, int64_t& start, int64_t& count) {
  auto read_number = [&s](int64_t& v) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr == s.data() || v < 0 || v > kMaxHeaderNumber) return false;
    s.remove_prefix(static_cast<size_t>(ptr - s.data()));
    return true;
  };
  if (s.empty() || s.front() < '0' || s.front() > '9' || !read_number(start)) return false;
  count = 1;
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9' || !read_number(count)) return false;
  }
  return true;
}

bool SkipBlanks(std::string_view& s) {
  const size_t n = s.find_first_not_of(' ');
  if (n == 0 || n == std::string_view::npos) return false;
  s.remove_prefix(n);
  return true;
}

// "@@ -a[,b] +c[,d] @@[anything]"; an omitted count is 1, as diff writes it.
std::optional<Hunk> ParseHeader(std::string_view line) {
  Hunk h;
  std::string_view s = line;
  if (!s.starts_with("@@")) return std::nullopt;
  s.remove_prefix(2);
  if (!SkipBlanks(s) || !s.starts_with('-')) return std::nullopt;
  s.remove_prefix(1);
  if (!ReadRange(s, h.old_start, h.old_count)) return std::nullopt;
  if (!SkipBlanks(s) || !s.starts_with('+')) return std::nullopt;
  s.remove_prefix(1);
  if (!ReadRange(s, h.new_start, h.new_count)) return std::nullopt;
  if (!SkipBlanks(s) || !s.starts_with("@@")) return std::nullopt;
  return h;
}

bool IsFileHeader(std::string_view line) {
  return line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("diff ");
}

// The hunks of `patch_lines`. A hunk's body is exactly as long as its header's counts say, so a
// removed line that reads "-- x" (written "--- x") or an added "++ x" stays in its hunk.
base::Result<std::vector<Hunk>> ParseHunks(const std::vector<Line>& patch_lines) {
  std::vector<Hunk> hunks;
  size_t i = 0;
  while (i < patch_lines.size()) {
    const std::string_view header = patch_lines[i].text;
    const size_t header_no = i + 1;
    ++i;
    if (!header.starts_with("@@")) continue;
    std::optional<Hunk> parsed = ParseHeader(header);
    if (!parsed) {
      return base::Fail("line " + std::to_string(header_no) +
                        ": invalid hunk header: " + base::Quote(header));
    }
    Hunk h = std::move(*parsed);
    int64_t old_left = h.old_count;
    int64_t new_left = h.new_count;
    bool seen_change = false;
    // Which sides the last body line went to, for a following "\ No newline" marker.
    bool last_before = false;
    bool last_after = false;
    auto mark_no_newline = [&] {
      if (last_before) h.before.back().newline = false;
      if (last_after) h.after.back().newline = false;
      last_before = last_after = false;
    };
    while (old_left > 0 || new_left > 0) {
      if (i >= patch_lines.size()) {
        return base::Fail(HunkError(h, "the patch ends inside the hunk (its header counts " +
                                           std::to_string(h.old_count) + " old and " +
                                           std::to_string(h.new_count) + " new lines)"));
      }
      const std::string_view line = patch_lines[i].text;
      const char kind = line.empty() ? ' ' : line.front();
      const std::string_view text = line.empty() ? line : line.substr(1);
      if (kind == '\\') {
        mark_no_newline();
        ++i;
        continue;
      }
      if (kind != ' ' && kind != '+' && kind != '-') {
        return base::Fail(HunkError(h, "line " + std::to_string(i + 1) +
                                           " ends the hunk before its header's counts (" +
                                           std::to_string(h.old_count) + " old and " +
                                           std::to_string(h.new_count) + " new lines)"));
      }
      if (kind != '+') --old_left;
      if (kind != '-') --new_left;
      if (old_left < 0 || new_left < 0) {
        return base::Fail(HunkError(
            h, "line " + std::to_string(i + 1) + " does not fit the counts of the hunk's header"));
      }
      last_before = kind != '+';
      last_after = kind != '-';
      if (last_before) h.before.push_back({text, true});
      if (last_after) h.after.push_back({text, true});
      if (kind == ' ') {
        if (seen_change) {
          ++h.trailing;
        } else {
          ++h.leading;
        }
      } else {
        seen_change = true;
        h.trailing = 0;
      }
      ++i;
    }
    while (i < patch_lines.size() && patch_lines[i].text.starts_with('\\')) {
      mark_no_newline();
      ++i;
    }
    // A body longer than its header says would otherwise lose its last lines without a word.
    if (i < patch_lines.size()) {
      const std::string_view next = patch_lines[i].text;
      if (!next.empty() && (next.front() == ' ' || next.front() == '+' || next.front() == '-') &&
          !IsFileHeader(next)) {
        return base::Fail(HunkError(
            h, "line " + std::to_string(i + 1) + " goes beyond the counts of the hunk's header"));
      }
    }
    if (!seen_change) h.trailing = 0;
    hunks.push_back(std::move(h));
  }
  return hunks;
}

// The file as the hunks change it: its lines, and which of them a hunk already wrote (no later
// hunk may match those, as with `git apply`: hunks do not overlap).
struct Image {
  std::vector<Line> lines;
  std::vector<char> patched;
};

// v[at, at + count) replaced by [first, last), moving the tail only by the difference in length.
template <typename T, typename It>
void ReplaceRange(std::vector<T>& v, size_t at, size_t count, It first, It last) {
  const auto at_it = v.begin() + static_cast<ptrdiff_t>(at);
  const auto n = static_cast<size_t>(std::distance(first, last));
  const size_t common = std::min(count, n);
  std::copy_n(first, common, at_it);
  const auto tail = at_it + static_cast<ptrdiff_t>(common);
  if (count > n) {
    v.erase(tail, tail + static_cast<ptrdiff_t>(count - n));
  } else {
    v.insert(tail, first + static_cast<ptrdiff_t>(common), last);
  }
}

// A hunk without context lines is read as part of a zero-context diff (diff -U0), placed where its
// old numbers say, unless it is the patch's only hunk and starts at the top: that is how diff
// writes a change to the whole of a file shorter than its context, or a new file ("@@ -0,0"), so
// it must match the whole file, as `git apply` takes it without --unidiff-zero.
bool IsZeroContextDiff(const std::vector<Hunk>& hunks) {
  if (std::any_of(hunks.begin(), hunks.end(),
                  [](const Hunk& h) { return h.leading + h.trailing > 0; })) {
    return false;
  }
  const bool whole_file =
      hunks.size() == 1 &&
      (hunks[0].old_start == 0 || (hunks[0].old_start == 1 && hunks[0].old_count > 0));
  return !whole_file;
}

bool MatchesAt(const Image& image, const std::vector<Line>& before, size_t pos) {
  if (pos + before.size() > image.lines.size()) return false;
  const auto from = static_cast<ptrdiff_t>(pos);
  const auto to = from + static_cast<ptrdiff_t>(before.size());
  return std::none_of(image.patched.begin() + from, image.patched.begin() + to,
                      [](char p) { return p != 0; }) &&
         std::equal(before.begin(), before.end(), image.lines.begin() + from);
}

// The position nearest to `start` where `before` matches, trying alternately forward and backward;
// a hunk anchored to the beginning or the end of the file matches there or nowhere.
std::optional<size_t> FindPosition(const Image& image, const std::vector<Line>& before,
                                   size_t start, bool at_beginning, bool at_end) {
  const size_t n = image.lines.size();
  if (before.size() > n) return std::nullopt;
  if (at_beginning) {
    if (at_end && before.size() != n) return std::nullopt;
    return MatchesAt(image, before, 0) ? std::optional<size_t>(0) : std::nullopt;
  }
  if (at_end) {
    const size_t pos = n - before.size();
    return MatchesAt(image, before, pos) ? std::optional<size_t>(pos) : std::nullopt;
  }
  start = std::min(start, n - before.size());
  const size_t last = n - before.size();
  for (size_t d = 0; d <= std::max(start, last - start); ++d) {
    if (d <= last - start && MatchesAt(image, before, start + d)) return start + d;
    if (d > 0 && d <= start && MatchesAt(image, before, start - d)) return start - d;
  }
  return std::nullopt;
}

// Why `before` does not match at `pos`, for the error message.
std::string MismatchReason(const Image& image, const std::vector<Line>& before, size_t pos) {
  for (size_t k = 0; k < before.size(); ++k) {
    const size_t at = pos + k;
    if (at >= image.lines.size()) {
      return "line " + std::to_string(at + 1) + " is past the end of the file (" +
             std::to_string(image.lines.size()) + " lines), expected " +
             base::Quote(before[k].text);
    }
    if (image.lines[at].text != before[k].text) {
      return "context mismatch at line " + std::to_string(at + 1) + ": expected " +
             base::Quote(before[k].text) + ", got " + base::Quote(image.lines[at].text);
    }
    if (image.lines[at].newline != before[k].newline) {
      return "line " + std::to_string(at + 1) + " differs in its final newline";
    }
    if (image.patched[at] != 0) {
      return "line " + std::to_string(at + 1) + " was written by an earlier hunk";
    }
  }
  return "its lines are not found in the file";
}

}  // namespace

base::Result<std::string> Apply(std::string_view content, std::string_view patch) {
  const std::vector<Line> patch_lines = SplitLines(patch);
  auto hunks = ParseHunks(patch_lines);
  if (!hunks) return base::Fail(hunks.error());

  Image image;
  image.lines = SplitLines(content);
  image.patched.assign(image.lines.size(), 0);
  const bool zero_context = IsZeroContextDiff(*hunks);
  int64_t shift = 0;
  for (const Hunk& h : *hunks) {
    // As `git apply` places a hunk of a diff with context: one that starts at the top of the file
    // must match at the top, one without trailing context at the end, and neither anywhere else;
    // any other is looked for nearest to where its header puts it in the file as changed so far.
    // A hunk of a zero-context diff is placed as its old numbers say, after the offsets of the
    // hunks before it, as `git apply --unidiff-zero` does.
    const bool at_beginning = h.old_start == 0 || (!zero_context && h.old_start == 1);
    const bool at_end = !zero_context && h.trailing == 0;
    const int64_t base = h.before.empty() ? h.old_start : std::max<int64_t>(h.old_start, 1) - 1;
    const int64_t wanted = zero_context ? base + shift : std::max<int64_t>(h.new_start, 1) - 1;
    const size_t n = image.lines.size();
    const size_t expected =
        static_cast<size_t>(std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(n)));
    std::optional<size_t> pos = FindPosition(image, h.before, expected, at_beginning, at_end);
    if (!pos) {
      if (at_beginning && at_end && h.before.size() != n) {
        // Alone, such a hunk cannot be told from a whole-file diff (git apply takes it as one
        // unless told --unidiff-zero); say so, and what would be read as meant.
        return base::Fail(HunkError(
            h, (h.before.empty()
                    ? "it makes a new file, but the file has " + std::to_string(n) + " lines"
                    : "its " + std::to_string(h.before.size()) +
                          " old lines must be the whole file, which has " + std::to_string(n) +
                          " lines") +
                   "; a patch whose only hunk has no context and starts at the top of the file "
                   "is read as the whole file: to change only its first lines, send the hunk "
                   "with context (the lines after the change, unchanged)"));
      }
      const size_t anchor = at_beginning ? 0
                            : at_end     ? n - std::min(n, h.before.size())
                                         : std::min(expected, n - std::min(n, h.before.size()));
      std::string reason = MismatchReason(image, h.before, anchor);
      if (at_beginning || at_end) {
        reason += std::string(" (the hunk must match at the ") + (at_beginning ? "start" : "end") +
                  " of the file)";
      }
      return base::Fail(HunkError(h, reason));
    }
    const size_t at = *pos;
    ReplaceRange(image.lines, at, h.before.size(), h.after.begin(), h.after.end());
    const std::vector<char> written(h.after.size(), 1);
    ReplaceRange(image.patched, at, h.before.size(), written.begin(), written.end());
    shift = static_cast<int64_t>(at) - base + static_cast<int64_t>(h.after.size()) -
            static_cast<int64_t>(h.before.size());
    // Only the last line may lack a line feed. Lines away from the hunk kept theirs and their
    // place, so only its own lines and the one before them can break that.
    const size_t seam_end =
        std::min(at + h.after.size(), std::max<size_t>(image.lines.size(), 1) - 1);
    for (size_t k = at == 0 ? 0 : at - 1; k < seam_end; ++k) {
      if (!image.lines[k].newline) {
        return base::Fail(HunkError(h, "it leaves line " + std::to_string(k + 1) +
                                           " without a line feed in the middle of the file"));
      }
    }
  }

  std::string out;
  size_t size = 0;
  for (const Line& l : image.lines) size += l.text.size() + 1;
  out.reserve(size);
  for (const Line& l : image.lines) {
    out.append(l.text);
    if (l.newline) out.push_back('\n');
  }
  return out;
}

}  // namespace fenwyr::patch
