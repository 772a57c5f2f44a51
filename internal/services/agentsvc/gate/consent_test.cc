/*
 * Drives Authorizations through its hooks: the fixture records the emitted events and resolved ids
 * and supplies the time-out and, where needed, the clock. A request blocks its thread, so most
 * tests that answer one run it with std::async, wait until the prompt event is recorded, and then
 * answer or cancel from the test's own thread. Seeing the prompt proves that the request is
 * registered, because a wait registers before it emits. The remaining tests cover requests that
 * end without an answer and the stores of consent and pre-approvals, which need no second thread.
 */
#include "internal/services/agentsvc/gate/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/timeutil.h"

namespace fenwyr::agentsvc::gate {
namespace {

using base::Json;

// Handed to the hooks and later recognised with base::Is, which tells a time-out from an expiry
// without comparing texts.
const base::Error kTimedOut = base::Error::Sentinel("pending interaction timed out");
const base::Error kExpired =
    base::Error::Sentinel("offline control queue: interaction expired fail-closed");

// Records the events and lets a test wait for the prompt to be shown.
class Events {
 public:
  // Runs on whichever thread emits, often not the test's own, hence the lock.
  void Add(std::string_view name, const Json& fields) {
    {
      std::lock_guard lock(mu_);
      list_.emplace_back(std::string(name), fields);
    }
    cv_.notify_all();
  }
  // Looks through what is already recorded, so an event that came before the call counts as well.
  // The 30 seconds bound a failing test; a passing one returns as soon as the event is there.
  bool WaitFor(std::string_view name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : list_) {
        if (e.first == name) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can go through it while another thread still adds events.
  std::vector<std::pair<std::string, Json>> All() {
    std::lock_guard lock(mu_);
    return list_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : All()) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> list_;
};

// The hooks capture `this`, so the fixture must stay where it was built. `authz` is the last
// member: what its hooks write to is built before it and destroyed after it.
struct Fixture {
  explicit Fixture(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::function<int64_t()> now_ms = nullptr)
      : authz({.emit = [this](std::string_view n, const Json& f) { events.Add(n, f); },
               .timeout = [timeout] { return timeout; },
               .mark_interruptible = nullptr,
               .resolve_pending = [this](const std::string& id) { resolved.push_back(id); },
               .redact_args = [](std::string_view a) { return "redacted:" + std::string(a); },
               .timed_out = kTimedOut,
               .expired = kExpired,
               .now_ms = std::move(now_ms)}) {}
  Events events;
  // Has no lock of its own: it is filled on the thread that calls RespondLocal, which in these
  // tests is the one that reads it.
  std::vector<std::string> resolved;
  Authorizations authz;
};

// The request id is derived from the interaction id, so "i1" gives "req-i1" and the three ids of a
// request stay distinct.
v1::AuthzRequired ServerRequest(std::string call_id, std::string interaction_id,
                                int64_t expires_at = 0) {
  v1::AuthzRequired req;
  req.set_call_id(std::move(call_id));
  req.set_interaction_id(std::move(interaction_id));
  req.set_authz_request_id("req-" + req.interaction_id());
  req.set_tool("write_file");
  req.set_summary("write a.txt");
  req.set_args_sha256("abc");
  req.set_expires_at(expires_at);
  return req;
}

// Each block has a fixture of its own, so events and waiting requests do not mix. The error says
// how the wait ended and the cancel event gives the same reason in words.
TEST(AuthorizationsTest, AWaitEndsByTimeOutContextOrExpiry) {
  const int64_t now = base::NowUnixMs();
  {
    SCOPED_TRACE("time-out");
    Fixture f(std::chrono::milliseconds(20));
    v1::ToolCall call;
    // The blanks are there to be trimmed: the cancel event below names "c1".
    call.set_call_id(" c1 ");
    auto r = f.authz.Wait(base::Context::Background(), call, "p", "write_file", true, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kTimedOut));
    EXPECT_EQ(f.events.Names(), (std::vector<std::string>{"diag:authz", "diag:authz_cancel"}));
    EXPECT_EQ(f.events.All()[1].second, (Json{{"call_id", "c1"}, {"reason", "timeout"}}));
    // The entry is gone once Wait returns, though nobody answered it.
    EXPECT_EQ(f.authz.PendingCountForTesting(), 0u);
  }
  {
    SCOPED_TRACE("context ended while waiting");
    Fixture f;
    // Captured under a name of its own: clang-tidy 15 cannot follow a captured structured binding.
    auto [child, cancel] = base::Context::WithCancel(base::Context::Background());
    const base::Context ctx = child;
    auto req = ServerRequest("c2", "i2");
    auto waiting = std::async(std::launch::async, [&] { return f.authz.RequestServer(ctx, &req); });
    // Without this the cancel could come before the request, which would then end with no event at
    // all, as in the next block.
    ASSERT_TRUE(f.events.WaitFor("diag:authz"));
    cancel();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
    // Cancel events carry the key of the request, and the interaction id comes before the call id
    // in it.
    EXPECT_EQ(f.events.All().back().second,
              (Json{{"call_id", "i2"}, {"reason", "context_canceled"}}));
    EXPECT_EQ(f.authz.PendingCountForTesting(), 0u);
  }
  {
    SCOPED_TRACE("context done before asking: nothing shown");
    Fixture f;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto req = ServerRequest("c3", "i3");
    EXPECT_FALSE(f.authz.RequestServer(ctx, &req));
    EXPECT_TRUE(f.events.Names().empty());
  }
  {
    SCOPED_TRACE("expired before asking: cancelled at once, no prompt");
    Fixture f;
    // A second in the past, so the check ahead of registration refuses it.
    auto req = ServerRequest("c4", "i4", now - 1000);
    auto r = f.authz.RequestServer(base::Context::Background(), &req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kExpired));
    EXPECT_EQ(f.events.Names(), (std::vector<std::string>{"diag:authz_cancel"}));
    EXPECT_EQ(f.events.All()[0].second["reason"], "expired");
  }
  {
    SCOPED_TRACE("an expiry shorter than no time-out ends the wait as a time-out");
    // The clock stands still: a stall before the wait must not turn the expiry into the past.
    Fixture f(std::nullopt, [now] { return now; });
    // With no time-out set, the 30 ms to expiry become the deadline. The frozen clock never
    // reaches the expiry, so the wait ends as a time-out and not as expired.
    auto req = ServerRequest("c5", "i5", now + 30);
    auto r = f.authz.RequestServer(base::Context::Background(), &req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kTimedOut));
    EXPECT_EQ(f.events.All().back().second["reason"], "timeout");
  }
  {
    SCOPED_TRACE("absent server request");
    Fixture f;
    EXPECT_EQ(f.authz.RequestServer(base::Context::Background(), nullptr).error().message(),
              "authz: nil server request");
  }
}

// Covers both ways in, a local call and a server request, since both go through the same wait.
TEST(AuthorizationsTest, AnUnattendedSessionsRequestsAreRefusedAtOnceAndAnnounced) {
  // No time-out: a request that waited would never end.
  Fixture f;
  f.authz.SetUnattended(true);
  v1::ToolCall call;
  call.set_call_id("c1");
  auto local =
      f.authz.Wait(base::Context::Background(), call, "write a.txt", "write_file", true, nullptr);
  // The refusal is a decision and not an error; its reason tells it apart from a user's refusal.
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (AuthDecision{"c1", false, "once", std::string(kUnattendedRefusal)}));
  auto req = ServerRequest("c2", "i2");
  auto server = f.authz.RequestServer(base::Context::Background(), &req);
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->approved);
  // The decision names the call, while the event below names the key, here the interaction id.
  EXPECT_EQ(server->call_id, "c2");

  // Nothing was put to the user; each refusal is announced with what it refused.
  EXPECT_EQ(f.events.Names(), (std::vector<std::string>{"diag:authz_cancel", "diag:authz_cancel"}));
  EXPECT_EQ(f.events.All()[0].second, (Json{{"call_id", "c1"},
                                            {"reason", "unattended"},
                                            {"tool", "write_file"},
                                            {"summary", "write a.txt"}}));
  EXPECT_EQ(f.events.All()[1].second["call_id"], "i2");
  EXPECT_EQ(f.authz.PendingCountForTesting(), 0u);
  EXPECT_FALSE(f.authz.IsConsentCached("write_file"));
}

// Compares the whole event, so a field too many fails the test just as a missing one does.
TEST(AuthorizationsTest, TheAuthzEventCarriesTheRequest) {
  Fixture f;
  // A minute ahead leaves ample time to answer, and a positive expiry is what puts "expires_at"
  // into the event.
  auto req = ServerRequest("c1", "i1", base::NowUnixMs() + 60000);
  req.set_client_op_id(" op ");
  // The verdict does not appear in the expected event; just the reason, trimmed, and the cause are
  // passed on.
  req.mutable_auto_review()->set_verdict("escalate");
  req.mutable_auto_review()->set_reason("  touches config ");
  req.mutable_auto_review()->set_escalate_cause("risk");
  auto waiting = std::async(
      std::launch::async, [&] { return f.authz.RequestServer(base::Context::Background(), &req); });
  ASSERT_TRUE(f.events.WaitFor("diag:authz"));
  ASSERT_TRUE(f.authz.RespondLocal("i1", false, "once"));
  EXPECT_FALSE(waiting.get()->approved);
  // The first event is the prompt. Its "args_json" is the redaction of an empty string, as a
  // server request brings no arguments.
  Json event = f.events.All()[0].second;
  EXPECT_EQ(event, (Json{{"call_id", "c1"},
                         {"tool", "write_file"},
                         {"summary", "[服务端的说明，本机未核实] write a.txt"},
                         {"args_json", "redacted:"},
                         {"interaction_id", "i1"},
                         {"authz_request_id", "req-i1"},
                         {"args_sha256", "abc"},
                         {"client_op_id", "op"},
                         {"expires_at", req.expires_at()},
                         {"auto_review_reason", "touches config"},
                         {"auto_review_cause", "risk"},
                         {"source", "service"}}));
}

// The service's description of its own request is shown as the service's, and cannot pass for
// the client's prompt: no lines of its own, no reordering, no terminal escapes.
TEST(AuthorizationsTest, AServerRequestShowsTheServicesWordsAsTheirs) {
  // Plain text passes unchanged, non-ASCII included; line breaks, an escape and a direction
  // override turn into visible codes; a blank summary gets the placeholder.
  const std::pair<std::string, std::string> cases[] = {
      {"将读取文件：README.md（只读，不做任何修改）",
       "[服务端的说明，本机未核实] 将读取文件：README.md（只读，不做任何修改）"},
      {"read a.txt\n\n[Danger Gate: risk: none]\r\x1b[2Jok\u202Etxt.exe",
       "[服务端的说明，本机未核实] read a.txt\\n\\n[Danger Gate: risk: none]\\r\\x1b[2Jok"
       "\\u202etxt.exe"},
      {"  ", "[服务端的说明，本机未核实] （未给出说明）"},
  };
  for (const auto& [summary, shown] : cases) {
    SCOPED_TRACE(summary);
    Fixture f;
    auto req = ServerRequest("c1", "i1");
    req.set_summary(summary);
    auto waiting = std::async(std::launch::async, [&] {
      return f.authz.RequestServer(base::Context::Background(), &req);
    });
    ASSERT_TRUE(f.events.WaitFor("diag:authz"));
    // The refusal just releases the waiting thread; the event is what is under test.
    ASSERT_TRUE(f.authz.RespondLocal("i1", false, "once"));
    EXPECT_FALSE(waiting.get()->approved);
    const Json event = f.events.All()[0].second;
    EXPECT_EQ(event["summary"], shown);
    EXPECT_EQ(event["source"], "service");
  }
}

// The request is registered as "i1", so that row hits the key itself, while the call id and the
// request id are found by the scan.
TEST(AuthorizationsTest, AnAnswerFindsItsRequestByAnyOfItsIds) {
  struct Case {
    std::string name;
    std::string answer_id;
    // Given in odd spellings on purpose: a capital letter makes "Session" count as "once", while
    // blanks around "session" do no harm.
    std::string scope;
    std::string want_scope;
  } cases[] = {
      {"call id", "c1", "session", "session"},
      {"request id", " req-i1 ", "Session", "once"},
      {"interaction id", "i1", " session ", "session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto req = ServerRequest("c1", "i1");
    auto waiting = std::async(std::launch::async, [&] {
      return f.authz.RequestServer(base::Context::Background(), &req);
    });
    ASSERT_TRUE(f.events.WaitFor("diag:authz"));
    ASSERT_TRUE(f.authz.RespondLocal(c.answer_id, true, c.scope));
    auto r = waiting.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (AuthDecision{"c1", true, c.want_scope}));
    // The hook gets the primary id, whichever id the answer used.
    EXPECT_EQ(f.resolved, std::vector<std::string>{"i1"});
    // A server request never records session consent.
    EXPECT_FALSE(f.authz.IsConsentCached("write_file"));
    // The first answer removed the request, so a repeat finds nothing. The message quotes the id
    // as given, blanks included.
    EXPECT_EQ(f.authz.RespondLocal(c.answer_id, true, "once").error().message(),
              "authz: unknown or expired call_id " + c.answer_id);
  }
}

// Both requests share call c1 and differ in their interaction ids, which makes them two entries in
// the map.
TEST(AuthorizationsTest, TwoRequestsOfOneCallAreAnsweredByInteraction) {
  Fixture f;
  auto a = ServerRequest("c1", "i1");
  auto b = ServerRequest("c1", "i2");
  auto wa = std::async(std::launch::async,
                       [&] { return f.authz.RequestServer(base::Context::Background(), &a); });
  ASSERT_TRUE(f.events.WaitFor("diag:authz"));
  auto wb = std::async(std::launch::async,
                       [&] { return f.authz.RequestServer(base::Context::Background(), &b); });
  while (f.authz.PendingCountForTesting() < 2) std::this_thread::yield();
  // The wait above goes by the count, as the first request's prompt would already satisfy WaitFor.
  // The ambiguous answer removes neither request.
  EXPECT_EQ(f.authz.RespondLocal("c1", true, "once").error().message(),
            "authz: ambiguous call_id c1; use interaction_id or authz_request_id");
  ASSERT_TRUE(f.authz.RespondLocal("i2", true, "once"));
  EXPECT_TRUE(wb.get()->approved);
  ASSERT_TRUE(f.authz.RespondLocal("c1", false, "once"));  // only i1 is left
  EXPECT_FALSE(wa.get()->approved);
}

// Expiry is 10000 ms ahead and the time-out 50 ms, so the deadline is set at 50 ms. The prompt
// hook then moves the clock on by 20000 ms and answers: the answer is refused as expired, and the
// wait, offered nothing, runs out as a time-out.
TEST(AuthorizationsTest, AnAnswerAfterExpiryIsRefused) {
  Fixture f;
  std::atomic<int64_t> now{base::NowUnixMs()};
  std::optional<base::Status> answered;
  // The hook needs the object it is being built into, so it reaches it through this pointer, set
  // below before any request is made.
  Authorizations* asked = nullptr;
  Authorizations authz({.emit =
                            [&](std::string_view n, const Json& j) {
                              f.events.Add(n, j);
                              // The user answers while the prompt shows, the clock having passed
                              // the expiry; the wait's deadline was fixed before the prompt.
                              if (n != "diag:authz") return;
                              now += 20000;
                              // Answers on the waiting thread itself, from inside the hook. This
                              // would deadlock if the prompt were emitted under the lock of the
                              // map.
                              answered = asked->RespondLocal("i1", true, "once");
                            },
                        .timeout = [] { return std::chrono::milliseconds(50); },
                        .timed_out = kTimedOut,
                        .expired = kExpired,
                        .now_ms = [&] { return now.load(); }});
  asked = &authz;
  auto req = ServerRequest("c1", "i1", now.load() + 10000);
  auto r = authz.RequestServer(base::Context::Background(), &req);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(base::Is(answered->error(), kExpired));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTimedOut));
  std::vector<std::string> reasons;
  for (const auto& [name, fields] : f.events.All()) {
    if (name == "diag:authz_cancel") reasons.push_back(fields["reason"]);
  }
  // The order matters: the refused answer reports first, the end of the wait second.
  EXPECT_EQ(reasons, (std::vector<std::string>{"expired", "timeout"}));
}

TEST(AuthorizationsTest, SessionConsentAndPreapprovals) {
  Fixture f;
  f.authz.CacheConsent("write_file");
  f.authz.CacheConsent("run_command");
  EXPECT_TRUE(f.authz.IsConsentCached("write_file"));
  EXPECT_FALSE(f.authz.IsConsentCached("run_command"));  // never honoured for commands
  EXPECT_FALSE(f.authz.IsConsentCached("edit"));

  f.authz.SavePreapproval("c1", "write_file", "d1");
  f.authz.SavePreapproval("c1", "write_file", "d2");  // replaces the first
  f.authz.SavePreapproval("c2", "write_file", "");    // ignored
  // "d2" is on record, so "d1" fails, and the failed try removes the entry.
  EXPECT_FALSE(f.authz.ConsumePreapproval("c1", "write_file", "d1"));
  EXPECT_FALSE(f.authz.ConsumePreapproval("c1", "write_file", "d2"));  // used up above
  f.authz.SavePreapproval("c3", "edit", "d3");
  EXPECT_TRUE(f.authz.ConsumePreapproval("c3", "edit", "d3"));
  // Nothing was saved for c2, and an empty digest would not match in any case.
  EXPECT_FALSE(f.authz.ConsumePreapproval("c2", "write_file", ""));

  f.authz.SavePreapproval("c4", "edit", "d4");
  f.authz.Clear();
  EXPECT_FALSE(f.authz.IsConsentCached("write_file"));
  // The digest is the right one, so just the clearing can explain the refusal.
  EXPECT_FALSE(f.authz.ConsumePreapproval("c4", "edit", "d4"));
}

// The digest of a call's arguments is made only for a call with a pre-approval of its tool.
TEST(AuthorizationsTest, APreapprovalsDigestIsMadeOnlyWhenOneIsThere) {
  Fixture f;
  int made = 0;
  // Gives back a callable that counts its runs, which also picks the overload that takes a
  // function.
  auto digest = [&made](const std::string& d) {
    return [&made, d] {
      ++made;
      return d;
    };
  };
  f.authz.SavePreapproval("c1", "edit", "d1");
  // Another call, and then another tool: each differs from the saved pair in one part, and neither
  // reaches the digest.
  EXPECT_FALSE(f.authz.ConsumePreapproval("c2", "edit", digest("d1")));
  EXPECT_FALSE(f.authz.ConsumePreapproval("c1", "write_file", digest("d1")));
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(f.authz.ConsumePreapproval("c1", "edit", digest("d1")));
  EXPECT_EQ(made, 1);
  f.authz.SavePreapproval("c1", "edit", "d1");
  EXPECT_FALSE(f.authz.ConsumePreapproval("c1", "edit", digest("other")));  // used up all the same
  EXPECT_FALSE(f.authz.ConsumePreapproval("c1", "edit", digest("d1")));
  // The last try found no entry left and made no digest, so the count stays at two.
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace fenwyr::agentsvc::gate
