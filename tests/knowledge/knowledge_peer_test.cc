// The knowledge base client against the fake service's in-memory knowledge base.
#include <gtest/gtest.h>

#include "internal/services/authsvc/authsvc.h"
#include "internal/services/knowledgesvc/knowledgesvc.h"
#include "tests/knowledge/peer_tokens.h"

namespace fenwyr {
namespace {

using namespace std::chrono_literals;
using base::Json;
using knowledgesvc::AclInput;

// Runs the client against a fake service and checks both ends: the records or error texts the
// client returns, and the requests the peer received, read with Last and counted with Calls. Most
// tests start from Svc, then create what they need through the client itself, since entries need a
// collection and personal copies need an entry. Configure switches how the peer answers knowledge
// calls, and a test that needs another behaviour sets it before the calls that depend on it.
class KnowledgePeerTest : public SignedInPeerTest {
 protected:
  // The slash added to the URL means that tests using this client also show that a base URL ending
  // in a slash works. Only the deadline test passes a timeout of its own.
  knowledgesvc::Service Svc(std::chrono::milliseconds timeout = knowledgesvc::kCallTimeout) {
    return knowledgesvc::Service(tokens_, peer_->URL() + "/", timeout);
  }
  // A collection to put entries in.
  std::string Collection(knowledgesvc::Service& svc) {
    // A failure is recorded and gives an empty id, so the calls that use it afterwards may fail as
    // well; look at this message first.
    auto c = svc.UpsertCollection("", "Runbooks", "", {});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  }
  // Takes any of the client's result types. The success text cannot match an expected error, so a
  // call that wrongly succeeds shows up in the comparison.
  static std::string ErrorOf(const auto& result) {
    return result ? std::string("(no error)") : result.error().message();
  }
};

TEST_F(KnowledgePeerTest, CollectionsCarryTheirAccessListsInOrder) {
  auto svc = Svc();
  auto empty = svc.ListCollections();
  ASSERT_TRUE(empty) << empty.error().message();
  // Compared as JSON because the interface sees that form: no collections must read as [] and not
  // as null.
  EXPECT_EQ(Json(*empty), Json::array());

  // One entry names a user and the other a tag, with different write permissions, so swapped
  // fields or a changed order would show in the request below.
  auto shared = svc.UpsertCollection(
      "", "Ops", "shared runbooks",
      {AclInput{"user-2", "", true, false}, AclInput{"", "oncall", true, true}});
  ASSERT_TRUE(shared) << shared.error().message();
  // Sent in the given order, without ids of their own.
  EXPECT_EQ(peer_->Last("UpsertCollection")["acls"], (Json::array({{{"id", ""},
                                                                    {"collection_id", ""},
                                                                    {"subject_user_id", "user-2"},
                                                                    {"tag", ""},
                                                                    {"can_read", true},
                                                                    {"can_write", false}},
                                                                   {{"id", ""},
                                                                    {"collection_id", ""},
                                                                    {"subject_user_id", ""},
                                                                    {"tag", "oncall"},
                                                                    {"can_read", true},
                                                                    {"can_write", true}}})));
  // Stops the test on a wrong size, as the next lines index into the list.
  ASSERT_EQ(shared->acls.size(), 2u);
  EXPECT_EQ(shared->acls[1].tag, "oncall");
  // The collection id was sent empty, so this value was filled in by the service.
  EXPECT_EQ(shared->acls[1].collection_id, shared->id);
  EXPECT_EQ(shared->owner_user_id, "user-1");
  EXPECT_GT(shared->created_at, 0);

  auto plain = svc.UpsertCollection("", "Mine", "", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(Json(*plain)["acls"], Json::array()) << "an empty list, not null";

  ASSERT_TRUE(svc.UpsertEntry("", shared->id, "Disk full", "df -h", {}));
  auto list = svc.ListCollections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The entry went into the first collection only, so a count of 1 at index 0 shows both that
  // entries are counted and that the older collection is listed first.
  EXPECT_EQ((*list)[0].entry_count, 1);
  EXPECT_EQ((*list)[0].description, "shared runbooks");

  ASSERT_TRUE(svc.DeleteCollection(plain->id));
  EXPECT_EQ(svc.ListCollections()->size(), 1u);
}

TEST_F(KnowledgePeerTest, EntriesArePagedSearchedVersionedAndDeleted) {
  auto svc = Svc();
  const std::string col = Collection(svc);
  // An empty id creates an entry; the edit further down passes this entry's id and so raises its
  // version from 1 to 2.
  auto disk = svc.UpsertEntry("", col, "Disk full", "Run df -h first", {"disk", "linux"});
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(disk->version, 1);
  EXPECT_EQ(disk->author_user_id, "user-1");
  auto dns = svc.UpsertEntry("", col, "DNS", "Check resolv.conf", {});
  ASSERT_TRUE(dns);
  // Unlike an access list, which reads as [] when empty, missing tags read as null. The interface
  // sees this difference, so both forms are pinned.
  EXPECT_TRUE(Json(*dns)["tags"].is_null()) << "no tags read as null";
  EXPECT_EQ(Json(*disk)["tags"], Json::array({"disk", "linux"}));

  auto edited = svc.UpsertEntry(disk->id, col, "Disk full", "Run du -sh * too", {"disk"});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->version, 2);
  EXPECT_EQ(edited->id, disk->id);

  // With two entries and a page size of 1, page 1 holds the disk entry and page 2 the DNS one. The
  // total is still 2, as it counts all matches and not the page; the edit did not move the disk
  // entry to the end.
  auto page = svc.ListEntries(col, "", 2, 1);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->second, 2);
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->first[0].id, dns->id);
  EXPECT_EQ(peer_->Last("ListEntries"),
            (Json{{"collection_id", col}, {"tag", ""}, {"page", 2}, {"page_size", 1}}));
  // Two results for the interface: the page and the total.
  EXPECT_EQ(Json(*page)[1], 2);

  // An empty collection id leaves the search open to all collections. The edit kept the tag "disk"
  // and dropped "linux", so the one match must carry the edited body.
  auto tagged = svc.ListEntries("", "disk", 1, 20);
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->first.size(), 1u);
  EXPECT_EQ(tagged->first[0].body, "Run du -sh * too");

  // The word is in the body ("resolv.conf") and not in the title, and differs in case. The request
  // check below shows that the client sends it as typed, so ignoring case is the service's work.
  auto found = svc.SearchEntries("RESOLV", col, "", 1, 20);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->second, 1);
  EXPECT_EQ(found->first[0].title, "DNS");
  EXPECT_EQ(peer_->Last("SearchEntries")["query"], "RESOLV");

  auto got = svc.GetEntry(dns->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->collection_id, col);
  ASSERT_TRUE(svc.DeleteEntry(dns->id));
  // The text is built from the outside in: the package, the step, the service's error code, and
  // its message.
  EXPECT_EQ(ErrorOf(svc.GetEntry(dns->id)), "knowledgesvc: get entry: not_found: entry not found");
}

TEST_F(KnowledgePeerTest, PersonalCopiesForkGoStaleAndRebase) {
  auto svc = Svc();
  const std::string col = Collection(svc);
  auto source = svc.UpsertEntry("", col, "Restart nginx", "systemctl restart nginx", {"web"});
  ASSERT_TRUE(source);
  auto copy = svc.ForkPersonalEntry(source->id);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->source_entry_id, source->id);
  EXPECT_EQ(copy->base_version, 1);
  EXPECT_FALSE(copy->stale);

  // This changes the copy only. The source stays at version 1, so the copy is not stale until the
  // source is edited below.
  auto mine = svc.UpdatePersonalEntry(copy->id, "Restart nginx", "reload first", {});
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->body, "reload first");
  EXPECT_TRUE(Json(*mine)["tags"].is_null());

  ASSERT_TRUE(svc.UpsertEntry(source->id, col, "Restart nginx", "nginx -t, then restart", {}));
  auto list = svc.ListPersonalEntries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The copy was forked at version 1 and its source is now at 2. Staleness comes from that gap,
  // not from the copy's own edit.
  EXPECT_TRUE((*list)[0].stale);
  EXPECT_EQ((*list)[0].source_version, 2);
  EXPECT_EQ((*list)[0].base_version, 1);

  // Passing false accepts the newer source as the base but keeps the copy's text, which clears the
  // stale mark without losing the user's edit.
  auto kept = svc.RebasePersonalEntry(copy->id, false);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->body, "reload first");
  EXPECT_FALSE(kept->stale);
  EXPECT_EQ(peer_->Last("RebasePersonalEntry")["overwrite_with_source"], false);
  // The copy is no longer stale, but true still replaces its text with the source's, so
  // overwriting does not depend on the mark.
  auto synced = svc.RebasePersonalEntry(copy->id, true);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->body, "nginx -t, then restart");
  EXPECT_EQ(synced->base_version, 2);

  ASSERT_TRUE(svc.DeletePersonalEntry(copy->id));
  EXPECT_EQ(Json(*svc.ListPersonalEntries()), Json::array());
}

TEST_F(KnowledgePeerTest, ServiceErrorsReachTheCallerWithTheStep) {
  auto svc = Svc();
  const std::string col = Collection(svc);
  struct Case {
    std::string got, want;
  };
  // Every call runs while this table is built, in the order written, before the first comparison.
  // One wrong message therefore does not hide the others. The case with a missing entry uses a
  // real collection, as the service would otherwise have a missing collection to complain of.
  const Case cases[] = {
      {ErrorOf(svc.DeleteCollection("col-missing")),
       "knowledgesvc: delete collection: not_found: collection not found"},
      {ErrorOf(svc.UpsertCollection("", " ", "", {})),
       "knowledgesvc: upsert collection: invalid_argument: name required"},
      {ErrorOf(svc.UpsertEntry("", "col-missing", "t", "", {})),
       "knowledgesvc: upsert entry: not_found: collection not found"},
      {ErrorOf(svc.UpsertEntry("ent-missing", col, "t", "", {})),
       "knowledgesvc: upsert entry: not_found: entry not found"},
      {ErrorOf(svc.DeleteEntry("ent-missing")),
       "knowledgesvc: delete entry: not_found: entry not found"},
      // Pages are passed on unchecked; the service judges them.
      {ErrorOf(svc.ListEntries(col, "", 0, 20)),
       "knowledgesvc: list entries: invalid_argument: page must be at least 1 and page_size 1 to "
       "100"},
      {ErrorOf(svc.SearchEntries("", "", "", 1, 20)),
       "knowledgesvc: search entries: invalid_argument: query required"},
      {ErrorOf(svc.ForkPersonalEntry("ent-missing")),
       "knowledgesvc: fork personal entry: not_found: entry not found"},
      {ErrorOf(svc.UpdatePersonalEntry("pe-missing", "t", "", {})),
       "knowledgesvc: update personal entry: not_found: personal entry not found"},
      {ErrorOf(svc.DeletePersonalEntry("pe-missing")),
       "knowledgesvc: delete personal entry: not_found: personal entry not found"},
      {ErrorOf(svc.RebasePersonalEntry("pe-missing", true)),
       "knowledgesvc: rebase personal entry: not_found: personal entry not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // These two methods take no arguments that could be wrong, so the peer has to be told to fail
  // for their error texts to be seen.
  ASSERT_TRUE(peer_->Configure({{"knowledge", "fail"}}));
  EXPECT_EQ(ErrorOf(svc.ListCollections()),
            "knowledgesvc: list collections: internal: ListCollections failed");
  EXPECT_EQ(ErrorOf(svc.ListPersonalEntries()),
            "knowledgesvc: list personal entries: internal: ListPersonalEntries failed");
}

TEST_F(KnowledgePeerTest, RepliesWithoutAMessageGiveEmptyRecords) {
  // From here the peer's replies carry no record. The client must take that as success with
  // default values, not as an error.
  ASSERT_TRUE(peer_->Configure({{"knowledge", "bare"}}));
  auto svc = Svc();
  auto entry = svc.GetEntry("anything");
  ASSERT_TRUE(entry) << entry.error().message();
  // The whole object is compared, so a field added, dropped or renamed in the JSON fails here too.
  EXPECT_EQ(Json(*entry), (Json{{"id", ""},
                                {"collection_id", ""},
                                {"title", ""},
                                {"body", ""},
                                {"tags", nullptr},
                                {"author_user_id", ""},
                                {"version", 0},
                                {"created_at", 0},
                                {"updated_at", 0}}));
  auto collection = svc.UpsertCollection("", "x", "", {});
  ASSERT_TRUE(collection);
  EXPECT_EQ(Json(*collection)["acls"], Json::array());
  EXPECT_EQ(Json(*svc.ForkPersonalEntry("x"))["stale"], false);
  auto page = svc.ListEntries("", "", 1, 20);
  ASSERT_TRUE(page);
  // The pair keeps its shape without data: an empty page and a total of 0, not null.
  EXPECT_EQ(Json(*page), Json::array({Json::array(), 0}));
  EXPECT_EQ(Json(*svc.ListCollections()), Json::array());
}

TEST_F(KnowledgePeerTest, ServerURLAndTokenAreResolvedBeforeAnyCall) {
  // A count taken beforehand, so calls made earlier do not matter. Comparing it again after the
  // refused cases proves that they failed before reaching the network.
  const int before = peer_->Calls("ListCollections");
  // Takes the service by value, so each case below has a client of its own and carries nothing
  // over from the one before.
  auto err = [](knowledgesvc::Service svc) {
    auto r = svc.ListCollections();
    return r ? std::string("(no error)") : r.error().message();
  };
  // Finding the prefix at position 0 means that the message starts with it; the reason that
  // follows is left open.
  EXPECT_EQ(err(knowledgesvc::Service(tokens_, "ftp://example.test"))
                .rfind("knowledgesvc: invalid configured server URL: ", 0),
            0u);
  // Without a URL of its own the client turns to the stored credentials. The order matters: with
  // nothing stored it reports no login, and once a token is saved without a URL, the missing URL
  // is what it reports.
  EXPECT_EQ(err(knowledgesvc::Service(tokens_)), "knowledgesvc: not logged in");
  ASSERT_TRUE(credstore::Save({.access_jwt = tokens_->token}));
  EXPECT_EQ(err(knowledgesvc::Service(tokens_)), "knowledgesvc: server URL not configured");
  EXPECT_EQ(err(knowledgesvc::Service(nullptr, peer_->URL())),
            "knowledgesvc: auth service required");
  auto refused = std::make_shared<FixedTokens>();
  // The token source's own error is kept, behind the name of the step that failed.
  refused->err = "authsvc: not logged in";
  EXPECT_EQ(err(knowledgesvc::Service(refused, peer_->URL())),
            "knowledgesvc: get valid access token: authsvc: not logged in");
  // A token source left at its defaults gives no error but no usable token either, and the client
  // has to catch that itself.
  EXPECT_EQ(err(knowledgesvc::Service(std::make_shared<FixedTokens>(), peer_->URL())),
            "knowledgesvc: access token required");
  EXPECT_EQ(peer_->Calls("ListCollections"), before) << "nothing was sent";

  // Signed in: the stored URL is the service's.
  ASSERT_TRUE(credstore::Save({.server_url = peer_->URL(), .access_jwt = tokens_->token}));
  // A URL of blanks counts as not given, so the stored one is used instead of being refused as
  // invalid.
  EXPECT_EQ(err(knowledgesvc::Service(tokens_, "  ")), "(no error)");
  EXPECT_EQ(peer_->Calls("ListCollections"), before + 1);
}

TEST_F(KnowledgePeerTest, ExpiredTokenIsRefreshedOnceThenKept) {
  // A session whose access token is about to expire, as the sign-in stored it.
  auto session = peer_->MintSession(5);
  ASSERT_TRUE(session) << session.error().message();
  // The server URL is stored as well, because the client below is built without one and finds the
  // peer through this record.
  ASSERT_TRUE(credstore::Save({.user_id = (*session)["user_id"],
                               .server_url = peer_->URL(),
                               .access_jwt = (*session)["access_jwt"],
                               .refresh_token = (*session)["refresh_token"],
                               .device_id = (*session)["device_id"]}));
  auto auth = std::make_shared<authsvc::Service>(nullptr, peer_->URL());
  knowledgesvc::Service svc(authsvc::NewTokenBroker(auth));
  // Taken before the first call, as that call is the one that must refresh.
  const int refreshes = peer_->Calls("Refresh");
  auto first = svc.ListCollections();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes + 1);
  // A second call with the same client. If the new token were not kept, the old one would be
  // refreshed again and the count would rise by 2.
  ASSERT_TRUE(svc.ListPersonalEntries());
  EXPECT_EQ(peer_->Calls("Refresh"), refreshes + 1) << "the refreshed token is kept";
}

TEST_F(KnowledgePeerTest, ASlowReplyEndsAtTheDeadlineAndTheNextCallStartsAfresh) {
  ASSERT_TRUE(peer_->Configure({{"knowledge", "hold"}}));
  // The peer holds its reply, so the call can end only by this short deadline.
  auto svc = Svc(300ms);
  auto slow = svc.ListEntries("", "", 1, 20);
  ASSERT_FALSE(slow);
  // Only the start is compared: the step and the error code are fixed, the wording after them is
  // not.
  EXPECT_EQ(slow.error().message().rfind("knowledgesvc: list entries: deadline_exceeded", 0), 0u)
      << slow.error().message();
  // The held reply is let go before the peer returns to normal answers, so the next call does not
  // meet the old state.
  ASSERT_TRUE(peer_->Release());
  ASSERT_TRUE(peer_->Configure({{"knowledge", "ok"}}));
  // A service keeps nothing between calls but the shared HTTP client; the next call has the usual
  // deadline, as a loaded machine may not answer within the short one.
  auto next = Svc().ListEntries("", "", 1, 20);
  EXPECT_TRUE(next) << next.error().message();
}

}  // namespace
}  // namespace fenwyr
