#include "shared/protocolconst/protocolconst.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace fenwyr::protocolconst {
namespace {

using Flags = std::set<std::string>;

Flags OnFlags(const AgentProtocolCapabilities& c) {
  Flags on;
  for (const CapabilityFlag& f : AgentProtocolCapabilityFlags()) {
    if (c.*f.field) on.insert(std::string(f.name));
  }
  return on;
}

AgentProtocolCapabilities Make(int32_t min, int32_t max, const Flags& on) {
  AgentProtocolCapabilities c;
  c.min_protocol_version = min;
  c.max_protocol_version = max;
  for (const CapabilityFlag& f : AgentProtocolCapabilityFlags()) {
    c.*f.field = on.count(std::string(f.name)) > 0;
  }
  return c;
}

const Flags kV1 = {"handshake_rpc", "session_rpc"};
const Flags kV2 = {"handshake_rpc",
                   "session_rpc",
                   "tool_batch_v2",
                   "tool_call_chunk_preview",
                   "fork_session",
                   "resume_transcript",
                   "steer",
                   "client_skill_load",
                   "runtime_config_snapshot",
                   "queue_status",
                   "summary_model_status",
                   "reasoning_translation"};
Flags V3() {
  Flags f = kV2;
  for (const char* n : {"tool_args_ref", "data_upload", "data_download", "transport_status",
                        "explicit_compact", "compact_summary_override", "user_directives"}) {
    f.insert(n);
  }
  return f;
}
Flags All() {
  Flags f;
  for (const CapabilityFlag& flag : AgentProtocolCapabilityFlags())
    f.insert(std::string(flag.name));
  return f;
}

TEST(CapabilitiesTest, FlagsInWireOrder) {
  auto flags = AgentProtocolCapabilityFlags();
  ASSERT_EQ(flags.size(), 27u);
  EXPECT_EQ(flags.front().name, "handshake_rpc");
  EXPECT_EQ(flags[11].name, "canonical_events_v1");  // field 14
  EXPECT_EQ(flags.back().name, "control_operation_idempotency_v1");
  EXPECT_EQ(All().size(), 27u);  // names and fields are distinct
}

TEST(CapabilitiesTest, ForVersion) {
  struct Case {
    int32_t version;
    int32_t max;
    Flags on;
  } cases[] = {
      {INT32_MIN, 0, kV1}, {-5, 0, kV1}, {0, 0, kV1},  {1, 1, kV1},
      {2, 2, kV2},         {3, 3, V3()}, {7, 3, V3()}, {INT32_MAX, 3, V3()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto caps = AgentProtocolCapabilitiesForVersion(c.version);
    EXPECT_EQ(caps.min_protocol_version, 0);
    EXPECT_EQ(caps.max_protocol_version, c.max);
    EXPECT_EQ(OnFlags(caps), c.on);
  }
  EXPECT_EQ(AgentProtocolCapabilitiesForVersion(-5), AgentProtocolCapabilitiesForVersion(0));
  EXPECT_EQ(AgentProtocolCapabilitiesForVersion(7), AgentProtocolCapabilitiesForVersion(3));
}

TEST(CapabilitiesTest, Negotiate) {
  const Flags all = All();
  struct Case {
    const char* what;
    AgentProtocolCapabilities a, b, want;
  } cases[] = {
      {"versions 3 and 2", AgentProtocolCapabilitiesForVersion(3),
       AgentProtocolCapabilitiesForVersion(2), Make(0, 2, kV2)},
      {"overlap in one version", Make(0, 2, all), Make(2, 5, all), Make(2, 2, all)},
      {"overlapping ranges", Make(1, 4, all), Make(2, 3, kV1), Make(2, 3, kV1)},
      {"disjoint ranges", Make(2, 3, all), Make(0, 1, all), Make(1, 0, {})},
      {"reversed range", Make(3, 1, all), Make(0, 5, all), Make(1, 0, {})},
      {"empty record", EmptyAgentProtocolCapabilities(), Make(0, 3, all), Make(1, 0, {})},
      {"AND of flags", Make(0, 3, {"steer", "data_upload", "reattach_v1"}),
       Make(0, 3, {"steer", "reattach_v1", "formal_authz"}), Make(0, 3, {"steer", "reattach_v1"})},
      {"no flags in common", Make(0, 3, {"steer"}), Make(0, 3, {"data_upload"}), Make(0, 3, {})},
      {"all flags", Make(3, 3, all), Make(0, 3, all), Make(3, 3, all)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NegotiateAgentProtocolCapabilities(c.a, c.b), c.want);
    EXPECT_EQ(NegotiateAgentProtocolCapabilities(c.b, c.a), c.want);
  }
}

TEST(CapabilitiesTest, EmptyRecord) {
  auto empty = EmptyAgentProtocolCapabilities();
  EXPECT_EQ(empty.min_protocol_version, 1);
  EXPECT_EQ(empty.max_protocol_version, 0);
  EXPECT_TRUE(OnFlags(empty).empty());
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(Make(2, 2, {}).Empty());
}

TEST(NormalizeTest, ReasoningEffort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"low", "low"},
      {"medium", "medium"},
      {"high", "high"},
      {"none", "none"},
      {"xHiGh", "xhigh"},
      {"  Minimal\t", "low"},
      {"MEDIUM ", "medium"},
      {"AUTO", ""},
      {"auto", ""},
      {"max", ""},
      {"", ""},
      {"   ", ""},
      {"hi gh", ""},
      {"lowest", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeReasoningEffort(c.in), c.want) << c.in;
}

TEST(NormalizeTest, SessionStatus) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"active", "active"},
      {"completed", "completed"},
      {"canceled", "canceled"},
      {"interrupted", "interrupted"},
      {"error", "error"},
      {"insufficient_credit", "insufficient_credit"},
      {"Cancelled", "canceled"},
      {" CANCELLED\n", "canceled"},
      {"insufficient_credits", "insufficient_credit"},
      {"Insufficient_Credits ", "insufficient_credit"},
      {"  Completed", "completed"},
      {"running", ""},
      {"streaming", ""},
      {"insufficient credit", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSessionStatus(c.in), c.want) << c.in;
}

TEST(CategoryTest, EveryListedName) {
  struct Case {
    const char* category;
    std::initializer_list<const char*> names;
  } cases[] = {
      {"message", {"diag:text", "diag:reasoning_translation"}},
      {"tool", {"diag:tool", "diag:terminal"}},
      {"ask", {"diag:ask", "diag:ask-respond", "diag:ask_cancel", "diag:compact"}},
      {"authz", {"diag:authz", "diag:authz_cancel", "diag:authz_result"}},
      {"goal", {"diag:goal"}},
      {"plan", {"diag:plan"}},
      {"task", {"diag:tasks"}},
      {"usage", {"diag:usage"}},
      {"error", {"diag:error"}},
      {"subagent", {"diag:subagent"}},
      {"transport", {"diag:transport", "diag:data_chunk", "diag:data_ack"}},
      {"status",
       {"diag:end", "diag:fork", "diag:queue", "diag:title", "diag:review", "diag:status",
        "diag:switch", "diag:context", "diag:request", "diag:snapshot", "diag:connection",
        "diag:skill_spec", "diag:summary_model", "diag:runtime_config", "diag:context_summary",
        "connection:state", "connection:restored"}},
      {"unknown",
       {"diag:protocol", "diag:event", "diag:llm_stream_error", "diag:browser", "time", "", "   ",
        "DIAG:TOOL", "diag:Tool", "diag:tool:x", "diag:task", "tool"}},
  };
  for (const Case& c : cases) {
    for (const char* name : c.names) {
      EXPECT_EQ(CanonicalEventCategoryForName(name), c.category) << name;
      EXPECT_TRUE(IsCanonicalCategory(CanonicalEventCategoryForName(name)));
    }
  }
  EXPECT_EQ(CanonicalEventCategoryForName(" diag:tool "), "tool");
  EXPECT_EQ(CanonicalEventCategoryForName("\tdiag:compact\n"), "ask");
}

TEST(CategoryTest, CategoryWords) {
  for (const char* w : {"message", "tool", "ask", "authz", "goal", "plan", "task", "usage", "error",
                        "subagent", "transport", "status", "unknown"}) {
    EXPECT_TRUE(IsCanonicalCategory(w)) << w;
  }
  for (const char* w : {"", "Tool", "tasks", " tool", "other"}) {
    EXPECT_FALSE(IsCanonicalCategory(w)) << w;
  }
}

}  // namespace
}  // namespace fenwyr::protocolconst
