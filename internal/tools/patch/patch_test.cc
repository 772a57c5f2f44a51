#include "internal/tools/patch/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace fenwyr::patch {
namespace {

using testsupport::RunProgram;
using testsupport::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// git's own unified diff from `before` to `after` with `context` lines, with headers naming "f".
std::string GitDiff(const std::string& before, const std::string& after, int context) {
  TempDir dir;
  WriteFile(dir.path() + "/a", before);
  WriteFile(dir.path() + "/b", after);
  auto run = RunProgram(
      {"git", "diff", "--no-index", "--no-color", "-U" + std::to_string(context), "a", "b"},
      dir.path());
  EXPECT_TRUE(run.has_value());
  const std::string& diff = run->out;
  const size_t hunk = diff.find("\n@@");
  if (hunk == std::string::npos) return "";
  return "--- a/f\n+++ b/f" + diff.substr(hunk);
}

struct GitApplied {
  bool ok = false;
  std::string content;
};

// What `git apply` makes of `patch` on a file "f" holding `content`.
GitApplied GitApply(const std::string& content, const std::string& patch, bool zero_context) {
  TempDir dir;
  WriteFile(dir.path() + "/f", content);
  WriteFile(dir.path() + "/p.diff", patch);
  std::vector<std::string> argv = {"git", "apply"};
  if (zero_context) argv.push_back("--unidiff-zero");
  argv.push_back("p.diff");
  auto run = RunProgram(argv, dir.path());
  EXPECT_TRUE(run.has_value());
  return {run->exit_status == 0, ReadFile(dir.path() + "/f")};
}

std::string Lines(int from, int to, const std::string& prefix = "line ") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

struct Case {
  std::string name;
  std::string before;  // the diff is made from before to after...
  std::string after;
  std::string target;  // ...and applied to this (before when empty)
  int context = 3;
  bool applies = true;
};

TEST(PatchTest, AgreesWithGitApply) {
  const std::string base = Lines(1, 30);
  const std::string crlf = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n";
  const std::vector<Case> cases = {
      {"insert at top", base, "new\n" + base},
      {"insert in middle", base, Lines(1, 15) + "new a\nnew b\n" + Lines(16, 30)},
      {"insert at end", base, base + "new\n"},
      {"delete top", base, Lines(3, 30)},
      {"delete middle", base, Lines(1, 10) + Lines(14, 30)},
      {"delete all", base, ""},
      {"create from empty", "", "a\nb\n"},
      {"several hunks shifting offsets", base,
       "x\ny\n" + Lines(1, 8) + Lines(11, 20) + "mid\n" + Lines(21, 28) + "end\n"},
      {"zero context insertions", base, "top\n" + Lines(1, 12) + "ins\n" + Lines(13, 30) + "tail\n",
       "", 0},
      {"zero context removal and change", base, Lines(1, 4) + Lines(7, 19) + "X\n" + Lines(21, 30),
       "", 0},
      {"removed and added lines that look like file headers",
       "a\n-- removed\nb\n++ kept\nc\n--- x\n", "a\n++ added\nb\n-- gone\nc\n+++ y\n"},
      {"no final newline changed", "a\nb\nc", "a\nB\nc"},
      {"final newline added", "a\nb\nc", "a\nb\nc\n"},
      {"final newline removed", "a\nb\nc\n", "a\nb\nc"},
      {"append after unterminated line", "a\nb", "a\nb\nc\n"},
      {"crlf file", crlf, "one\r\n2\r\nthree\r\nfour\r\nfive\r\nsix\r\n"},
      {"moved context found by search", base, Lines(1, 19) + "changed\n" + Lines(21, 30),
       "pre 1\npre 2\npre 3\npre 4\n" + base},
      {"moved context with several hunks", base,
       Lines(1, 4) + "A\n" + Lines(6, 24) + "B\n" + Lines(26, 30),
       "extra 1\nextra 2\n" + Lines(1, 14) + Lines(17, 30)},
      {"context that does not match", base, Lines(1, 14) + "X\n" + Lines(16, 30),
       Lines(1, 13) + "other\n" + Lines(15, 30), 3, false},
      {"removed lines that are gone", base, Lines(1, 9) + Lines(12, 30),
       Lines(1, 8) + "9x\n" + Lines(12, 30), 3, false},
      {"crlf patch on lf file", crlf, "one\r\nTWO\r\nthree\r\nfour\r\nfive\r\n",
       "one\ntwo\nthree\nfour\nfive\n", 3, false},
      // A hunk that starts at the top of the file (fewer lines of context before its change than
      // after) matches there or nowhere; one without trailing context matches at the end.
      {"a hunk at the top whose lines moved down", base, "line 1\nTWO\n" + Lines(3, 30),
       "pre\n" + base, 3, false},
      {"a hunk at the top of a file that grew at its end", base, "line 1\nTWO\n" + Lines(3, 30),
       base + "post\n"},
      {"a hunk at the end whose lines moved up", base, Lines(1, 29) + "LAST\n", base + "post\n", 3,
       false},
      {"a hunk at the end of a file that grew at its top", base, Lines(1, 29) + "LAST\n",
       "pre\n" + base},
      {"a hunk at the top with a one-line change far down the file", base,
       "line 1\nline 2\nX\n" + Lines(4, 30), Lines(1, 2) + "other\n" + Lines(3, 30), 3, false},
      // A hunk without context is diff's whole-file hunk, unless the diff has zero context: a new
      // file's diff does not apply to a file that has lines, nor a one-line file's to a longer one.
      {"a new file's diff on a file that has lines", "", "c1\nc2\n", "a\nb\n", 3, false},
      {"a one-line file's diff on a longer file", "a\n", "b\n", "x\na\ny\n", 3, false},
      {"an emptied file's diff on a longer file", "a\nb\n", "", "a\nb\nc\n", 3, false},
      // After an earlier hunk moved, a later one is looked for from where its new numbers put it,
      // and the nearest of two equal blocks is the one changed.
      {"the nearest of two equal blocks",
       Lines(1, 8, "a") + Lines(1, 7, "r") + Lines(1, 3, "b") + Lines(1, 7, "r") + Lines(1, 8, "c"),
       Lines(1, 5, "a") + Lines(1, 4, "new") + Lines(6, 8, "a") + Lines(1, 7, "r") +
           Lines(1, 3, "b") + Lines(1, 3, "r") + "R4\n" + Lines(5, 7, "r") + Lines(1, 8, "c"),
       Lines(1, 10, "extra") + Lines(1, 8, "a") + Lines(1, 7, "r") + Lines(1, 3, "b") +
           Lines(1, 7, "r") + Lines(1, 8, "c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = GitDiff(c.before, c.after, c.context);
    ASSERT_FALSE(patch.empty());
    const std::string& target = c.target.empty() && !c.before.empty() ? c.before : c.target;
    const GitApplied git = GitApply(target, patch, c.context == 0);
    auto ours = Apply(target, patch);
    EXPECT_EQ(git.ok, c.applies) << patch;
    ASSERT_EQ(ours.has_value(), git.ok) << (ours ? *ours : ours.error().message()) << "\n" << patch;
    if (ours) {
      EXPECT_EQ(*ours, git.content) << patch;
      if (c.target.empty()) {
        EXPECT_EQ(*ours, c.after);
      }
    }
  }
}

// Hand-written patches, which diff would not make, as `git apply` takes them: hunks never match
// lines an earlier hunk wrote, and a hunk that starts at line 1 matches only at the top.
TEST(PatchTest, HandWrittenPatchesAsGitApplyTakesThem) {
  struct Hand {
    std::string name;
    std::string content;
    std::string patch;
  };
  const std::string header = "--- a/f\n+++ b/f\n";
  const std::vector<Hand> cases = {
      {"a later hunk over an earlier hunk's lines", "a\nb\nc\nd\ne\n",
       header + "@@ -2,3 +2,3 @@\n b\n-c\n+X\n d\n@@ -2,3 +2,3 @@\n b\n-X\n+Y\n d\n"},
      {"a later hunk next to an earlier one", "a\nb\nc\nd\ne\nf\ng\nh\n",
       header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -5,3 +5,3 @@\n e\n-f\n+F\n g\n"},
      {"a hunk of line 1 whose text is further down", "x\na\nb\nc\nd\n",
       header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"a hunk of line 2 whose text is further down", "x\ny\na\nb\nc\nd\n",
       header + "@@ -2,3 +2,3 @@\n a\n-b\n+B\n c\n"},
      {"a hunk without trailing context before the end", "a\nb\nc\nd\n",
       header + "@@ -1,2 +1,2 @@\n a\n-b\n+B\n"},
      // Beside hunks with context, one without matches at the end of the file or nowhere.
      {"a context-less hunk of a context diff away from the end", "1\n2\n3\n4\n5\n6\n",
       header + "@@ -1,3 +1,3 @@\n 1\n-2\n+B\n 3\n@@ -5 +5 @@\n-5\n+F\n"},
      {"a context-less hunk of a context diff at the end", "1\n2\n3\n4\n5\n6\n",
       header + "@@ -1,3 +1,3 @@\n 1\n-2\n+B\n 3\n@@ -6 +6 @@\n-6\n+F\n"},
  };
  for (const Hand& c : cases) {
    SCOPED_TRACE(c.name);
    const GitApplied git = GitApply(c.content, c.patch, false);
    auto ours = Apply(c.content, c.patch);
    ASSERT_EQ(ours.has_value(), git.ok) << (ours ? *ours : ours.error().message());
    if (ours) {
      EXPECT_EQ(*ours, git.content);
    } else {
      EXPECT_THAT(ours.error().message(), testing::StartsWith("hunk @@ -"));
    }
  }
}

// Every single-file change of recent history, applied to the file before it, gives the file
// after it, as git itself does.
TEST(PatchTest, ReplaysThisRepositorysHistory) {
  const std::string repo = FENWYR_SOURCE_DIR;
  auto log = RunProgram({"git", "-C", repo, "log", "--no-merges", "--format=%H", "-n", "60"});
  // A shallow clone has too little history to replay.
  if (!log || log->exit_status != 0 || std::count(log->out.begin(), log->out.end(), '\n') < 30) {
    GTEST_SKIP() << "not enough git history";
  }
  std::istringstream commits(log->out);
  int replayed = 0;
  int multi_hunk = 0;
  for (std::string c; std::getline(commits, c) && replayed < 40;) {
    auto files = RunProgram({"git", "-C", repo, "diff-tree", "--no-commit-id", "-r",
                             "--diff-filter=M", "--name-only", c});
    ASSERT_TRUE(files && files->exit_status == 0);
    std::istringstream names(files->out);
    for (std::string path; std::getline(names, path) && replayed < 40;) {
      // "<commit>^:<path>" and "<commit>:<path>".
      auto blob = [&](std::string rev) {
        rev += ":";
        rev += path;
        return RunProgram({"git", "-C", repo, "show", rev});
      };
      const std::string old_rev = c + "^";
      auto before = blob(old_rev);
      auto after = blob(c);
      auto diff = RunProgram(
          {"git", "-C", repo, "diff", "--no-color", "--no-ext-diff", old_rev, c, "--", path});
      ASSERT_TRUE(before && after && diff);
      if (before->exit_status != 0 || diff->out.find("Binary files") != std::string::npos) continue;
      std::string trace = c;
      trace += " " + path;
      SCOPED_TRACE(trace);
      auto ours = Apply(before->out, diff->out);
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      EXPECT_EQ(*ours, after->out);
      ++replayed;
      size_t hunks = 0;
      for (size_t at = diff->out.find("\n@@"); at != std::string::npos;
           at = diff->out.find("\n@@", at + 1)) {
        ++hunks;
      }
      if (hunks > 1) ++multi_hunk;
    }
  }
  EXPECT_GT(replayed, 10);
  EXPECT_GT(multi_hunk, 3);
}

TEST(PatchTest, HandWrittenPatches) {
  struct Hand {
    std::string name;
    std::string content;
    std::string patch;
    std::string want;   // the content after, when it applies
    std::string error;  // a part of the error, when it does not
  };
  const std::vector<Hand> cases = {
      {"no hunk leaves the file", "a\n", "just text\n", "a\n", ""},
      {"short header form", "a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n", ""},
      {"new file from nothing", "", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n", ""},
      {"insertion after the line its header names", "1\n2\n3\n4\n5\n6\n", "@@ -5,0 +6,1 @@\n+new\n",
       "1\n2\n3\n4\n5\nnew\n6\n", ""},
      {"empty context line written without its blank", "a\n\nb\n",
       "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "a\n\nB\n", ""},
      {"body shorter than the header", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+A\n", "",
       "hunk @@ -1,2 +1,2 @@: the patch ends inside the hunk"},
      {"body longer than the header", "a\nb\n", "@@ -1,1 +1,1 @@\n-a\n+A\n b\n", "",
       "goes beyond the counts"},
      {"context past the end of the file", "a\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n", "",
       "past the end of the file"},
      {"invalid header names its line", "a\n", "--- a/f\n+++ b/f\n@@ -x +1 @@\n", "",
       "line 3: invalid hunk header: \"@@ -x +1 @@\""},
      {"a line number no file has, after a hunk that moved the rest", "a\n",
       "@@ -1,0 +2,1 @@\n+x\n@@ -9223372036854775807,0 +3,1 @@\n+y\n", "",
       "line 3: invalid hunk header"},
      {"a new file's patch on a file that has lines", "a\nb\n", "@@ -0,0 +1,2 @@\n+x\n+y\n", "",
       "hunk @@ -0,0 +1,2 @@: it makes a new file, but the file has 2 lines"},
      // A lone zero-context hunk at the top reads as the whole file; the refusal says so.
      {"a zero-context edit of line 1 alone", "a\nb\n", "@@ -1 +1 @@\n-a\n+A\n", "",
       "is read as the whole file: to change only its first lines, send the hunk with context"},
      {"a lone insertion at the top", "a\n", "@@ -0,0 +1 @@\n+top\n", "",
       "is read as the whole file: to change only its first lines, send the hunk with context"},
      {"the failing hunk is named", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       "@@ -1,2 +1,2 @@\n-1\n+one\n 2\n@@ -8,2 +8,2 @@\n 8\n-nine\n+9\n", "",
       "hunk @@ -8,2 +8,2 @@: context mismatch at line 9: expected \"nine\", got \"9\""},
  };
  for (const Hand& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.content, c.patch);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_THAT(got.error().message(), testing::HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace fenwyr::patch
