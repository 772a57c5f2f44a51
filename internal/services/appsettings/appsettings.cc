/*
 * Reads and writes the interface's look and language in the row of "app_settings" whose id is 1,
 * and turns them into JSON and back. Each setter passes its own UPDATE to SetColumn, which binds
 * the value and the time. Nothing here inserts the row, so it has to exist beforehand. The
 * database is asked of the holder at each call, so after a swap the next call uses the new one.
 */
#include "internal/services/appsettings/appsettings.h"

#include "internal/base/timeutil.h"
#include "internal/storage/models.h"

namespace fenwyr::appsettings {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

void to_json(base::Json& j, const Snapshot& s) {
  j = base::Json{{"themeChoice", s.theme_choice},
                 {"customTheme", s.custom_theme},
                 {"localeChoice", s.locale_choice}};
}

void from_json(const base::Json& j, Snapshot& s) {
  s.theme_choice = j.value("themeChoice", "");
  s.custom_theme = j.value("customTheme", "");
  s.locale_choice = j.value("localeChoice", "");
}

Result<Snapshot> Service::Get(const base::Context& ctx) {
  auto row = storage::SelectOne<storage::AppSettings>(holder_.Current()->conn(),
                                                      R"(WHERE "id" = 1)", {}, ctx);
  if (!row) return Fail(row.error());
  // The query ran but found no row; callers can tell this from a failed query by kNotFound.
  if (!row->has_value()) return Fail(storage::kNotFound);
  const auto& r = **row;
  return Snapshot{r.theme_choice.value_or(""), r.custom_theme, r.locale_choice.value_or("")};
}

// `sql` must have two placeholders in this order: the value, then the time in Unix milliseconds.
// The number of changed rows is not looked at, so an update that finds no row still succeeds.
Status Service::SetColumn(const base::Context& ctx, std::string_view sql,
                          const std::string& value) {
  auto r = holder_.Current()->conn().Exec(sql, {value, base::NowUnixMs()}, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Service::SetThemeChoice(const base::Context& ctx, const std::string& choice) {
  return SetColumn(
      ctx, R"(UPDATE "app_settings" SET "theme_choice" = ?, "updated_at" = ? WHERE "id" = 1)",
      choice);
}

Status Service::SetCustomTheme(const base::Context& ctx, const std::string& theme) {
  return SetColumn(
      ctx, R"(UPDATE "app_settings" SET "custom_theme" = ?, "updated_at" = ? WHERE "id" = 1)",
      theme);
}

Status Service::ResetCustomTheme(const base::Context& ctx) { return SetCustomTheme(ctx, ""); }

Status Service::SetLocaleChoice(const base::Context& ctx, const std::string& choice) {
  return SetColumn(
      ctx, R"(UPDATE "app_settings" SET "locale_choice" = ?, "updated_at" = ? WHERE "id" = 1)",
      choice);
}

}  // namespace fenwyr::appsettings
