/*
 * Stores projects and their workspace rules, and turns database rows into the structs and JSON
 * handed to the interface. Service methods take the current database from the holder, run their
 * statements and pass rows through small converters that replace null columns with plain defaults.
 * The three rule tables share one templated list and one templated delete. Projects are deleted
 * through a single cascade, used both by RemoveProject and by ListProjects, which drops rows lying
 * in the client's own folders while it reads. The timeline is derived from the tool executions on
 * request and is not stored.
 */
#include "internal/services/projectsvc/projectsvc.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/storage/models.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::projectsvc {
namespace {

logx::Logger Log() { return logx::For("projectsvc"); }

// ListProjects tells refusals apart by their text, so this one must stay different from
// kHoldsStateDir for such rows to be dropped.
constexpr char kInstallRefusal[] =
    "project root must not be inside the client install directory or update cache";

// A null status becomes an empty text and a null retention becomes 0, so readers of Project cannot
// tell null from a stored empty value.
Project ToProject(const storage::Project& row) {
  return Project{.id = row.id,
                 .name = row.name,
                 .path = row.path,
                 .status = row.status.value_or(""),
                 .default_model_family = row.default_model_family,
                 .ignore_patterns = row.ignore_patterns,
                 .snapshot_retention = row.snapshot_retention.value_or(0),
                 .risk_count = row.risk_count,
                 .session_count = row.session_count,
                 .last_diagnosed_at = row.last_diagnosed_at,
                 .created_at = row.created_at,
                 .updated_at = row.updated_at};
}

// The values are matched to AuthRule's fields by position. All four are strings, so reordering the
// fields there would still compile and silently swap them.
AuthRule ToAuthRule(const storage::WorkspaceAuthRule& row) {
  return {row.id, row.project_id, row.tool_name, row.mode.value_or("")};
}

// A null `enabled` column reads as a disabled rule.
CommandRule ToCommandRule(const storage::WorkspaceCommandRule& row) {
  return {row.id, row.project_id, row.command, row.arg_pattern, row.enabled.value_or(false)};
}

SensitivePolicy ToSensitivePolicy(const storage::WorkspaceSensitivePolicy& row) {
  return {row.id, row.project_id, row.pattern, row.action.value_or("")};
}

// Reads the rows of one rule table that belong to a project and converts each. `Row` picks the
// table and `convert` the output type. A project without rules, or an unknown id, gives an empty
// list rather than an error, and the clause asks for no particular order.
template <class Row, class Out, class Convert>
base::Result<std::vector<Out>> ListFor(const storage::DB& db, const base::Context& ctx,
                                       const std::string& project_id, Convert convert) {
  auto rows = storage::Select<Row>(db.conn(), R"(WHERE "project_id" = ?)", {project_id}, ctx);
  if (!rows) return base::Fail(rows.error());
  std::vector<Out> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(convert(row));
  return out;
}

// Deletes one rule when both its id and its project match, so a rule id paired with another
// project's id removes nothing. The row count is not looked at: a rule that is already gone counts
// as success.
template <class Row>
base::Status RemoveRule(const storage::DB& db, const base::Context& ctx,
                        const std::string& project_id, const std::string& rule_id) {
  // A table name cannot be a bound parameter, so it is quoted into the text; both ids are bound.
  const std::string sql = "DELETE FROM " + storage::QuoteIdent(storage::Def<Row>().schema.table) +
                          R"( WHERE "id" = ? AND "project_id" = ?)";
  auto n = db.conn().Exec(sql, {rule_id, project_id}, ctx);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// Removes the projects and their rules in one transaction; their history and tool executions
// stay.
base::Status DeleteProjectsCascade(const storage::DB& db, const base::Context& ctx,
                                   const std::vector<std::string>& ids) {
  // With nothing to delete, no transaction is opened.
  if (ids.empty()) return base::Ok();
  // Each statement takes the project id as its one parameter, which lets a single loop run them
  // all. The rules go before the projects they refer to; a new table keyed by project belongs
  // above the last entry.
  static constexpr const char* kStatements[] = {
      R"(DELETE FROM "workspace_auth_rules" WHERE "project_id" = ?)",
      R"(DELETE FROM "workspace_command_rules" WHERE "project_id" = ?)",
      R"(DELETE FROM "workspace_sensitive_policies" WHERE "project_id" = ?)",
      R"(DELETE FROM "projects" WHERE "id" = ?)",
  };
  return db.conn().Transaction(
      [&](storage::Tx& tx) -> base::Status {
        // Statements are the outer loop, so two ids make eight deletes: six on the rule tables,
        // then two on projects. The first failure ends both loops and hands its error to the
        // transaction.
        for (const char* sql : kStatements) {
          for (const auto& id : ids) {
            if (auto n = tx.Exec(sql, {id}, ctx); !n) return base::Fail(n.error());
          }
        }
        return base::Ok();
      },
      ctx);
}

}  // namespace

// The camelCase keys are what the interface reads. They are spelled out here, so renaming a C++
// field leaves them unchanged, while changing a key changes the interface's contract.
void to_json(base::Json& j, const Project& p) {
  j = base::Json{{"id", p.id},
                 {"name", p.name},
                 {"path", p.path},
                 {"status", p.status},
                 {"defaultModelFamily", p.default_model_family},
                 {"ignorePatterns", p.ignore_patterns},
                 {"snapshotRetention", p.snapshot_retention},
                 {"riskCount", p.risk_count},
                 {"sessionCount", p.session_count},
                 {"lastDiagnosedAt", p.last_diagnosed_at},
                 {"createdAt", p.created_at},
                 {"updatedAt", p.updated_at}};
}

void to_json(base::Json& j, const AuthRule& r) {
  j = base::Json{
      {"id", r.id}, {"projectId", r.project_id}, {"toolName", r.tool_name}, {"mode", r.mode}};
}

void to_json(base::Json& j, const CommandRule& r) {
  j = base::Json{{"id", r.id},
                 {"projectId", r.project_id},
                 {"command", r.command},
                 {"argPattern", r.arg_pattern},
                 {"enabled", r.enabled}};
}

void to_json(base::Json& j, const SensitivePolicy& p) {
  j = base::Json{
      {"id", p.id}, {"projectId", p.project_id}, {"pattern", p.pattern}, {"action", p.action}};
}

// The project and the rule lists are converted by the overloads above, so a field added to one of
// those types shows up here once its own overload writes it.
void to_json(base::Json& j, const WorkspaceConfig& c) {
  j = base::Json{{"project", c.project},
                 {"authRules", c.auth_rules},
                 {"commandRules", c.command_rules},
                 {"sensitiveRules", c.sensitive_rules}};
}

void to_json(base::Json& j, const TimelineEvent& e) {
  j = base::Json{{"id", e.id},         {"type", e.type},
                 {"title", e.title},   {"description", e.description},
                 {"status", e.status}, {"timestamp", e.timestamp}};
}

// The three dots count toward the limit: 160 bytes come back whole, while 161 bytes become the
// first 157 plus "...", again 160.
std::string Truncate(std::string_view summary) {
  if (summary.size() <= kSummaryBytes) return std::string(summary);
  return std::string(summary.substr(0, kSummaryBytes - 3)) + "...";
}

// The install folder and update cache are tested first, so a path that is also in or around a
// state directory gets the install text. AddProject refuses on any non-empty answer; ListProjects
// makes an exception for one of them.
std::string Service::ClientOwnedRefusal(const std::vector<std::string>& state_dirs,
                                        const std::string& path) const {
  if (IsClientOwnedProjectRoot(path)) return kInstallRefusal;
  return StateDirRefusal(state_dirs, path);
}

// Checks run from the cheapest to the most involved, and the row is written after they have all
// passed. The path is stored in absolute form, so a relative one is fixed to the working directory
// at the time of the call.
base::Result<Project> Service::AddProject(const base::Context& ctx, const std::string& name,
                                          const std::string& path) {
  if (name.empty()) return base::Fail("project name required");
  if (path.empty()) return base::Fail("project path required");
  auto abs = AbsPath(path);
  if (!abs) return base::Fail(base::Error::Wrap("resolve path", abs.error()));
  struct stat st {};
  // stat follows links, so a link to a folder passes this step and the next; the comparison with
  // the canonical path is what catches it.
  if (::stat(abs->c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("path does not exist", errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("path is not a directory");
  std::error_code ec;
  auto real = std::filesystem::canonical(*abs, ec);
  // The link may be any element, not just the last: if "/w/link" points to "/w/src", then
  // "/w/link/app" resolves to "/w/src/app" and is refused.
  if (!ec && real.string() != *abs) {
    return base::Fail("project root must be real path, not symlink");
  }
  auto db = holder_.Current();
  // Here a folder that merely holds a state directory is refused too, whereas ListProjects leaves
  // such a row alone once it is registered.
  if (auto refusal = ClientOwnedRefusal(ClientStateDirs(), *abs); !refusal.empty()) {
    return base::Fail(refusal);
  }
  storage::Project row{.id = base::NewID(), .name = name, .path = *abs};
  if (auto s = storage::Insert(db->conn(), row, ctx); !s) {
    return base::Fail(base::Error::Wrap("save project", s.error()));
  }
  // Only what the caller gave and the id; the stored defaults show on the next read.
  return Project{.id = row.id, .name = name, .path = *abs};
}

// Lists the registered projects and, as a side effect, deletes those whose path now lies in a
// folder of the client's own. The check is repeated on every call because rows may have been
// stored before a folder became the client's.
base::Result<std::vector<Project>> Service::ListProjects(const base::Context& ctx) {
  auto db = holder_.Current();
  auto rows = storage::Select<storage::Project>(db->conn(), "", {}, ctx);
  if (!rows) return base::Fail(base::Error::Wrap("list projects", rows.error()));
  std::vector<Project> out;
  std::vector<std::string> owned_ids;
  // Collected for the log entry; the deletion itself works by id.
  base::Json owned_paths = base::Json::array();
  // Resolved once for the whole listing, since this touches the file system and the answer is the
  // same for every row.
  const auto state_dirs = ClientStateDirs();
  for (const auto& row : *rows) {
    // Only a row inside the client's own folders goes; one that merely holds them (a home folder
    // registered by an older build) is the user's registration and stays.
    const std::string refusal = ClientOwnedRefusal(state_dirs, row.path);
    // With a state directory "/home/u/state", a row for "/home/u/state/x" is dropped and one for
    // "/home/u" stays. The test compares texts, so StateDirRefusal has to return the constant
    // unaltered.
    if (!refusal.empty() && refusal != kHoldsStateDir) {
      owned_ids.push_back(row.id);
      owned_paths.push_back(row.path);
      continue;
    }
    out.push_back(ToProject(row));
  }
  if (!owned_ids.empty()) {
    const int64_t count = static_cast<int64_t>(owned_ids.size());
    // A failed cleanup is logged and does not fail the listing. The rows are already left out of
    // the result, and the next call finds them and tries again.
    if (auto s = DeleteProjectsCascade(*db, ctx, owned_ids); !s) {
      Log().Warn("remove client-owned project rows failed",
                 {{"count", count}, {"paths", owned_paths}, logx::Err(s.error())});
    } else {
      Log().Info("removed client-owned project rows", {{"count", count}, {"paths", owned_paths}});
    }
  }
  return out;
}

// The result has two layers: the outer one fails when the read fails, the inner one is empty when
// no row has this id. Both come back as errors under the same "get project" prefix, the second
// wrapping kNotFound.
base::Result<Project> Service::GetProject(const base::Context& ctx, const std::string& id) {
  auto db = holder_.Current();
  auto row = storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "id" = ?)", {id}, ctx);
  if (!row) return base::Fail(base::Error::Wrap("get project", row.error()));
  if (!*row) return base::Fail(base::Error::Wrap("get project", storage::kNotFound));
  return ToProject(**row);
}

// Overwrites all five editable columns at once, so a caller changing one must pass the current
// values of the others; an empty text is stored as such, not taken as "keep". The path cannot be
// changed here, which leaves AddProject as the place where it is checked. An unknown id updates
// nothing and still succeeds.
base::Status Service::UpdateProject(const base::Context& ctx, const std::string& id,
                                    const std::string& name, const std::string& status,
                                    const std::string& default_model_family,
                                    const std::string& ignore_patterns,
                                    int64_t snapshot_retention) {
  auto db = holder_.Current();
  auto n = db->conn().Exec(
      R"(UPDATE "projects" SET "name" = ?, "status" = ?, "default_model_family" = ?,)"
      R"( "ignore_patterns" = ?, "snapshot_retention" = ?, "updated_at" = ? WHERE "id" = ?)",
      {name, status, default_model_family, ignore_patterns, snapshot_retention, base::NowUnixMs(),
       id},
      ctx);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// Uses the cascade with a list of one, so the project's rules go with it. An unknown id deletes
// nothing and returns success.
base::Status Service::RemoveProject(const base::Context& ctx, const std::string& id) {
  return DeleteProjectsCascade(*holder_.Current(), ctx, {id});
}

base::Result<WorkspaceConfig> Service::GetWorkspaceConfig(const base::Context& ctx,
                                                          const std::string& id) {
  // Taken once and kept, so the project and its three lists are read from the same database.
  auto db = holder_.Current();
  auto row = storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "id" = ?)", {id}, ctx);
  if (!row) return base::Fail(base::Error::Wrap("get project", row.error()));
  // An unknown id has to be caught here, because ListFor would answer it with three empty lists.
  if (!*row) return base::Fail(base::Error::Wrap("get project", storage::kNotFound));
  WorkspaceConfig cfg{.project = ToProject(**row)};
  // A list that cannot be read fails the whole read: an empty list would claim "no rules".
  auto auth = ListFor<storage::WorkspaceAuthRule, AuthRule>(*db, ctx, id, ToAuthRule);
  if (!auth) return base::Fail(base::Error::Wrap("list auth rules", auth.error()));
  auto commands = ListFor<storage::WorkspaceCommandRule, CommandRule>(*db, ctx, id, ToCommandRule);
  if (!commands) return base::Fail(base::Error::Wrap("list command rules", commands.error()));
  auto sensitive =
      ListFor<storage::WorkspaceSensitivePolicy, SensitivePolicy>(*db, ctx, id, ToSensitivePolicy);
  if (!sensitive) {
    return base::Fail(base::Error::Wrap("list sensitive policies", sensitive.error()));
  }
  // Filled in after all three reads have succeeded, so a partly filled configuration is not
  // returned.
  cfg.auth_rules = std::move(*auth);
  cfg.command_rules = std::move(*commands);
  cfg.sensitive_rules = std::move(*sensitive);
  return cfg;
}

base::Result<AuthRule> Service::AddAuthRule(const base::Context& ctx, const std::string& project_id,
                                            const std::string& tool_name, const std::string& mode) {
  storage::WorkspaceAuthRule row{
      .id = base::NewID(), .project_id = project_id, .tool_name = tool_name};
  // An empty mode leaves the row's own default in place instead of overwriting it with an empty
  // text.
  if (!mode.empty()) row.mode = mode;
  if (auto s = storage::Insert(holder_.Current()->conn(), row, ctx); !s) {
    return base::Fail(base::Error::Wrap("add auth rule", s.error()));
  }
  // Built from the row just inserted, without a second read; a mode still null there comes back as
  // an empty text.
  return ToAuthRule(row);
}

base::Status Service::RemoveAuthRule(const base::Context& ctx, const std::string& project_id,
                                     const std::string& rule_id) {
  return RemoveRule<storage::WorkspaceAuthRule>(*holder_.Current(), ctx, project_id, rule_id);
}

base::Result<std::vector<AuthRule>> Service::ListAuthRules(const base::Context& ctx,
                                                           const std::string& project_id) {
  return ListFor<storage::WorkspaceAuthRule, AuthRule>(*holder_.Current(), ctx, project_id,
                                                       ToAuthRule);
}

// A new rule starts enabled, and UpdateCommandRule is the way to switch it off. Unlike an auth
// rule's mode, an empty `arg_pattern` is written as given.
base::Result<CommandRule> Service::AddCommandRule(const base::Context& ctx,
                                                  const std::string& project_id,
                                                  const std::string& command,
                                                  const std::string& arg_pattern) {
  storage::WorkspaceCommandRule row{.id = base::NewID(),
                                    .project_id = project_id,
                                    .command = command,
                                    .arg_pattern = arg_pattern,
                                    .enabled = true};
  if (auto s = storage::Insert(holder_.Current()->conn(), row, ctx); !s) {
    return base::Fail(base::Error::Wrap("add command rule", s.error()));
  }
  return ToCommandRule(row);
}

base::Status Service::RemoveCommandRule(const base::Context& ctx, const std::string& project_id,
                                        const std::string& rule_id) {
  return RemoveRule<storage::WorkspaceCommandRule>(*holder_.Current(), ctx, project_id, rule_id);
}

// Changes the enabled flag and the update time, nothing else; a different command or pattern takes
// a removal and a new rule. As with removal, both ids must match, and a pair that matches no row
// succeeds without effect.
base::Status Service::UpdateCommandRule(const base::Context& ctx, const std::string& project_id,
                                        const std::string& rule_id, bool enabled) {
  auto n = holder_.Current()->conn().Exec(
      R"(UPDATE "workspace_command_rules" SET "enabled" = ?, "updated_at" = ?)"
      R"( WHERE "id" = ? AND "project_id" = ?)",
      {storage::Bool(enabled), base::NowUnixMs(), rule_id, project_id}, ctx);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<std::vector<CommandRule>> Service::ListCommandRules(const base::Context& ctx,
                                                                 const std::string& project_id) {
  return ListFor<storage::WorkspaceCommandRule, CommandRule>(*holder_.Current(), ctx, project_id,
                                                             ToCommandRule);
}

base::Result<SensitivePolicy> Service::AddSensitivePolicy(const base::Context& ctx,
                                                          const std::string& project_id,
                                                          const std::string& pattern,
                                                          const std::string& action) {
  storage::WorkspaceSensitivePolicy row{
      .id = base::NewID(), .project_id = project_id, .pattern = pattern};
  // Handled like the mode of an auth rule: an empty action keeps the row's default.
  if (!action.empty()) row.action = action;
  if (auto s = storage::Insert(holder_.Current()->conn(), row, ctx); !s) {
    return base::Fail(base::Error::Wrap("add sensitive policy", s.error()));
  }
  return ToSensitivePolicy(row);
}

base::Status Service::RemoveSensitivePolicy(const base::Context& ctx, const std::string& project_id,
                                            const std::string& policy_id) {
  return RemoveRule<storage::WorkspaceSensitivePolicy>(*holder_.Current(), ctx, project_id,
                                                       policy_id);
}

base::Result<std::vector<SensitivePolicy>> Service::ListSensitivePolicies(
    const base::Context& ctx, const std::string& project_id) {
  return ListFor<storage::WorkspaceSensitivePolicy, SensitivePolicy>(*holder_.Current(), ctx,
                                                                     project_id, ToSensitivePolicy);
}

// Returns a project's most recent executions, newest first, so the limit cuts off the oldest ones.
base::Result<std::vector<ToolExecutionInfo>> Service::ListToolExecutions(
    const base::Context& ctx, const std::string& project_id, int64_t limit) {
  if (project_id.empty()) return base::Fail("project id required");
  // A limit out of range falls back to the default and is not clamped: 200 is kept, but 201 gives
  // 50, as do 0 and negative values.
  if (limit < 1 || limit > kMaxToolExecutions) limit = kDefaultToolExecutions;
  auto rows = storage::Select<storage::ToolExecution>(
      holder_.Current()->conn(), R"(WHERE "project_id" = ? ORDER BY "created_at" DESC LIMIT ?)",
      {project_id, limit}, ctx);
  if (!rows) return base::Fail(base::Error::Wrap("list tool executions", rows.error()));
  // Moves the rows out of the result, which is about to go away, instead of copying them.
  return std::move(*rows);
}

// Maps executions one to one onto events, so the limit rule, the newest-first order and the
// refusal of an empty project id all come from ListToolExecutions. Its error already names the
// failed step and is passed on without another prefix.
base::Result<std::vector<TimelineEvent>> Service::ListTimelineEvents(const base::Context& ctx,
                                                                     const std::string& project_id,
                                                                     int64_t limit) {
  auto executions = ListToolExecutions(ctx, project_id, limit);
  if (!executions) return base::Fail(executions.error());
  std::vector<TimelineEvent> out;
  out.reserve(executions->size());
  for (const auto& e : *executions) {
    // The event keeps the execution's id, which lets the two be matched. A target path is
    // preferred as the description and is shown whole; the result summary stands in when there is
    // no path, and it alone is shortened.
    out.push_back(
        {.id = e.id,
         .type = "tool_call",
         .title = e.tool_name,
         .description = e.target_path.empty() ? Truncate(e.result_summary) : e.target_path,
         .status = e.result_success ? "ok" : "error",
         .timestamp = e.created_at});
  }
  return out;
}

}  // namespace fenwyr::projectsvc

namespace fenwyr::storage {

// Carries the arguments and the result summary at full length, unlike the timeline event made from
// the same row.
void to_json(base::Json& j, const ToolExecution& t) {
  j = base::Json{{"id", t.id},
                 {"sessionId", t.session_id},
                 {"projectId", t.project_id},
                 {"toolName", t.tool_name},
                 {"targetPath", t.target_path},
                 {"argsJson", t.args_json},
                 {"resultSuccess", t.result_success},
                 {"resultSummary", t.result_summary},
                 {"durationMs", t.duration_ms},
                 {"authzResult", t.authz_result},
                 {"truncated", t.truncated},
                 {"createdAt", t.created_at}};
}

}  // namespace fenwyr::storage
