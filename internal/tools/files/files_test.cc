#include "internal/tools/files/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/files/files_internal.h"
#include "tests/support/support.h"

namespace fenwyr::files {
namespace {

using testing::HasSubstr;
using testing::Not;
using tools::ToolResult;

class FilesTest : public testing::Test {
 protected:
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return root() + "/" + rel; }

  void Put(const std::string& rel, const std::string& data) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
  unsigned Mode(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(rel).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  static std::string Args(const base::Json& j) { return base::WriteJSON(j); }
  // A new file of one line under `name`, made by "write_file" or "apply_patch".
  ToolResult Create(std::string_view tool, const std::string& name) const {
    if (tool == "write_file") return WriteFile(Args({{"path", name}, {"content", "x"}}), root());
    return ApplyPatch(Args({{"path", name}, {"patch", "@@ -0,0 +1 @@\n+x"}}), root());
  }

  testsupport::TempDir dir_;
};

void ExpectResult(const ToolResult& got, bool ok, const std::string& code,
                  const std::string& output_part, bool truncated = false) {
  EXPECT_EQ(got.ok, ok) << got.output;
  EXPECT_EQ(got.error_code, code) << got.output;
  EXPECT_THAT(got.output, HasSubstr(output_part));
  EXPECT_EQ(got.truncated, truncated) << got.output;
}

TEST_F(FilesTest, ReadFile) {
  Put("hundred.txt", std::string(100, 'a'));
  Put("exact.txt", "0123456789");
  Put("empty.txt", "");
  std::string late_zero(20000, 'x');
  late_zero[9000] = '\0';
  Put("late_zero.txt", late_zero);
  std::string early_zero(100, 'x');
  early_zero[50] = '\0';
  Put("early_zero.bin", early_zero);
  std::string split(7999, 'x');  // the sample's cut falls inside "é"
  split += "é and more";
  Put("split.txt", split);
  Put("bad.txt", std::string(100, '\xff'));
  Put(".env", "API_KEY=abc\n");
  Put("conf.txt", "password = hunter22\nplain\n");
  std::filesystem::create_directories(Path("dir"));
  struct Case {
    std::string args;
    bool ok;
    std::string code;
    std::string output;  // a part; for successes the whole output when `whole`
    bool truncated = false;
    bool whole = true;
  };
  const std::vector<Case> cases = {
      {R"({"path":"hundred.txt","max_bytes":10})", true, "", "aaaaaaaaaa", true},
      {R"({"path":"exact.txt","max_bytes":10})", true, "", "0123456789"},
      {R"({"path":"empty.txt"})", true, "", ""},
      {R"({"path":"late_zero.txt","max_bytes":5})", true, "", "xxxxx", true},
      {R"({"path":"early_zero.bin"})", false, "BINARY_FILE",
       "binary file (read 100 bytes); not readable as text", false, false},
      {R"({"path":"split.txt","max_bytes":3})", true, "", "xxx", true},
      {R"({"path":"bad.txt"})", false, "BINARY_FILE", "binary file", false, false},
      {R"({"path":".env"})", true, "SENSITIVE_FILE", "[SENSITIVE FILE CONTENT REDACTED]", true},
      {R"({"path":"conf.txt"})", true, "", "***REDACTED***", false, false},
      {R"({"path":"dir"})", false, "UPSTREAM_ERROR", "tools: path is a directory", false, false},
      {R"({"path":"missing.txt"})", false, "FILE_NOT_FOUND", "", false, false},
      {R"({"path":"exact.txt","unknown":1})", true, "", "0123456789"},
      // Keys are matched exactly: "Path" is no path, and the field is never read as its default
      // (the project folder).
      {R"({"Path":"exact.txt"})", false, "INVALID_ARGUMENT",
       "json: the key \"Path\" is not the field \"path\"", false, false},
      {"", false, "INVALID_ARGUMENT", "unexpected end of JSON input", false, false},
      {R"({"path":"../../../../etc/passwd"})", false, "PATH_OUT_OF_BOUNDS", "tools: unsafe path",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolResult got = ReadFile(c.args, root());
    ExpectResult(got, c.ok, c.code, c.output, c.truncated);
    if (c.ok && c.whole) {
      EXPECT_EQ(got.output, c.output);
    }
  }
  EXPECT_THAT(ReadFile(R"({"path":"conf.txt"})", root()).output, testing::Not(HasSubstr("hunter")));
  // A token of fixed length that the cut falls into is masked whole, not shown by its head.
  const std::string token = "npm_abcdefghijklmnopqrstuvwxyz0123456789";
  Put("cut.txt", std::string(65500, 'x') + " " + token + "\n");
  const ToolResult cut = ReadFile(R"({"path":"cut.txt"})", root());
  EXPECT_TRUE(cut.truncated);
  EXPECT_THAT(cut.output, testing::EndsWith("x ***REDACTED***\n"));
  EXPECT_THAT(cut.output, testing::Not(HasSubstr(token.substr(0, 12))));
  EXPECT_EQ(tools::ToJSON(ReadFile(R"({"path":".env"})", root())),
            R"({"ok":true,"output":"[SENSITIVE FILE CONTENT REDACTED]",)"
            R"("error_code":"SENSITIVE_FILE","truncated":true})");
}

TEST_F(FilesTest, StatAndListDir) {
  Put("d/a.txt", "12345");
  std::filesystem::create_directories(Path("d/sub"));
  std::filesystem::create_directories(Path("empty"));
  ExpectResult(Stat(R"({"path":"nope"})", root()), false, "FILE_NOT_FOUND", "file not found: nope");
  auto st = base::ParseJSON(Stat(R"({"path":"d/a.txt"})", root()).output);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["size"], 5);
  EXPECT_EQ((*st)["name"], "a.txt");
  EXPECT_EQ((*st)["is_dir"], false);
  EXPECT_THAT(Stat(R"({"path":"d"})", root()).output,
              testing::StartsWith(R"({"is_dir":true,"modtime":)"));

  EXPECT_EQ(ListDir(R"({"path":"empty","depth":5})", root()).output, "null");
  ExpectResult(ListDir(R"({"path":"d/a.txt"})", root()), false, "UPSTREAM_ERROR",
               "tools: path is not a directory");
  auto list = base::ParseJSON(ListDir(R"({"path":"d"})", root()).output);
  ASSERT_TRUE(list && list->is_array());
  std::map<std::string, std::pair<bool, int64_t>> seen;
  for (const auto& e : *list) seen[e["name"]] = {e["is_dir"], e["size"]};
  EXPECT_EQ(seen["a.txt"], std::make_pair(false, int64_t{5}));
  EXPECT_TRUE(seen["sub"].first);
  EXPECT_EQ(seen.size(), 2u);
}

// A secret saved as a file's name comes back masked from every tool that shows names.
TEST_F(FilesTest, SecretsInFileNamesAreMasked) {
  const std::string token = "ghp_C3J27XDCG2LmlZGEONYlgCtjfIZ4SOcMz9CP";
  Put("keys/" + token + ".txt", "note\n");
  Put("keys/password=Summer2024.txt", "note\n");
  struct Case {
    const char* tool;
    ToolResult got;
  } cases[] = {
      {"list_dir", ListDir(R"({"path":"keys"})", root())},
      {"glob", GlobFiles(R"({"pattern":"**/*.txt"})", root())},
      {"search", Search(R"({"query":"note","glob":"keys/*.txt"})", root())},
      {"stat", Stat(Args({{"path", "keys/" + token + ".txt"}}), root())},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.ok) << c.tool << ": " << c.got.output;
    EXPECT_THAT(c.got.output, Not(HasSubstr(token))) << c.tool;
    EXPECT_THAT(c.got.output, Not(HasSubstr("Summer2024"))) << c.tool;
    EXPECT_THAT(c.got.output, HasSubstr("***REDACTED***")) << c.tool;
  }
}

// A file whose content is withheld by its name (here .env, whose value no content rule knows)
// stays withheld when a link inside the project with an innocent name leads to it.
TEST_F(FilesTest, ASensitiveFileReachedThroughALinkStaysWithheld) {
  Put(".env", "MYAPP=9f8e7d6c5b4a3210\n");
  std::filesystem::create_symlink(".env", Path("notes.txt"));
  struct Case {
    const char* tool;
    ToolResult got;
  } cases[] = {
      {"read_file", ReadFile(R"({"path":"notes.txt"})", root())},
      {"read", ReadLines(R"({"path":"notes.txt"})", root())},
      {"read_logs", ReadLogs(R"({"path":"notes.txt"})", root())},
      {"search", Search(R"({"query":"myapp","glob":"notes.txt"})", root())},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.ok) << c.tool << ": " << c.got.output;
    EXPECT_THAT(c.got.output, Not(HasSubstr("9f8e7d6c"))) << c.tool;
    EXPECT_THAT(c.got.output, HasSubstr("[SENSITIVE FILE CONTENT REDACTED]")) << c.tool;
  }
}

// Search shows hits one line at a time; a hit inside a private key is masked whatever line of it
// matched, the short last line of the body included.
TEST_F(FilesTest, SearchHitsInsideAKeyAreMasked) {
  Put("notes.txt",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "QyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR3fTwAAAJiWq3h8lqt4\n"
      "Y5onQ2x=\n-----END OPENSSH PRIVATE KEY-----\nplain Q2x text\n");
  const ToolResult r = Search(R"({"query":"Q2x","glob":"*.txt"})", root());
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("Y5onQ2x")));
  EXPECT_THAT(r.output, HasSubstr("plain Q2x text"));
}

TEST_F(FilesTest, Search) {
  Put("b.md", "Alpha\r\nbeta TODO\n");
  Put("a.md", "todo: first\nnone\n");
  Put("sub/c.md", "todo deep\n");
  Put(".env", "TODO=secret-value\n");
  Put("x.txt", "TODO\n");
  // Sorted by file then line; subfolders only when the glob names them.
  auto hits = base::ParseJSON(Search(R"({"query":"TODO","glob":"*.md"})", root()).output);
  ASSERT_TRUE(hits);
  std::vector<std::string> seen;
  for (const auto& h : *hits) {
    seen.push_back(h["file"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()) + ":" +
                   h["content"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.md:1:todo: first", "b.md:2:beta TODO"}));
  EXPECT_THAT(Search(R"({"query":"alpha","glob":"*.md"})", root()).output,
              HasSubstr(R"("content":"Alpha")"));  // the CR is trimmed
  EXPECT_THAT(Search(R"({"query":"todo","glob":".env"})", root()).output,
              HasSubstr("[SENSITIVE FILE CONTENT REDACTED]"));
  EXPECT_EQ(Search(R"({"query":"","glob":"../*"})", root()).output, "null");
  ExpectResult(Search(R"({"query":"x","glob":"[ab"})", root()), false, "INVALID_ARGUMENT", "");

  // Many long hits: the list is cut, never the JSON text, and the cut is said.
  std::string many;
  for (int i = 0; i < 60; ++i) many += "needle " + std::string(1000, 'x') + "\n";
  Put("many.log", many);
  const ToolResult cut = Search(R"({"query":"needle","glob":"*.log"})", root());
  EXPECT_TRUE(cut.ok);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.output.size(), 32768u);
  auto parsed = base::ParseJSON(cut.output);
  ASSERT_TRUE(parsed) << cut.output.substr(cut.output.size() - 100);
  EXPECT_GT(parsed->size(), 20u);
}

TEST_F(FilesTest, ReadLogs) {
  std::string lines;
  for (int i = 1; i <= 3000; ++i) lines += "line " + std::to_string(i) + "\n";
  Put("big.log", lines);
  Put("small.log", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  Put("secret.log", "ok\ntoken=abcdef123456\n");

  const ToolResult big = ReadLogs(R"({"path":"big.log","tail_lines":5000})", root());
  EXPECT_TRUE(big.ok);
  EXPECT_TRUE(big.truncated);
  // 2000 pieces; the last is the empty one after the final line feed.
  EXPECT_EQ(std::count(big.output.begin(), big.output.end(), '\n'), 1999);
  EXPECT_THAT(big.output, testing::StartsWith("line 1002\n"));
  EXPECT_THAT(big.output, testing::EndsWith("line 3000\n"));
  ExpectResult(ReadLogs(R"({"path":"small.log"})", root()), true, "", "1\n2\n3");
  EXPECT_EQ(ReadLogs(R"({"path":"small.log","tail_lines":2})", root()).output, "9\n10");
  EXPECT_THAT(ReadLogs(R"({"path":"secret.log"})", root()).output,
              testing::Not(HasSubstr("abcdef123456")));
}

long MaxRSSKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A 2 GB log (sparse: it costs no disk) is tailed without reading it whole.
TEST_F(FilesTest, ReadLogsOfAHugeFileStaysSmall) {
  const std::string path = Path("huge.log");
  { std::ofstream out(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), int64_t{2} << 30), 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < 100; ++i) out << "event " << i << "\n";
  }
  const long before = MaxRSSKiB();
  const ToolResult got = ReadLogs(R"({"path":"huge.log","tail_lines":3})", root());
  EXPECT_EQ(got.output, "event 98\nevent 99\n");
  EXPECT_TRUE(got.truncated);
  EXPECT_LT(MaxRSSKiB() - before, 256 * 1024) << "KiB more at peak";
}

TEST_F(FilesTest, WriteAndDelete) {
  ExpectResult(WriteFile(R"({"path":"new.txt","content":"one"})", root()), true, "",
               "file new.txt: created (3 bytes)");
  EXPECT_EQ(Mode("new.txt"), 0644u);
  EXPECT_FALSE(Exists("new.txt.fenwyr.bak"));
  ::chmod(Path("new.txt").c_str(), 0640);
  ExpectResult(WriteFile(R"({"path":"new.txt","content":"two"})", root()), true, "",
               "file new.txt: overwritten (3 bytes)");
  EXPECT_EQ(Get("new.txt"), "two");
  EXPECT_EQ(Mode("new.txt"), 0640u);
  EXPECT_EQ(Get("new.txt.fenwyr.bak"), "one");
  EXPECT_EQ(Mode("new.txt.fenwyr.bak"), 0600u);
  ExpectResult(WriteFile(R"({"path":"new.txt","content":""})", root()), true, "", "(0 bytes)");
  EXPECT_EQ(Get("new.txt.fenwyr.bak"), "two");
  ExpectResult(WriteFile(R"({"path":"no/such/dir/f.txt","content":"x"})", root()), false,
               "PATH_OUT_OF_BOUNDS", "");

  ExpectResult(DeleteFile(R"({"path":"gone.txt"})", root()), false, "FILE_NOT_FOUND",
               "file not found: gone.txt");
  EXPECT_FALSE(Exists("gone.txt.fenwyr.bak"));
  std::filesystem::create_directories(Path("adir"));
  ExpectResult(DeleteFile(R"({"path":"adir"})", root()), false, "UPSTREAM_ERROR",
               "tools: path is a directory");
  EXPECT_TRUE(Exists("adir"));
  Put("del.txt", "keep me");
  ExpectResult(DeleteFile(R"({"path":"del.txt"})", root()), true, "",
               "file deleted: del.txt (backup at del.txt.fenwyr.bak)");
  EXPECT_FALSE(Exists("del.txt"));
  EXPECT_EQ(Get("del.txt.fenwyr.bak"), "keep me");

  // A field's key in another case never leaves the field at its default: the file stays whole.
  Put("keep.txt", "old text");
  ExpectResult(WriteFile(R"({"path":"keep.txt","CONTENT":"new text"})", root()), false,
               "INVALID_ARGUMENT",
               "json: the key \"CONTENT\" is not the field \"content\" (argument keys must match "
               "their field's letter case)");
  EXPECT_EQ(Get("keep.txt"), "old text");
  EXPECT_FALSE(Exists("keep.txt.fenwyr.bak"));
}

// A backup that cannot be written is not claimed.
// A new file's name that a prompt, a log or a listing could show only escaped is refused, by each
// tool that creates files; nothing is made.
TEST_F(FilesTest, NewFilesWithControlOrDirectionCharactersInTheirNamesAreRefused) {
  const std::string names[] = {"a\nb.txt",    "report\u202Etxt.exe", "x\ty",
                               "bell\a.txt",  "\u2066iso\u2069.txt", "zero\u200B.txt",
                               "dir\r/f.txt", "del\x7f.txt",         "c1\u0085.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(base::Quote(name));
    for (const char* tool : {"write_file", "apply_patch"}) {
      const ToolResult got = Create(tool, name);
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error_code, "INVALID_ARGUMENT");
      EXPECT_EQ(got.output, std::string(tool) + ": the file name " + base::Quote(name) +
                                " holds control, invisible or text-direction characters; no "
                                "file is created under such a name");
      EXPECT_EQ(got.output.find('\n'), std::string::npos);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(root()));
  // A file of such a name made elsewhere may still be changed; results show its name escaped.
  Put("old\nname\u202E.txt", "a");
  ExpectResult(
      WriteFile(base::WriteJSON(base::Json{{"path", "old\nname\u202E.txt"}, {"content", "b"}}),
                root()),
      true, "", "file old\\nname\\u202e.txt: overwritten (1 bytes)");
  ExpectResult(DeleteFile(R"({"path":"old\nname\u202E.txt"})", root()), true, "",
               "file deleted: old\\nname\\u202e.txt (backup at old\\nname\\u202e.txt.fenwyr.bak)");
  std::filesystem::remove(Path("old\nname\u202E.txt.fenwyr.bak"));
  EXPECT_TRUE(std::filesystem::is_empty(root()));
  // Plain names in any script are made as before.
  ExpectResult(WriteFile(R"({"path":"报告 v2.txt","content":"x"})", root()), true, "", "created");
}

// A name that reads as another one is refused the same way: a final space or dot, which a
// listing does not show, and characters drawn like "/" or "\\", which make a name read as a path.
TEST_F(FilesTest, NewFilesWhoseNamesReadAsOtherNamesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes.txt ", "ends in a space or a dot"},
      {"notes.txt.", "ends in a space or a dot"},
      {"notes...", "ends in a space or a dot"},
      {"src\uFF0Fmain.c", "holds a character drawn like a path separator (/ or \\)"},
      {"src\u2215main.c", "holds a character drawn like a path separator (/ or \\)"},
      {"src\u2044main.c", "holds a character drawn like a path separator (/ or \\)"},
      {"src\u29F8main.c", "holds a character drawn like a path separator (/ or \\)"},
      {"src\uFF3Cmain.c", "holds a character drawn like a path separator (/ or \\)"},
      {"src\u2216main.c", "holds a character drawn like a path separator (/ or \\)"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(base::Quote(name));
    for (const char* tool : {"write_file", "apply_patch"}) {
      const ToolResult got = Create(tool, name);
      EXPECT_EQ(got.error_code, "INVALID_ARGUMENT");
      EXPECT_EQ(got.output, std::string(tool) + ": the file name " + base::Quote(name) + " " + why +
                                "; no file is created under such a name");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(root()));
  // Dots inside a name and the "." and ".." of a path are as before.
  ExpectResult(WriteFile(R"({"path":"./a.b.txt","content":"x"})", root()), true, "", "created");
  std::filesystem::create_directories(Path("d"));
  ExpectResult(WriteFile(R"({"path":"d/../v1.2","content":"x"})", root()), true, "", "created");
}

TEST_F(FilesTest, DeleteWithoutBackupSaysSo) {
  Put("f.txt", "x");
  std::filesystem::create_directories(Path("f.txt.fenwyr.bak"));  // the name is taken
  ExpectResult(DeleteFile(R"({"path":"f.txt"})", root()), true, "",
               "file deleted: f.txt (no backup could be written)");
}

TEST_F(FilesTest, ApplyPatch) {
  Put("p.txt", "a\nb\nc\n");
  ExpectResult(ApplyPatch(R"({"path":"p.txt","patch":"@@ -2 +2 @@\n-b\n+B\n"})", root()), true, "",
               "patch applied to p.txt (3 lines)");
  EXPECT_EQ(Get("p.txt"), "a\nB\nc\n");
  EXPECT_EQ(Get("p.txt.fenwyr.bak"), "a\nb\nc\n");
  EXPECT_EQ(Mode("p.txt.fenwyr.bak"), 0600u);

  const ToolResult bad =
      ApplyPatch(R"({"path":"p.txt","patch":"@@ -1,2 +1,2 @@\n-x\n+y\n c\n"})", root());
  ExpectResult(bad, false, "PATCH_FAILED", "hunk @@ -1,2 +1,2 @@");
  EXPECT_EQ(Get("p.txt"), "a\nB\nc\n");
  EXPECT_EQ(Get("p.txt.fenwyr.bak"), "a\nb\nc\n");

  // A new file from a patch; each added line ends with a line feed unless the patch says not.
  ExpectResult(ApplyPatch(R"({"path":"fresh.txt","patch":"@@ -0,0 +1,2 @@\n+x\n+y"})", root()),
               true, "", "patch applied to fresh.txt (2 lines)");
  EXPECT_EQ(Get("fresh.txt"), "x\ny\n");
  EXPECT_EQ(Mode("fresh.txt"), 0644u);
  // Nothing was there before it: there is nothing to keep.
  EXPECT_FALSE(Exists("fresh.txt.fenwyr.bak"));
  // The same patch on a file that has lines makes nothing new of it.
  ExpectResult(ApplyPatch(R"({"path":"fresh.txt","patch":"--- /dev/null\n+++ b/fresh.txt\n)"
                          R"(@@ -0,0 +1,2 @@\n+x\n+y"})",
                          root()),
               false, "PATCH_FAILED", "it makes a new file, but the file has 2 lines");
  EXPECT_EQ(Get("fresh.txt"), "x\ny\n");
  ExpectResult(ApplyPatch(R"({"path":"p.txt","patch":"no hunks"})", root()), true, "",
               "patch applied");
  EXPECT_EQ(Get("p.txt"), "a\nB\nc\n");
  std::filesystem::create_directories(Path("pdir"));
  ExpectResult(ApplyPatch(R"({"path":"pdir","patch":""})", root()), false, "UPSTREAM_ERROR",
               "read file: tools: path is a directory");
}

TEST_F(FilesTest, Edit) {
  Put("e.txt", "x = 1\nx = 1\n");
  ExpectResult(EditFile(R"({"path":"e.txt","old_string":"x = 1","new_string":"y"})", root()), false,
               "PATCH_FAILED", "edit: old_string matches 2 times");
  ExpectResult(EditFile(R"({"path":"e.txt","old_string":"","new_string":"y"})", root()), false,
               "INVALID_ARGUMENT", "edit: old_string must not be empty");
  ExpectResult(EditFile(R"({"path":"e.txt","old_string":"q","new_string":"q"})", root()), false,
               "INVALID_ARGUMENT", "identical");
  ExpectResult(EditFile(R"({"path":"e.txt","old_string":"zzz","new_string":"y"})", root()), false,
               "PATCH_FAILED", "edit: old_string not found in file");
  EXPECT_FALSE(Exists("e.txt.fenwyr.bak"));
  ExpectResult(
      EditFile(R"({"path":"e.txt","old_string":"x = 1","new_string":"y","replace_all":true})",
               root()),
      true, "", "edited e.txt (2 replacement(s))");
  EXPECT_EQ(Get("e.txt"), "y\ny\n");
  EXPECT_EQ(Get("e.txt.fenwyr.bak"), "x = 1\nx = 1\n");
  ExpectResult(EditFile(R"({"path":"nope.txt","old_string":"a","new_string":"b"})", root()), false,
               "FILE_NOT_FOUND", "file not found: nope.txt");

  // Every replacement adds to the result: one that would pass the limit for reading a file whole
  // (128 MiB from a 256 KiB file here; 64 GiB from a 64 MiB one) is refused before it is built.
  Put("many.txt", std::string(256 << 10, 'a'));
  const base::Json args = {{"path", "many.txt"},
                           {"old_string", "a"},
                           {"new_string", std::string(512, 'b')},
                           {"replace_all", true}};
  ExpectResult(EditFile(Args(args), root()), false, "PATCH_FAILED",
               "edit: the result would be larger than the 64 MiB limit for reading a file whole");
  EXPECT_TRUE(Get("many.txt") == std::string(256 << 10, 'a'));
}

TEST_F(FilesTest, Read) {
  std::string text;
  for (int i = 1; i <= 2001; ++i) text += "l" + std::to_string(i) + "\n";
  Put("long.txt", text);
  Put("empty.txt", "");
  const ToolResult all = ReadLines(R"({"path":"long.txt"})", root());
  EXPECT_TRUE(all.truncated);
  EXPECT_THAT(all.output, testing::StartsWith("     1\tl1\n     2\tl2\n"));
  EXPECT_THAT(all.output, testing::EndsWith("  2000\tl2000\n"));
  EXPECT_EQ(ReadLines(R"({"path":"long.txt","offset":2001,"limit":1})", root()).output,
            "  2001\tl2001\n");
  EXPECT_EQ(ReadLines(R"({"path":"empty.txt"})", root()).output, "     1\t\n");
  ExpectResult(ReadLines(R"({"path":"long.txt","offset":5000})", root()), true, "", "");
  ExpectResult(ReadLines(R"({"path":""})", root()), false, "INVALID_ARGUMENT",
               "read: path is required");
  // Numbers count the lines of the masked text: a key block is one line.
  Put("notes.txt",
      "a\n-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n"
      "-----END PRIVATE KEY-----\nb\n");
  EXPECT_EQ(ReadLines(R"({"path":"notes.txt"})", root()).output,
            "     1\ta\n     2\t[PRIVATE KEY BLOCK REDACTED]\n     3\tb\n     4\t\n");
}

// What the read tool shows when it takes the whole text at once: the redacted text split at line
// feeds, the window numbered, cut to 64 KiB, and the result redacted once more.
ToolResult ReadWholeForReference(const std::string& text, const std::string& path, int64_t offset,
                                 int64_t limit) {
  if (offset <= 0) offset = 1;
  if (limit <= 0) limit = 2000;
  const std::string clean = redact::SanitizeContent(text);
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    const size_t nl = clean.find('\n', pos);
    lines.push_back(clean.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  const auto first = static_cast<size_t>(offset - 1);
  if (first >= lines.size()) return tools::Success("");
  const size_t end = std::min(lines.size(), first + static_cast<size_t>(limit));
  std::string out;
  bool truncated = end < lines.size();
  for (size_t i = first; i < end; ++i) {
    char num[24];
    std::snprintf(num, sizeof num, "%6zu\t", i + 1);
    out += num + lines[i] + "\n";
    if (out.size() > 65536) {
      out.resize(65536);
      truncated = true;
      break;
    }
  }
  auto r = redact::SanitizeResult(true, out, "", truncated, path);
  return {r.ok, r.output, r.error_code, r.truncated};
}

// The read tool takes a file piece by piece, yet numbers and masks its lines as the whole
// redacted text has them: private-key blocks that become one line, PuTTY private lines, .netrc
// entries over several lines and secrets on a line, wherever a piece would end.
TEST_F(FilesTest, ReadInPiecesShowsWhatTheWholeTextShows) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n"
      "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END RSA PRIVATE KEY-----";
  std::string long_line(300, 'z');
  long_line += " token=ghp_abcdefghijklmnopqrstuvwxyz0123";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", "one\ntwo\nthree\n"},
      {"no final feed", "one\ntwo\nthree"},
      {"empty", ""},
      {"crlf", "a\r\nb\r\npassword = hunter22\r\n"},
      {"key block", "a\nb\n" + key + " tail\nc\nd\n" + key + "\ne\n"},
      {"key marker split over lines",
       "a\n-----BEGIN\nRSA PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0B"
       "AQEFAASCAT8wggE7AgEAAkEA\n-----END RSA PRIVATE KEY-----\nb\n"},
      {"key without end",
       "a\n-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8w\n"
       "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8w\nnot material\nb\n"},
      {"certificate", "a\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nb\n"},
      {"putty",
       "PuTTY-User-Key-File-2: ssh-rsa\nPrivate-Lines: 3\nAAAA\nBBBB\nCCCC\n"
       "Private-MAC: 00\nafter\n"},
      {"netrc", "x\nmachine example.com\n  login me\n  password s3cr3tpass\ny\n"},
      {"long line", "a\n" + long_line + "\nb\n"},
  };
  struct Window {
    int64_t offset, limit;
  };
  const Window windows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 3},
                            {6, 1}, {7, 5}, {9, 2}, {40, 1}};
  for (const auto& [name, text] : texts) {
    Put("t.txt", text);
    for (const Window& w : windows) {
      const std::string args = R"({"path":"t.txt","offset":)" + std::to_string(w.offset) +
                               R"(,"limit":)" + std::to_string(w.limit) + "}";
      const ToolResult want = ReadWholeForReference(text, "t.txt", w.offset, w.limit);
      for (size_t piece : {size_t{1}, size_t{7}, size_t{23}, size_t{64}, size_t{1} << 20}) {
        std::string trace = name;
        trace += " " + args;
        trace += " in pieces of " + std::to_string(piece);
        SCOPED_TRACE(trace);
        EXPECT_EQ(internal::ReadLinesInPieces(args, root(), piece), want);
      }
    }
  }
}

// A window at the start of a file far larger than memory (sparse: it costs no disk) is read
// without the rest.
TEST_F(FilesTest, ReadTakesOnlyWhatTheWindowNeeds) {
  const std::string path = Path("huge.log");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 1; i <= 100; ++i) out << "event " << i << "\n";
  }
  ASSERT_EQ(::truncate(path.c_str(), int64_t{16} << 30), 0);
  const long before = MaxRSSKiB();
  const ToolResult got = ReadLines(R"({"path":"huge.log","offset":3,"limit":2})", root());
  EXPECT_EQ(got, tools::Success("     3\tevent 3\n     4\tevent 4\n", true));
  EXPECT_LT(MaxRSSKiB() - before, 16 * 1024) << "KiB more at peak";
}

// However many bytes read_file is asked for, it holds no more than the limit for reading a file
// whole (a sparse file here: 16 GiB would be asked of memory as readily).
TEST_F(FilesTest, ReadFileTakesAtMostTheWholeFileLimit) {
  const std::string path = Path("big.log");
  { std::ofstream(path, std::ios::binary) << std::string(10000, 'x'); }
  ASSERT_EQ(::truncate(path.c_str(), int64_t{80} << 20), 0);
  const ToolResult got = ReadFile(R"({"path":"big.log","max_bytes":1099511627776})", root());
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.output.size(), size_t{64} << 20);
}

// Reading a file whole to change it is refused past the limit, with the limit named, and the file
// is left alone: a sparse 16 GiB file must not exhaust memory.
TEST_F(FilesTest, AFileTooLargeToReadWholeIsNotChanged) {
  const std::string path = Path("big.bin");
  { std::ofstream out(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), int64_t{16} << 30), 0);
  const std::string limit = "big.bin is larger than the 64 MiB limit for reading a file whole";
  struct Case {
    const char* tool;
    ToolResult got;
  };
  const Case cases[] = {
      {"edit", EditFile(R"({"path":"big.bin","old_string":"a","new_string":"b"})", root())},
      {"write_file", WriteFile(R"({"path":"big.bin","content":"x"})", root())},
      {"delete_file", DeleteFile(R"({"path":"big.bin"})", root())},
      {"apply_patch", ApplyPatch(R"({"path":"big.bin","patch":"@@ -1 +1 @@\n-a\n+b\n"})", root())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ExpectResult(c.got, false, "UPSTREAM_ERROR", limit);
  }
  EXPECT_EQ(std::filesystem::file_size(path), uintmax_t{16} << 30);
  EXPECT_FALSE(Exists("big.bin.fenwyr.bak"));
}

TEST_F(FilesTest, GlobNewestFirst) {
  Put("old.ts", "");
  Put("src/new.ts", "");
  Put("src/mid.ts", "");
  Put("src/deep/x.json", "");
  Put("x.json", "");
  Put(".git/hooks/h.ts", "");
  Put("node_modules/m/i.ts", "");
  auto age = [&](const std::string& rel, int seconds_ago) {
    const auto t =
        std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    std::filesystem::last_write_time(Path(rel), t);
  };
  age("old.ts", 300);
  age("src/mid.ts", 200);
  age("src/new.ts", 100);
  EXPECT_EQ(GlobFiles(R"({"pattern":"*.ts"})", root()).output,
            R"(["src/new.ts","src/mid.ts","old.ts"])");
  EXPECT_EQ(GlobFiles(R"({"pattern":"src/*.ts"})", root()).output,
            R"(["src/new.ts","src/mid.ts"])");
  EXPECT_EQ(GlobFiles(R"({"pattern":"*.ts","path":"src"})", root()).output,
            R"(["src/new.ts","src/mid.ts"])");
  const std::string json = GlobFiles(R"({"pattern":"**/x.json"})", root()).output;
  EXPECT_THAT(json, HasSubstr(R"("x.json")"));
  EXPECT_THAT(json, HasSubstr(R"("src/deep/x.json")"));
  EXPECT_EQ(GlobFiles(R"({"pattern":"*.TS"})", root()).output, "[]");
  ExpectResult(GlobFiles(R"({"pattern":""})", root()), false, "INVALID_ARGUMENT",
               "glob: pattern is required");

  // Many matches: whole names are left out, the JSON stays valid and says it was cut.
  for (int i = 0; i < 400; ++i)
    Put("many/" + std::string(100, 'n') + std::to_string(i) + ".md", "");
  const ToolResult many = GlobFiles(R"({"pattern":"*.md"})", root());
  EXPECT_TRUE(many.truncated);
  EXPECT_LE(many.output.size(), 32768u);
  EXPECT_TRUE(base::ParseJSON(many.output).has_value());
}

// The precheck answers every refusal that comes before a writing tool changes anything, exactly
// as the tool itself then answers it, and changes nothing; a call that would go ahead passes.
TEST_F(FilesTest, ThePrecheckOfAWriteIsTheToolsOwnRefusal) {
  Put("a.txt", "one\ntwo\n");
  std::filesystem::create_symlink("/tmp", Path("out"));
  using Tool = ToolResult (*)(std::string_view, const std::string&);
  const struct {
    std::string tool;
    Tool run;
    base::Json args;
    std::string code;  // empty: the call goes ahead
  } cases[] = {
      {"write_file",
       WriteFile,
       {{"path", "new\u202etxt.sh"}, {"content", "x"}},
       "INVALID_ARGUMENT"},
      {"write_file", WriteFile, {{"path", "b.txt"}, {"content", 1}}, "INVALID_ARGUMENT"},
      {"write_file", WriteFile, {{"path", "out/x.txt"}, {"content", "x"}}, "PATH_OUT_OF_BOUNDS"},
      {"write_file",
       WriteFile,
       {{"path", ".fenwyr/x.txt"}, {"content", "x"}},
       "PATH_OUT_OF_BOUNDS"},
      {"write_file", WriteFile, {{"path", "b.txt"}, {"content", "x"}}, ""},
      {"apply_patch",
       ApplyPatch,
       {{"path", "c\n.txt"}, {"patch", "@@ -0,0 +1 @@\n+x\n"}},
       "INVALID_ARGUMENT"},
      {"apply_patch",
       ApplyPatch,
       {{"path", "a.txt"}, {"patch", "@@ -1 +1 @@\n-nine\n+x\n"}},
       "PATCH_FAILED"},
      {"apply_patch",
       ApplyPatch,
       {{"path", "a.txt"}, {"patch", "@@ -1,2 +1,2 @@\n-one\n+uno\n two\n"}},
       ""},
      {"edit",
       EditFile,
       {{"path", "a.txt"}, {"old_string", "nine"}, {"new_string", "9"}},
       "PATCH_FAILED"},
      {"edit",
       EditFile,
       {{"path", "a.txt"}, {"old_string", ""}, {"new_string", "9"}},
       "INVALID_ARGUMENT"},
      {"edit",
       EditFile,
       {{"path", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "FILE_NOT_FOUND"},
      {"edit", EditFile, {{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "2"}}, ""},
      {"delete_file", DeleteFile, {{"path", "gone.txt"}}, "FILE_NOT_FOUND"},
      {"delete_file", DeleteFile, {{"path", "/../../etc/passwd"}}, "PATH_OUT_OF_BOUNDS"},
      {"delete_file", DeleteFile, {{"path", "a.txt"}}, ""},
  };
  for (const auto& c : cases) {
    const std::string args = Args(c.args);
    SCOPED_TRACE(c.tool + " " + args);
    const auto before = Get("a.txt");
    const auto pre = PrecheckWrite(c.tool, args, root());
    EXPECT_EQ(Get("a.txt"), before);
    EXPECT_FALSE(Exists("b.txt"));
    if (c.code.empty()) {
      EXPECT_EQ(pre, std::nullopt) << (pre ? pre->output : "");
      continue;
    }
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->error_code, c.code) << pre->output;
    // Refused where the tool reads its call, the same result; where the change would land, the
    // same code.
    const ToolResult run = c.run(args, root());
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error_code, pre->error_code) << run.output;
    if (c.code != "PATH_OUT_OF_BOUNDS") {
      EXPECT_EQ(run, *pre);
    }
  }
  EXPECT_EQ(PrecheckWrite("read_file", Args({{"path", 1}}), root()), std::nullopt);
}

}  // namespace
}  // namespace fenwyr::files
