// Reads the client stubs the build generated from the schema: which calls may go out again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Every method's procedure constant in the stubs, with whether its client is idempotent.
std::map<std::string, bool> GeneratedFlags() {
  std::map<std::string, bool> flags;
  const std::regex member(
      R"(ProcedureURL\(base_url, k(\w+)Procedure\)(, /\*idempotent=\*/true)?\))");
  for (const auto& e : std::filesystem::directory_iterator(FENWYR_CONNECT_STUBS_DIR)) {
    if (e.path().extension() != ".cc") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), member), end; it != end; ++it) {
      flags[(*it)[1]] = (*it)[2].matched;
    }
  }
  return flags;
}

TEST(ConnectGenerator, ReadOnlyMethodsAreIdempotentByWhatTheyDo) {
  const auto flags = GeneratedFlags();
  ASSERT_GT(flags.size(), 90U);
  const std::map<std::string, bool> cases = {
      // Read-only methods whose names do not say so.
      {"KnowledgeServiceSearchEntries", true},
      {"AdminServicePreviewCreditAdjustment", true},
      {"AdminServiceComparePrices", true},
      {"AdminServiceFetchProviderModels", true},
      // Reads named as such.
      {"AccountServiceGetAccount", true},
      {"AccountServiceListSessions", true},
      {"ScheduledTaskServiceListScheduledTaskRuns", true},
      {"AccountServiceGetClientUpdateDirective", true},
      // Calls that change something, whatever they return.
      {"KnowledgeServiceUpsertEntry", false},
      {"AdminServiceApplyCreditAdjustmentBatch", false},
      {"AccountServiceInterruptSession", false},
      {"AuthServiceRefresh", false},
      {"AuthServiceLogout", false},
      {"ScheduledTaskServiceClaimDueRuns", false},
      {"ScheduledTaskServiceReportRunResult", false},
      {"AccountServiceRefreshRechargeOrder", false},
      {"DiagnosisServiceHandshake", false},
      {"DiagnosisServiceSession", false},  // the stream
  };
  for (const auto& [procedure, idempotent] : cases) {
    SCOPED_TRACE(procedure);
    auto it = flags.find(procedure);
    ASSERT_NE(it, flags.end());
    EXPECT_EQ(it->second, idempotent);
  }
}

}  // namespace
