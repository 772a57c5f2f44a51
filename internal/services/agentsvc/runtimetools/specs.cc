/*
 * Builds a table of tool entries, each a name, a description and a JSON schema for its arguments,
 * and turns it into protocol messages. Small helpers produce the schema fragments that recur, one
 * function lists the entries in order, and the exported function serialises each schema to text
 * and copies the rest across. The tables are rebuilt on every call and no state is kept between
 * calls. Several argument rules appear only in the description text, so the schema by itself does
 * not enforce them.
 */
#include "internal/services/agentsvc/runtimetools/specs.h"

#include <string>

#include "internal/base/json.h"

namespace fenwyr::agentsvc::runtimetools {
namespace {

using base::Json;

Json Str(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Wraps properties as an object schema. A null `required` leaves the key out, so every argument is
// optional; an array such as `["status"]` is written as given.
Json Object(Json properties, Json required = Json()) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

// For tools that need no input. Since no `required` list is passed, `confirm` stays optional and a
// call with `{}` fits the schema as well.
Json Confirm() {
  return Object(Json{{"confirm",
                      {{"type", "boolean"},
                       {"default", true},
                       {"description", "Dummy parameter; always pass true."}}}});
}

// The two pointers own nothing. They are set from string literals, which live as long as the
// program; a pointer into a temporary string would dangle once `Specs` returns.
struct Spec {
  const char* name;
  const char* description;
  Json schema;
};

// The order of the `push_back` calls is the order in which the tools are offered. A fresh vector
// is returned each time, so a caller may change it without affecting later calls.
std::vector<Spec> Specs() {
  std::vector<Spec> s;
  s.push_back({"start_pipeline",
               "Begin a pipeline stage that captures large command/log output to a session temp "
               "file instead of flooding the context window. Pair with end_pipeline to filter the "
               "captured output. Use this before running a command expected to produce very "
               "large output.",
               Object(Json{{"label", Str("Pipeline label to group captured output. Defaults to "
                                         "'default'.")}})});
  // Neither argument is required by the schema. The command list in the description is what the
  // model learns of the rule language, so it has to be kept in step with whatever interprets
  // `rule`.
  s.push_back({"end_pipeline",
               "End a pipeline stage and return a filtered/condensed view of the captured output. "
               "The rule is a restricted shell-like string, e.g. `grep -i \"error\" | head -n 20 | "
               "uniq`. Supported commands: from (ignored), grep [-i] PATTERN, head [-n] N, tail "
               "[-n] N, uniq.",
               Object(Json{{"label", Str("Pipeline label to end. Defaults to 'default'.")},
                           {"rule", Str("Restricted shell-like filter rule, e.g. 'grep -i "
                                        "\"error\" | head -n 20'.")}})});
  s.push_back({"get_goals",
               "Get the current goal list for this diagnosis session, including each goal's id, "
               "title, status, order and evidence.",
               Confirm()});
  s.push_back({"add_goal",
               "Add a goal to the session goal list. Only add a goal when explicitly requested by "
               "the user or by system/developer instructions; do not infer goals from ordinary "
               "tasks.",
               Object(Json{{"objective", Str("The concrete objective to add.")}},
                      Json::array({"objective"}))});
  // Only `status` is required here. `{"status": "complete"}` with no evidence therefore fits the
  // schema, and the 20-character rule, the confirmation and the choice of a default goal exist in
  // this entry as words only.
  s.push_back(
      {"update_goal",
       "Update a goal's status. Allowed status: in_progress, complete, failed, skipped. Marking "
       "complete requires evidence (>= 20 chars) and user confirmation. If goal_id is omitted, "
       "the active (or first pending) goal is targeted.",
       Object(
           Json{{"goal_id", Str("Target goal id. Omit to target the active/first-pending goal.")},
                {"status",
                 {{"type", "string"},
                  {"enum", Json::array({"in_progress", "complete", "failed", "skipped"})},
                  {"description", "New status."}}},
                {"evidence", Str("Evidence that the goal is achieved (required for complete, "
                                 ">= 20 chars).")}},
           Json::array({"status"}))});
  // An explicit empty object gives `"properties": {}`. A default-constructed `Json` is null and
  // would put a null there instead.
  s.push_back({"enter_plan_mode",
               "Enter plan mode. While active, all write/exec tools "
               "(apply_patch/write_file/delete_file/run_command/terminal) are blocked so you can "
               "safely design an approach. Exit with exit_plan_mode once the plan is approved.",
               Object(Json::object())});
  s.push_back({"exit_plan_mode",
               "Exit plan mode and request user approval of the implementation plan. Pass the "
               "full plan text; write operations are re-enabled only after the user approves.",
               Object(Json{{"plan", Str("The complete implementation plan in markdown for user "
                                        "approval.")}})});
  // Each item is itself an object schema with its own `required` list: id, content and status must
  // be present, while priority may be left out. The finished state is spelled `completed` here but
  // `complete` in `update_goal`, so the two enums cannot be shared.
  s.push_back(
      {"task_create",
       "Write the complete todo list for this session, replacing any existing todos. Pass the "
       "full list each time (full replacement, not incremental). Use to plan and track your own "
       "work. These todos are your private working checklist: read them back with task_read. For "
       "user-facing milestones that need confirmation and evidence, use add_goal/update_goal "
       "instead.",
       Object(
           Json{{"todos",
                 {{"type", "array"},
                  {"items",
                   Object(Json{{"id", Str("Short unique identifier.")},
                               {"content", Str("Description of the task.")},
                               {"status",
                                {{"type", "string"},
                                 {"enum", Json::array({"pending", "in_progress", "completed"})}}},
                               {"priority",
                                {{"type", "string"},
                                 {"enum", Json::array({"high", "medium", "low"})}}}},
                          Json::array({"id", "content", "status"}))}}}},
           Json::array({"todos"}))});
  s.push_back({"task_read",
               "Read back the todo list you last wrote with task_create, including each todo's "
               "id, content, status and priority. Use it when you are unsure what remains to be "
               "done — for example after a long detour or after the history was compacted. "
               "Returns an empty list if you never wrote one.",
               Confirm()});
  // `reason` is required, so an empty object does not fit the schema, unlike the tools that take
  // the dummy parameter.
  s.push_back({"request_compact",
               "Ask the server to fold the conversation history into a summary before the next "
               "request. Use when the history holds large amounts of finished work (long tool "
               "outputs, resolved detours) that you no longer need verbatim. The fold happens "
               "asynchronously before your next request, so call it once and keep working; do "
               "not wait for a result.",
               Object(Json{{"reason", Str("Why the history can be folded now, e.g. \"phase 1 "
                                          "finished and verified\".")}},
                      Json::array({"reason"}))});
  // Schemas nest three deep: the question list, each question, and each option with its label and
  // description. `question` is the key an answer is filed under and `header` is the text on
  // screen, so swapping them would show the key to the user. The limit of four questions is stated
  // in words, without a `maxItems`, and `multiSelect` is the one optional field of a question.
  s.push_back(
      {"ask_user_question",
       "Ask the user one or more questions during execution and block until they answer. Use to "
       "clarify ambiguous requirements or get a decision. The questions field is passed through "
       "to the UI; the user's answers are returned to you as text.",
       Object(
           Json{{"questions",
                 {{"type", "array"},
                  {"description", "1-4 questions. Each may carry a header and a list of options."},
                  {"items",
                   Object(
                       Json{{"question", Str("Stable answer key for this question.")},
                            {"header", Str("The question text shown to the user.")},
                            {"multiSelect",
                             {{"type", "boolean"}, {"description", "Allow multiple selections."}}},
                            {"options",
                             {{"type", "array"},
                              {"items", Object(Json{{"label", {{"type", "string"}}},
                                                    {"description", {{"type", "string"}}}},
                                               Json::array({"label", "description"}))}}}},
                       Json::array({"question", "header", "options"}))}}}},
           Json::array({"questions"}))});
  // Findings are open objects: the item schema names no properties, so severity, location and
  // detail are suggestions and other keys fit too. A verdict alone is enough.
  s.push_back({"conclude_review",
               "Conclude a code/diagnosis review with a verdict and structured findings. verdict "
               "is a short overall judgement; findings is a list of issues (severity, location, "
               "detail).",
               Object(Json{{"verdict", Str("Overall review verdict / summary.")},
                           {"findings",
                            {{"type", "array"},
                             {"items", {{"type", "object"}}},
                             {"description",
                              "List of findings; each item is an arbitrary object "
                              "(severity/location/detail)."}}}},
                      Json::array({"verdict"}))});
  // No argument is required, and the link between them is told in words: `{"mode": "search"}`
  // without a query still fits the schema, as does `{}`, for which the description names list as
  // the default.
  s.push_back({"learning_guide",
               "Look up project learning documentation backed by .claude/skills/. mode=list "
               "returns all docs; mode=search filters by query; mode=get returns one document body "
               "by id.",
               Object(Json{{"mode",
                            {{"type", "string"},
                             {"enum", Json::array({"list", "search", "get"})},
                             {"description", "list | search | get. Default list."}}},
                           {"query", Str("Search query when mode=search.")},
                           {"id", Str("Document id when mode=get.")}})});
  // Built apart from its entry because `Object` has no parameter for extra top-level keys, and one
  // is added below before the schema is moved into the table.
  Json agent =
      Object(Json{{"id", Str("Optional safe subagent id. Omit to derive one from this tool call.")},
                  {"description", Str("Required read-only exploration task description.")},
                  {"allowed_tools",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description",
                     "Optional read-only tool allowlist. Omit or pass an empty list to "
                     "let the Server choose."}}},
                  {"timeout_ms",
                   {{"type", "integer"},
                    {"minimum", 1},
                    {"maximum", 600000},
                    {"description",
                     "Optional positive timeout in milliseconds; omit to use the Server "
                     "default."}}}},
             Json::array({"description"}));
  // Closes the schema: a key other than the four above does not fit. The other tools leave this
  // unset, and JSON Schema then permits extra keys.
  agent["additionalProperties"] = false;
  // `agent` is moved from here, so changes to its schema have to come before this point.
  s.push_back({"agent",
               "Submit a non-blocking explore subagent for read-only investigation. The subagent "
               "can only explore/read context; it cannot run general-purpose or write tasks. This "
               "call returns immediately after submission and does not wait for the subagent "
               "result.",
               std::move(agent)});
  // `name` is the directory name, not a path: for `.claude/skills/foo/SKILL.md` it is `foo`.
  s.push_back({"skill",
               "Load the full body of a project skill document (.claude/skills/<name>/SKILL.md). "
               "Use when a task matches a skill so you can follow its rules precisely.",
               Object(Json{{"name", Str("Skill id (the directory name under .claude/skills/).")},
                           {"args", Str("Optional arguments for the skill.")}},
                      Json::array({"name"}))});
  return s;
}

}  // namespace

// Converts the table one entry at a time, keeping its order.
std::vector<v1::ToolSpec> RuntimeToolSpecs() {
  std::vector<v1::ToolSpec> out;
  for (auto& s : Specs()) {
    v1::ToolSpec spec;
    spec.set_name(s.name);
    // The flag is the same for every entry, including those that change session state, such as
    // `add_goal` and `task_create`. A tool that needs another value would need a field in `Spec`.
    spec.set_mutating(false);
    spec.set_description(s.description);
    // The schema travels as JSON text, so nested enums and `required` lists reach the other side
    // just as they were built above.
    spec.set_raw_json_schema(base::WriteJSON(s.schema));
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace fenwyr::agentsvc::runtimetools
