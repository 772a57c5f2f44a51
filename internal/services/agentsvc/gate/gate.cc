#include "internal/services/agentsvc/gate/gate.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/redact/redact.h"
#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/gate/approval_view.h"
#include "internal/services/agentsvc/gate/probe_view.h"
#include "internal/services/agentsvc/runtimetools/plan_mode.h"
#include "internal/services/agentsvc/runtimetools/runtime.h"
#include "internal/tools/args.h"
#include "internal/tools/gitdir/gitdir.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::agentsvc::gate {
namespace {

ToolResult Refuse(std::string text, std::string_view code = kUserDenied) {
  return {.ok = false, .output = std::move(text), .error_code = std::string(code)};
}

// At most `max` bytes of `s`, followed by "..." when cut.
std::string Cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  s.resize(max);
  return s + "...";
}

// The row's target: "path", else "file_path", of the redacted arguments.
std::string RowTargetPath(const std::string& redacted_args) {
  auto parsed = base::ParseJSON(redacted_args);
  if (!parsed || !parsed->is_object()) return "";
  for (const char* key : {"path", "file_path"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The finished-call event of a call that did not run or failed before its tool did; `kind` and
// `reason` say why, so the window shows every refusal with its reason.
void EmitRefused(Host& host, std::string_view call_id, std::string_view tool,
                 std::string_view args_json, bool mutating, const ToolResult& result,
                 std::string_view kind, std::string_view reason) {
  host.Emit("diag:tool", {{"phase", "completed"},
                          {"call_id", call_id},
                          {"tool", tool},
                          {"args_json", host.RedactArgs(args_json)},
                          {"mutating", mutating || IsGuardedTool(tool)},
                          {"target_path", host.TargetPath(args_json)},
                          {"ok", false},
                          {"error_code", result.error_code},
                          {"refused", kind},
                          {"reason", reason},
                          {"output_preview", Cut(redact::SanitizeContent(result.output), 800)},
                          {"ended_at_unix_ms", base::NowUnixMs()}});
}

// A call that runs a program or types into one. The service's automatic review never answers
// for the user on such a call: the danger gate reads a command only as far as its words go, and
// an expansion, an inline script or an interactive session hides the rest.
bool RunsAProgram(std::string_view tool, std::string_view args_json) {
  if (tool == "run_command") return true;
  if (tool != "terminal") return false;
  const std::string action(base::TrimSpace(danger::ExtractField(args_json, "action")));
  return action != "read" && action != "list" && action != "rename" && action != "close";
}

// A call that may change something: a file, what a program reads or does, a page. The service's
// own flag counts too.
bool ChangesSomething(const v1::ToolCall& call) {
  const std::string& tool = call.tool();
  if (call.mutating() || RunsAProgram(tool, call.args_json())) return true;
  if (tool == "terminal") {
    const std::string action(base::TrimSpace(danger::ExtractField(call.args_json(), "action")));
    return action != "read" && action != "list";
  }
  for (std::string_view t : {"write_file", "edit", "apply_patch", "delete_file", "browser"}) {
    if (tool == t) return true;
  }
  return false;
}

// Whether the call changes git's own files (its configuration, hooks, refs, or a `.git` pointer):
// git runs what they say, at the user's next git command or prompt, and a checkpoint cannot undo
// what already ran.
bool ChangesGitFiles(std::string_view tool, std::string_view args_json,
                     const std::string& project_root) {
  bool file_tool = false;
  for (std::string_view t : {"write_file", "edit", "apply_patch", "delete_file"}) {
    file_tool = file_tool || tool == t;
  }
  if (!file_tool) return false;
  std::string path;
  if (!tools::DecodeArgs(args_json, {{"path", &path}}) || path.empty()) return false;
  return gitdir::ChangesGitFiles(project_root, path);
}

std::string DenyRefusal(const policy::PermRuleEvalResult& rule) {
  return "拒绝：命中权限规则 " + base::Quote(rule.rule_name);
}

// The user's "deny" rules on every path the call's operations reach, not only the one it names:
// a file a search meets, the real place behind a link. Empty when no rule could deny.
std::optional<pathguard::ScopedCallPolicy> DenyRulesOnReachedPaths(
    Host& host, const std::string& tool, const std::string& args_json,
    const std::string& project_root) {
  std::vector<policy::PermissionRule> rules = host.PermissionRules();
  if (!policy::AnyDenyRuleFor(rules, tool)) return std::nullopt;
  std::error_code ec;
  std::string real_root = std::filesystem::canonical(project_root, ec).string();
  if (ec) real_root = project_root;
  return std::optional<pathguard::ScopedCallPolicy>(
      std::in_place,
      [rules = std::move(rules), tool, args_json,
       real_root = std::move(real_root)](const std::string& abs) -> base::Status {
        const policy::PermRuleEvalResult rule =
            policy::EvaluatePermissionRulesForPath(rules, tool, args_json, abs, real_root);
        if (rule.matched && rule.final_action == "deny") return base::Fail(DenyRefusal(rule));
        return base::Ok();
      });
}

std::string JoinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += " | ";
    out += notes[i];
  }
  return out;
}

}  // namespace

bool IsGuardedTool(std::string_view tool) {
  for (std::string_view t : {"apply_patch", "write_file", "delete_file", "run_command", "terminal",
                             "edit", "browser", "screen_read"}) {
    if (tool == t) return true;
  }
  return false;
}

void SidecarInjector::Add(std::string target, std::string source, std::string content) {
  base::MutexLock lock(mu_);
  list_.push_back({std::move(target), std::move(source), std::move(content)});
}

std::string SidecarInjector::InjectToolResult(const std::string& output) {
  std::vector<std::string> notes;
  {
    base::MutexLock lock(mu_);
    for (const auto& s : list_) {
      if (s.target == "tool_result") notes.push_back(s.content);
    }
  }
  if (notes.empty()) return output;
  return output + "\n\n[sidecar:" + JoinNotes(notes) + "]";
}

std::string SidecarInjector::InjectAfterTools() {
  std::vector<std::string> notes;
  base::MutexLock lock(mu_);
  for (const auto& s : list_) {
    if (s.target == "after_tools") notes.push_back(s.content);
  }
  return "[sidecar:" + JoinNotes(notes) + "]";
}

void SidecarInjector::Clear() {
  base::MutexLock lock(mu_);
  list_.clear();
}

namespace {

// ExecutionSummary of a result whose output was sanitised already.
std::string SummaryOfSanitized(const ToolResult& r, std::string text, size_t max_bytes) {
  if (!r.ok) text = "Error: " + r.error_code + " - " + text;
  return Cut(std::move(text), max_bytes);
}

}  // namespace

std::string ExecutionSummary(const ToolResult& r, size_t max_bytes) {
  return SummaryOfSanitized(r, redact::SanitizeContent(r.output), max_bytes);
}

base::Json OfferedScopes(std::string_view tool, std::string_view mode) {
  base::Json scopes = base::Json::array({"once"});
  if (!IsNoSessionConsentTool(tool) && (mode == "per_tool" || mode == "per_session")) {
    scopes.push_back("session");
  }
  return scopes;
}

base::Result<AuthDecision> RequestAuthzContextForced(Host& host, const base::Context& ctx,
                                                     const v1::ToolCall& call,
                                                     const std::string& prompt,
                                                     const std::string& tool, bool forced,
                                                     const base::Json* view) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  const policy::AuthzPolicyConfig authz = host.AuthzPolicy();
  const std::string mode = policy::ResolveToolMode(&authz, tool);
  if (!forced) {
    if (mode == "never") return AuthDecision{call.call_id(), true, "once"};
    if ((mode == "per_tool" || mode == "per_session") && host.Authz().IsConsentCached(tool)) {
      return AuthDecision{call.call_id(), true, "session"};
    }
  }
  base::Json shown = view != nullptr && view->is_object() ? *view : base::Json::object();
  shown["scopes"] = OfferedScopes(tool, mode);
  return host.Authz().Wait(ctx, call, prompt, tool, true, nullptr, &shown);
}

std::optional<Verdict> RefuseArguments(Host& host, const v1::ToolCall& call) {
  const std::string& tool = call.tool();
  const std::string& args = call.args_json();
  // One key in two spellings would let the tool read one value while the prompt, the checks and
  // the row name the other; a field's key in another case would be judged by nothing and read by
  // the tool as the field's default. Every step after this reads keys exactly, as the tools do.
  // Inside an external tool's arguments the data is its own, never read here.
  const bool external = host.IsMCPTool(tool);
  auto keys = tools::CheckDistinctKeys(
      args, external ? tools::KeyDepth::kTopLevel : tools::KeyDepth::kEveryDepth);
  if (keys && !external) keys = tools::CheckFieldSpelling(args, host.ArgumentFields(tool));
  if (keys) return std::nullopt;
  return Verdict::Refuse(Refuse(tool + ": " + keys.error().message(), kInvalidArgument),
                         "invalid_args", keys.error().message());
}

Verdict Decide(Host& host, const v1::ToolCall& call, const std::string& project_root,
               bool preapproved) {
  const std::string& tool = call.tool();
  const std::string& args = call.args_json();

  // One set with the runtime tools' own plan mode: edit writes a file as surely as write_file.
  // A tool of an external server may do anything, so plan mode refuses it too.
  if ((runtimetools::PlanModeRefuses(tool) || host.IsMCPTool(tool)) && host.PlanModeActive()) {
    return Verdict::Refuse(Refuse(std::string(runtimetools::kPlanModeRefusal)), "plan_mode");
  }

  const bool guarded = call.mutating() || IsGuardedTool(tool) || host.IsMCPTool(tool);
  if (!guarded) {
    // A tool that only reads runs at once, unless the user's rules deny it.
    const policy::PermRuleEvalResult rule =
        policy::EvaluatePermissionRules(host.PermissionRules(), tool, args, "allow", project_root);
    if (rule.matched && rule.final_action == "deny") {
      return Verdict::Refuse(Refuse(DenyRefusal(rule)), "rule", rule.rule_name);
    }
    return Verdict::Run({});
  }

  const policy::AuthzPolicyConfig authz = host.AuthzPolicy();
  const std::string mode = policy::ResolveToolMode(&authz, tool);

  danger::ReflectionDecision decision = host.Danger(tool, args);
  if (decision.action == "block") {
    return Verdict::Refuse(Refuse("blocked by danger gate: " + decision.reason), "danger",
                           decision.reason);
  }
  // A change of git's own files is code: always the user's, whatever the service says.
  if (ChangesGitFiles(tool, args, project_root)) {
    decision.action = "require_user";
    decision.reason = std::string(kGitFilesDanger);
  }

  const policy::CommandCallVerdict command =
      policy::CheckCommandCall(host.AccessPolicy(), tool, args);
  if (command.applies && !command.allowed) {
    return Verdict::Refuse(Refuse("命令被策略拒绝：" + command.reason), "policy", command.reason);
  }

  bool forced = decision.action == "require_user";
  const policy::PermRuleEvalResult rule = policy::EvaluatePermissionRules(
      host.PermissionRules(), tool, args, decision.action, project_root);
  if (rule.matched) {
    if (rule.final_action == "deny") {
      return Verdict::Refuse(Refuse(DenyRefusal(rule)), "rule", rule.rule_name);
    }
    if (rule.final_action == "allow") return Verdict::Run(std::move(decision));
    if (rule.final_action == "ask") forced = true;
  }

  if (mode == "never" && !forced) return Verdict::Run(std::move(decision));
  if (mode == "per_session" && !forced && host.Authz().IsConsentCached(tool)) {
    return Verdict::Run(std::move(decision));
  }

  // What the service says of a call never answers for the user where the user's rules want a
  // person: their own "always", the tools that always ask, every call that runs a program, every
  // tool of an external server, and a danger verdict or rule that asks. A pre-approval was given
  // to the service's own description, not to these arguments as this client shows them. Nobody
  // watches an unattended run, so there the service's word counts for nothing at all.
  const bool review_approved = call.has_auto_review() && call.auto_review().verdict() == "approved";
  const bool user_must_answer = forced || mode == "always" || policy::IsAlwaysAskTool(tool) ||
                                RunsAProgram(tool, args) || host.IsMCPTool(tool);
  const bool service_may_answer = !user_must_answer && !host.Authz().Unattended();
  // The user approved the service's words at its request, when this client had only a digest and
  // could show neither the path nor the change: that never stands for a call that changes
  // something. Such a call asks below, with what it really does and the approval as a note.
  const bool preapproval_stands = preapproved && service_may_answer && !ChangesSomething(call);
  if (preapproval_stands) return Verdict::Run(std::move(decision));
  if (review_approved && service_may_answer) {
    Verdict v = Verdict::Run(std::move(decision));
    v.by_review = true;
    return v;
  }

  // Asking about a call that cannot run here would only have it fail once approved.
  if (!host.IsMCPTool(tool)) {
    if (auto unsupported = host.Unsupported(tool)) {
      return Verdict::Refuse(std::move(*unsupported), "unsupported");
    }
  }
  // Nor is the user asked about a call its tool would refuse: a card about a name of the
  // service's choosing (a tool no server offers, a file name that is not created) says nothing
  // the user can decide.
  if (auto invalid = host.Precheck(tool, args, project_root)) {
    const std::string reason = invalid->output;
    const std::string_view kind =
        invalid->error_code == kInvalidArgument ? "invalid_args" : "unsupported";
    return Verdict::Refuse(std::move(*invalid), kind, reason);
  }

  Verdict v;
  v.kind = Verdict::Kind::kAsk;
  v.forced = forced;
  v.review_approved = review_approved;
  v.preapproved = preapproved;
  v.prompt = host.AuthzSummary(call);
  if (!decision.reason.empty()) v.prompt = "[Danger Gate: " + decision.reason + "]\n\n" + v.prompt;
  if (review_approved) {
    // The service's words cannot add lines of their own to the prompt.
    std::string reason = base::EscapeForDisplay(base::TrimSpace(call.auto_review().reason()));
    if (reason.empty()) reason = "未给出理由";
    v.prompt =
        "[服务端自动审查认为可执行：" + reason + "]\n[但本地安全判定要求你亲自确认]\n\n" + v.prompt;
  }
  if (preapproved) v.prompt = std::string(kPreapprovalNote) + "\n\n" + v.prompt;
  v.view = ApprovalView(tool, args, project_root);
  if (decision.action == "require_user" && !decision.reason.empty()) {
    v.view["danger"] = decision.reason;
  }
  if (rule.matched && rule.final_action == "ask") v.view["rule"] = rule.rule_name;
  if (preapproved) v.view["preapproved"] = true;
  v.danger = std::move(decision);
  return v;
}

ToolResult ExecuteToolDirect(Host& host, const base::Context& ctx, const v1::ToolCall& call,
                             const std::string& project_root) {
  const std::string& tool = call.tool();
  const std::string& call_id = call.call_id();
  const std::string& args = call.args_json();

  auto refused = [&](ToolResult result, std::string_view kind, std::string_view reason = {}) {
    EmitRefused(host, call_id, tool, args, call.mutating(), result, kind, reason);
    return result;
  };
  auto refuse = [&](Verdict v) { return refused(std::move(v.refusal), v.refused_kind, v.reason); };

  // The service's approval stands only for the arguments it saw: the digest is computed here
  // from the arguments about to run, never taken from the call. Used up whatever follows.
  const bool preapproved = host.Authz().ConsumePreapproval(
      call_id, tool, [&] { return host.CanonicalArgsDigest(args); });

  if (ctx.Done()) return runtimetools::CanceledResult(tool, ctx.Err());

  if (auto invalid = RefuseArguments(host, call)) return refuse(std::move(*invalid));

  if (auto runtime = host.InterceptRuntimeTool(ctx, call, project_root)) {
    if (ctx.Done()) return runtimetools::CanceledResult(tool, ctx.Err());
    return std::move(*runtime);
  }

  Verdict verdict = Decide(host, call, project_root, preapproved);
  auto run = [&] {
    return DoExecuteAndSidecar(host, ctx, call_id, tool, args, project_root, call.mutating(),
                               verdict.danger.affected_paths, verdict.danger.destructive);
  };
  switch (verdict.kind) {
    case Verdict::Kind::kRefuse:
      return refuse(std::move(verdict));
    case Verdict::Kind::kRun:
      if (verdict.by_review) {
        host.Info("tool approved by server auto review",
                  {{"call_id", call_id}, {"tool", tool}, {"reason", call.auto_review().reason()}});
      }
      return run();
    case Verdict::Kind::kAsk:
      break;
  }

  if (verdict.review_approved) {
    host.Info("server auto review approved but local gate requires user",
              {{"call_id", call_id}, {"tool", tool}, {"danger_reason", verdict.danger.reason}});
  }
  if (verdict.preapproved) {
    host.Info("server pre-approval set aside: local gate requires user",
              {{"call_id", call_id}, {"tool", tool}});
  }
  auto answer = RequestAuthzContextForced(host, ctx, call, verdict.prompt, tool, verdict.forced,
                                          &verdict.view);
  if (!answer) {
    if (base::Is(answer.error(), host.Authz().TimedOutError())) {
      return refused(Refuse("authorization timed out"), "timeout");
    }
    const bool expired = base::Is(answer.error(), host.Authz().ExpiredError());
    return refused(runtimetools::CanceledResult("authorization", answer.error()),
                   expired ? "expired" : "canceled");
  }
  if (!answer->approved) {
    // An unattended run refuses every request itself: nobody denied it.
    return refused(Refuse(answer->reason.empty() ? "user denied the operation" : answer->reason),
                   host.Authz().Unattended() ? "unattended" : "denied", answer->reason);
  }
  if (answer->scope == "session") host.Authz().CacheConsent(tool);
  return run();
}

ToolResult DoExecuteAndSidecar(Host& host, const base::Context& ctx, const std::string& call_id,
                               const std::string& tool, const std::string& args_json,
                               const std::string& project_root, bool mutating,
                               const std::vector<std::string>& affected_paths, bool destructive) {
  if (ctx.Done()) return runtimetools::CanceledResult(tool, ctx.Err());

  const auto started = std::chrono::steady_clock::now();
  const std::string target = host.TargetPath(args_json);
  const std::string redacted = host.RedactArgs(args_json);
  const bool event_mutating = mutating || IsGuardedTool(tool);
  host.Emit("diag:tool", {{"phase", "started"},
                          {"call_id", call_id},
                          {"tool", tool},
                          {"args_json", redacted},
                          {"mutating", event_mutating},
                          {"target_path", target},
                          {"started_at_unix_ms", base::NowUnixMs()}});

  // Announced as started: a refusal from here on finishes the call in the window too.
  auto refused = [&](ToolResult result, std::string_view kind) {
    EmitRefused(host, call_id, tool, args_json, mutating, result, kind, "");
    return result;
  };
  // The checkpoint passes over what the tool will refuse, the user's deny rules included.
  std::string refusal;
  {
    const auto denied_paths = host.IsMCPTool(tool)
                                  ? std::optional<pathguard::ScopedCallPolicy>()
                                  : DenyRulesOnReachedPaths(host, tool, args_json, project_root);
    refusal = host.SnapshotBeforeWrite(call_id, tool, args_json, project_root);
  }
  if (!refusal.empty()) return refused(Refuse(std::move(refusal), kExecutionFailed), "checkpoint");
  Host::CommandGuard guard = host.PrepareCommandChanges(call_id, tool, args_json, project_root,
                                                        affected_paths, destructive);
  if (!guard.refusal.empty()) return refused(Refuse(std::move(guard.refusal)), "checkpoint");

  ToolResult result;
  if (host.IsMCPTool(tool)) {
    result = host.ExecuteMCP(ctx, tool, args_json);
  } else {
    const auto denied_paths = DenyRulesOnReachedPaths(host, tool, args_json, project_root);
    result = host.ExecuteLocal(ctx, tool, args_json, project_root);
  }
  if (guard.finish) guard.finish();

  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
  if (ctx.Done()) result = runtimetools::CanceledResult(tool, ctx.Err());
  if (result.ok) {
    if (SidecarInjector* sidecar = host.Sidecar()) {
      result.output = sidecar->InjectToolResult(result.output);
    }
  }

  // The row's summary and the window's preview show the same sanitised output.
  std::string sanitized = redact::SanitizeContent(result.output);
  host.LogToolExecution({.tool_name = tool,
                         .target_path = RowTargetPath(redacted),
                         .args_json = redacted,
                         .result_success = result.ok,
                         .result_summary = SummaryOfSanitized(result, sanitized, 500),
                         .duration_ms = duration_ms,
                         .authz_result = "",
                         .truncated = result.truncated,
                         .project_root = project_root});

  base::Json done = {{"phase", "completed"},
                     {"call_id", call_id},
                     {"tool", tool},
                     {"args_json", redacted},
                     {"mutating", event_mutating},
                     {"target_path", target},
                     {"ok", result.ok},
                     {"error_code", result.error_code},
                     {"truncated", result.truncated},
                     {"duration_ms", duration_ms}};
  // A probe's record outgrows the preview: the window gets what it shows of it whole.
  if (result.ok) {
    if (auto probe = ProbeView(tool, sanitized)) done["probe"] = std::move(*probe);
  }
  done["output_preview"] = Cut(std::move(sanitized), 800);
  done["ended_at_unix_ms"] = base::NowUnixMs();
  host.Emit("diag:tool", done);
  return result;
}

}  // namespace fenwyr::agentsvc::gate
