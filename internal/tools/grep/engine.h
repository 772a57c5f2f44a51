#pragma once

// The built-in search engine of the grep tool: a parallel walk that reads each file in large
// blocks, skips binary files from their first block, and finds matching lines by scanning whole
// blocks with RE2 (or memmem for a plain literal) instead of testing line by line.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/walk/walk.h"

namespace fenwyr::grep {

enum class Mode { kFilesWithMatches, kContent, kCount };

struct Query {
  std::string pattern;
  Mode mode = Mode::kFilesWithMatches;
  bool ignore_case = false;
  bool line_numbers = false;
  int64_t after = 0;
  int64_t before = 0;
  bool multiline = false;
  // Multiline: the largest file searched; a larger one is passed over as too large (its whole
  // text would have to be held).
  size_t multiline_max_bytes = SIZE_MAX;
  // Content mode: the entries of one file an output can show at most.
  size_t max_entries = SIZE_MAX;
};

// One file with at least one match, in walk order among the others.
struct FileMatches {
  std::string rel;  // below the project root, "/" separators
  int64_t count = 0;
  // Content mode: one entry per matching line (with its context) or per multiline match. Entries
  // stop being collected once they hold more than an output could show.
  std::vector<std::string> entries;
  // Multiline: passed over, larger than Query::multiline_max_bytes (count 0).
  bool too_large = false;
};

// What the engine asks of its caller; every function may be called from several threads at once.
struct Hooks {
  // Whether to enter a directory (`rel` below the root; the start included).
  std::function<bool(std::string_view rel, std::string_view name)> enter_dir;
  // Whether to search a file met by the walk (links are never searched).
  std::function<bool(std::string_view rel)> admit_file;
  // Opens an admitted file for reading: a descriptor the engine closes, or -1 to pass it over;
  // fills `st` with the open file's status.
  std::function<int(const walk::FileEntry& e, struct stat* st)> open_file;
  // The path as shown, and a line's (or a match's) text as shown, for a file.
  std::function<std::string(std::string_view rel)> display_path;
  std::function<std::string(std::string_view rel, std::string_view text)> display_text;
  // Content mode, optional: whether every line of `block` (whole lines of the file `rel`) must
  // reach the display in file order, each one either shown (display_text) or passed to
  // `observe_text`: a display that masks a private key across its lines must see them all.
  std::function<bool(std::string_view rel, std::string_view block)> needs_every_line;
  std::function<void(std::string_view rel, std::string_view line)> observe_text;
};

// A compiled query. Errors: "grep: invalid regex: <RE2's message>".
class Engine {
 public:
  static base::Result<Engine> Compile(const Query& q);

  // Searches the tree at `start` below `root` with `threads` threads; the matching files, and
  // those passed over as too large, in walk order. Errors come from the walk's start only.
  base::Result<std::vector<FileMatches>> Search(const std::string& root, const std::string& start,
                                                int threads, const Hooks& hooks) const;

  const Query& query() const { return q_; }
  // The pattern as compiled, flags included ("(?i)x").
  const std::string& expression() const { return expr_; }
  // Whether a plain literal search stands in for the regular expression.
  bool literal() const { return literal_; }
  // Plain text every matching line contains, searched for before the expression runs; may be "".
  const std::string& required() const { return required_; }

 private:
  Query q_;
  std::string expr_;
  bool literal_ = false;
  std::string required_;
  bool line_scan_ = true;  // whole-block scanning is exact for this pattern
};

// The bytes an output is cut to.
inline constexpr size_t kMaxOutputBytes = 32768;

}  // namespace fenwyr::grep
