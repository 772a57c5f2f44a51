/*
 * Runs an agent session against a fake service whose stream breaks at a chosen point, then checks
 * that no unit of output was lost, repeated or reordered. A Plan fixes where and how the first
 * stream breaks and how the reattach goes; Scripts turns it into one list of steps per stream, and
 * each unit is a text frame "[n]" followed by an event numbered n. Runner::Run queues those
 * scripts, starts one session, and compares three records of the numbers: the events the app saw,
 * the texts the app saw, and the texts in local history. Runner::Start must have succeeded first,
 * and its service, database and agent are shared by successive runs.
 */
#include "tests/session/reattach_reliability.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/context.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "tests/fakeservice/fake_service.h"
#include "tests/session/recording_app.h"

namespace fenwyr::agentsvc::reliability {

using base::Json;

namespace {

// Run filters the app's events by this name, so that only unit events are counted.
constexpr const char* kUnitEvent = "probe.unit";

Json Send(Json body) { return Json{{"send", std::move(body)}}; }

// The bracketed number in the text is what Marks reads back later, both from the app's text events
// and from history.
Json UnitText(int n) {
  Json step = Send({{"text", {{"content", "[" + std::to_string(n) + "]"}}}});
  step["seq"] = n;
  return step;
}

// The id and sequence depend only on n, so a unit replayed after a reattach carries the same
// identity as the first time. That is what lets a repeat show up as a repeated number.
Json UnitEvent(const Plan& plan, int n) {
  Json step = Send({{"server_event",
                     {{"event",
                       {{"schema_version", 1},
                        {"event_id", "ev-" + std::to_string(n)},
                        {"session_id", plan.server_session},
                        {"sequence", std::to_string(n)},
                        {"source", "server.orchestrator"},
                        {"category", "status"},
                        {"name", kUnitEvent}}}}}});
  step["seq"] = n;
  return step;
}

// The first stream grants "rt-1" with latest 0, before any unit. The later streams grant "rt-2"
// with the count of units the first stream sent whole.
Json Grant(const Plan& plan, const std::string& token, int latest) {
  return Send({{"reconnect_grant",
                {{"session_id", plan.server_session},
                 {"reconnect_token", token},
                 {"latest_sequence", std::to_string(latest)}}}});
}

// Only the first stream sends this, as its first frame. A plan with break_at 0 therefore breaks
// before the client has received it whole.
Json Capabilities() {
  return Send({{"runtime_config_snapshot",
                {{"server_capabilities",
                  {{"min_protocol_version", 1},
                   {"max_protocol_version", 3},
                   {"canonical_events_v1", true},
                   {"reattach_v1", true},
                   {"session_snapshot_v1", true}}}}}});
}

Json EndFrame() { return Send({{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}); }

// Units the service sent before the first stream broke.
int UnitsSent(const Plan& plan) { return std::clamp(plan.break_at - 2, 0, plan.units); }

// The numbers of "[n]" marks in `text`, in order.
std::vector<int64_t> Marks(std::string_view text) {
  std::vector<int64_t> out;
  for (size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    const size_t close = text.find(']', i);
    if (close == std::string_view::npos) break;
    const std::string digits(text.substr(i + 1, close - i - 1));
    // Text that is not a plain number is skipped by moving to the next '[', not past the ']'. In
    // "[x][3]" the first mark is dropped and 3 is kept; in "[[3]" the inner bracket still yields
    // 3.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoll(digits));
  }
  return out;
}

std::string List(const std::vector<int64_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
  return "[" + out + "]";
}

// 1, 2, ... n without a gap or a repeat.
bool Consecutive(const std::vector<int64_t>& v) {
  // An empty list passes, because a session may break for good before any unit arrives. A missing
  // tail passes too, so Run checks the count separately for completed sessions.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != static_cast<int64_t>(i) + 1) return false;
  }
  return true;
}

}  // namespace

std::string_view BreakName(BreakKind kind) {
  switch (kind) {
    case BreakKind::kUnavailable:
      return "unavailable";
    case BreakKind::kDropStream:
      return "drop-stream";
    case BreakKind::kDropConnection:
      return "drop-connection";
    case BreakKind::kCut:
      return "cut";
  }
  return "?";
}

std::string_view ReattachName(ReattachKind kind) {
  switch (kind) {
    case ReattachKind::kConfirm:
      return "confirmed";
    case ReattachKind::kRetryThenConfirm:
      return "confirmed on retry";
    case ReattachKind::kRejected:
      return "rejected";
  }
  return "?";
}

Plan RandomPlan(std::mt19937_64& rng, int units) {
  Plan p;
  p.units = units;
  // There are units + 3 boundaries, 0 to units + 2. With 10 units, 0 is before the capabilities, 1
  // before the grant, 2 before unit 1, and 12 after unit 10 but before the end frame.
  p.break_at = std::uniform_int_distribution<int>(0, units + 2)(rng);
  p.kind = kBreakKinds[std::uniform_int_distribution<size_t>(0, std::size(kBreakKinds) - 1)(rng)];
  const int sent = UnitsSent(p);
  // The snapshot lands near the point of the break, on either side of it. With 4 of 10 units sent
  // the draw is 3 to 7; the clamp keeps it between 1 and units + 1, where the last value means
  // after every unit.
  p.snapshot_before =
      std::clamp(std::uniform_int_distribution<int>(sent - 1, sent + 3)(rng), 1, units + 1);
  p.settle = std::bernoulli_distribution(0.5)(rng);
  // The weights pick the first, second and third entries of kReattachKinds in 60, 30 and 10
  // percent of plans, so their order in that array matters.
  p.reattach = kReattachKinds[std::discrete_distribution<size_t>({6, 3, 1})(rng)];
  return p;
}

std::string Describe(const Plan& p) {
  // Ten units, cut at boundary 6, snapshot 5, settled and confirmed reads "cut at 6 of 12,
  // snapshot before unit 5, settled, reattach confirmed".
  return std::string(BreakName(p.kind)) + " at " + std::to_string(p.break_at) + " of " +
         std::to_string(p.units + 2) + ", snapshot before unit " +
         std::to_string(p.snapshot_before) + (p.settle ? ", settled" : "") + ", reattach " +
         std::string(ReattachName(p.reattach));
}

namespace {

Json FirstStreamScript(const Plan& plan) {
  std::vector<Json> frames = {Capabilities(), Grant(plan, "rt-1", 0)};
  for (int n = 1; n <= plan.units; ++n) {
    frames.push_back(UnitText(n));
    frames.push_back(UnitEvent(plan, n));
  }
  // The end frame sits at index 2 + 2 * units, the highest value `first` can take, so
  // frames[first] exists for every boundary. Boundary 6 gives index 10, the text of unit 5, with
  // units 1 to 4 sent whole. A break never falls between a unit's text and its event.
  frames.push_back(EndFrame());
  // Boundaries: before the snapshot, before the grant, before each unit's text, before the end.
  const size_t first = plan.break_at <= 1
                           ? static_cast<size_t>(plan.break_at)
                           : 2 + 2 * static_cast<size_t>(std::min(plan.break_at - 2, plan.units));
  Json steps = Json::array({{{"wait", "skill_load"}}});
  for (size_t i = 0; i < first; ++i) steps.push_back(frames[i]);
  // Settling puts 30 ms between the last whole frame and the break; without it the break follows
  // at once.
  if (plan.settle) steps.push_back({{"delay_ms", 30}});
  switch (plan.kind) {
    case BreakKind::kUnavailable:
      steps.push_back({{"end", {{"code", "unavailable"}, {"message", "service restarting"}}}});
      break;
    case BreakKind::kDropStream:
      steps.push_back({{"drop", "stream"}});
      break;
    case BreakKind::kDropConnection:
      steps.push_back({{"drop", "connection"}});
      break;
    case BreakKind::kCut:
      // The cut takes the body of the next unsent frame, without the "send" wrapper that marks a
      // whole send.
      steps.push_back({{"cut", frames[first]["send"]}});
      break;
  }
  return steps;
}

Json ReattachScript(const Plan& plan) {
  Json steps = Json::array({{{"wait", "reattach_request"}}, Grant(plan, "rt-2", UnitsSent(plan))});
  // A rejection replaces the whole script: no grant, no units, only the error detail.
  if (plan.reattach == ReattachKind::kRejected) {
    return Json::array(
        {{{"wait", "reattach_request"}},
         Send({{"error_detail", {{"message", "reconnect rejected: token revoked"}}}})});
  }
  const Json snapshot = Send({{"session_snapshot",
                               {{"session_id", plan.server_session},
                                {"status", "active"},
                                {"latest_sequence", std::to_string(UnitsSent(plan))}}}});
  // The replay starts again at unit 1, whatever the client already has, so the client must drop
  // the units it has applied. The loop runs one step past the last unit so that a snapshot_before
  // of units + 1 is still sent, just ahead of the end frame.
  for (int n = 1; n <= plan.units + 1; ++n) {
    if (n == plan.snapshot_before) steps.push_back(snapshot);
    if (n > plan.units) break;
    steps.push_back(UnitText(n));
    steps.push_back(UnitEvent(plan, n));
  }
  steps.push_back(EndFrame());
  steps.push_back({{"end", "ok"}});
  return steps;
}

// An attempt that gets its grant and a few replayed frames before the stream breaks again.
Json BrokenAttemptScript(const Plan& plan) {
  Json steps = Json::array({{{"wait", "reattach_request"}}, Grant(plan, "rt-2", UnitsSent(plan))});
  // Goes up to two units beyond the first stream. With 4 of 10 sent, units 1 to 6 are played, so
  // the next attempt replays units that were new in this one.
  for (int n = 1; n <= plan.units && n <= UnitsSent(plan) + 2; ++n) {
    steps.push_back(UnitText(n));
    steps.push_back(UnitEvent(plan, n));
  }
  steps.push_back({{"end", {{"code", "unavailable"}, {"message", "service restarting"}}}});
  return steps;
}

}  // namespace

// Order matters: the first stream, then the broken attempt if the plan has a retry, then the final
// reattach. A plan with a retry gives three scripts, the others two.
std::vector<Json> Scripts(const Plan& plan) {
  std::vector<Json> out = {FirstStreamScript(plan)};
  if (plan.reattach == ReattachKind::kRetryThenConfirm) out.push_back(BrokenAttemptScript(plan));
  out.push_back(ReattachScript(plan));
  return out;
}

// Members are destroyed in reverse order, so keep this one: the agent is released before the
// history service, which was given a raw pointer to the holder, and the temporary directory
// outlasts the app data and database made inside it.
struct Runner::State {
  std::unique_ptr<testsupport::FakeService> fake;
  storage::testing::TempDir tmp;
  std::unique_ptr<storage::testing::ScopedAppData> app_data;
  std::string project;
  std::shared_ptr<storage::Holder> holder;
  std::unique_ptr<historysvc::Service> history;
  std::shared_ptr<Service> agent;
  int sessions = 0;
};

Runner::Runner(std::unique_ptr<State> state) : s_(std::move(state)) {}

Runner::~Runner() {
  if (s_ && s_->agent) s_->agent->AttachApp(nullptr);
}

base::Result<std::unique_ptr<Runner>> Runner::Start() {
  auto s = std::make_unique<State>();
  auto fake = testsupport::FakeService::Start();
  if (!fake) return base::Fail(fake.error());
  s->fake = std::move(*fake);
  if (auto st = s->fake->Configure({{"handshake", "ok"}}); !st) return base::Fail(st.error());
  auto session = s->fake->MintSession(3600);
  if (!session) return base::Fail(session.error());
  s->app_data = std::make_unique<storage::testing::ScopedAppData>(s->tmp.Join("appdata"));
  s->project = s->tmp.Join("project");
  std::filesystem::create_directories(s->project);
  std::filesystem::create_directories(s->tmp.Join("data"));
  auto db = storage::Open(s->tmp.Join("data/fenwyr.db"));
  if (!db) return base::Fail(db.error());
  // Run starts its sessions with this same path, so the project row has to exist before the first
  // run.
  storage::Project project{.id = "p1", .name = "p", .path = s->project};
  if (auto st = storage::Insert((*db)->conn(), project); !st) return base::Fail(st.error());
  s->holder = std::make_shared<storage::Holder>(*db);
  s->history = std::make_unique<historysvc::Service>(s->holder.get());
  s->agent = Service::New(s->fake->URL(), s->holder);
  InjectAuthService(s->agent.get(), std::make_shared<testpeer::TokenSource>(
                                        (*session)["access_jwt"].get<std::string>()));
  InjectHistoryService(s->agent.get(), HistoryServiceOver(s->history.get()));
  return std::unique_ptr<Runner>(new Runner(std::move(s)));
}

Outcome Runner::Run(Plan plan) {
  // A fresh id per run, "srv-1", "srv-2" and so on, keeps one trial's frames distinct from
  // another's. Any server_session set by the caller is overwritten.
  plan.server_session = "srv-" + std::to_string(++s_->sessions);
  Outcome out;
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  const auto bg = base::Context::Background();

  // Database and history carry over between runs, so the sessions already present are noted here
  // and the new one is found by difference.
  std::set<std::string> known;
  if (auto before = s_->history->ListSessions(bg, 1, 1000, ""); before) {
    for (const auto& row : before->items) known.insert(row.id);
  }
  // Scripts left from an earlier trial would play in this one.
  if (auto cleared = s_->fake->ClearSessionScripts(); !cleared) {
    fail("clear scripts: " + cleared.error().message());
    return out;
  }
  for (const auto& script : Scripts(plan)) {
    if (auto st = s_->fake->QueueSessionScript(script); !st) {
      fail("queue script: " + st.error().message());
      return out;
    }
  }

  testpeer::RecordingApp app;
  s_->agent->AttachApp(&app);
  const auto started = std::chrono::steady_clock::now();
  const base::Status st =
      s_->agent->StartSession(base::Context(), s_->project, "Why is the disk full?");
  out.elapsed = std::chrono::steady_clock::now() - started;
  // The app lives on this stack frame, so it is detached before any of the returns below can
  // destroy it.
  s_->agent->AttachApp(nullptr);

  for (const auto& c : app.Named("diag:connection")) {
    if (c.value("state", "") == "reconnecting") out.reattach_attempted = true;
  }
  const auto ends = app.Named("diag:end");
  const auto errors = app.Named("diag:error");
  if (!errors.empty()) {
    out.error = errors[0].value("code", "") + ": " + errors[0].value("message", "");
  }
  if (ends.size() != 1) {
    fail(std::to_string(ends.size()) + " end events");
    // "none" also fails the ending check below, so a run without an end event reports both "0 end
    // events" and "ended none".
    out.ending = "none";
  } else {
    out.ending = ends[0].value("status", "");
  }
  if (out.ending == "completed") {
    if (!st) fail("completed, but the start call failed: " + st.error().message());
    if (!errors.empty()) fail("completed with an error event");
  } else if (out.ending == "interrupted") {
    // An interrupted session is a valid outcome, provided the start call fails and exactly one
    // error event is sent. The error code is only checked when a reattach was tried.
    if (st) fail("interrupted, but the start call succeeded");
    if (errors.size() != 1) {
      fail(std::to_string(errors.size()) + " error events");
    } else if (out.reattach_attempted && errors[0].value("code", "") != "AGENT:STREAM_BROKEN") {
      fail("interrupted after a reattach with code " + errors[0].value("code", ""));
    }
  } else {
    fail("ended " + out.ending);
  }

  std::vector<int64_t> events;
  for (const auto& e : app.Named("diag:event")) {
    // An event without a sequence counts as 0, which Consecutive rejects at any position.
    if (e.value("name", "") == kUnitEvent) events.push_back(e.value("sequence", int64_t{0}));
  }
  std::vector<int64_t> texts;
  for (const auto& t : app.Named("diag:text")) {
    for (auto n : Marks(t.value("content", ""))) texts.push_back(n);
  }
  if (!Consecutive(events)) fail("events applied " + List(events));
  // Compares the lists in order, so a text applied without its event, such as texts [1,2,3] for
  // events [1,2], is a violation even in an interrupted session.
  if (texts != events) fail("texts " + List(texts) + " for events " + List(events));
  if (out.ending == "completed" && static_cast<int>(events.size()) != plan.units) {
    fail("completed with events " + List(events));
  }

  // The local history holds the same texts, once each, and the same ending.
  std::vector<std::string> fresh;
  if (auto after = s_->history->ListSessions(bg, 1, 1000, ""); after) {
    for (const auto& row : after->items) {
      if (!known.contains(row.id)) fresh.push_back(row.id);
    }
  }
  // With no new session, or several, there is no single one to compare, so the remaining checks
  // are skipped.
  if (fresh.size() != 1) {
    fail(std::to_string(fresh.size()) + " new history sessions");
    return out;
  }
  auto detail = s_->history->GetSessionDetail(bg, fresh[0]);
  if (!detail) {
    fail("history: " + detail.error().message());
    return out;
  }
  if (detail->session.status != out.ending) {
    fail("history status " + detail->session.status + " for a session that ended " + out.ending);
  }
  std::vector<int64_t> recorded;
  for (const auto& m : detail->messages) {
    if (m.role != "assistant" || !m.content_blocks) continue;
    for (const auto& b : *m.content_blocks) {
      if (b.kind != "content") continue;
      for (auto n : Marks(b.text)) recorded.push_back(n);
    }
  }
  // Also applies to interrupted sessions: history must hold exactly the partial text that the app
  // was shown.
  if (recorded != texts) fail("history texts " + List(recorded) + " for " + List(texts));
  return out;
}

}  // namespace fenwyr::agentsvc::reliability
