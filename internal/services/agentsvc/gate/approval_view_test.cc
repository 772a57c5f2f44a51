/*
 * Runs ApprovalView against real files in a temporary directory and compares the JSON it returns.
 * The first test is a table: each row gives a tool, its arguments and the change expected of them,
 * and the rows share the files written before the loop, which the view reads but does not alter.
 * The second test covers the text a terminal or a form would receive, and then a side one byte
 * over the limit.
 */
#include "internal/services/agentsvc/gate/approval_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/redact/redact.h"
#include "tests/support/support.h"

namespace fenwyr::agentsvc::gate {
namespace {

using base::Json;

const std::string kKey = "sk-abcdefghijklmnop1234";
const std::string kMasked(redact::kRedacted);

// Binary mode keeps line ends and the NUL byte exactly as given.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(ApprovalViewTest, ShowsTheChangeWithItsSecretsMasked) {
  testsupport::TempDir root;
  Write(root.path() + "/notes.txt", "old line\nkey=" + kKey + "\n");
  // The length of 3 keeps the NUL, where a plain literal would stop after "a"; that NUL is what
  // makes the view call the file binary.
  Write(root.path() + "/blob.bin", std::string("a\0b", 3));
  // A directory exists but cannot be read as a file, so it reaches the "before_unknown" branch and
  // not the "created" one.
  std::filesystem::create_directory(root.path() + "/sub");
  struct Case {
    std::string name, tool;
    Json args;
    Json change;  // the expected "change"; null: none
  } cases[] = {
      {"a write shows the file before and after",
       "write_file",
       {{"path", "notes.txt"}, {"content", "new line\n"}},
       {{"before", "old line\nkey=" + kMasked + "\n"}, {"after", "new line\n"}}},
      {"a write of a new file says so",
       "write_file",
       {{"path", "fresh.txt"}, {"content", "token " + kKey}},
       {{"before", ""}, {"after", "token " + kMasked}, {"created", true}}},
      {"a field's key in another case is refused as the tools refuse it: nothing shown",
       "write_file",
       {{"PATH", "fresh.txt"}, {"Content", "x"}},
       nullptr},
      {"an edit shows the replaced and the new text",
       "edit",
       {{"path", "notes.txt"}, {"old_string", "old"}, {"new_string", kKey}},
       {{"before", "old"}, {"after", kMasked}}},
      {"a patch is shown as it stands",
       "apply_patch",
       {{"path", "notes.txt"}, {"patch", "@@\n-old\n+new\n"}},
       {{"patch", "@@\n-old\n+new\n"}}},
      {"a sensitive file shows no text",
       "write_file",
       {{"path", ".env"}, {"content", "A=1"}},
       {{"sensitive", true}}},
      {"a sensitive edit neither",
       "edit",
       {{"path", "conf/id_rsa"}, {"old_string", "a"}, {"new_string", "b"}},
       {{"sensitive", true}}},
      {"a binary file shows no text",
       "write_file",
       {{"path", "blob.bin"}, {"content", "text"}},
       {{"binary", true}}},
      {"a path the tools join beneath the root is read there",
       "write_file",
       {{"path", "../notes.txt"}, {"content", "x"}},
       {{"before", "old line\nkey=" + kMasked + "\n"}, {"after", "x"}}},
      {"what cannot be read is not shown as empty",
       "write_file",
       {{"path", "sub"}, {"content", "x"}},
       {{"before", ""}, {"after", "x"}, {"before_unknown", true}}},
      {"arguments of the wrong type show nothing",
       "write_file",
       {{"path", "notes.txt"}, {"content", 7}},
       nullptr},
      {"a read shows nothing", "read_file", {{"path", "notes.txt"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json view = ApprovalView(c.tool, c.args.dump(), root.path());
    // A row without a change demands an empty view, which is stricter than a missing "change" key.
    if (c.change.is_null()) {
      EXPECT_EQ(view, Json::object());
    } else {
      EXPECT_EQ(view["change"], c.change);
    }
  }
}

TEST(ApprovalViewTest, TypedTextIsMaskedAndLongSidesAreCutOnACharacter) {
  testsupport::TempDir root;
  EXPECT_EQ(ApprovalView("terminal", Json{{"action", "write"}, {"input", "pw " + kKey}}.dump(),
                         root.path()),
            (Json{{"input", "pw " + kMasked}}));
  EXPECT_EQ(ApprovalView("browser", Json{{"action", "fill"}, {"value", "ada"}}.dump(), root.path()),
            (Json{{"value", "ada"}}));
  // A call without the typed field leaves no "input" key at all, not an empty one.
  EXPECT_EQ(ApprovalView("terminal", Json{{"action", "close"}}.dump(), root.path()),
            Json::object());

  // "é" is two bytes: a cut through it keeps the whole character out.
  const std::string big = std::string(kApprovalViewSideBytes - 1, 'a') + "é";
  // The new text is 32767 + 2 = 32769 bytes. The cut starts at 32768, which is the second byte of
  // "é", and steps back to 32767.
  const Json view =
      ApprovalView("edit", Json{{"path", "a.txt"}, {"old_string", "x"}, {"new_string", big}}.dump(),
                   root.path());
  EXPECT_EQ(view["change"]["after"], std::string(kApprovalViewSideBytes - 1, 'a'));
  EXPECT_EQ(view["change"]["truncated"], true);
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
