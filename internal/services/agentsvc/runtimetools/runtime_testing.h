/*
 * Backs the host interface with plain public fields, so a test sets up session state by
 * assignment, runs a tool against the object and then looks at what the tool left behind. Some
 * overrides return a field, some append their arguments to a vector in call order, and a few build
 * a fixed reply from their input. No locking is done, so calls have to come from one thread at a
 * time.
 */
#pragma once

// A session for the runtime tools' own tests: records events, answers authorizations as told.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/services/agentsvc/danger/reflection.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/runtimetools/plan_mode.h"
#include "internal/services/agentsvc/runtimetools/runtime.h"

namespace fenwyr::agentsvc::runtimetools {

class FakeHost : public Host {
 public:
  void EmitJSONEvent(std::string_view name, const base::Json& fields) override {
    events.emplace_back(std::string(name), fields);
  }
  // The prefix shows in an assertion whether text went through here: `{}` comes out as
  // `masked:{}`.
  std::string SanitizeToolArgsJSON(std::string_view args_json) override {
    return "masked:" + std::string(args_json);
  }
  std::string CurrentSessionID() override { return session_id; }
  std::shared_ptr<GoalManager> Goals() override { return goals; }
  std::shared_ptr<PlanMode> Plan() override { return plan; }
  std::shared_ptr<PipelineManager> Pipeline() override { return pipeline; }
  std::vector<RuntimeTodo> Todos() override { return todos; }
  void SetTodos(std::vector<RuntimeTodo> t) override { todos = std::move(t); }
  danger::ReflectionDecision Reflect(std::string_view tool, std::string_view args) override {
    return dispatcher.Dispatch(tool, args);
  }
  void MarkInterruptible(const base::Context&) override { ++interruptible; }
  base::Result<bool> Authorize(const base::Context&, const v1::ToolCall& call,
                               const std::string& summary, const std::string& tool) override {
    // The request is recorded before `answer` is returned, so a refusal or an error leaves its
    // entry too.
    asked.push_back({call.call_id(), summary, tool});
    return answer;
  }
  base::Status SubmitSubagent(const base::Context&, const v1::SubagentSpec& spec) override {
    submitted.push_back(spec);
    return submit;
  }
  ToolResult AskUserQuestion(const base::Context&, const std::string& args) override {
    return {.ok = true, .output = "answered " + args};
  }
  ToolResult RequestCompact(const std::string&) override {
    return {.ok = true, .output = "compact"};
  }

  // Matches the whole name and returns copies in the order the events were emitted; no match gives
  // an empty vector.
  std::vector<base::Json> Named(std::string_view name) const {
    std::vector<base::Json> out;
    for (const auto& [n, f] : events) {
      if (n == name) out.push_back(f);
    }
    return out;
  }

  struct Asked {
    std::string call_id, summary, tool;
    bool operator==(const Asked&) const = default;
  };

  std::string session_id = "s1";
  // Null until a test assigns it, as is `pipeline`, while `plan` starts out as a live object.
  std::shared_ptr<GoalManager> goals;
  std::shared_ptr<PlanMode> plan = std::make_shared<PlanMode>();
  std::shared_ptr<PipelineManager> pipeline;
  std::vector<RuntimeTodo> todos;
  danger::ReflectionDispatcher dispatcher{nullptr};
  int interruptible = 0;
  // Holds one of three outcomes: true, false, or an error in place of a decision.
  base::Result<bool> answer = true;
  std::vector<Asked> asked;
  base::Status submit = base::Ok();
  std::vector<v1::SubagentSpec> submitted;
  std::vector<std::pair<std::string, base::Json>> events;
};

}  // namespace fenwyr::agentsvc::runtimetools
