/*
 * Turns calls on routines into remote calls and converts a routine between its struct, its
 * protobuf message and JSON. The calls go through one Invoke helper, which labels them for errors;
 * replies are converted back and failures passed on to the caller. A session's start takes its own
 * path: it lists under a deadline, merges the enabled routines into one text and gives an empty
 * text on failure. No routine is kept between calls.
 */
#include "internal/services/routinesvc/routinesvc.h"

#include <utility>

#include "fenwyr/v1/fenwyrv1connect/routines.connect.h"
#include "internal/base/strings.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::routinesvc {
namespace {

using Client = v1::fenwyrv1connect::RoutineServiceClient;

logx::Logger Log() { return logx::For("routinesvc"); }

// The five remote calls have no deadline of their own; the instructions fetch brings its own.
template <typename Req, typename Res>
base::Result<Res> Invoke(const svcclient::Resolver& resolver, const base::Context& ctx,
                         std::string_view step, Req msg,
                         svcclient::Method<Client, Req, Res> method) {
  // The step becomes part of a label such as "routinesvc: get routine". Any time limit has to come
  // in through ctx.
  return svcclient::Invoke(resolver, ctx, std::chrono::milliseconds(0),
                           "routinesvc: " + std::string(step), std::move(msg), method);
}

// Appends without clearing the target, so callers pass the lists of a message they have just
// created.
void EntriesToProto(const std::vector<PermissionEntry>& entries,
                    google::protobuf::RepeatedPtrField<v1::RoutinePermissionEntry>* out) {
  for (const auto& e : entries) {
    auto* p = out->Add();
    p->set_pattern(e.pattern);
    p->set_enabled(e.enabled);
    p->set_reason(e.reason);
  }
}

std::vector<PermissionEntry> EntriesFromProto(
    const google::protobuf::RepeatedPtrField<v1::RoutinePermissionEntry>& entries) {
  std::vector<PermissionEntry> out;
  // The values are matched by position and must follow the field order of PermissionEntry.
  for (const auto& e : entries) out.push_back({e.pattern(), e.enabled(), e.reason()});
  return out;
}

// Every field but the two times, which the service keeps.
v1::Routine RoutineToProto(const Routine& r) {
  v1::Routine out;
  out.set_id(r.id);
  out.set_project_root(r.project_root);
  out.set_name(r.name);
  out.set_description(r.description);
  out.set_instructions(r.instructions);
  // Calling mutable_permissions() marks the message as present even if nothing is set in it. The
  // test keeps "no permissions" distinct from "permissions with empty lists" on the way out.
  if (r.permissions) {
    auto* p = out.mutable_permissions();
    p->set_mode(r.permissions->mode);
    EntriesToProto(r.permissions->command_whitelist, p->mutable_command_whitelist());
    EntriesToProto(r.permissions->command_blacklist, p->mutable_command_blacklist());
    EntriesToProto(r.permissions->dir_whitelist, p->mutable_dir_whitelist());
    EntriesToProto(r.permissions->dir_blacklist, p->mutable_dir_blacklist());
  }
  out.set_enabled(r.enabled);
  out.set_default_enabled(r.default_enabled);
  return out;
}

// An absent message reads as the default instance: every field empty.
Routine RoutineFromProto(const v1::Routine& r) {
  Routine out{.id = r.id(),
              .project_root = r.project_root(),
              .name = r.name(),
              .description = r.description(),
              .instructions = r.instructions(),
              .permissions = std::nullopt,
              .enabled = r.enabled(),
              .default_enabled = r.default_enabled(),
              .created_at_ms = r.created_at_unix_ms(),
              .updated_at_ms = r.updated_at_unix_ms()};
  // permissions() returns an empty default when the field is absent, so only has_permissions() can
  // tell none from empty.
  if (r.has_permissions()) {
    const auto& p = r.permissions();
    // Filled by position, and the four lists have the same type: swapping two of them would still
    // compile but would turn an allowed list into a denied one.
    out.permissions = PermissionRules{
        p.mode(), EntriesFromProto(p.command_whitelist()), EntriesFromProto(p.command_blacklist()),
        EntriesFromProto(p.dir_whitelist()), EntriesFromProto(p.dir_blacklist())};
  }
  return out;
}

// Reads a missing or null list as empty. Null needs its own test because converting it to a vector
// would throw.
std::vector<PermissionEntry> EntriesFromJson(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<PermissionEntry>>();
}

}  // namespace

void to_json(base::Json& j, const PermissionEntry& e) {
  j = base::Json{{"pattern", e.pattern}, {"enabled", e.enabled}, {"reason", e.reason}};
}

void from_json(const base::Json& j, PermissionEntry& e) {
  e.pattern = j.value("pattern", "");
  // An entry without the key reads as disabled, so it has to be switched on explicitly.
  e.enabled = j.value("enabled", false);
  e.reason = j.value("reason", "");
}

void to_json(base::Json& j, const PermissionRules& p) {
  j = base::Json{{"mode", p.mode},
                 {"command_whitelist", p.command_whitelist},
                 {"command_blacklist", p.command_blacklist},
                 {"dir_whitelist", p.dir_whitelist},
                 {"dir_blacklist", p.dir_blacklist}};
}

void from_json(const base::Json& j, PermissionRules& p) {
  p.mode = j.value("mode", "");
  p.command_whitelist = EntriesFromJson(j, "command_whitelist");
  p.command_blacklist = EntriesFromJson(j, "command_blacklist");
  p.dir_whitelist = EntriesFromJson(j, "dir_whitelist");
  p.dir_blacklist = EntriesFromJson(j, "dir_blacklist");
}

void to_json(base::Json& j, const Routine& r) {
  // The permissions key is written even when there are none, as null, and from_json reads that
  // null back as none.
  j = base::Json{{"id", r.id},
                 {"project_root", r.project_root},
                 {"name", r.name},
                 {"description", r.description},
                 {"instructions", r.instructions},
                 {"permissions", r.permissions ? base::Json(*r.permissions) : base::Json(nullptr)},
                 {"enabled", r.enabled},
                 {"default_enabled", r.default_enabled},
                 {"created_at_ms", r.created_at_ms},
                 {"updated_at_ms", r.updated_at_ms}};
}

void from_json(const base::Json& j, Routine& r) {
  r.id = j.value("id", "");
  r.project_root = j.value("project_root", "");
  r.name = j.value("name", "");
  r.description = j.value("description", "");
  r.instructions = j.value("instructions", "");
  auto p = j.find("permissions");
  if (p != j.end() && !p->is_null()) {
    r.permissions = p->get<PermissionRules>();
  } else {
    // The target may be an object that already holds rules; without the reset they would survive
    // from its earlier contents.
    r.permissions.reset();
  }
  r.enabled = j.value("enabled", false);
  r.default_enabled = j.value("default_enabled", false);
  // The type of the default decides the type that value() returns. A plain 0 would read the number
  // as int, which is too small for current times in milliseconds.
  r.created_at_ms = j.value("created_at_ms", int64_t{0});
  r.updated_at_ms = j.value("updated_at_ms", int64_t{0});
}

std::string MergeRoutineInstructions(const std::vector<Routine>& routines) {
  std::string out;
  for (const auto& r : routines) {
    if (!r.enabled) continue;
    const std::string_view instructions = base::TrimSpace(r.instructions);
    // A routine with blank instructions adds nothing, not even its heading.
    if (instructions.empty()) continue;
    std::string name(base::TrimSpace(r.name));
    if (name.empty()) name = "未命名套路";
    const char* scope = base::TrimSpace(r.project_root).empty() ? "全局" : "本项目";
    // The separator goes in front of every section but the first, so skipped routines leave no
    // stray blank lines. With A enabled, B disabled and C enabled, the text is A's section, one
    // blank line, then C's.
    if (!out.empty()) out += "\n\n";
    out += "## 套路：" + name + "（" + scope + "）\n" + std::string(instructions);
  }
  return out;
}

Service::Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url,
                 std::chrono::milliseconds instructions_timeout)
    : resolver_("routinesvc", std::move(tokens), configured_url),
      instructions_timeout_(instructions_timeout) {}

// Shared by the interface's listing and the session's start; the context decides whether there is
// a deadline. It does not log, so each caller reports the failure in its own words.
base::Result<std::vector<Routine>> Service::List(const base::Context& ctx,
                                                 const std::string& project_root,
                                                 bool include_global) {
  v1::ListRoutinesRequest req;
  req.set_project_root(std::string(base::TrimSpace(project_root)));
  req.set_include_global(include_global);
  auto r = Invoke(resolver_, ctx, "list routines", std::move(req), &Client::ListRoutines);
  if (!r) return base::Fail(r.error());
  std::vector<Routine> out;
  for (const auto& routine : r->routines()) out.push_back(RoutineFromProto(routine));
  return out;
}

base::Result<std::vector<Routine>> Service::ListRoutines(const std::string& project_root,
                                                         bool include_global) {
  auto list = List(base::Context::Background(), project_root, include_global);
  // The failure is logged and also returned, so the interface can still show it.
  if (!list) Log().Warn("ListRoutines RPC failed", {logx::Err(list.error())});
  return list;
}

base::Result<Routine> Service::GetRoutine(const std::string& id) {
  v1::GetRoutineRequest req;
  req.set_id(std::string(base::TrimSpace(id)));
  auto r = Invoke(resolver_, base::Context::Background(), "get routine", std::move(req),
                  &Client::GetRoutine);
  if (!r) return base::Fail(r.error());
  // A reply that carries no routine becomes an empty Routine, not an error.
  return RoutineFromProto(r->routine());
}

base::Result<std::string> Service::UpsertRoutine(const Routine& routine) {
  v1::UpsertRoutineRequest req;
  *req.mutable_routine() = RoutineToProto(routine);
  auto r = Invoke(resolver_, base::Context::Background(), "upsert routine", std::move(req),
                  &Client::UpsertRoutine);
  if (!r) return base::Fail(r.error());
  // The id comes from the service's reply, not from the routine passed in.
  return r->id();
}

base::Status Service::DeleteRoutine(const std::string& id) {
  v1::DeleteRoutineRequest req;
  req.set_id(std::string(base::TrimSpace(id)));
  auto r = Invoke(resolver_, base::Context::Background(), "delete routine", std::move(req),
                  &Client::DeleteRoutine);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::SetRoutineEnabled(const std::string& id, bool enabled) {
  v1::SetRoutineEnabledRequest req;
  req.set_id(std::string(base::TrimSpace(id)));
  req.set_enabled(enabled);
  auto r = Invoke(resolver_, base::Context::Background(), "set routine enabled", std::move(req),
                  &Client::SetRoutineEnabled);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::string Service::EnabledRoutineInstructions(const std::string& project_root) {
  // A slow or absent service must not hold a session's start: the list gets a deadline.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), instructions_timeout_);
  // Global routines are included here, so the merged headings name each routine's scope.
  auto list = List(ctx, project_root, true);
  // Called before the result is examined, so the timed context is released on success and on
  // failure alike.
  cancel();
  if (!list) {
    Log().Warn("加载套路指令失败，本次会话按未配置套路处理",
               {{"project_root", project_root}, logx::Err(list.error())});
    // The caller cannot tell this from a project without routines; the warning above is the only
    // trace of the failure.
    return "";
  }
  return MergeRoutineInstructions(*list);
}

}  // namespace fenwyr::routinesvc
