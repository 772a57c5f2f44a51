// patch::Apply, as apply_patch calls it on a file's content and the model's patch.
//
// The input is read twice. As it stands (the content, a NUL byte, the patch): any text is taken
// without harm, a patch without a hunk changes nothing, and the same call gives the same answer
// again. As an edit script: a file of few distinct lines (so that context repeats), edits at
// places the script gives, and the unified diff that `diff -U<n>` writes for them; the applier's
// result must be the edited file, made here directly, or the refusal its rules give a lone hunk
// without context at the top of a file (read as the whole file).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/patch/patch.h"

namespace {

void CheckAnyText(std::string_view input) {
  const size_t cut = input.find('\0');
  const std::string_view content = cut == std::string_view::npos ? "" : input.substr(0, cut);
  const std::string_view patch = cut == std::string_view::npos ? input : input.substr(cut + 1);
  auto first = fenwyr::patch::Apply(content, patch);
  auto second = fenwyr::patch::Apply(content, patch);
  if (first.has_value() != second.has_value()) std::abort();
  if (first ? *first != *second : first.error().message() != second.error().message()) {
    std::abort();
  }
  const bool has_hunk = patch.starts_with("@@") || patch.find("\n@@") != std::string_view::npos;
  if (!has_hunk && (!first || *first != content)) std::abort();
}

struct Edit {
  size_t at = 0;  // first old line replaced (0-based)
  size_t removed = 0;
  std::vector<std::string> added;
};

std::string Join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += lines[i] + "\n";
  return out;
}

// diff's range: the first line and the count, an empty range naming the line before it.
std::string Range(size_t first, size_t count) {
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

void CheckEditScript(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static constexpr std::string_view kLines[] = {"a", "b", "c", "", "a b"};
  const size_t context = data[0] % 4;
  const size_t n = data[1] % 24;
  size_t at = 2;
  std::vector<std::string> old_lines;
  for (size_t i = 0; i < n; ++i) {
    old_lines.emplace_back(kLines[at < size ? data[at++] % std::size(kLines) : 0]);
  }
  std::vector<Edit> edits;
  size_t pos = 0;
  int fresh = 0;
  for (; at + 2 < size; at += 3) {
    Edit e;
    e.at = pos + data[at] % 4;
    e.removed = data[at + 1] % 3;
    const size_t adds = data[at + 2] % 3;
    if (e.at + e.removed > n) break;
    if (e.removed == 0 && adds == 0) continue;
    for (size_t k = 0; k < adds; ++k) e.added.push_back("new" + std::to_string(++fresh));
    pos = e.at + e.removed + 1;  // a kept line between two edits, as diff would see them
    edits.push_back(std::move(e));
    if (pos > n) break;
  }
  if (edits.empty()) return;

  std::vector<std::string> new_lines;
  size_t kept = 0;
  for (const Edit& e : edits) {
    new_lines.insert(new_lines.end(), old_lines.begin() + static_cast<ptrdiff_t>(kept),
                     old_lines.begin() + static_cast<ptrdiff_t>(e.at));
    new_lines.insert(new_lines.end(), e.added.begin(), e.added.end());
    kept = e.at + e.removed;
  }
  new_lines.insert(new_lines.end(), old_lines.begin() + static_cast<ptrdiff_t>(kept),
                   old_lines.end());

  // Hunks as diff groups them: edits closer than twice the context share one.
  std::string patch = "--- a/f\n+++ b/f\n";
  size_t hunks = 0;
  bool top_without_context = false;  // the last hunk's
  size_t top_old_count = 0;
  ptrdiff_t shift = 0;  // new line number minus old, before the hunk
  for (size_t i = 0; i < edits.size();) {
    size_t j = i;
    while (j + 1 < edits.size() &&
           edits[j + 1].at - (edits[j].at + edits[j].removed) <= 2 * context) {
      ++j;
    }
    const size_t old_from = edits[i].at - std::min(context, edits[i].at);
    const size_t old_end = std::min(n, edits[j].at + edits[j].removed + context);
    std::string body;
    size_t new_count = 0;
    size_t line = old_from;
    ptrdiff_t delta = 0;
    for (size_t k = i; k <= j; ++k) {
      for (; line < edits[k].at; ++line, ++new_count) body += " " + old_lines[line] + "\n";
      for (size_t r = 0; r < edits[k].removed; ++r) body += "-" + old_lines[line++] + "\n";
      for (const std::string& a : edits[k].added) body += "+" + a + "\n", ++new_count;
      delta +=
          static_cast<ptrdiff_t>(edits[k].added.size()) - static_cast<ptrdiff_t>(edits[k].removed);
    }
    for (; line < old_end; ++line, ++new_count) body += " " + old_lines[line] + "\n";
    const size_t old_count = old_end - old_from;
    const size_t new_from = static_cast<size_t>(static_cast<ptrdiff_t>(old_from) + shift);
    patch += "@@ -" + Range(old_from, old_count) + " +" + Range(new_from, new_count) + " @@\n";
    patch += body;
    const bool no_context = old_from == edits[i].at && old_end == edits[j].at + edits[j].removed;
    top_without_context = no_context && old_from == 0;
    top_old_count = old_count;
    shift += delta;
    ++hunks;
    i = j + 1;
  }
  const std::string content = Join(old_lines, 0, n);
  auto got = fenwyr::patch::Apply(content, patch);
  // A lone hunk without context that starts at the top is a whole-file diff: it applies only
  // where its old lines are the whole file.
  if (hunks == 1 && top_without_context && top_old_count != n) {
    if (got) std::abort();
    return;
  }
  if (!got || *got != Join(new_lines, 0, new_lines.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnyText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckEditScript(data, size);
  return 0;
}
