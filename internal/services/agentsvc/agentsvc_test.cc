/*
 * Tests the agent record without a real server: the choice of server URL, the running check, the
 * argument checks of the session calls, forking, the stored authorization policy and the tool
 * execution history. The test peer reaches into the record to plant a recording stream, a fake
 * live manager or a capability, and the tests then read back the frames sent and the state kept.
 * Tests that need storage open a database in a temporary directory.
 */
#include "internal/services/agentsvc/agentsvc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {

namespace {

using T = ServiceTestAccess;

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    // The policy cache outlives a single record, as the policy test below shows, so it is emptied
    // before and after each test to keep one test's policy out of the next.
    ResetAuthzPolicyCacheForTesting();
  }
  void TearDown() override { ResetAuthzPolicyCacheForTesting(); }
  storage::testing::TempDir home_;
  storage::testing::TempDir dir_;
};

TEST_F(AgentServiceTest, ServerURLComesFromConfigurationElseFromCredentials) {
  credstore::Credentials creds;
  creds.server_url = "https://stored.example";
  ASSERT_TRUE(credstore::Save(creds));

  auto configured = Service::New("  https://api.example/  ");
  auto url = ServiceTestAccess::GetServerURL(*configured);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://api.example");

  // A configured URL the rule refuses is not rescued by the stored one.
  auto bad = Service::New("ftp://api.example");
  url = ServiceTestAccess::GetServerURL(*bad);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().message().starts_with("invalid configured server URL: "))
      << url.error().message();

  url = ServiceTestAccess::GetServerURL(*Service::New(""));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://stored.example");

  creds.server_url.clear();
  ASSERT_TRUE(credstore::Save(creds));
  // A URL of spaces trims to nothing and counts as not configured, so the credentials are
  // consulted. They exist but hold no URL, which gives a different error from having no
  // credentials at all.
  url = ServiceTestAccess::GetServerURL(*Service::New("   "));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "server URL not set in credentials");

  ASSERT_TRUE(credstore::Clear());
  url = ServiceTestAccess::GetServerURL(*Service::New(""));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "not logged in");
}

// Either source is enough: first only the manager reports a running session, then only the
// record's own flag is set.
TEST_F(AgentServiceTest, IsRunningFollowsTheDirectSessionAndTheLiveSessions) {
  EXPECT_FALSE(IsRunning(nullptr));
  auto svc = Service::New("");
  EXPECT_FALSE(svc->IsRunning());
  auto manager = std::make_shared<FakeLiveManager>();
  T::SetLiveManager(*svc, manager);
  manager->running = true;
  EXPECT_TRUE(IsRunning(svc.get()));
  manager->running = false;
  EXPECT_FALSE(svc->IsRunning());
  T::SetRunning(*svc, true);
  EXPECT_TRUE(svc->IsRunning());
}

// The argument checks come before the look at the project root. A null `want` marks a case that
// passes them and so fails on "/p", which is expected not to exist.
TEST_F(AgentServiceTest, SessionBindingsCheckTheirArgumentsThenTheProjectRoot) {
  auto svc = Service::New("http://127.0.0.1:1");
  const base::Context ctx;
  struct Case {
    const char* name;
    base::Status result;
    const char* want;
  };
  // The calls run while this array is filled, so every result is in before the loop starts. An
  // empty prompt is no obstacle to a start; a resume needs a prompt or at least one path that is
  // not blank.
  const Case cases[] = {
      {"start", svc->StartSession(ctx, "/p", ""), nullptr},
      {"start with files", svc->StartSessionWithAttachments(ctx, "/p", "hi", {"/a"}), nullptr},
      {"resume without source", svc->ResumeSession(ctx, "  ", "/p", "hi", "full"),
       "agentsvc: resume source session id is empty"},
      {"resume without prompt", svc->ResumeSession(ctx, "s1", "/p", " \n", "full"),
       "agentsvc: resume prompt is empty"},
      {"resume with blank paths only",
       svc->ResumeSessionWithAttachments(ctx, "s1", "/p", "", "full", {"", "  "}),
       "agentsvc: resume prompt is empty"},
      {"resume with one file", svc->ResumeSessionWithAttachments(ctx, "s1", "/p", "", "", {"/a"}),
       nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message(),
              c.want != nullptr ? c.want : "agentsvc: project root is not an existing directory")
        << c.name;
  }
  // A call that was turned down must not leave the record marked as running.
  EXPECT_FALSE(svc->IsRunning());
}

TEST_F(AgentServiceTest, ForkSendsTheRequestAndKeepsThePrompt) {
  auto svc = Service::New("");
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*svc, stream);
  // Consent is planted first, so that finding it empty after the fork shows the fork cleared it.
  T::GiveConsent(*svc);
  // The mode is matched by exact case, so "Compressed" goes out as "full"; the lower-case word
  // further down is kept.
  ASSERT_TRUE(svc->ForkSession("src-1", "look again", "Compressed"));
  ASSERT_EQ(stream->sent.size(), 1u);
  ASSERT_TRUE(stream->sent[0].has_fork_request());
  const auto& req = stream->sent[0].fork_request();
  EXPECT_EQ(req.source_session_id(), "src-1");
  EXPECT_EQ(req.new_prompt(), "look again");
  EXPECT_EQ(req.inherit_mode(), "full");
  EXPECT_TRUE(T::ConsentEmpty(*svc));
  EXPECT_EQ(ServiceTestAccess::TakePendingForkPrompt(*svc), "look again");
  // Taking the prompt also removes it, so a second take finds nothing.
  EXPECT_EQ(ServiceTestAccess::TakePendingForkPrompt(*svc), "");

  // An empty source id is not refused by the client; it goes into the request as given.
  ASSERT_TRUE(svc->ForkSession("", "again", "compressed"));
  EXPECT_EQ(stream->sent.back().fork_request().inherit_mode(), "compressed");
}

// Walks the refusals in the order the code meets them: blank prompt, no stream, no capability,
// failed send. Each step removes the obstacle before it so that the next one is reached.
TEST_F(AgentServiceTest, ForkRefusals) {
  auto svc = Service::New("");
  auto r = svc->ForkSession("s", "  ", "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentsvc: fork prompt is empty");

  r = svc->ForkSession("s", "go", "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentsvc: no active session to fork");

  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*svc, stream);
  T::SetForkCapability(*svc, false);
  r = svc->ForkSession("s", "go", "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentsvc: server does not support fork_session");

  T::SetForkCapability(*svc, true);
  stream->fail = true;
  r = svc->ForkSession("s", "go", "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentsvc: send fork request: stream closed");
  // The prompt is stored before the send, so a failed send has to take it back out.
  EXPECT_EQ(ServiceTestAccess::TakePendingForkPrompt(*svc), "");
}

TEST_F(AgentServiceTest, ForkWithoutAStreamGoesToTheActiveLiveSession) {
  auto root = Service::New("");
  auto worker = Service::New("");
  auto stream = std::make_shared<RecordingStream>();
  T::SetStream(*worker, stream);
  auto manager = std::make_shared<FakeLiveManager>();
  manager->worker = worker;
  T::SetLiveManager(*root, manager);
  // The root settles the mode before handing over, so the worker already receives "full" for
  // "COMPRESSED".
  ASSERT_TRUE(root->ForkSession("src", "branch off", "COMPRESSED"));
  ASSERT_EQ(stream->sent.size(), 1u);
  EXPECT_EQ(stream->sent[0].fork_request().inherit_mode(), "full");
  // The prompt is kept on the worker, not on the root, because the request went out on the
  // worker's stream.
  EXPECT_EQ(ServiceTestAccess::TakePendingForkPrompt(*worker), "branch off");

  // A manager whose active worker is the record itself does not loop.
  manager->worker = root;
  auto r = root->ForkSession("src", "x", "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentsvc: no active session to fork");
}

TEST_F(AgentServiceTest, ReloadAuthzPolicyDropsOverridesAndPersists) {
  auto db = storage::Open(dir_.Join("fenwyr.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto holder = std::make_shared<storage::Holder>(*db);
  // One override is valid and one is not: loading keeps "always" for write_file and drops
  // "sometimes" for run_command, while the mode "never" stands.
  ASSERT_TRUE(storage::UpsertPreference(
      holder->Current()->conn(), "authz_policy",
      R"({"mode":"never","overrides":{"write_file":"always","run_command":"sometimes"}})"));
  auto svc = Service::New("", holder);
  auto p = ServiceTestAccess::LoadAuthzPolicy(*svc);
  EXPECT_EQ(p.mode, "never");
  EXPECT_EQ(p.overrides, (std::map<std::string, std::string>{{"write_file", "always"}}));

  // A reload replaces the whole policy, so the write_file override goes although only a mode was
  // passed.
  ASSERT_TRUE(svc->Settings().ReloadAuthzPolicy("per_session"));
  p = ServiceTestAccess::LoadAuthzPolicy(*svc);
  EXPECT_EQ(p.mode, "per_session");
  EXPECT_TRUE(p.overrides.empty());
  auto stored = storage::GetPreference(holder->Current()->conn(), "authz_policy");
  ASSERT_TRUE(stored && stored->has_value());
  // An empty map of overrides is left out of the stored document.
  EXPECT_EQ(**stored, R"({"mode":"per_session"})");

  // An unknown mode is kept as the default one; a fresh process reads it back.
  ASSERT_TRUE(svc->Settings().ReloadAuthzPolicy("auto_review"));
  // With the cache emptied, the new record must read the policy from the database, which shows
  // that the default "per_tool" was what the unknown mode led to there.
  ResetAuthzPolicyCacheForTesting();
  EXPECT_EQ(ServiceTestAccess::LoadAuthzPolicy(*Service::New("", holder)).mode, "per_tool");
  ASSERT_TRUE(holder->Current()->Close());
}

// The execution rows are the user's history of tool runs: a session start opens the ledger and
// prunes the ledger's own old final rows, never these, however old and many.
TEST_F(AgentServiceTest, ASessionStartKeepsEveryToolExecutionRow) {
  auto db = storage::Open(dir_.Join("fenwyr.db"));
  ASSERT_TRUE(db) << db.error().message();
  // Row i is dated a year ago less i milliseconds, so all 250 rows are old and no two share a
  // time.
  const int64_t year_ago = base::NowUnixMs() - int64_t{365} * 24 * 3600 * 1000;
  constexpr int kRows = 250;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE((*db)->conn().Exec(
        "INSERT INTO tool_executions (id, session_id, project_id, tool_name, result_success, "
        "duration_ms, created_at) VALUES (?, 's', 'p1', 'grep', 1, 1, ?)",
        {"e" + std::to_string(i), year_ago - i}));
  }
  auto svc = Service::New("", std::make_shared<storage::Holder>(*db));
  T::InitPhase2Runtime(*svc, base::Context::Background());
  // Shows that the ledger was really opened; without this the count below would also hold if the
  // start had done nothing.
  ASSERT_NE(T::CurrentToolExecutionLedger(*svc), nullptr);
  auto rows = (*db)->conn().QueryValue("SELECT COUNT(*) FROM tool_executions");
  // Two checks: that the query succeeded, and that it returned a value to read as an integer.
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(std::get<int64_t>(**rows), kRows);
}

}  // namespace
}  // namespace fenwyr::agentsvc
