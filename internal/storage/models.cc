/*
 * Maps record structs to SQLite tables and builds the SQL that reads and writes them. Each Def
 * specialization lists columns beside the struct members that hold them, and Make splits that list
 * into a schema and a member table with matching indexes. The typed row helpers walk both in step,
 * take their statements from the builders below and fill unset fields through DefaultText and
 * DefaultInt. Registry gathers the schemas that AutoMigrate creates, so on a new database
 * AutoMigrate must run before rows are read or written. The preference functions carry their own
 * SQL instead of using the builders.
 */
#include "internal/storage/models.h"

#include <sqlite3.h>

#include <charconv>

namespace fenwyr::storage {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// GetPreference does not return this: a missing key comes back as an empty optional, and the
// caller decides whether that is a failure.
const base::Error kNotFound = base::Error::Sentinel("record not found");

namespace {

constexpr TimeRole kCreated = TimeRole::kCreated;
constexpr TimeRole kUpdated = TimeRole::kUpdated;

// Picks the column type from the member's C++ type, so the two cannot drift apart. An optional
// maps to the same type as its content. Whatever is neither text nor bool becomes an integer,
// int32_t included.
template <class T>
constexpr ColType TypeOf() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return ColType::kText;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    return ColType::kBool;
  } else {
    return ColType::kInteger;
  }
}

template <class M>
struct Field {
  Column column;
  Member<M> member;
};

// Pairs a column with its member; M and T are deduced from the member pointer. `def` is a piece of
// SQL, so a text default carries its own single quotes ("'active'") while a number does not
// ("30").
template <class M, class T>
Field<M> F(std::string_view name, T M::*ptr, unsigned flags = 0, std::string_view def = "",
           TimeRole time = TimeRole::kNone, std::string_view check = "") {
  return Field<M>{Column{name, TypeOf<T>(), flags, def, time, check}, ptr};
}

// Both vectors grow in the same pass, which keeps schema.columns[i] matched to members[i]. Insert,
// Update and Select index them together, so a column pushed to one alone would shift values into
// the wrong fields.
template <class M>
ModelDef<M> Make(std::string_view table, std::initializer_list<Field<M>> fields,
                 const std::vector<CompositeIndex>& indexes = {}) {
  ModelDef<M> d;
  d.schema.table = table;
  d.schema.indexes = indexes;
  for (const auto& f : fields) {
    d.schema.columns.push_back(f.column);
    d.members.push_back(f.member);
  }
  return d;
}

constexpr unsigned kPK = kPrimaryKey;
constexpr unsigned kNN = kNotNull;

}  // namespace

// As in the other specializations, the definition is a function-local static: it is built on the
// first call and the reference stays valid afterwards, which lets Registry keep a pointer to its
// schema. The primary key on "key" is also what the ON CONFLICT clause of UpsertPreference relies
// on.
template <>
const ModelDef<Preference>& Def<Preference>() {
  using M = Preference;
  static const auto d = Make<M>("preferences", {
                                                   F("key", &M::key, kPK),
                                                   F("value", &M::value, kNN),
                                                   F("updated_at", &M::updated_at, 0, "", kUpdated),
                                               });
  return d;
}

template <>
const ModelDef<AppSettings>& Def<AppSettings>() {
  using M = AppSettings;
  // The check "id = 1" confines the table to a single row. custom_theme is a plain string without
  // a default, so an unset one is stored as empty text, not NULL.
  static const auto d = Make<M>(
      "app_settings", {
                          F("id", &M::id, kPK | kAutoIncrement, "", TimeRole::kNone, "id = 1"),
                          F("theme_choice", &M::theme_choice, kNN, "'system'"),
                          F("custom_theme", &M::custom_theme),
                          F("locale_choice", &M::locale_choice, kNN, "'auto'"),
                          F("updated_at", &M::updated_at, 0, "", kUpdated),
                      });
  return d;
}

template <>
const ModelDef<Project>& Def<Project>() {
  using M = Project;
  // snapshot_retention is an optional, so an unset value is stored as 30 while an explicit 0 stays
  // 0. last_diagnosed_at has no time role: Insert leaves its 0 alone instead of stamping the
  // current time.
  static const auto d =
      Make<M>("projects", {
                              F("id", &M::id, kPK),
                              F("name", &M::name, kNN),
                              F("path", &M::path, kNN),
                              F("created_at", &M::created_at, 0, "", kCreated),
                              F("updated_at", &M::updated_at, 0, "", kUpdated),
                              F("status", &M::status, kNN, "'active'"),
                              F("default_model_family", &M::default_model_family),
                              F("ignore_patterns", &M::ignore_patterns),
                              F("snapshot_retention", &M::snapshot_retention, 0, "30"),
                              F("risk_count", &M::risk_count, 0, "0"),
                              F("session_count", &M::session_count, 0, "0"),
                              F("last_diagnosed_at", &M::last_diagnosed_at, 0, "0"),
                          });
  return d;
}

template <>
const ModelDef<DiagnosisGoal>& Def<DiagnosisGoal>() {
  using M = DiagnosisGoal;
  // kNullable makes Load store NULL for an unset parent_id or completed_at; without it they would
  // be filled with an empty string and 0. "order" is an SQL keyword, so the column works only
  // because the builders quote names, and a handwritten suffix must quote it too.
  static const auto d =
      Make<M>("diagnosis_goals", {
                                     F("id", &M::id, kPK),
                                     F("session_id", &M::session_id, kNN | kIndex),
                                     F("parent_id", &M::parent_id, kIndex | kNullable),
                                     F("title", &M::title, kNN),
                                     F("description", &M::description),
                                     F("status", &M::status, kNN | kIndex, "'PENDING'"),
                                     F("order", &M::order, 0, "0"),
                                     F("evidence", &M::evidence),
                                     F("created_at", &M::created_at, 0, "", kCreated),
                                     F("completed_at", &M::completed_at, kNullable),
                                 });
  return d;
}

template <>
const ModelDef<WorkspaceAuthRule>& Def<WorkspaceAuthRule>() {
  using M = WorkspaceAuthRule;
  // An unset mode is written into the record as always_ask during Insert, so the caller sees the
  // stored value afterwards.
  static const auto d =
      Make<M>("workspace_auth_rules", {
                                          F("id", &M::id, kPK),
                                          F("project_id", &M::project_id, kNN | kIndex),
                                          F("tool_name", &M::tool_name, kNN),
                                          F("mode", &M::mode, kNN, "'always_ask'"),
                                          F("created_at", &M::created_at, 0, "", kCreated),
                                          F("updated_at", &M::updated_at, 0, "", kUpdated),
                                      });
  return d;
}

template <>
const ModelDef<WorkspaceCommandRule>& Def<WorkspaceCommandRule>() {
  using M = WorkspaceCommandRule;
  // enabled is an optional because a plain bool could not tell "not set" from false. Unset becomes
  // true through DefaultInt, and an explicit false is kept.
  static const auto d =
      Make<M>("workspace_command_rules", {
                                             F("id", &M::id, kPK),
                                             F("project_id", &M::project_id, kNN | kIndex),
                                             F("command", &M::command, kNN),
                                             F("arg_pattern", &M::arg_pattern),
                                             F("enabled", &M::enabled, 0, "true"),
                                             F("created_at", &M::created_at, 0, "", kCreated),
                                             F("updated_at", &M::updated_at, 0, "", kUpdated),
                                         });
  return d;
}

template <>
const ModelDef<WorkspaceSensitivePolicy>& Def<WorkspaceSensitivePolicy>() {
  using M = WorkspaceSensitivePolicy;
  // No unique index covers project_id and pattern, so the schema accepts several policies for one
  // project, even with the same pattern.
  static const auto d =
      Make<M>("workspace_sensitive_policies", {
                                                  F("id", &M::id, kPK),
                                                  F("project_id", &M::project_id, kNN | kIndex),
                                                  F("pattern", &M::pattern, kNN),
                                                  F("action", &M::action, kNN, "'redact'"),
                                                  F("created_at", &M::created_at, 0, "", kCreated),
                                                  F("updated_at", &M::updated_at, 0, "", kUpdated),
                                              });
  return d;
}

template <>
const ModelDef<DismissedAnnouncement>& Def<DismissedAnnouncement>() {
  using M = DismissedAnnouncement;
  // The unique index makes a second row for the same announcement fail, even under a new id.
  // dismissed_at has the created role, so Insert fills a 0 with the current time and Update does
  // not restamp it.
  static const auto d = Make<M>("dismissed_announcements",
                                {
                                    F("id", &M::id, kPK),
                                    F("announcement_id", &M::announcement_id, kNN | kUniqueIndex),
                                    F("dismissed_at", &M::dismissed_at, 0, "", kCreated),
                                });
  return d;
}

template <>
const ModelDef<ToolExecution>& Def<ToolExecution>() {
  using M = ToolExecution;
  // truncated and result_success are plain bools, so Insert binds whatever they hold; the "false"
  // default matters just for rows written without naming that column.
  static const auto d =
      Make<M>("tool_executions", {
                                     F("id", &M::id, kPK),
                                     F("session_id", &M::session_id, kNN | kIndex),
                                     F("project_id", &M::project_id, kIndex),
                                     F("tool_name", &M::tool_name, kNN),
                                     F("target_path", &M::target_path),
                                     F("args_json", &M::args_json),
                                     F("result_success", &M::result_success, kNN),
                                     F("result_summary", &M::result_summary),
                                     F("duration_ms", &M::duration_ms, kNN),
                                     F("authz_result", &M::authz_result),
                                     F("truncated", &M::truncated, 0, "false"),
                                     F("created_at", &M::created_at, kIndex, "", kCreated),
                                 });
  return d;
}

template <>
const ModelDef<DiagnosisHistorySession>& Def<DiagnosisHistorySession>() {
  using M = DiagnosisHistorySession;
  // Only status and source are filled from defaults when unset. The id columns are plain strings,
  // so a session without a parent holds an empty parent_session_id, and a query for such sessions
  // has to compare with '' rather than test IS NULL.
  static const auto d = Make<M>("diagnosis_history_sessions",
                                {
                                    F("id", &M::id, kPK),
                                    F("server_session_id", &M::server_session_id, kIndex),
                                    F("parent_session_id", &M::parent_session_id, kIndex),
                                    F("project_id", &M::project_id, kIndex),
                                    F("project_root", &M::project_root, kIndex),
                                    F("title", &M::title),
                                    F("prompt", &M::prompt),
                                    F("status", &M::status, kNN | kIndex, "'active'"),
                                    F("model_family", &M::model_family),
                                    F("reasoning_effort", &M::reasoning_effort),
                                    F("source", &M::source, kNN, "'client'"),
                                    F("created_at", &M::created_at, kIndex, "", kCreated),
                                    F("updated_at", &M::updated_at, kIndex, "", kUpdated),
                                    F("ended_at", &M::ended_at, 0, "0"),
                                });
  return d;
}

template <>
const ModelDef<DiagnosisHistoryMessage>& Def<DiagnosisHistoryMessage>() {
  using M = DiagnosisHistoryMessage;
  // session_id has no index flag of its own because the composite index starts with it: SQLite can
  // use that index both to find a session's messages and to return them in seq order.
  static const auto d = Make<M>("diagnosis_history_messages",
                                {
                                    F("id", &M::id, kPK),
                                    F("session_id", &M::session_id, kNN),
                                    F("role", &M::role, kNN),
                                    F("content", &M::content),
                                    F("content_blocks_json", &M::content_blocks_json),
                                    F("round_no", &M::round_no, 0, "0"),
                                    F("seq", &M::seq, kNN),
                                    F("created_at", &M::created_at, kIndex, "", kCreated),
                                },
                                {{"idx_diag_hist_msg_session_seq", {"session_id", "seq"}, false}});
  return d;
}

template <>
const ModelDef<DiagnosisContextSummary>& Def<DiagnosisContextSummary>() {
  using M = DiagnosisContextSummary;
  // summarized is an int32_t in the record but an integer column like the others; Load widens it
  // to 64 bits and Store narrows it again.
  static const auto d =
      Make<M>("diagnosis_context_summaries",
              {
                  F("id", &M::id, kPK),
                  F("session_id", &M::session_id, kNN),
                  F("compact_seq", &M::compact_seq, kNN),
                  F("action", &M::action, kNN),
                  F("summary", &M::summary, kNN),
                  F("summarized", &M::summarized, 0, "0"),
                  F("edited", &M::edited, 0, "false"),
                  F("created_at", &M::created_at, kIndex, "", kCreated),
              },
              {{"idx_diag_ctx_summary_session_seq", {"session_id", "compact_seq"}, true}});
  return d;
}

template <>
const ModelDef<LegacyAuthRow>& Def<LegacyAuthRow>() {
  using M = LegacyAuthRow;
  // This definition is not in Registry, so AutoMigrate does not create auth_states and
  // FindDescriptor returns null for it. It exists so that the typed helpers can work on a table
  // that is already there.
  static const auto d = Make<M>(
      "auth_states", {
                         F("id", &M::id, kPK | kAutoIncrement, "", TimeRole::kNone, "id = 1"),
                         F("user_id", &M::user_id),
                         F("email", &M::email),
                         F("server_url", &M::server_url),
                         F("access_jwt_enc", &M::access_jwt_enc),
                         F("refresh_token_enc", &M::refresh_token_enc),
                         F("device_label", &M::device_label),
                         F("device_fingerprint", &M::device_fingerprint),
                         F("trust_level", &M::trust_level, 0, "'degraded'"),
                         F("salt", &M::salt),
                         F("last_verified_at", &M::last_verified_at),
                         F("created_at", &M::created_at, 0, "", kCreated),
                         F("updated_at", &M::updated_at, 0, "", kUpdated),
                     });
  return d;
}

// The order here is the order of migration. A new model needs an entry as well as a Def, or its
// table is not created. The strings are the struct name, the table name and a label key; the bool
// marks the table as clearable, which is false for the settings, history session and history
// message tables. The table name is repeated from Make, so a rename must change both.
const std::vector<TableDescriptor>& Registry() {
  static const std::vector<TableDescriptor> r = {
      {"Preference", "preferences", "preferences", true, &Def<Preference>().schema},
      {"AppSettings", "app_settings", "appSettings", false, &Def<AppSettings>().schema},
      {"Project", "projects", "projects", true, &Def<Project>().schema},
      {"DiagnosisGoal", "diagnosis_goals", "diagnosisGoals", true, &Def<DiagnosisGoal>().schema},
      {"WorkspaceAuthRule", "workspace_auth_rules", "workspaceAuthRules", true,
       &Def<WorkspaceAuthRule>().schema},
      {"WorkspaceCommandRule", "workspace_command_rules", "workspaceCommandRules", true,
       &Def<WorkspaceCommandRule>().schema},
      {"WorkspaceSensitivePolicy", "workspace_sensitive_policies", "workspaceSensitivePolicies",
       true, &Def<WorkspaceSensitivePolicy>().schema},
      {"DismissedAnnouncement", "dismissed_announcements", "dismissedAnnouncements", true,
       &Def<DismissedAnnouncement>().schema},
      {"ToolExecution", "tool_executions", "toolExecutions", true, &Def<ToolExecution>().schema},
      {"DiagnosisHistorySession", "diagnosis_history_sessions", "diagnosisHistorySessions", false,
       &Def<DiagnosisHistorySession>().schema},
      {"DiagnosisHistoryMessage", "diagnosis_history_messages", "diagnosisHistoryMessages", false,
       &Def<DiagnosisHistoryMessage>().schema},
      {"DiagnosisContextSummary", "diagnosis_context_summaries", "diagnosisContextSummaries", true,
       &Def<DiagnosisContextSummary>().schema},
  };
  return r;
}

const TableDescriptor* FindDescriptor(std::string_view table) {
  for (const auto& d : Registry()) {
    // The pointer leads into the static vector, which does not change after it is built, so
    // callers may keep it.
    if (d.table == table) return &d;
  }
  return nullptr;
}

Status AutoMigrate(Conn& conn) {
  for (const auto& d : Registry()) {
    // The first failure ends the loop, so later tables are not attempted. No transaction is opened
    // here; tables before the failing one have already been through Migrate.
    if (auto s = Migrate(conn, *d.schema); !s) return s;
  }
  return Ok();
}

namespace internal {

// Turns the SQL literal into the text a record should hold: "'system'" has 8 characters, and
// substr(1, 6) leaves system. An empty default gives an empty string. Quotes doubled inside a
// literal are not undone, so text defaults should avoid them.
std::string DefaultText(const Column& c) {
  std::string_view v = c.default_sql;
  // The size test keeps size() - 2 from wrapping around for a default shorter than two characters.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

int64_t DefaultInt(const Column& c) {
  // from_chars reads digits only, so "true" needs its own case. "false" and an empty default fail
  // to parse and leave n at 0, which is the value wanted; "30" gives 30.
  if (c.default_sql == "true") return 1;
  int64_t n = 0;
  std::from_chars(c.default_sql.data(), c.default_sql.data() + c.default_sql.size(), n);
  return n;
}

// `include` needs an entry for each column. Insert clears the one for an auto-increment key left
// at 0, so SQLite picks the id: for AppSettings this gives four names and four marks, without
// "id". Insert skips the same column in its arguments, which keeps marks and values in step.
std::string InsertSQL(const TableSchema& s, const std::vector<bool>& include) {
  std::string cols;
  std::string marks;
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (!include[i]) continue;
    // Testing cols rather than i matters when the first column is skipped; otherwise the list
    // would begin with a comma.
    if (!cols.empty()) {
      cols += ",";
      marks += ",";
    }
    cols += QuoteIdent(s.columns[i].name);
    marks += "?";
  }
  return "INSERT INTO " + QuoteIdent(s.table) + " (" + cols + ") VALUES (" + marks + ")";
}

// Splits the columns into assignments and key conditions. For Preference the result sets "value"
// and "updated_at", then matches "key", so the marks run value, updated_at, key. Update appends
// its key values after the others to fit this order. A model needs a primary key column, or
// nothing would follow WHERE.
std::string UpdateSQL(const TableSchema& s) {
  std::string sets;
  std::string where;
  for (const auto& c : s.columns) {
    std::string& out = c.Has(kPrimaryKey) ? where : sets;
    if (!out.empty()) out += c.Has(kPrimaryKey) ? " AND " : ",";
    out += QuoteIdent(c.name) + " = ?";
  }
  return "UPDATE " + QuoteIdent(s.table) + " SET " + sets + " WHERE " + where;
}

// Names the columns instead of using *, so result column i belongs to members[i] even if the table
// on disk has its columns in another order. An empty suffix reads the whole table.
std::string SelectSQL(const TableSchema& s, std::string_view suffix) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += QuoteIdent(s.columns[i].name);
  }
  sql += " FROM " + QuoteIdent(s.table);
  // The suffix enters the statement as it is, so variable values belong in bound arguments, not in
  // this text.
  if (!suffix.empty()) sql += " " + std::string(suffix);
  return sql;
}

}  // namespace internal

Result<std::optional<std::string>> GetPreference(Querier& conn, std::string_view key,
                                                 const base::Context& ctx) {
  auto v = conn.QueryValue(R"(SELECT "value" FROM "preferences" WHERE "key" = ?)",
                           {std::string(key)}, ctx);
  if (!v) return Fail(v.error());
  // An empty optional stays distinct from a stored empty string, so callers can tell "never set"
  // from "set to nothing".
  if (!v->has_value()) return std::optional<std::string>();
  // A value that is not text, such as NULL, is returned as an empty string rather than an error.
  const auto* s = std::get_if<std::string>(&**v);
  return std::optional<std::string>(s ? *s : std::string());
}

Status UpsertPreference(Querier& conn, std::string_view key, std::string_view value,
                        const base::Context& ctx) {
  // One statement covers both cases, so no other writer can slip in between a lookup and the
  // write. "excluded" is the row the insert tried to add, so the update takes its value and time.
  // The time is passed here because this path bypasses Load, which stamps records elsewhere.
  auto r = conn.Exec(R"(INSERT INTO "preferences" ("key","value","updated_at") VALUES (?,?,?) )"
                     R"(ON CONFLICT("key") DO UPDATE SET "value" = excluded."value", )"
                     R"("updated_at" = excluded."updated_at")",
                     {std::string(key), std::string(value), base::NowUnixMs()}, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace fenwyr::storage
