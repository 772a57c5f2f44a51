#pragma once

// The record types of the store, their tables, the model registry and the typed row helpers.
//
// A field with a default other than its zero value is a std::optional: left unset, the insert
// stores the default; set (to false, 0 or "" included), it is stored as given. Nullable columns are
// optionals too, stored as NULL when unset. Created and updated time columns left at 0 receive the
// current time in Unix milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/storage/schema.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::storage {

struct Preference {
  std::string key;
  std::string value;
  int64_t updated_at = 0;
};

struct AppSettings {
  int64_t id = 0;
  std::optional<std::string> theme_choice;  // default "system"
  std::string custom_theme;
  std::optional<std::string> locale_choice;  // default "auto"
  int64_t updated_at = 0;
};

struct Project {
  std::string id;
  std::string name;
  std::string path;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> status;  // default "active"
  std::string default_model_family;
  std::string ignore_patterns;
  std::optional<int64_t> snapshot_retention;  // default 30
  int64_t risk_count = 0;
  int64_t session_count = 0;
  int64_t last_diagnosed_at = 0;
};

struct DiagnosisGoal {
  std::string id;
  std::string session_id;
  std::optional<std::string> parent_id;  // NULL when absent
  std::string title;
  std::string description;
  std::optional<std::string> status;  // default "PENDING"
  int64_t order = 0;
  std::string evidence;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;  // NULL when absent
};

struct WorkspaceAuthRule {
  std::string id;
  std::string project_id;
  std::string tool_name;
  std::optional<std::string> mode;  // default "always_ask"
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct WorkspaceCommandRule {
  std::string id;
  std::string project_id;
  std::string command;
  std::string arg_pattern;
  std::optional<bool> enabled;  // default true
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct WorkspaceSensitivePolicy {
  std::string id;
  std::string project_id;
  std::string pattern;
  std::optional<std::string> action;  // default "redact"
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct DismissedAnnouncement {
  std::string id;
  std::string announcement_id;
  int64_t dismissed_at = 0;
};

struct ToolExecution {
  std::string id;
  std::string session_id;
  std::string project_id;
  std::string tool_name;
  std::string target_path;
  std::string args_json;
  bool result_success = false;
  std::string result_summary;
  int64_t duration_ms = 0;
  std::string authz_result;
  bool truncated = false;
  int64_t created_at = 0;
};

struct DiagnosisHistorySession {
  std::string id;
  std::string server_session_id;
  std::string parent_session_id;
  std::string project_id;
  std::string project_root;
  std::string title;
  std::string prompt;
  std::optional<std::string> status;  // default "active"
  std::string model_family;
  std::string reasoning_effort;
  std::optional<std::string> source;  // default "client"
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t ended_at = 0;
};

struct DiagnosisHistoryMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string content_blocks_json;
  int64_t round_no = 0;
  int64_t seq = 0;
  int64_t created_at = 0;
};

struct DiagnosisContextSummary {
  std::string id;
  std::string session_id;
  int64_t compact_seq = 0;
  std::string action;
  std::string summary;
  int32_t summarized = 0;
  bool edited = false;
  int64_t created_at = 0;
};

// The sign-in row of older clients: read and cleared, never created.
struct LegacyAuthRow {
  int64_t id = 0;
  std::string user_id;
  std::string email;
  std::string server_url;
  std::string access_jwt_enc;
  std::string refresh_token_enc;
  std::string device_label;
  std::string device_fingerprint;
  std::optional<std::string> trust_level;  // default "degraded"
  std::string salt;
  int64_t last_verified_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// ---- model definitions ----

template <class M>
using Member =
    std::variant<std::string M::*, std::optional<std::string> M::*, int64_t M::*,
                 std::optional<int64_t> M::*, int32_t M::*, bool M::*, std::optional<bool> M::*>;

// A model's table: schema.columns[i] is stored in members[i].
template <class M>
struct ModelDef {
  TableSchema schema;
  std::vector<Member<M>> members;
};

template <class M>
const ModelDef<M>& Def();

template <>
const ModelDef<Preference>& Def<Preference>();
template <>
const ModelDef<AppSettings>& Def<AppSettings>();
template <>
const ModelDef<Project>& Def<Project>();
template <>
const ModelDef<DiagnosisGoal>& Def<DiagnosisGoal>();
template <>
const ModelDef<WorkspaceAuthRule>& Def<WorkspaceAuthRule>();
template <>
const ModelDef<WorkspaceCommandRule>& Def<WorkspaceCommandRule>();
template <>
const ModelDef<WorkspaceSensitivePolicy>& Def<WorkspaceSensitivePolicy>();
template <>
const ModelDef<DismissedAnnouncement>& Def<DismissedAnnouncement>();
template <>
const ModelDef<ToolExecution>& Def<ToolExecution>();
template <>
const ModelDef<DiagnosisHistorySession>& Def<DiagnosisHistorySession>();
template <>
const ModelDef<DiagnosisHistoryMessage>& Def<DiagnosisHistoryMessage>();
template <>
const ModelDef<DiagnosisContextSummary>& Def<DiagnosisContextSummary>();
template <>
const ModelDef<LegacyAuthRow>& Def<LegacyAuthRow>();

// ---- model registry ----

struct TableDescriptor {
  std::string_view model;
  std::string_view table;
  std::string_view label_key;
  bool clearable;
  const TableSchema* schema;
};

// The twelve migrated tables in migration order.
const std::vector<TableDescriptor>& Registry();
// Exact, case-sensitive match on the registry's table names.
const TableDescriptor* FindDescriptor(std::string_view table);
// Migrates every registry table in order.
base::Status AutoMigrate(Conn& conn);

// ---- typed row helpers ----

namespace internal {

// Default value of a column parsed from its SQL literal.
std::string DefaultText(const Column& c);
int64_t DefaultInt(const Column& c);

template <class M>
Value Load(M& rec, const Column& col, const Member<M>& member, int64_t now, bool fill) {
  return std::visit(
      [&](auto ptr) -> Value {
        auto& field = rec.*ptr;
        using F = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string>) {
          return field;
        } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
          if (!field && fill && !col.Has(kNullable)) field = DefaultText(col);
          return field ? Value(*field) : Value(Null{});
        } else if constexpr (std::is_same_v<F, int64_t>) {
          if (field == 0 && fill && col.time != TimeRole::kNone) field = now;
          return field;
        } else if constexpr (std::is_same_v<F, std::optional<int64_t>>) {
          if (!field && fill && !col.Has(kNullable)) field = DefaultInt(col);
          return field ? Value(*field) : Value(Null{});
        } else if constexpr (std::is_same_v<F, int32_t>) {
          return int64_t{field};
        } else if constexpr (std::is_same_v<F, bool>) {
          return Bool(field);
        } else {
          if (!field && fill && !col.Has(kNullable)) field = DefaultInt(col) != 0;
          return field ? Bool(*field) : Value(Null{});
        }
      },
      member);
}

template <class M>
void Store(M& rec, const Member<M>& member, const Stmt& st, int col) {
  std::visit(
      [&](auto ptr) {
        auto& field = rec.*ptr;
        using F = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string>) {
          field = st.Text(col);
        } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
          field = st.IsNull(col) ? std::nullopt : std::optional<std::string>(st.Text(col));
        } else if constexpr (std::is_same_v<F, int64_t>) {
          field = st.Int(col);
        } else if constexpr (std::is_same_v<F, std::optional<int64_t>>) {
          field = st.IsNull(col) ? std::nullopt : std::optional<int64_t>(st.Int(col));
        } else if constexpr (std::is_same_v<F, int32_t>) {
          field = static_cast<int32_t>(st.Int(col));
        } else if constexpr (std::is_same_v<F, bool>) {
          field = st.Int(col) != 0;
        } else {
          field = st.IsNull(col) ? std::nullopt : std::optional<bool>(st.Int(col) != 0);
        }
      },
      member);
}

std::string InsertSQL(const TableSchema& s, const std::vector<bool>& include);
std::string UpdateSQL(const TableSchema& s);
std::string SelectSQL(const TableSchema& s, std::string_view suffix);

}  // namespace internal

// Inserts `rec`, filling defaults and time stamps into it first. An auto-increment key left at 0 is
// assigned by SQLite and read back.
template <class M>
base::Status Insert(Querier& conn, M& rec, const base::Context& ctx = {}) {
  const auto& def = Def<M>();
  const int64_t now = base::NowUnixMs();
  Args args;
  std::vector<bool> include;
  const Member<M>* auto_key = nullptr;
  for (size_t i = 0; i < def.members.size(); ++i) {
    const Column& col = def.schema.columns[i];
    Value v = internal::Load(rec, col, def.members[i], now, true);
    if (col.Has(kAutoIncrement) && v == Value(int64_t{0})) {
      auto_key = &def.members[i];
      include.push_back(false);
      continue;
    }
    include.push_back(true);
    args.push_back(std::move(v));
  }
  auto st = conn.Prepare(internal::InsertSQL(def.schema, include), ctx);
  if (!st) return base::Fail(st.error());
  if (auto s = st->Bind(args); !s) return s;
  if (auto s = st->Run(); !s) return s;
  if (auto_key != nullptr) {
    const int64_t id = st->LastInsertRowID();
    std::visit(
        [&](auto ptr) {
          if constexpr (std::is_same_v<std::remove_reference_t<decltype(rec.*ptr)>, int64_t>) {
            rec.*ptr = id;
          }
        },
        *auto_key);
  }
  return base::Ok();
}

// Writes every column of `rec` into the row with its primary key; updated time columns become now.
// Returns the number of rows changed (0 when there is no such row).
template <class M>
base::Result<int64_t> Update(Querier& conn, M& rec, const base::Context& ctx = {}) {
  const auto& def = Def<M>();
  const int64_t now = base::NowUnixMs();
  Args sets;
  Args keys;
  for (size_t i = 0; i < def.members.size(); ++i) {
    const Column& col = def.schema.columns[i];
    if (col.time == TimeRole::kUpdated) {
      std::visit(
          [&](auto ptr) {
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(rec.*ptr)>, int64_t>) {
              rec.*ptr = now;
            }
          },
          def.members[i]);
    }
    Value v = internal::Load(rec, col, def.members[i], now, false);
    (col.Has(kPrimaryKey) ? keys : sets).push_back(std::move(v));
  }
  sets.insert(sets.end(), keys.begin(), keys.end());
  return conn.Exec(internal::UpdateSQL(def.schema), sets, ctx);
}

// Reads the rows that `suffix` selects ("WHERE \"session_id\" = ? ORDER BY \"seq\"", a constant of
// the caller, with its values in `args`).
template <class M>
base::Result<std::vector<M>> Select(Querier& conn, std::string_view suffix, const Args& args = {},
                                    const base::Context& ctx = {}) {
  const auto& def = Def<M>();
  auto st = conn.Prepare(internal::SelectSQL(def.schema, suffix), ctx);
  if (!st) return base::Fail(st.error());
  if (auto s = st->Bind(args); !s) return base::Fail(s.error());
  std::vector<M> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    M rec{};
    for (size_t i = 0; i < def.members.size(); ++i) {
      internal::Store(rec, def.members[i], *st, static_cast<int>(i));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The first row that `suffix` selects, or nullopt.
template <class M>
base::Result<std::optional<M>> SelectOne(Querier& conn, std::string_view suffix, const Args& args = {},
                                         const base::Context& ctx = {}) {
  auto rows = Select<M>(conn, suffix, args, ctx);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<M>();
  return std::optional<M>(std::move(rows->front()));
}

// A read by key that found no row, for callers that treat that as a failure.
extern const base::Error kNotFound;

// Preference rows: one row per key; a write is an upsert that never touches other keys.
base::Result<std::optional<std::string>> GetPreference(Querier& conn, std::string_view key,
                                                       const base::Context& ctx = {});
base::Status UpsertPreference(Querier& conn, std::string_view key, std::string_view value,
                              const base::Context& ctx = {});

}  // namespace fenwyr::storage
