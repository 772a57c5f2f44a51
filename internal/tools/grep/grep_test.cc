#include "internal/tools/grep/grep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/tools/grep/rg.h"
#include "internal/tools/pathguard/pathguard.h"
#include "tests/support/support.h"

namespace fenwyr::grep {
namespace {

using testing::HasSubstr;

class GrepToolTest : public testing::Test {
 protected:
  void SetUp() override {
    Put("README.md", "intro\nTODO one\n");
    Put("src/app.ts", "a\nb\nTODO two\nc\nd\ne\nTODO three\n");
    Put("src/view.tsx", "TODO tsx\n");
    Put("src/config.json", "{\"TODO\": \"password=swordfish\"}\n");
    Put("lib/util.c", "// todo lower\n");
    Put(".git/x", "TODO\n");
  }
  void TearDown() override { pathguard::SetDirectoryPolicy(nullptr); }

  void Put(const std::string& rel, const std::string& data) {
    const std::filesystem::path p = std::filesystem::path(dir_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Grep with the path policy installed (the built-in engine) or not (ripgrep where it serves).
  tools::ToolResult Run(const std::string& args, bool policy) {
    pathguard::SetDirectoryPolicy(
        policy ? pathguard::PathPolicy([](const std::string&) { return base::Ok(); }) : nullptr);
    return Grep(args, dir_.path());
  }
  static std::vector<std::string> SortedLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_;
};

// ripgrep (through the tool) and the built-in engine give the same files and counts, sensitive
// paths shown as a placeholder by both.
TEST_F(GrepToolTest, RipgrepAndTheEngineAgree) {
  ASSERT_NE(RgPath(), nullptr) << "ripgrep is installed by scripts/deps.sh";
  const std::vector<std::string> args = {
      R"({"pattern":"TODO"})",
      R"({"pattern":"todo","-i":true,"output_mode":"count"})",
      R"({"pattern":"TODO","path":"src","output_mode":"count"})",
      R"({"pattern":"TODO","glob":"*.ts"})",
      R"({"pattern":"T.DO","type":"ts","output_mode":"count"})",
      R"({"pattern":"zzz"})",
  };
  for (const std::string& a : args) {
    SCOPED_TRACE(a);
    const tools::ToolResult engine = Run(a, true);
    const tools::ToolResult rg = Run(a, false);
    ASSERT_TRUE(engine.ok) << engine.output;
    ASSERT_TRUE(rg.ok) << rg.output;
    EXPECT_EQ(SortedLines(engine.output), SortedLines(rg.output));
  }
  // ripgrep chooses its files by its own rules; the engine never enters these folders.
  Put("node_modules/m/i.js", "TODO\n");
  Put("sub/.task/t", "TODO\n");
  Put("home/.ssh/notes", "TODO\n");  // a place where keys live is never read
  const std::string engine = Run(R"({"pattern":"TODO"})", true).output;
  EXPECT_THAT(engine, testing::Not(HasSubstr("node_modules")));
  EXPECT_THAT(engine, testing::Not(HasSubstr(".task")));
  EXPECT_THAT(engine, testing::Not(HasSubstr(".git")));
  EXPECT_THAT(engine, testing::Not(HasSubstr("home")));
  EXPECT_EQ(SortedLines(Run(R"({"pattern":"TODO","output_mode":"count"})", true).output),
            (std::vector<std::string>{"README.md:1", "[SENSITIVE FILE PATH REDACTED]:1",
                                      "src/app.ts:2", "src/view.tsx:1"}));
}

// A header named after tokens is shown by its name; a file that holds a token is not, by both.
TEST_F(GrepToolTest, CodeNamedAfterTokensIsShownByName) {
  Put("lexer/tokens.h", "enum Token { TODO };\n");
  Put("lexer/token.txt", "TODO ghp_notarealtoken\n");
  for (bool policy : {true, false}) {
    const tools::ToolResult r = Run(R"({"pattern":"TODO","path":"lexer"})", policy);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(SortedLines(r.output),
              (std::vector<std::string>{"[SENSITIVE FILE PATH REDACTED]", "lexer/tokens.h"}))
        << (policy ? "engine" : "ripgrep");
  }
}

TEST_F(GrepToolTest, ContentMode) {
  const tools::ToolResult r = Run(
      R"({"pattern":"TODO","path":"src","output_mode":"content","-n":true,"-C":2,"head_limit":2})",
      false);
  ASSERT_TRUE(r.ok);
  // Entries in walk order: app.ts's two matches, each with its context; head_limit counts entries.
  EXPECT_EQ(
      r.output,
      "src/app.ts:1:a\nsrc/app.ts:2:b\nsrc/app.ts:3:TODO two\nsrc/app.ts:4:c\nsrc/app.ts:5:d\n"
      "src/app.ts:5:d\nsrc/app.ts:6:e\nsrc/app.ts:7:TODO three");
  EXPECT_THAT(Run(R"({"pattern":"TODO","output_mode":"content","glob":"*.json"})", true).output,
              HasSubstr("[SENSITIVE FILE PATH REDACTED]:[SENSITIVE FILE CONTENT REDACTED]"));
  // A long output is cut to 32768 bytes and says so.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "TODO " + std::to_string(i) + "\n";
  Put("many.txt", many);
  const tools::ToolResult cut = Run(R"({"pattern":"TODO","output_mode":"content"})", true);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.output.size(), 32768u);
  // head_limit keeps the first entries of the walk, whatever the files after them hold.
  Put("more.txt", many);
  EXPECT_EQ(
      Run(R"({"pattern":"TODO [0-9]+$","output_mode":"content","glob":"m*.txt","head_limit":3})",
          true)
          .output,
      "many.txt:TODO 0\nmany.txt:TODO 1\nmany.txt:TODO 2");
  const tools::ToolResult tail =
      Run(R"({"pattern":"TODO 299[0-9]$","output_mode":"content","glob":"m*.txt","head_limit":12})",
          true);
  EXPECT_EQ(tail.output.substr(tail.output.rfind('\n') + 1), "more.txt:TODO 2991");
  EXPECT_FALSE(tail.truncated);
}

// A multiline search holds each file's whole text: a file past the limit (a sparse 16 GiB one
// here) is not read, and the output names it instead of passing it over as without matches. Line
// by line it is searched in blocks (and passed over as binary).
TEST_F(GrepToolTest, AMultilineSearchSaysWhichFilesWereTooLarge) {
  Put("big.log", "TODO big\n");
  std::filesystem::resize_file(std::filesystem::path(dir_.path()) / "big.log", uintmax_t{16} << 30);
  const tools::ToolResult r =
      Run(R"({"pattern":"TODO\\s+t","multiline":true,"output_mode":"count"})", true);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output,
            "src/app.ts:2\nsrc/view.tsx:1\n"
            "grep: not searched, larger than the 64 MiB a multiline search holds: big.log");
  EXPECT_EQ(Run(R"({"pattern":"TODO big","output_mode":"count"})", true).output, "");
}

// A private key in a file whose name says nothing: grep shows its lines one by one, and each line
// between the markers is masked, as is a hard link's content to a sensitive file.
TEST_F(GrepToolTest, KeyLinesShownOneByOneAreMasked) {
  const std::string body1 =
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::string body2 =
      "QyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR3fTwAAAJiWq3h8lqt4";
  Put("deploy/notes.txt", "before\n-----BEGIN OPENSSH PRIVATE KEY-----\n" + body1 + "\n" + body2 +
                              "\n-----END OPENSSH PRIVATE KEY-----\nafter\n");
  for (const std::string pattern : {".", "A"}) {
    const tools::ToolResult r =
        Run(R"({"pattern":")" + pattern + R"(","path":"deploy","output_mode":"content"})", true);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_THAT(r.output, testing::Not(HasSubstr(body2.substr(0, 24)))) << pattern;
    EXPECT_THAT(r.output, testing::Not(HasSubstr(body1.substr(20, 24)))) << pattern;
  }
  // A line of key material too short to tell on its own (a body's last line), shown by a match
  // that nothing else of the key meets, past a block's end and with context from the one before.
  const std::string tail = "q3bR9xKm2Lw8Zp4TtYvQe7Hs1Dj0aFgU5nC==";
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(64, 'M') + "\n";
  key += tail + "\n-----END RSA PRIVATE KEY-----\n";
  Put("deploy/rsa.txt", "before\n" + key + "after\n");
  std::string far(9 << 20, 'x');
  for (size_t i = 1000; i < far.size(); i += 1000) far[i] = '\n';
  Put("deploy/far.log", far.substr(0, (8 << 20) - 40) + "\n" + key);
  for (const std::string args :
       {R"("pattern":"==$")", R"("pattern":"==$","-B":3)", R"("pattern":"END RSA","-B":1)"}) {
    const tools::ToolResult r =
        Run(R"({)" + args + R"(,"path":"deploy","output_mode":"content"})", true);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_THAT(r.output, HasSubstr("deploy/rsa.txt:")) << args;
    EXPECT_THAT(r.output, testing::Not(HasSubstr(tail.substr(0, 12)))) << args;
  }
}

// The secret line of a .netrc entry written over lines and the short last private line of a
// PuTTY key, shown by a match that meets only them, are masked as in the whole file.
TEST_F(GrepToolTest, SecretLinesOfEntriesOverLinesAreMasked) {
  const std::string password = "Qz7rT_k2VfX9mWq%L4";
  const std::string material = "AAAAIKz3yW5Lrj0pQ8sVt2Nf";
  Put("ci/setup.sh", "cat > ~/.netrc <<EOF\nmachine git.example.com\n  login ci-bot\n  password " +
                         password + "\nEOF\n");
  Put("ci/deploy.ppk",
      "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n" + material + "\nPrivate-MAC: 00\n");
  for (const std::string pattern : {"password", "AAAAIK"}) {
    const tools::ToolResult r =
        Run(R"({"pattern":")" + pattern + R"(","path":"ci","output_mode":"content"})", true);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_THAT(r.output, HasSubstr("ci/")) << pattern;
    EXPECT_THAT(r.output, testing::Not(HasSubstr(password))) << pattern;
    EXPECT_THAT(r.output, testing::Not(HasSubstr(material))) << pattern;
  }
}

// A multiline match is shown by its first 400 bytes; a token of fixed length that the cut falls
// into is masked whole, not shown by its head.
TEST_F(GrepToolTest, AMultilineMatchIsMaskedBeforeItIsCut) {
  const std::string token = "npm_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");
  Put("notes/deploy.txt", "begin\n" + std::string(369, 'x') + " " + token + "\nend\n");
  const tools::ToolResult r = Run(
      R"({"pattern":"begin.*end","multiline":true,"path":"notes","output_mode":"content"})", true);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, testing::StartsWith("notes/deploy.txt: begin\\nxxx"));
  EXPECT_THAT(r.output, testing::Not(HasSubstr(token.substr(0, 12))));
}

TEST_F(GrepToolTest, Refusals) {
  struct Case {
    std::string args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"pattern":""})", "INVALID_ARGUMENT", "grep: pattern is required"},
      {R"({"pattern":"x","output_mode":"lines"})", "INVALID_ARGUMENT",
       "grep: output_mode must be content | files_with_matches | count"},
      {R"({"pattern":"(a","output_mode":"content"})", "INVALID_ARGUMENT", "grep: invalid regex: "},
      {R"({"pattern":"(a"})", "INVALID_ARGUMENT", "grep: invalid regex: "},
      {R"({"pattern":"x","-A":"two"})", "INVALID_ARGUMENT", "json: cannot unmarshal"},
      {R"({"pattern":"x","path":"no/such/dir"})", "PATH_OUT_OF_BOUNDS", "tools: resolve parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const tools::ToolResult r = Run(c.args, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
}

TEST(GrepTypeTest, MatchFileType) {
  EXPECT_TRUE(MatchFileType("ts", "a/b.tsx"));
  EXPECT_TRUE(MatchFileType("TS", "a/b.TS"));
  EXPECT_TRUE(MatchFileType("toml", "Cargo.toml"));
  EXPECT_FALSE(MatchFileType("toml", "Cargo.tomlx"));
  EXPECT_FALSE(MatchFileType("c", "Makefile"));
  EXPECT_FALSE(MatchFileType("md", "dir.md/file"));
}

}  // namespace
}  // namespace fenwyr::grep
