#include "internal/services/agentsvc/runtimetools/runtime.h"

#include <chrono>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/redact/redact.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/runtimetools/plan_mode.h"
#include "internal/tools/skills/skills.h"

namespace fenwyr::agentsvc::runtimetools {
namespace {

using base::Json;

// INVALID_ARGUMENT answers a call that does not fit, by its arguments or by the current state;
// TOOL:EXECUTION_FAILED a missing manager or a failed operation; TOOL:USER_DENIED a refusal, a
// plan mode block and a cancellation alike.
constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";
constexpr char kExecutionFailed[] = "TOOL:EXECUTION_FAILED";
constexpr char kUserDenied[] = "TOOL:USER_DENIED";
constexpr char kFileNotFound[] = "FILE_NOT_FOUND";
constexpr size_t kPreviewBytes = 800;
constexpr size_t kMaxAgentDescriptionBytes = 4000;
// Ten minutes.
constexpr int64_t kMaxAgentTimeoutMs = 600000;
constexpr size_t kMaxAgentIDBytes = 48;

ToolResult Ok(std::string output) { return {.ok = true, .output = std::move(output)}; }
ToolResult Failed(std::string output, std::string_view code) {
  return {.ok = false, .output = std::move(output), .error_code = std::string(code)};
}

// The tool's arguments as an object whose keys are matched without regard to case. Blank text
// and "null" are an empty object; anything else that is not an object is a decoding failure.
class Args {
 public:
  static base::Result<Args> Decode(std::string_view text) {
    if (base::TrimSpace(text).empty()) return base::Fail("unexpected end of JSON input");
    auto doc = base::ParseJSON(text);
    if (!doc) return base::Fail(doc.error());
    if (doc->is_null()) return Args(Json::object());
    if (!doc->is_object())
      return base::Fail("cannot decode " + std::string(doc->type_name()) + " into an object");
    return Args(std::move(*doc));
  }
  // Decoded leniently: a failure leaves every field absent.
  static Args Lenient(std::string_view text) {
    // Callers cannot tell malformed JSON from a missing field: for the arguments "{" RtAddGoal
    // sees no objective and answers "objective is required". Handlers that must report bad JSON
    // use Decode instead.
    auto a = Decode(text);
    return a ? std::move(*a) : Args(Json::object());
  }

  // The value under `key`, or null when absent.
  const Json& Get(std::string_view key) const {
    // Absent keys share this one null value, so a reference can be returned in either case. A
    // reference to a found value lives only as long as the Args object.
    static const Json kNull;
    for (const auto& [k, v] : doc_.items()) {
      if (k == key) return v;
    }
    return kNull;
  }
  // A text field; "" when absent or null; a type error otherwise.
  base::Result<std::string> Text(std::string_view key) const {
    const Json& v = Get(key);
    if (v.is_null()) return std::string();
    if (!v.is_string()) return base::Fail(TypeError(key, v, "string"));
    return v.get<std::string>();
  }
  // A value of the wrong type reads as absent: {"label": 5} gives "", and PipelineLabel then falls
  // back to "default".
  std::string TextOr(std::string_view key) const { return Text(key).value_or(""); }

  static std::string TypeError(std::string_view key, const Json& v, const char* want) {
    return "cannot decode " + std::string(v.type_name()) + " into field \"" + std::string(key) +
           "\" of type " + want;
  }

 private:
  explicit Args(Json doc) : doc_(std::move(doc)) {}
  Json doc_;
};

const std::set<std::string_view, std::less<>>& Names() {
  // The set is allocated once and not freed, so lookups still work while static objects are
  // destroyed at exit. A name added here also needs a branch in DispatchRuntimeToolContext, or its
  // calls end in "unknown runtime tool".
  static const auto* names = new std::set<std::string_view, std::less<>>{
      "start_pipeline",    "end_pipeline",    "get_goals",      "add_goal",  "update_goal",
      "enter_plan_mode",   "exit_plan_mode",  "task_create",    "task_read", "request_compact",
      "ask_user_question", "conclude_review", "learning_guide", "agent",     "skill"};
  return *names;
}

std::string PipelineLabel(const Args& args) {
  std::string label = args.TextOr("label");
  // Starting and ending a pipeline both resolve the label here, so a pair of calls without a label
  // meets at "default". A label that is not blank is kept untrimmed.
  return base::TrimSpace(label).empty() ? "default" : label;
}

// What the interface's preview shows of an output: masked, cut at 800 bytes.
std::string Preview(std::string_view output) {
  // Masking comes before the cut. The other way round, a secret lying across byte 800 could be
  // left as a fragment that the masking no longer recognises.
  std::string text = redact::SanitizeContent(output);
  if (text.size() > kPreviewBytes) {
    text.resize(kPreviewBytes);
    text += "...";
  }
  return text;
}

bool IsAgentIDChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Every character outside [A-Za-z0-9_-] (a whole UTF-8 sequence counts as one) becomes "-".
std::string SanitizeAgentID(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsAgentIDChar(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    // The lead byte gives the length the sequence claims: 0xC3 stands for two bytes. A stray
    // continuation byte falls through with length 1 and gets a "-" of its own.
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // Only real continuation bytes are skipped, within the end of the text. The bytes C3 A9 31
    // give "-1", and so do C3 31, where the broken sequence does not swallow the digit.
    size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80)
      ++j;
    i += j;
  }
  return out;
}

bool ValidAgentID(std::string_view id) {
  // The limit is in bytes, which equals characters for an id that passes, since the accepted
  // characters are ASCII.
  if (id.empty() || id.size() > kMaxAgentIDBytes) return false;
  for (char c : id) {
    if (!IsAgentIDChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether the user approved, or why the question could not be answered.
ToolResult AskApproval(Host& host, const base::Context& ctx, const v1::ToolCall& call,
                       const std::string& summary, const std::string& tool_name,
                       const std::string& canceled_as, const char* refusal, bool* approved) {
  host.MarkInterruptible(ctx);
  auto answer = host.Authorize(ctx, call, summary, tool_name);
  *approved = false;
  // A question that got no answer is reported as "... canceled: ..." with its cause, a plain no as
  // the refusal text. Both carry TOOL:USER_DENIED and leave *approved false.
  if (!answer) return CanceledResult(canceled_as, answer.error());
  if (!*answer) return Failed(refusal, kUserDenied);
  *approved = true;
  // With approval the returned result says nothing; callers must go by *approved and carry on.
  return {};
}

}  // namespace

bool IsRuntimeTool(std::string_view tool) { return Names().contains(tool); }

ToolResult CanceledResult(std::string_view tool, const base::Error& cause) {
  // With an empty cause and the tool "agent" the text is "agent canceled: session context
  // canceled"; an empty tool name leaves out the prefix.
  std::string text = cause.empty() ? "session context canceled" : cause.message();
  if (!tool.empty()) text = std::string(tool) + " canceled: " + text;
  return Failed(std::move(text), kUserDenied);
}

std::optional<ToolResult> PlanModeGate(const PlanMode* plan, std::string_view tool) {
  // No result means the call may go on; a session without a plan mode object refuses nothing here.
  if (plan == nullptr || plan->IsWriteAllowed(tool)) return std::nullopt;
  return Failed(std::string(kPlanModeRefusal), kUserDenied);
}

danger::ReflectionDecision GoalGate(Host& host, std::string_view args_json) {
  // The reflection is asked about "complete_goal", not the tool's name "update_goal", since only
  // the change to completed goes through this gate.
  return host.Reflect("complete_goal", args_json);
}

danger::ReflectionDecision PlanGate(Host& host, std::string_view args_json) {
  return host.Reflect("exit_plan_mode", args_json);
}

namespace {
bool Stopped(Host& host, const base::Context& ctx, std::string_view tool) {
  // A question to the user may outlast the stream that carried it. While the host says so, a
  // finished context does not stop ask_user_question; other tools stop at once.
  return ctx.Done() && !(tool == "ask_user_question" && host.QuestionOutlivesStream());
}
}  // namespace

std::optional<ToolResult> InterceptRuntimeToolContext(Host& host, const base::Context& ctx,
                                                      const v1::ToolCall& call,
                                                      const std::string& project_root) {
  const std::string& tool = call.tool();
  // An empty optional tells the caller that the tool is not one of these and that nothing was done
  // or reported for it.
  if (!IsRuntimeTool(tool)) return std::nullopt;
  // A call canceled this early sends neither event, so a "started" event is not left without its
  // "completed" one.
  if (Stopped(host, ctx, tool)) return CanceledResult(tool, ctx.Err());
  // The duration comes from the steady clock, which clock adjustments do not move; the Unix times
  // in the events are for display and may jump.
  const auto started = std::chrono::steady_clock::now();
  host.EmitJSONEvent("diag:tool", Json{{"phase", "started"},
                                       {"call_id", call.call_id()},
                                       {"tool", tool},
                                       {"args_json", host.SanitizeToolArgsJSON(call.args_json())},
                                       {"mutating", false},
                                       {"runtime", true},
                                       {"started_at_unix_ms", base::NowUnixMs()}});
  ToolResult result =
      DispatchRuntimeToolContext(host, ctx, tool, call.call_id(), call.args_json(), project_root);
  // A cancellation during the handler replaces its result, even if the handler had already changed
  // something. The "completed" event and the caller then see the same canceled result.
  if (Stopped(host, ctx, tool)) result = CanceledResult(tool, ctx.Err());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  host.EmitJSONEvent("diag:tool", Json{{"phase", "completed"},
                                       {"call_id", call.call_id()},
                                       {"tool", tool},
                                       {"runtime", true},
                                       {"ok", result.ok},
                                       {"error_code", result.error_code},
                                       {"duration_ms", static_cast<int64_t>(elapsed)},
                                       {"output_preview", Preview(result.output)},
                                       {"ended_at_unix_ms", base::NowUnixMs()}});
  return result;
}

ToolResult DispatchRuntimeToolContext(Host& host, const base::Context& ctx, std::string_view tool,
                                      const std::string& call_id, const std::string& args_json,
                                      const std::string& project_root) {
  // Repeated here because this function can also be called without InterceptRuntimeToolContext.
  if (Stopped(host, ctx, tool)) return CanceledResult(tool, ctx.Err());
  // The context goes only to update_goal, exit_plan_mode, ask_user_question and agent, which ask
  // the user or hand work on. The other handlers are not given it and do not stop halfway.
  if (tool == "start_pipeline") return RtStartPipeline(host, args_json);
  if (tool == "end_pipeline") return RtEndPipeline(host, args_json);
  if (tool == "get_goals") return RtGetGoals(host);
  if (tool == "add_goal") return RtAddGoal(host, args_json);
  if (tool == "update_goal") return RtUpdateGoalContext(host, ctx, args_json);
  if (tool == "enter_plan_mode") return RtEnterPlanMode(host);
  if (tool == "exit_plan_mode") return RtExitPlanModeContext(host, ctx, args_json);
  if (tool == "task_create") return RtTaskCreate(host, args_json);
  if (tool == "task_read") return RtTaskRead(host);
  if (tool == "request_compact") return host.RequestCompact(args_json);
  if (tool == "ask_user_question") return host.AskUserQuestion(ctx, args_json);
  if (tool == "conclude_review") return RtConcludeReview(host, args_json);
  if (tool == "learning_guide") return RtLearningGuide(args_json, project_root);
  if (tool == "agent") return RtAgentContext(host, ctx, call_id, args_json);
  if (tool == "skill") return RtSkill(args_json, project_root);
  return Failed("unknown runtime tool: " + std::string(tool), kInvalidArgument);
}

// ---- pipelines -------------------------------------------------------------------------------

ToolResult RtStartPipeline(Host& host, const std::string& args_json) {
  const std::string label = PipelineLabel(Args::Lenient(args_json));
  auto pipeline = host.Pipeline();
  if (pipeline == nullptr)
    return Failed("pipeline not initialized for this session", kExecutionFailed);
  if (auto path = pipeline->StartPipeline(label); !path) {
    return Failed(path.error().message(), kExecutionFailed);
  }
  return Ok("pipeline " + base::Quote(label) + " started");
}

ToolResult RtEndPipeline(Host& host, const std::string& args_json) {
  const Args args = Args::Lenient(args_json);
  const std::string label = PipelineLabel(args);
  auto pipeline = host.Pipeline();
  if (pipeline == nullptr)
    return Failed("pipeline not initialized for this session", kExecutionFailed);
  // A missing rule gives no operations, so the whole capture is returned. Unknown stages are left
  // out too: a misspelt rule yields unfiltered text, not an error.
  auto text = pipeline->EndPipeline(label, ParsePipelineRule(args.TextOr("rule")));
  if (!text) return Failed(text.error().message(), kExecutionFailed);
  return Ok(std::move(*text));
}

// ---- goals and plan mode ---------------------------------------------------------------------

base::Json GoalsSnapshot(Host& host) {
  // A missing manager or a failed listing leaves the array empty, so the "goals" key is there for
  // the plan mode events, which index it. RtGetGoals reports the same conditions as errors.
  Json goals = Json::array();
  if (auto mgr = host.Goals()) {
    if (auto list = mgr->ListBySession(host.CurrentSessionID())) goals = GoalsArray(*list);
  }
  return Json{{"goals", std::move(goals)}};
}

namespace {

constexpr char kNoGoalManager[] = "goal manager not initialized for this session";

void EmitGoals(Host& host) { host.EmitJSONEvent("diag:goal", GoalsSnapshot(host)); }

}  // namespace

ToolResult RtGetGoals(Host& host) {
  auto mgr = host.Goals();
  if (mgr == nullptr) return Failed(kNoGoalManager, kExecutionFailed);
  auto list = mgr->ListBySession(host.CurrentSessionID());
  if (!list) return Failed(list.error().message(), kExecutionFailed);
  return Ok(base::WriteJSON(Json{{"goals", GoalsArray(*list)}}));
}

ToolResult RtAddGoal(Host& host, const std::string& args_json) {
  const std::string objective = Args::Lenient(args_json).TextOr("objective");
  // Blank objectives are refused, but an accepted one is stored and echoed with its outer blanks.
  if (base::TrimSpace(objective).empty()) return Failed("objective is required", kInvalidArgument);
  auto mgr = host.Goals();
  if (mgr == nullptr) return Failed(kNoGoalManager, kExecutionFailed);
  const std::string session = host.CurrentSessionID();
  auto existing = mgr->ListBySession(session);
  // The new goal goes after the existing ones: with two goals in the session it gets order 2. If
  // the listing fails the order is 0, and the goal is still created.
  const int64_t order = existing ? static_cast<int64_t>(existing->size()) : 0;
  if (auto st = mgr->CreateGoals(session, {Goal{.title = objective, .order = order}}); !st) {
    return Failed(st.error().message(), kExecutionFailed);
  }
  EmitGoals(host);
  return Ok("goal added: " + objective);
}

ToolResult RtUpdateGoalContext(Host& host, const base::Context& ctx, const std::string& args_json) {
  if (ctx.Done()) return CanceledResult("update_goal", ctx.Err());
  auto mgr = host.Goals();
  if (mgr == nullptr) return Failed(kNoGoalManager, kExecutionFailed);
  const Args args = Args::Lenient(args_json);
  std::string id = args.TextOr("goal_id");
  if (base::TrimSpace(id).empty()) {
    id.clear();
    auto list = mgr->ListBySession(host.CurrentSessionID());
    const std::vector<Goal> goals = list ? std::move(*list) : std::vector<Goal>{};
    // Without a goal_id the first goal in progress is taken, and only if there is none the first
    // pending one: of A (PENDING) and B (IN_PROGRESS), B is chosen though A comes first. A failed
    // listing counts as no goals.
    for (const char* wanted : {"IN_PROGRESS", "PENDING"}) {
      for (const auto& g : goals) {
        if (g.status == wanted) {
          id = g.id;
          break;
        }
      }
      if (!id.empty()) break;
    }
    if (id.empty()) return Failed("no active goal to update", kInvalidArgument);
  }
  const std::string status = args.TextOr("status");
  // Shared ending of the status changes: the goals event goes out only after a change that
  // succeeded, so listeners are not told of one that failed. The id is the chosen one when the
  // call named none.
  const auto changed = [&](const base::Status& st, const char* answer) -> ToolResult {
    if (!st) return Failed(st.error().message(), kExecutionFailed);
    EmitGoals(host);
    return Ok(answer + id);
  };
  // A call without a status starts the goal; so does one whose status is not text, since TextOr
  // reads that as "".
  if (status.empty() || status == "active" || status == "in_progress") {
    return changed(mgr->StartGoal(id), "goal started: ");
  }
  if (status == "failed") return changed(mgr->FailGoal(id), "goal failed: ");
  if (status == "skipped") return changed(mgr->SkipGoal(id), "goal skipped: ");
  if (status != "complete" && status != "completed") {
    return Failed("unknown goal status: " + status, kInvalidArgument);
  }

  // Only completion is put to the gate; starting, failing and skipping have returned by now.
  // "block" and "revise" end the call without asking the user, "require_user" asks, and another
  // action lets the completion through.
  const danger::ReflectionDecision gate = GoalGate(host, args_json);
  if (gate.action == "block" || gate.action == "revise") {
    return Failed("goal completion rejected: " + gate.reason, kUserDenied);
  }
  if (gate.action == "require_user") {
    v1::ToolCall call;
    // The question needs a call of its own to refer to, so one is built with an id derived from
    // the goal.
    call.set_call_id("goal-" + id);
    call.set_tool("update_goal");
    call.set_args_json(args_json);
    bool approved = false;
    ToolResult refusal = AskApproval(host, ctx, call, "确认目标已完成：\n" + gate.reason,
                                     "update_goal", "update_goal authorization",
                                     "goal completion not confirmed by user", &approved);
    if (!approved) return refusal;
  }
  (void)mgr->StartGoal(id);
  // The result of starting the goal just above is dropped, so the completion alone decides the
  // answer and whether the event is sent.
  return changed(mgr->CompleteGoal(id, args.TextOr("evidence")), "goal completed: ");
}

ToolResult RtEnterPlanMode(Host& host) {
  auto plan = host.Plan();
  if (plan == nullptr) return Failed("plan mode not initialized", kExecutionFailed);
  // Entering with an empty list clears goals that plan mode held before. The goals in the event
  // come from the goal manager, not from this list.
  plan->Enter({});
  host.EmitJSONEvent("diag:plan", Json{{"active", true}, {"goals", GoalsSnapshot(host)["goals"]}});
  return Ok("entered plan mode: write operations are now blocked until exit_plan_mode");
}

ToolResult RtExitPlanModeContext(Host& host, const base::Context& ctx,
                                 const std::string& args_json) {
  if (ctx.Done()) return CanceledResult("exit_plan_mode", ctx.Err());
  auto plan = host.Plan();
  if (plan == nullptr) return Failed("plan mode not initialized", kExecutionFailed);
  if (!plan->IsActive()) return Failed("not in plan mode", kInvalidArgument);
  const std::string plan_text = Args::Lenient(args_json).TextOr("plan");
  const danger::ReflectionDecision gate = PlanGate(host, args_json);
  if (gate.action == "require_user") {
    v1::ToolCall call;
    call.set_call_id("plan-exit");
    call.set_tool("exit_plan_mode");
    call.set_args_json(args_json);
    // The plan is shown as the arguments are: secrets masked.
    const std::string shown = host.SanitizeToolArgsJSON(base::WriteJSON(Json{{"plan", plan_text}}));
    auto doc = base::ParseJSON(shown);
    std::string masked = plan_text;
    if (doc && doc->is_object() && doc->contains("plan") && (*doc)["plan"].is_string()) {
      masked = (*doc)["plan"].get<std::string>();
    }
    bool approved = false;
    ToolResult refusal =
        AskApproval(host, ctx, call, PlanApprovalPrompt(masked), "exit_plan_mode",
                    "exit_plan_mode authorization", "plan not approved by user", &approved);
    if (!approved) return refusal;
  }
  // The user may take a while to answer, so the context is checked again: a session canceled
  // meanwhile stays in plan mode.
  if (ctx.Done()) return CanceledResult("exit_plan_mode", ctx.Err());
  plan->Exit();
  // Sent after Exit, so that a listener acting on the event finds writes already allowed.
  host.EmitJSONEvent("diag:plan", Json{{"active", false}, {"goals", GoalsSnapshot(host)["goals"]}});
  return Ok("exited plan mode: write operations are now allowed");
}

// ---- todos and reviews -----------------------------------------------------------------------

ToolResult RtTaskCreate(Host& host, const std::string& args_json) {
  auto args = Args::Decode(args_json);
  if (!args) return Failed("invalid todos payload: " + args.error().message(), kInvalidArgument);
  const Json& todos = args->Get("todos");
  if (!todos.is_null() && !todos.is_array()) {
    return Failed("invalid todos payload: " + Args::TypeError("todos", todos, "[]RuntimeTodo"),
                  kInvalidArgument);
  }
  std::vector<RuntimeTodo> list;
  for (const auto& item : todos.is_array() ? todos : Json::array()) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return Failed("invalid todos payload: " + Args::TypeError("todos", item, "RuntimeTodo"),
                    kInvalidArgument);
    }
    // The entry is written out and decoded again so that Text can check its fields. It is known to
    // be an object here, which is why the result is used without a test.
    auto fields = Args::Decode(base::WriteJSON(item));
    RuntimeTodo todo;
    // Pairs each key with the member it fills. An absent or null field becomes "", while another
    // type rejects the whole call.
    for (auto [key, member] :
         {std::pair{"id", &RuntimeTodo::id}, std::pair{"content", &RuntimeTodo::content},
          std::pair{"status", &RuntimeTodo::status},
          std::pair{"priority", &RuntimeTodo::priority}}) {
      auto v = fields->Text(key);
      if (!v) return Failed("invalid todos payload: " + v.error().message(), kInvalidArgument);
      todo.*member = std::move(*v);
    }
    list.push_back(std::move(todo));
  }
  // Taken now because the list is moved into the host before the answer is built.
  const size_t count = list.size();
  Json event_todos = todos.is_null() ? Json() : Json::array();
  for (const auto& t : list) {
    event_todos.push_back(
        Json{{"id", t.id}, {"content", t.content}, {"status", t.status}, {"priority", t.priority}});
  }
  // Reached only once each entry has passed, so an error in the third entry leaves the previous
  // list untouched.
  host.SetTodos(std::move(list));
  host.EmitJSONEvent("diag:tasks", Json{{"todos", std::move(event_todos)}});
  return Ok("todo list updated: " + std::to_string(count) + " items");
}

ToolResult RtTaskRead(Host& host) {
  Json todos = Json::array();
  for (const auto& t : host.Todos()) {
    todos.push_back(
        Json{{"id", t.id}, {"content", t.content}, {"status", t.status}, {"priority", t.priority}});
  }
  return Ok(base::WriteJSON(Json{{"todos", std::move(todos)}}));
}

ToolResult RtConcludeReview(Host& host, const std::string& args_json) {
  const Args args = Args::Lenient(args_json);
  const std::string verdict = args.TextOr("verdict");
  if (base::TrimSpace(verdict).empty()) return Failed("verdict is required", kInvalidArgument);
  const Json& findings = args.Get("findings");
  // Findings that are not an array are dropped without an error: the event carries null and the
  // answer says 0 findings.
  const Json kept = findings.is_array() ? findings : Json();
  host.EmitJSONEvent("diag:review", Json{{"verdict", verdict}, {"findings", kept}});
  return Ok("review concluded: " + verdict + " (" +
            std::to_string(kept.is_array() ? kept.size() : 0) + " findings)");
}

// ---- skills ----------------------------------------------------------------------------------

ToolResult RtLearningGuide(const std::string& args_json, const std::string& project_root) {
  const Args args = Args::Lenient(args_json);
  skills::SkillRegistry registry;
  // The project is scanned on each call and nothing is kept, so skills added or changed since the
  // last call are seen.
  const auto found = registry.ScanSkills(project_root);
  const std::string mode_given = args.TextOr("mode");
  // " List " works as "list"; the error for an unknown mode still quotes the text as it was given.
  const std::string mode = base::ToLowerASCII(base::TrimSpace(mode_given));
  const auto doc = [](const skills::SkillInfo& s) {
    return Json{{"id", s.id}, {"name", s.name}, {"description", s.description}};
  };
  if (mode == "get") {
    const std::string id = args.TextOr("id");
    if (base::TrimSpace(id).empty()) return Failed("id is required for mode=get", kInvalidArgument);
    auto body = skills::ReadSkillBody(project_root, id);
    if (!body) return Failed(body.error().message(), kFileNotFound);
    return Ok(std::move(*body));
  }
  if (mode == "list" || mode.empty()) {
    Json docs = Json::array();
    for (const auto& s : found) docs.push_back(doc(s));
    return Ok(base::WriteJSON(Json{{"documents", std::move(docs)}}));
  }
  if (mode == "search") {
    const std::string query = base::ToLowerASCII(base::TrimSpace(args.TextOr("query")));
    Json docs = Json::array();
    for (const auto& s : found) {
      // The three fields are searched as one text, so a query may run across them: "lint go" finds
      // id "lint" with name "Go check". Case is folded for ASCII letters only, and an empty query
      // matches each skill.
      const std::string hay = base::ToLowerASCII(s.id + " " + s.name + " " + s.description);
      if (query.empty() || hay.find(query) != std::string::npos) docs.push_back(doc(s));
    }
    return Ok(base::WriteJSON(Json{{"documents", std::move(docs)}}));
  }
  return Failed("unknown mode: " + mode_given, kInvalidArgument);
}

ToolResult RtSkill(const std::string& args_json, const std::string& project_root) {
  const Args args = Args::Lenient(args_json);
  std::string id(base::TrimSpace(args.TextOr("name")));
  // "skill" is read when "name" is absent, blank or not text.
  if (id.empty()) id = std::string(base::TrimSpace(args.TextOr("skill")));
  if (id.empty()) return Failed("skill name is required", kInvalidArgument);
  auto body = skills::ReadSkillBody(project_root, id);
  if (!body) return Failed(body.error().message(), kFileNotFound);
  return Ok(std::move(*body));
}

// ---- sub-agents ------------------------------------------------------------------------------

ToolResult RtAgentContext(Host& host, const base::Context& ctx, const std::string& call_id,
                          const std::string& args_json) {
  if (ctx.Done()) return CanceledResult("agent", ctx.Err());
  // Types are checked first, then values, so a wrongly typed field is reported as an invalid
  // payload before an empty description is. Nothing is submitted until both rounds pass.
  auto args = Args::Decode(args_json);
  const auto invalid = [](const std::string& why) {
    return Failed("invalid agent payload: " + why, kInvalidArgument);
  };
  if (!args) return invalid(args.error().message());
  auto id = args->Text("id");
  auto description = args->Text("description");
  if (!id) return invalid(id.error().message());
  if (!description) return invalid(description.error().message());
  std::vector<std::string> allowed;
  const Json& tools = args->Get("allowed_tools");
  if (!tools.is_null()) {
    if (!tools.is_array()) return invalid(Args::TypeError("allowed_tools", tools, "[]string"));
    for (const auto& t : tools) {
      if (t.is_null()) {
        // A null name passes as text here but becomes an empty one, which the later check for
        // empty names refuses.
        allowed.emplace_back();
        continue;
      }
      if (!t.is_string()) return invalid(Args::TypeError("allowed_tools", t, "string"));
      allowed.push_back(t.get<std::string>());
    }
  }
  std::optional<int64_t> timeout;
  const Json& t = args->Get("timeout_ms");
  if (!t.is_null()) {
    // The unsigned test catches values that wrap when read as int64_t: 18446744073709551615 reads
    // as -1 and would pass the two range tests before it.
    if (!t.is_number_integer() || t.get<int64_t>() < INT32_MIN || t.get<int64_t>() > INT32_MAX ||
        (t.is_number_unsigned() && t.get<uint64_t>() > INT32_MAX)) {
      return invalid(Args::TypeError("timeout_ms", t, "int32"));
    }
    timeout = t.get<int64_t>();
  }

  const std::string desc(base::TrimSpace(*description));
  if (desc.empty()) return Failed("description is required", kInvalidArgument);
  // Measured after trimming and in bytes, so outer blanks are free while a non-ASCII character
  // counts more than once.
  if (desc.size() > kMaxAgentDescriptionBytes) {
    return Failed(
        "description must be at most " + std::to_string(kMaxAgentDescriptionBytes) + " bytes",
        kInvalidArgument);
  }
  // An explicit 0 is refused, while an absent timeout skips this test and goes into the spec as 0.
  if (timeout && (*timeout < 1 || *timeout > kMaxAgentTimeoutMs)) {
    return Failed("timeout_ms must be between 1 and " + std::to_string(kMaxAgentTimeoutMs),
                  kInvalidArgument);
  }
  for (auto& name : allowed) {
    name = std::string(base::TrimSpace(name));
    if (name.empty()) return Failed("allowed_tools must not contain empty names", kInvalidArgument);
  }
  std::string agent_id(base::TrimSpace(*id));
  if (!agent_id.empty()) {
    if (!ValidAgentID(agent_id)) {
      return Failed("id must be 1-" + std::to_string(kMaxAgentIDBytes) +
                        " characters using only letters, digits, '-' or '_'",
                    kInvalidArgument);
    }
  } else {
    const std::string_view call = base::TrimSpace(call_id);
    if (call.empty()) return Failed("id is required when tool call_id is empty", kInvalidArgument);
    std::string derived = SanitizeAgentID(call);
    // Leading and trailing "-" and "_" are cut: call id "__x.1--" becomes "__x-1--", then "x-1",
    // and the agent is "explore-x-1". An id such as "..." leaves nothing and gives "explore-call".
    const size_t first = derived.find_first_not_of("-_");
    derived = first == std::string::npos
                  ? ""
                  : derived.substr(first, derived.find_last_not_of("-_") - first + 1);
    agent_id = "explore-" + (derived.empty() ? std::string("call") : derived);
    // The prefix takes 8 of the 48 bytes, so 40 remain for the call id; longer ids that agree in
    // those 40 give the same agent id. The text is ASCII by now, so the cut cannot split a
    // character.
    if (agent_id.size() > kMaxAgentIDBytes) agent_id.resize(kMaxAgentIDBytes);
  }

  v1::SubagentSpec spec;
  spec.set_id(agent_id);
  spec.set_kind("explore");
  spec.set_description(desc);
  for (const auto& name : allowed) spec.add_allowed_tools(name);
  // Kind and read-only are fixed here; the arguments have no field that changes them.
  spec.set_is_readonly(true);
  spec.set_timeout_ms(static_cast<int32_t>(timeout.value_or(0)));
  if (auto st = host.SubmitSubagent(ctx, spec); !st) {
    // A canceled or timed-out submission is answered like other cancellations, not as a failed
    // execution.
    if (base::Is(st.error(), base::kCanceled) || base::Is(st.error(), base::kDeadlineExceeded)) {
      return CanceledResult("agent", st.error());
    }
    return Failed(st.error().message(), kExecutionFailed);
  }
  // The id is returned because it may have been derived from the call id, in which case the caller
  // has not seen it yet.
  return Ok(base::WriteJSON(Json{{"id", agent_id}, {"status", "submitted"}}));
}

}  // namespace fenwyr::agentsvc::runtimetools
