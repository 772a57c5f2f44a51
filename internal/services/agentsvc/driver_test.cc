/*
 * Checks the parts of a session run that can be called as plain functions, with no service, stream
 * or record behind them. Tables of cases cover how end words and reason numbers become final
 * statuses, and which pending tool calls are left once some are answered. The remaining tests walk
 * the list of tools offered to the service and hold its order, schemas and flags to fixed values.
 * That list is pinned by count and index, so adding or moving a tool means changing the numbers
 * here.
 */
#include "internal/services/agentsvc/driver.h"

#include <gtest/gtest.h>

#include <cctype>

#include "internal/base/json.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/offered_tools.h"
#include "internal/services/agentsvc/receive_loop.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/tools/dispatch/dispatch.h"
#include "tests/support/support.h"

namespace fenwyr::agentsvc {
namespace {

TEST(SessionEndStatusTest, WordsAndReasonsMapToFinalStatuses) {
  // The rows cover blanks and capitals around a word, both spellings of the credit status, and
  // reason names beside plain words. Text that names no known ending, such as "active" or nothing,
  // gives "interrupted" and so never passes for a completed session.
  const std::pair<const char*, const char*> cases[] = {
      {" Cancelled ", "canceled"},
      {"REASON_INSUFFICIENT_CREDIT", "insufficient_credit"},
      {"insufficient_credits", "insufficient_credit"},
      {"normal", "completed"},
      {"REASON_NORMAL", "completed"},
      {"completed", "completed"},
      {"error", "error"},
      {"REASON_ERROR", "error"},
      {"REASON_MAX_TURNS", "interrupted"},
      {"active", "interrupted"},
      {"", "interrupted"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SessionEndStatusFromString(text), want) << "'" << text << "'";
  }
}

TEST(SessionEndStatusTest, EndReasonsGiveStatusAndName) {
  struct Case {
    int reason;
    const char* status;
    const char* name;
  };
  // 9 belongs to no reason: its name is then the number itself, and that text must read back as
  // "interrupted" too.
  const Case cases[] = {
      {0, "interrupted", "REASON_UNSPECIFIED"},
      {1, "completed", "REASON_NORMAL"},
      {2, "canceled", "REASON_CANCELLED"},
      {3, "insufficient_credit", "REASON_INSUFFICIENT_CREDIT"},
      {4, "error", "REASON_ERROR"},
      {5, "interrupted", "REASON_MAX_TURNS"},
      {9, "interrupted", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndStatusForReason(c.reason), c.status) << c.reason;
    EXPECT_EQ(EndReasonName(c.reason), c.name) << c.reason;
    // What the live session reads back from the end event gives the same status.
    EXPECT_EQ(SessionEndStatusFromString(c.name), c.status) << c.reason;
  }
}

TEST(ReattachReplayTest, CallsAnsweredByTheFlushAreNotReplayed) {
  v1::SessionSnapshot snap;
  snap.set_session_id("srv-1");
  for (const char* id : {"call-1", "call-2", "call-3"})
    snap.add_pending_tool_calls()->set_call_id(id);
  // In the third row "call-9" is not pending; an answered id without a match is ignored and just
  // "call-2" is left.
  struct Case {
    std::set<std::string> answered;
    std::vector<std::string> left;
  } cases[] = {
      {{}, {"call-1", "call-2", "call-3"}},
      {{"call-2"}, {"call-1", "call-3"}},
      {{"call-1", "call-3", "call-9"}, {"call-2"}},
      {{"call-1", "call-2", "call-3"}, {}},
  };
  for (const Case& c : cases) {
    // One snapshot serves every row, so this also shows that the helper works on a copy. Had the
    // second row removed "call-2" from the original, the third would find nothing left.
    const v1::SessionSnapshot out = WithoutAnsweredToolCalls(snap, c.answered);
    std::vector<std::string> left;
    for (const auto& p : out.pending_tool_calls()) left.push_back(p.call_id());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(out.session_id(), "srv-1");
  }
}

TEST(OfferedToolsTest, LocalThenRuntimeThenMCPInTheirOrder) {
  class Bridge : public MCPBridge {
   public:
    // Write comes before read, against the alphabet, so a list that sorted the bridge's tools
    // would fail below. The last field is the mutating flag.
    std::vector<MCPToolSpec> AgentToolSpecs() override {
      return {{"mcp__fs__write", "Writes.", R"({"type":"object"})", true},
              {"mcp__fs__read", "Reads.", R"({"type":"object"})", false}};
    }
    tools::ToolResult ExecuteForAgent(const base::Context&, const std::string&,
                                      const std::string&) override {
      return {};
    }
    bool IsMCPTool(const std::string&) override { return true; }
  } bridge;

  const auto plain = OfferedToolSpecs(nullptr);
  // Stops the test on a wrong count, since the lines after it index up to 60.
  ASSERT_EQ(plain.size(), 61u);
  EXPECT_EQ(plain[0].name(), "read_file");
  EXPECT_EQ(plain[41].name(), "screen_read");
  EXPECT_EQ(plain[45].name(), "edit");
  EXPECT_EQ(plain[46].name(), "start_pipeline");
  EXPECT_EQ(plain[60].name(), "skill");
  std::set<std::string> names;
  for (const auto& t : plain) {
    // insert reports false for a name already in the set, so a tool offered twice fails here.
    EXPECT_TRUE(names.insert(t.name()).second) << t.name();
    EXPECT_TRUE(t.parameters_schema().empty()) << t.name();
    auto schema = base::ParseJSON(t.raw_json_schema());
    ASSERT_TRUE(schema && schema->is_object()) << t.name();
    EXPECT_EQ((*schema)["type"], "object") << t.name();
    // A schema without "required" passes through the empty default; otherwise each required name
    // must be among the properties.
    for (const auto& req : schema->value("required", base::Json::array())) {
      EXPECT_TRUE((*schema)["properties"].contains(req.get<std::string>())) << t.name();
    }
  }
  const std::set<std::string> mutating = {"apply_patch", "write_file", "delete_file", "run_command",
                                          "terminal",    "browser",    "screen_read", "edit"};
  // Compares both ways: a listed tool that lacks the flag fails, and so does a flagged tool that
  // is not listed.
  for (const auto& t : plain) EXPECT_EQ(t.mutating(), mutating.count(t.name()) == 1) << t.name();
  // The probes take nothing.
  for (size_t i = 5; i < 35; ++i) {
    // Indexes 5 to 34, thirty tools, are compared as text, so even the order of the keys counts.
    EXPECT_EQ(plain[i].raw_json_schema(),
              R"({"type":"object","properties":{},"additionalProperties":false})")
        << plain[i].name();
  }

  const auto with_mcp = OfferedToolSpecs(&bridge);
  // 61 own tools and the bridge's 2 make 63, which puts the first bridged tool at index 61.
  ASSERT_EQ(with_mcp.size(), 63u);
  EXPECT_EQ(with_mcp[61].name(), "mcp__fs__write");
  EXPECT_TRUE(with_mcp[61].mutating());
  EXPECT_EQ(with_mcp[61].raw_json_schema(), R"({"type":"object"})");
  EXPECT_EQ(with_mcp[62].name(), "mcp__fs__read");
  EXPECT_FALSE(with_mcp[62].mutating());
}

// The fields the gate holds a call's keys to are those its schema offers, for every tool the
// client answers itself; a local tool's own decoder refuses the same keys in another case.
TEST(OfferedToolsTest, EachOwnToolsFieldsAreItsSchemasProperties) {
  testsupport::TempDir root;
  int decoded = 0;
  for (const auto& t : OfferedToolSpecs(nullptr)) {
    SCOPED_TRACE(t.name());
    auto schema = base::ParseJSON(t.raw_json_schema());
    ASSERT_TRUE(schema);
    std::vector<std::string> want;
    for (const auto& [key, value] : (*schema)["properties"].items()) want.push_back(key);
    EXPECT_EQ(OwnToolArgumentFields(t.name()), want);
    // A tool without fields has no key to respell, and one that is not local has no decoder to
    // reach through dispatch.
    if (want.empty() || !dispatch::IsLocalTool(t.name())) continue;
    std::string key = want[0];
    // The cast to unsigned char is needed because toupper is undefined for negative values. A key
    // "path" would become "PATH".
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const tools::ToolResult r = dispatch::ExecuteContext(
        {}, t.name(), base::WriteJSON(base::Json{{key, nullptr}}), root.path());
    // A tool that is unsupported where the test runs says nothing about its decoder, so it is not
    // counted.
    if (r.error_code == "TOOL_UNSUPPORTED") continue;
    EXPECT_EQ(r.error_code, "INVALID_ARGUMENT") << r.output;
    EXPECT_NE(r.output.find("is not the field \"" + want[0] + "\""), std::string::npos) << r.output;
    ++decoded;
  }
  // Keeps the test from passing with nearly everything skipped: at least 11 tools must have
  // refused the respelt key.
  EXPECT_GT(decoded, 10);
  // Bridged and unknown names have no fields of the client's own, so the answer is an empty list.
  EXPECT_TRUE(OwnToolArgumentFields("mcp__fs__write").empty());
  EXPECT_TRUE(OwnToolArgumentFields("no_such_tool").empty());
}

}  // namespace
}  // namespace fenwyr::agentsvc
