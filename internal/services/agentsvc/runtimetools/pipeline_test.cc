/*
 * Checks pipelines from rule text to files on disk: how a rule splits into words and operations,
 * what those operations keep of a log, and how the session folder and its capture files are made.
 * The filter cases pass the output of ParsePipelineRule to ApplyFilter, so a change in parsing can
 * fail them too. The folder tests work on the real file system, under a temporary directory that
 * the fixture makes for each test and removes afterwards.
 */
#include "internal/services/agentsvc/runtimetools/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fenwyr::agentsvc::runtimetools {
namespace {

namespace fs = std::filesystem;

TEST(PipelineRuleTest, RulesParseIntoTheirOperations) {
  struct Case {
    const char* rule;
    std::vector<FilterOp> want;
  };
  // Quotes do not protect a bar: "a|b" in quotes is cut into two stages, the first giving pattern
  // a and the second, b with a stray quote, naming no operation. In "tail 5 junk 7" the last
  // number wins, and a count that is not a number leaves 0.
  const Case cases[] = {
      {R"(grep -i "error" | head -n 20 | uniq)",
       {{.op = "grep", .pattern = "error", .ignore_case = true},
        {.op = "head", .lines = 20},
        {.op = "dedup"}}},
      {"grep -v foo", {{.op = "grep", .pattern = "foo", .invert = true}}},
      {"GREP x y", {{.op = "grep", .pattern = "x"}}},
      {"grep -i", {}},
      {"head", {{.op = "head"}}},
      {"tail -n 0", {{.op = "tail", .lines = 0}}},
      {"head -n x", {{.op = "head"}}},
      {"tail 5 junk 7", {{.op = "tail", .lines = 7}}},
      {"from log | cat | sort | dedup", {{.op = "dedup"}}},
      {R"(grep "a|b" | head 2)", {{.op = "grep", .pattern = "a"}, {.op = "head", .lines = 2}}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePipelineRule(c.rule).operations, c.want) << c.rule;
  }
}

TEST(PipelineRuleTest, TheTokenizerKeepsQuotedBlanksAndDropsEmptyWords) {
  EXPECT_EQ(TokenizeRule(R"(  grep 'two words' "it's" "" x)"),
            (std::vector<std::string>{"grep", "two words", "it's", "x"}));
  // A quote left open takes the rest of the stage as one word instead of failing the rule.
  EXPECT_EQ(TokenizeRule("grep \"open to the end"),
            (std::vector<std::string>{"grep", "open to the end"}));
}

TEST(PipelineFilterTest, FiltersKeepTheLinesTheRuleAsksFor) {
  const std::string log =
      "INFO start\nERROR disk full\nwarn slow\nerror Disk Full\n\nERROR disk full\nÉCHEC x";
  struct Case {
    const char* rule;
    std::string want;
  };
  // grep, inverted or not, and uniq drop the log's empty line, but "sort" yields no operation, so
  // the text comes back whole. uniq removes repeats that are not neighbours, and -i folds letters
  // beyond ASCII, so échec finds ÉCHEC.
  const Case cases[] = {
      {"grep ERROR", "ERROR disk full\nERROR disk full"},
      {"grep -i error", "ERROR disk full\nerror Disk Full\nERROR disk full"},
      {"grep -i échec", "ÉCHEC x"},
      {"grep -v ERROR", "INFO start\nwarn slow\nerror Disk Full\nÉCHEC x"},
      {"grep -i -v error", "INFO start\nwarn slow\nÉCHEC x"},
      {"grep 'INFO|warn'", "INFO start"},
      {"grep INFO|warn", "INFO start"},
      {"grep -i error | uniq", "ERROR disk full\nerror Disk Full"},
      {"head -n 2", "INFO start\nERROR disk full"},
      {"tail 2", "ERROR disk full\nÉCHEC x"},
      {"uniq", "INFO start\nERROR disk full\nwarn slow\nerror Disk Full\nÉCHEC x"},
      {"grep -i error | uniq | tail -n 1", "error Disk Full"},
      {"sort", log},
      {"", log},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyFilter(log, ParsePipelineRule(c.rule)), c.want) << c.rule;
  }
  // head and tail keep 50 lines when no count is given, or 0.
  std::string many;
  for (int i = 0; i < 60; ++i) many += std::to_string(i) + "\n";
  EXPECT_EQ(ApplyOp(std::vector<std::string>(60, "x"), {.op = "head"}).size(), 50u);
  // The text ends in a newline, so it splits into 61 pieces, the last one empty; the last 50 of
  // them start at index 11, not 10.
  EXPECT_EQ(ApplyFilter(many, ParsePipelineRule("tail -n 0")).substr(0, 3), "11\n");
  EXPECT_EQ(ApplyOp({"x", "", "x", "y"}, {.op = "dedup"}), (std::vector<std::string>{"x", "y"}));
  // An empty pattern keeps the lines as they are, even the empty one that other patterns drop.
  EXPECT_EQ(FilterGrep({"a", "", "b"}, "", false), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ApplyFilter("", ParsePipelineRule("grep x")), "");
}

class PipelineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fenwyr-pipe-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl must be a writable
    // string and holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    // lstat reports on the path itself, so a link in place of a folder or file would show its own
    // mode and not its target's.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string base_;
};

TEST_F(PipelineManagerTest, CapturesLiveInAPrivateSessionFolder) {
  auto mgr = PipelineManager::New("sess/../1", base_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  const std::string dir = (*mgr)->dir();
  // Each of the four characters in "/../" becomes its own "-", so a session id cannot climb out of
  // the base folder.
  EXPECT_EQ(dir, base_ + "/fenwyr-pipeline/sess----1");
  EXPECT_EQ(Mode(base_ + "/fenwyr-pipeline"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);

  auto path = (*mgr)->StartPipeline("a b");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir + "/a-b.txt");
  EXPECT_EQ(Mode(*path), 0600u);
  // "a/b" names the same capture file.
  EXPECT_EQ((*mgr)->StartPipeline("a/b").value(), *path);
  // Registration goes by the label as given: "a b" is refused the second time, while "a/b" was
  // accepted although it maps to the same file name.
  auto again = (*mgr)->StartPipeline("a b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "pipeline: \"a b\" already started");

  ASSERT_TRUE((*mgr)->AppendToPipeline("a b", "x\nERROR one\n"));
  ASSERT_TRUE((*mgr)->AppendToPipeline("a b", "ERROR one\ny"));
  EXPECT_EQ((*mgr)->EndPipeline("a b", ParsePipelineRule("grep ERROR | uniq")).value(),
            "ERROR one");
  EXPECT_EQ((*mgr)->EndPipeline("a b", {}).value(), "x\nERROR one\nERROR one\ny");
  // The two appends hold 12 and 11 bytes, hence 23 in total; the limit of 4 keeps "x", the newline
  // and "ER".
  EXPECT_EQ((*mgr)->Preview("a b", 4), "x\nER\n... (truncated, 23 bytes total)");
  EXPECT_EQ((*mgr)->Preview("a b", 100), "x\nERROR one\nERROR one\ny");
  EXPECT_EQ((*mgr)->Preview("none", 10), "");
  auto missing = (*mgr)->EndPipeline("none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pipeline: \"none\" not started");
  EXPECT_FALSE((*mgr)->AppendToPipeline("none", "x"));

  (*mgr)->Cleanup();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE((*mgr)->EndPipeline("a b", {}));
}

TEST_F(PipelineManagerTest, AFolderSomeoneElsePreparedIsNeverUsed) {
  // A link planted where the pipelines' folder goes is refused, not followed.
  fs::create_directories(base_ + "/target");
  fs::create_directory_symlink(base_ + "/target", base_ + "/fenwyr-pipeline");
  auto linked = PipelineManager::New("s1", base_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message().rfind("pipeline: mkdir: ", 0), 0u) << linked.error().message();
  // An empty target shows that no session folder was made through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(base_ + "/target"));
  fs::remove(base_ + "/fenwyr-pipeline");

  // A folder left open to others is closed before use.
  fs::create_directories(base_ + "/fenwyr-pipeline");
  ::chmod((base_ + "/fenwyr-pipeline").c_str(), 0777);
  auto mgr = PipelineManager::New("s2", base_);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(Mode(base_ + "/fenwyr-pipeline"), 0700u);

  // A capture file replaced by a link is not written through.
  fs::create_symlink(base_ + "/target/victim", (*mgr)->dir() + "/x.txt");
  EXPECT_FALSE((*mgr)->StartPipeline("x"));
  // The link's target did not exist beforehand, so an open that followed the link and created the
  // file would leave it here.
  EXPECT_FALSE(fs::exists(base_ + "/target/victim"));
}

TEST_F(PipelineManagerTest, TheDefaultFolderIsTheUsersOwn) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string restore = saved != nullptr ? saved : "";
  // A runtime directory that others may enter is not taken.
  fs::create_directories(base_ + "/run");
  ::chmod((base_ + "/run").c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
  auto shared = PipelineBaseDir();
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared,
            fs::temp_directory_path().string() + "/fenwyr-pipeline-" + std::to_string(::geteuid()));
  ::chmod((base_ + "/run").c_str(), 0700);
  EXPECT_EQ(PipelineBaseDir().value(), base_ + "/run/fenwyr-pipeline");
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc::runtimetools
