// The directive call against the npm Connect server (tests/peer/update-service.mjs).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/json.h"
#include "internal/services/updatersvc/updatersvc.h"
#include "tests/support/support.h"

namespace fenwyr::updatersvc {
namespace {

using ::testing::HasSubstr;

// One peer process serves the whole suite. A test sets the peer's reply with Answer, calls Fetch
// and reads back with LastRequest what the peer received.
class DirectivePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::NodeProcess::Start("update-service.mjs", {testsupport::GenESDir()});
    ASSERT_TRUE(peer) << peer.error().message();
    // The raw static pointer takes ownership here, and TearDownTestSuite deletes it, so the
    // process ends with the suite and not at static destruction.
    peer_ = std::move(*peer).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A peer that failed to start leaves peer_ null; stopping here keeps the test body from
  // dereferencing it in URL or Answer.
  void SetUp() override { ASSERT_NE(peer_, nullptr); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(peer_->Port()); }
  void Answer(const base::Json& directive) {
    httplib::Client c("127.0.0.1", peer_->Port());
    auto r = c.Post("/__control/directive", base::WriteJSON(directive), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  base::Json LastRequest() {
    httplib::Client c("127.0.0.1", peer_->Port());
    auto r = c.Get("/__control/requests");
    EXPECT_TRUE(r && r->status == 200);
    auto j = base::ParseJSON(r ? r->body : "{}");
    EXPECT_TRUE(j);
    // The newest request is the last in the list. With no request the result is a null Json.
    return j && !(*j)["directive"].empty() ? (*j)["directive"].back() : base::Json();
  }

  static testsupport::NodeProcess* peer_;
};
testsupport::NodeProcess* DirectivePeerTest::peer_ = nullptr;

TEST_F(DirectivePeerTest, TheDirectiveIsAskedWithoutCredentialsAndCopiedTrimmed) {
  Answer({{"enabled", true},
          {"updateAvailable", true},
          {"targetVersion", "  1.4.0 "},
          {"autoDownload", true},
          {"autoRestartWhenIdle", false},
          {"checkIntervalMinutes", 30},
          {"idleRestartDelaySeconds", 600},
          {"message", " Restart soon \n"},
          {"revisionUnixMs", "1717000000000"},
          {"releaseNotes", "\n- faster\n"}});
  // Blanks around the URL check that the client takes an untrimmed one.
  auto d = NewRPCDirectiveClient("  " + URL() + "  ")->Fetch({}, "1.3.0", "linux", "amd64");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->enabled);
  EXPECT_TRUE(d->update_available);
  EXPECT_EQ(d->target_version, "1.4.0");
  EXPECT_TRUE(d->auto_download);
  EXPECT_FALSE(d->auto_restart_when_idle);
  EXPECT_EQ(d->check_interval_minutes, 30);
  EXPECT_EQ(d->idle_restart_delay_seconds, 600);
  EXPECT_EQ(d->message, "Restart soon");
  // The JSON form of protobuf writes 64-bit integers as strings, so the quoted number in the
  // answer has to arrive as this integer.
  EXPECT_EQ(d->revision_unix_ms, 1717000000000);
  EXPECT_EQ(d->release_notes, "- faster");

  const base::Json req = LastRequest();
  EXPECT_EQ(req["currentVersion"], "1.3.0");
  EXPECT_EQ(req["platform"], "linux");
  EXPECT_EQ(req["arch"], "amd64");
  EXPECT_TRUE(req["authorization"].is_null()) << req.dump();
}

TEST_F(DirectivePeerTest, AnAnswerWithoutADirectiveIsAnEmptyOne) {
  Answer(base::Json::object());
  auto d = NewRPCDirectiveClient(URL())->Fetch({}, "1.3.0", "linux", "amd64");
  ASSERT_TRUE(d) << d.error().message();
  // These are the defaults of Directive; with enabled false, a check would end without an update.
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->target_version, "");
  EXPECT_EQ(d->revision_unix_ms, 0);
}

TEST_F(DirectivePeerTest, AServerThatDoesNotAnswerFailsTheCheckAndChangesNoPolicy) {
  Answer({{"hang", true}});
  // The caller's deadline stands in for the 10 s of the call's own.
  auto [ctx, cancel] = base::Context::WithTimeout({}, std::chrono::milliseconds(300));
  // Without the 300 ms deadline the test would sit until the call's own limit, as the peer holds
  // the answer back.
  auto d = NewRPCDirectiveClient(URL())->Fetch(ctx, "1.3.0", "linux", "amd64");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), HasSubstr("deadline"));

  // A scheme that is refused fails before any RPC, so the peer plays no part here.
  auto bad = NewRPCDirectiveClient("ftp://example.test")->Fetch({}, "1.3.0", "linux", "amd64");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("normalize server URL: "));
}

}  // namespace
}  // namespace fenwyr::updatersvc
