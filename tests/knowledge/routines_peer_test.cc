// The routine client and the instructions a session starts with, against the fake service.
#include <gtest/gtest.h>

#include "internal/services/routinesvc/routinesvc.h"
#include "tests/knowledge/peer_tokens.h"

namespace fenwyr {
namespace {

using namespace std::chrono_literals;
using base::Json;
using routinesvc::PermissionEntry;
using routinesvc::PermissionRules;
using routinesvc::Routine;

// Clients here are cheap and disposable: the peer keeps the routines, so what one client saves
// another can read, even under a different deadline.
class RoutinesPeerTest : public SignedInPeerTest {
 protected:
  routinesvc::Service Svc(std::chrono::milliseconds timeout = routinesvc::kInstructionsTimeout) {
    return routinesvc::Service(tokens_, peer_->URL(), timeout);
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed save yields an empty id, so a caller that depends on the id checks it.
  std::string Save(routinesvc::Service& svc, const Routine& r) {
    auto id = svc.UpsertRoutine(r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
};

TEST_F(RoutinesPeerTest, RoutinesAreSavedReadEnabledAndDeleted) {
  auto svc = Svc();
  // The padded texts and the times 111 and 222 are chosen to show up on the wire: padding must
  // survive, while both times must be sent as 0.
  Routine r{.project_root = " /srv/app ",
            .name = " Logs ",
            .description = "",
            .instructions = "  read the logs first  ",
            .permissions = PermissionRules{.mode = "per_tool",
                                           .command_whitelist = {{"git status", true, ""}},
                                           .command_blacklist = {},
                                           .dir_whitelist = {},
                                           .dir_blacklist = {{"/etc", false, "system"}}},
            .enabled = true,
            .default_enabled = true,
            .created_at_ms = 111,
            .updated_at_ms = 222};
  const std::string id = Save(svc, r);
  ASSERT_FALSE(id.empty());
  // Texts go as given; the times are the service's.
  Json sent = peer_->Last("UpsertRoutine")["routine"];
  EXPECT_EQ(sent["project_root"], " /srv/app ");
  EXPECT_EQ(sent["name"], " Logs ");
  EXPECT_EQ(sent["instructions"], "  read the logs first  ");
  EXPECT_EQ(sent["created_at_unix_ms"], 0);
  EXPECT_EQ(sent["updated_at_unix_ms"], 0);
  EXPECT_EQ(sent["permissions"]["dir_blacklist"],
            Json::array({{{"pattern", "/etc"}, {"enabled", false}, {"reason", "system"}}}));

  // Ids, unlike the routine's texts, are trimmed before they are sent, so the padded form reaches
  // the peer as the bare id.
  auto got = svc.GetRoutine("  " + id + "\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(peer_->Last("GetRoutine")["id"], id);
  Json j = *got;
  EXPECT_EQ(j["name"], " Logs ");
  EXPECT_EQ(j["default_enabled"], true);
  // The request carried 0, so a positive time here was filled in by the service.
  EXPECT_GT(j["created_at_ms"].get<int64_t>(), 0);
  EXPECT_EQ(j["permissions"]["mode"], "per_tool");
  EXPECT_EQ(j["permissions"]["command_blacklist"], Json::array());
  EXPECT_EQ(j["permissions"]["command_whitelist"][0]["pattern"], "git status");

  // No permissions and permissions with empty lists must stay distinct: the first reads back as
  // null, the second as an object whose lists are [] and not null.
  const std::string bare = Save(svc, Routine{.name = "bare", .instructions = "x"});
  EXPECT_TRUE(Json(*svc.GetRoutine(bare))["permissions"].is_null());
  const std::string empty_rules =
      Save(svc, Routine{.name = "rules", .permissions = PermissionRules{.mode = "never"}});
  EXPECT_EQ(Json(*svc.GetRoutine(empty_rules))["permissions"]["dir_whitelist"], Json::array());

  ASSERT_TRUE(svc.SetRoutineEnabled(" " + id, false));
  EXPECT_EQ(peer_->Last("SetRoutineEnabled"), (Json{{"id", id}, {"enabled", false}}));
  EXPECT_FALSE(svc.GetRoutine(id)->enabled);

  // An existing id updates that routine.
  got->description = "now described";
  // The routine read back still carries its id, which is what makes this an update; the same id
  // must be returned.
  EXPECT_EQ(svc.UpsertRoutine(*got), id);
  EXPECT_EQ(svc.GetRoutine(id)->description, "now described");

  ASSERT_TRUE(svc.DeleteRoutine(id + " "));
  struct Case {
    std::string got, want;
  };
  // The routine is gone by now, so each call fails. The expected text is built up as package,
  // operation, error code, then the service's own message.
  const Case cases[] = {
      {svc.GetRoutine(id).error().message(),
       "routinesvc: get routine: not_found: routine not found"},
      {svc.DeleteRoutine(id).error().message(),
       "routinesvc: delete routine: not_found: routine not found"},
      {svc.SetRoutineEnabled(id, true).error().message(),
       "routinesvc: set routine enabled: not_found: routine not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(RoutinesPeerTest, ListingTrimsTheRootAndIsNeverNull) {
  auto svc = Svc();
  auto none = svc.ListRoutines(" /nowhere ", true);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(Json(*none), Json::array());
  EXPECT_EQ(peer_->Last("ListRoutines"),
            (Json{{"project_root", "/nowhere"}, {"include_global", true}}));

  // One routine belongs to the project and one has no root, which makes it global. Without globals
  // the list holds just "mine"; with them it holds 1 + 1 = 2.
  Save(svc, Routine{.project_root = "/srv/app", .name = "mine", .enabled = true});
  Save(svc, Routine{.name = "everywhere", .enabled = true});
  auto own = svc.ListRoutines("/srv/app", false);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].name, "mine");
  EXPECT_EQ(svc.ListRoutines("/srv/app", true)->size(), 2u);

  // Listing reports a service failure as an error, whereas EnabledRoutineInstructions turns the
  // same failure into empty text.
  ASSERT_TRUE(peer_->Configure({{"routines", "fail"}}));
  EXPECT_EQ(svc.ListRoutines("/srv/app", true).error().message(),
            "routinesvc: list routines: internal: ListRoutines failed");
}

TEST_F(RoutinesPeerTest, InstructionsMergeTheProjectsAndTheGlobalEnabledRoutines) {
  auto svc = Svc();
  // Of these five, only the first two may appear for /srv/app: the others are disabled, blank once
  // trimmed, or tied to another project.
  Save(svc, Routine{.project_root = "/srv/app", .name = "A", .instructions = "X", .enabled = true});
  Save(svc, Routine{.name = "", .instructions = "  Y  \n", .enabled = true});
  Save(svc, Routine{.name = "off", .instructions = "never", .enabled = false});
  Save(svc, Routine{.name = "blank", .instructions = " \t", .enabled = true});
  Save(svc,
       Routine{.project_root = "/srv/other", .name = "B", .instructions = "Z", .enabled = true});

  // Each routine gives a heading with its name and scope, then its trimmed body, so "  Y  \n"
  // becomes "Y". A blank line separates entries, and an empty name gets a placeholder.
  EXPECT_EQ(svc.EnabledRoutineInstructions("/srv/app"),
            "## 套路：A（本项目）\nX\n\n## 套路：未命名套路（全局）\nY");
  EXPECT_EQ(peer_->Last("ListRoutines"),
            (Json{{"project_root", "/srv/app"}, {"include_global", true}}));
  // A project with no routines of its own still gets the global one, with no leading separator.
  EXPECT_EQ(svc.EnabledRoutineInstructions("/srv/none"), "## 套路：未命名套路（全局）\nY");
}

TEST_F(RoutinesPeerTest, InstructionsAreEmptyWhenTheyCannotBeFetched) {
  // The result is plain text with no error beside it, so a failing service must look the same as
  // having no instructions.
  ASSERT_TRUE(peer_->Configure({{"routines", "fail"}}));
  EXPECT_EQ(Svc().EnabledRoutineInstructions("/srv/app"), "");
  EXPECT_EQ(routinesvc::Service(tokens_).EnabledRoutineInstructions("/srv/app"), "")
      << "not signed in";
  tokens_->err = "authsvc: not logged in";
  EXPECT_EQ(Svc().EnabledRoutineInstructions("/srv/app"), "");
}

TEST_F(RoutinesPeerTest, InstructionsDoNotWaitForASlowService) {
  auto svc = Svc();
  // Saved before the peer starts holding requests. Otherwise the save itself would stall, and an
  // empty result below could simply mean there was nothing to fetch.
  Save(svc, Routine{.name = "g", .instructions = "Y", .enabled = true});
  ASSERT_TRUE(peer_->Configure({{"routines", "hold"}}));
  // The peer holds the request, so the 300 ms deadline is what ends this call, with empty text.
  auto fast = Svc(300ms);
  EXPECT_EQ(fast.EnabledRoutineInstructions("/srv/app"), "");
  ASSERT_TRUE(peer_->Release());
  ASSERT_TRUE(peer_->Configure({{"routines", "ok"}}));
  // The usual deadline: a loaded machine may not answer within the short one.
  EXPECT_EQ(Svc().EnabledRoutineInstructions("/srv/app"), "## 套路：g（全局）\nY");
}

}  // namespace
}  // namespace fenwyr
