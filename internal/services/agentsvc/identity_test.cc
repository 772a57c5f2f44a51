/*
 * Pins how the service settles the thread, branch and run ids a session works under. The checks
 * start with the plain rules for a valid id, then go through the service: preparing ids at a start
 * or resume, adopting them later, and reading them back. FakeLiveSession stands in for a running
 * session whose ids can fill gaps or be overwritten. State is per Service, so each service test
 * makes its own.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/event_texts.h"

namespace fenwyr::agentsvc {
namespace {

using T = ServiceTestAccess;

// regex_match has to cover the whole string, so only exactly 32 lowercase hex digits pass.
bool IsNewID(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

TEST(CanonicalIdentityTest, ValidIDs) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit lies between 36 and 37 characters. Outer blanks are trimmed before the check,
  // but an inner one makes the id invalid.
  const Case cases[] = {
      {std::string(36, 'a'), true},
      {std::string(37, 'a'), false},
      {"thread.one:two-three_four", true},
      {"  run-1 \t", true},
      {"a/b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCanonicalID(c.id), c.valid) << "'" << c.id << "'";
  EXPECT_EQ(SanitizeGeneratedCanonicalID(" r-1 "), "r-1");
  // An invalid id is replaced by a fresh one, not repaired into something like "r1".
  EXPECT_TRUE(IsNewID(SanitizeGeneratedCanonicalID("r/1")));
}

// Fields are judged in the order thread, branch, run. A blank one counts as absent, so " " as
// branch is passed over and the overlong run is named.
TEST(CanonicalIdentityTest, FirstPresentButInvalidField) {
  EXPECT_EQ(InvalidCanonicalIdentityField("", "bad id", "bad/run"), "branch_id");
  EXPECT_EQ(InvalidCanonicalIdentityField("t/1", "", ""), "thread_id");
  EXPECT_EQ(InvalidCanonicalIdentityField("", " ", std::string(37, 'r')), "run_id");
  EXPECT_EQ(InvalidCanonicalIdentityField("t", "b", "r"), "");
  EXPECT_EQ(InvalidCanonicalIdentityField("", "", ""), "");
}

TEST(CanonicalIdentityTest, NewSessionGetsAFreshThreadAndBranchAndTheDriversRun) {
  auto svc = Service::New("");
  const std::string run = "0123456789abcdef0123456789abcdef";
  // A blank resume source is the same as none, which makes this a new session.
  CanonicalIdentity ids = ServiceTestAccess::PrepareStartCanonicalIdentity(*svc, "  ", run);
  EXPECT_TRUE(IsNewID(ids.thread_id));
  EXPECT_TRUE(IsNewID(ids.branch_id));
  EXPECT_NE(ids.thread_id, ids.branch_id);
  EXPECT_EQ(ids.run_id, run);
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc), ids);
}

TEST(CanonicalIdentityTest, ResumeOnTheRootStartsNoThreadOrBranch) {
  auto svc = Service::New("");
  CanonicalIdentity ids =
      ServiceTestAccess::PrepareStartCanonicalIdentity(*svc, "src", "not/valid");
  EXPECT_EQ(ids.thread_id, "");
  EXPECT_EQ(ids.branch_id, "");
  // The run id offered contains a slash, so a new one takes its place.
  EXPECT_TRUE(IsNewID(ids.run_id));
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc), ids);
}

TEST(CanonicalIdentityTest, ResumeOnAWorkerContinuesTheLiveSessionsValidIDs) {
  auto svc = Service::New("");
  auto live = std::make_shared<FakeLiveSession>();
  // Covers three cases at once: an id to trim, a missing one to generate, and an old run that the
  // new run replaces.
  live->ids = {" thread-7 ", "", "old-run"};
  T::SetLiveSession(*svc, live);
  CanonicalIdentity ids = ServiceTestAccess::PrepareStartCanonicalIdentity(*svc, "src", "run-8");
  EXPECT_EQ(ids.thread_id, "thread-7");
  EXPECT_TRUE(IsNewID(ids.branch_id));
  EXPECT_EQ(ids.run_id, "run-8");
  EXPECT_EQ(live->ids, ids);  // the live session adopted them too
}

TEST(CanonicalIdentityTest, AdoptionKeepsWhatAnEmptyIDDoesNotReplace) {
  auto svc = Service::New("");
  ServiceTestAccess::AdoptCanonicalIdentity(*svc, "t1", "b1", "r1");
  // Only the thread id has content here, so branch and run must survive.
  ServiceTestAccess::AdoptCanonicalIdentity(*svc, " t2 ", "  ", "");
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc),
            (CanonicalIdentity{"t2", "b1", "r1"}));

  v1::RuntimeConfigSnapshot snapshot;
  snapshot.set_branch_id("b3");
  ServiceTestAccess::ApplyRuntimeIdentityFromSnapshot(*svc, &snapshot);
  ServiceTestAccess::ApplyRuntimeIdentityFromSnapshot(*svc, nullptr);
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc),
            (CanonicalIdentity{"t2", "b3", "r1"}));
}

TEST(CanonicalIdentityTest, ReadingFillsGapsFromTheLiveSession) {
  auto svc = Service::New("");
  auto live = std::make_shared<FakeLiveSession>();
  T::SetLiveSession(*svc, live);
  ServiceTestAccess::AdoptCanonicalIdentity(*svc, "", "", "r1");
  // Set after the adoption, so these values are what the read finds. The run stays "r1" because
  // the service's own id wins over "lr".
  live->ids = {" lt ", "lb", "lr"};
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*svc),
            (CanonicalIdentity{"lt", "lb", "r1"}));
}

TEST(CanonicalIdentityTest, SessionCandidateIsTheLiveSessionsClientID) {
  auto svc = Service::New("");
  EXPECT_TRUE(IsNewID(ServiceTestAccess::ClientDiagnosticSessionCandidate(*svc)));
  auto live = std::make_shared<FakeLiveSession>();
  T::SetLiveSession(*svc, live);
  // A blank client id is treated like no live session at all: a fresh id is answered.
  live->client_id = "   ";
  EXPECT_TRUE(IsNewID(ServiceTestAccess::ClientDiagnosticSessionCandidate(*svc)));
  live->client_id = " client-1 ";
  EXPECT_EQ(ServiceTestAccess::ClientDiagnosticSessionCandidate(*svc), "client-1");
}

}  // namespace
}  // namespace fenwyr::agentsvc
