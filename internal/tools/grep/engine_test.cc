#include "internal/tools/grep/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/tools/walk/walk.h"
#include "tests/support/support.h"

namespace fenwyr::grep {
namespace {

using testsupport::RunProgram;

void Put(const std::string& root, const std::string& rel, const std::string& data) {
  const std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A small project: sources in a few languages, a binary file, a file with CRLF ends, a long file
// that crosses the engine's block size, and a .git folder the tool never enters.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string& r = dir_.path();
    Put(r, "README.md", "# Title\nSome TODO here\n\nAnother line\ntodo lower\n");
    Put(r, "src/main.go",
        "package main\n\nfunc main() {\n\t// TODO: wire it\n\tprintln(\"hi\")\n}\n");
    Put(r, "src/util.ts",
        "export const x = 1;\n// TODO later\nfunction f(a: number) { return a }\n");
    Put(r, "src/deep/er/file.c", "int main(void) {\n  return 0; /* TODO */\n}\n");
    Put(r, "crlf.txt", "alpha\r\nTODO beta\r\ngamma\r\n");
    Put(r, "noeol.txt", "first\nTODO last without newline");
    Put(r, "bin.dat", std::string("TODO\0binary\0", 12));
    // The literal at every column of lines longer and shorter than the searcher's stride, near
    // misses, and a match that ends the file.
    std::string columns;
    for (int i = 0; i < 40; ++i) {
      columns += std::string(i, 'x') + "TODO" + std::string(40 - i, 'y') + "\n";
      columns += std::string(i, 'O') + "TOD " + std::string(i % 7, 'D') + "ODO\n";
    }
    Put(r, "columns.txt", columns + "last TODO");
    // Matches on both sides of the first 8 MiB block's end, to carry context across it.
    std::string big;
    for (int i = 0; i < 500000; ++i) {
      const size_t block_end = 8 << 20;
      const bool near_end = big.size() + 40 > block_end && big.size() < block_end + 40;
      big += "row " + std::to_string(i) +
             (i % 50000 == 7 || near_end ? " TODO marker" : " filler text") + "\n";
    }
    Put(r, "big.log", big);
    Put(r, ".git/config", "TODO inside git\n");
  }

  // Our engine's matches for `q`, with the tool's skip of .git.
  std::vector<FileMatches> Found(const Query& q, int threads = 4) {
    auto engine = Engine::Compile(q);
    EXPECT_TRUE(engine.has_value()) << engine.error().message();
    Hooks hooks;
    hooks.enter_dir = [](std::string_view, std::string_view name) { return name != ".git"; };
    hooks.admit_file = [](std::string_view) { return true; };
    hooks.open_file = [](const walk::FileEntry& e, struct stat* st) {
      return walk::OpenRegularFileAt(e.dir_fd, e.name, st);
    };
    hooks.display_path = [](std::string_view rel) { return std::string(rel); };
    hooks.display_text = [](std::string_view, std::string_view t) { return std::string(t); };
    auto found = engine->Search(dir_.path(), ".", threads, hooks);
    EXPECT_TRUE(found.has_value());
    return found ? std::move(*found) : std::vector<FileMatches>{};
  }

  // Our engine's output lines for `q`.
  std::vector<std::string> Ours(const Query& q, int threads = 4) {
    std::vector<std::string> lines;
    for (const FileMatches& f : Found(q, threads)) {
      switch (q.mode) {
        case Mode::kFilesWithMatches:
          lines.push_back(f.rel);
          break;
        case Mode::kCount:
          lines.push_back(f.rel + ":" + std::to_string(f.count));
          break;
        case Mode::kContent:
          for (const std::string& e : f.entries) {
            std::istringstream in(e);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
          }
          break;
      }
    }
    return lines;
  }

  // ripgrep's output lines for the same search (context lines rewritten to our separator).
  std::vector<std::string> Rg(std::vector<std::string> args) {
    args.insert(args.begin(), {"rg", "--no-config", "--color", "never", "--no-heading"});
    auto run = RunProgram(args, dir_.path());
    EXPECT_TRUE(run.has_value());
    EXPECT_LE(run->exit_status, 1) << run->err;
    std::vector<std::string> lines;
    std::istringstream in(run->out);
    for (std::string l; std::getline(in, l);) {
      if (l == "--") continue;
      // "path-12-text" for a context line: the path holds no '-' in this fixture.
      const size_t dash = l.find('-');
      const size_t colon = l.find(':');
      if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
        const size_t dash2 = l.find('-', dash + 1);
        l[dash] = ':';
        if (dash2 != std::string::npos) l[dash2] = ':';
      }
      lines.push_back(l);
    }
    return lines;
  }

  static std::multiset<std::string> Set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
  }

  testsupport::TempDir dir_;
};

TEST_F(EngineTest, ModesAgreeWithRipgrep) {
  struct Case {
    std::string name;
    Query q;
    std::vector<std::string> rg;
    bool dedupe_context = false;  // ripgrep merges overlapping context blocks; we repeat them
  };
  const std::vector<Case> cases = {
      {"files, literal", {.pattern = "TODO"}, {"-l", "TODO"}},
      {"files, ignore case", {.pattern = "todo", .ignore_case = true}, {"-l", "-i", "todo"}},
      {"count, literal", {.pattern = "TODO", .mode = Mode::kCount}, {"-c", "TODO"}},
      {"count, regex",
       {.pattern = "row [0-9]+5 filler", .mode = Mode::kCount},
       {"-c", "row [0-9]+5 filler"}},
      {"count, anchors", {.pattern = "^[a-z]+$", .mode = Mode::kCount}, {"-c", "^[a-z]+$"}},
      {"count, optional parts around a required literal",
       {.pattern = "w [0-9]*7 fillers? tex\\w", .mode = Mode::kCount},
       {"-c", "w [0-9]*7 fillers? tex\\w"}},
      {"count, escaped punctuation",
       {.pattern = "\\(\\) \\{", .mode = Mode::kCount},
       {"-c", "\\(\\) \\{"}},
      {"content, numbered",
       {.pattern = "TODO", .mode = Mode::kContent, .line_numbers = true},
       {"-n", "TODO"}},
      {"content, class crossing no line",
       {.pattern = "a\\s+b", .mode = Mode::kContent, .line_numbers = true},
       {"-n", "a\\s+b"}},
      {"content, context",
       {.pattern = "TODO", .mode = Mode::kContent, .line_numbers = true, .after = 1, .before = 2},
       {"-n", "-A", "1", "-B", "2", "TODO"},
       true},
      {"files, multiline",
       {.pattern = "main\\(\\) \\{.*TODO", .multiline = true},
       {"-l", "-U", "--multiline-dotall", "main\\(\\) \\{.*TODO"}},
      {"files, nothing matches", {.pattern = "zzqqxyzzy"}, {"-l", "zzqqxyzzy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ours = Ours(c.q);
    const std::vector<std::string> theirs = Rg(c.rg);
    if (c.dedupe_context) {
      const std::set<std::string> a(ours.begin(), ours.end()), b(theirs.begin(), theirs.end());
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(Set(ours), Set(theirs));
    }
  }
}

TEST_F(EngineTest, ResultsComeInWalkOrderWhateverTheThreads) {
  const Query q{.pattern = "TODO"};
  const std::vector<std::string> want = {"README.md",   "big.log",    "columns.txt",
                                         "crlf.txt",    "noeol.txt",  "src/deep/er/file.c",
                                         "src/main.go", "src/util.ts"};
  EXPECT_EQ(Ours(q, 1), want);
  EXPECT_EQ(Ours(q, 8), want);
}

TEST_F(EngineTest, InvalidRegexNamesTheCompilersMessage) {
  auto e = Engine::Compile({.pattern = "(unclosed"});
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), testing::StartsWith("grep: invalid regex: missing )"));
}

// Context asked for beyond what an output can show (32 KiB) is not gathered: an entry of a match
// with every line of a 10 MB file after it (and each line under its path) is held only as far as
// it can be shown, and begins as it would.
TEST_F(EngineTest, ContextStopsWhereTheOutputEnds) {
  const std::vector<FileMatches> found = Found({.pattern = "TODO marker",
                                                .mode = Mode::kContent,
                                                .after = int64_t{1} << 40,
                                                .before = int64_t{1} << 40});
  const auto big = std::find_if(found.begin(), found.end(),
                                [](const FileMatches& f) { return f.rel == "big.log"; });
  ASSERT_NE(big, found.end());
  ASSERT_FALSE(big->entries.empty());
  EXPECT_THAT(big->entries[0], testing::StartsWith("big.log:row 0 filler text\nbig.log:row 1 "));
  size_t held = 0;
  for (const std::string& e : big->entries) held += e.size();
  EXPECT_LT(held, kMaxOutputBytes + 1024);
}

TEST_F(EngineTest, MultilineContentEscapesLineFeeds) {
  Put(dir_.path(), "m.txt", "one\ntwo\nthree\n");
  Query q{.pattern = "one.*three", .mode = Mode::kContent, .multiline = true};
  const std::vector<std::string> got = Ours(q);
  EXPECT_THAT(got, testing::Contains("m.txt: one\\ntwo\\nthree"));
}

}  // namespace
}  // namespace fenwyr::grep
