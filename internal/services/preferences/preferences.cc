/*
 * Stores preferences as key and value rows and converts an Entry to and from JSON. The methods
 * fetch the current database from holder_ for each operation instead of keeping a connection.
 * Storage errors go back to the caller.
 */
#include "internal/services/preferences/preferences.h"

#include "internal/base/strings.h"
#include "internal/storage/models.h"

namespace fenwyr::preferences {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

void to_json(base::Json& j, const Entry& e) { j = base::Json{{"key", e.key}, {"value", e.value}}; }

void from_json(const base::Json& j, Entry& e) {
  e.key = j.value("key", "");
  e.value = j.value("value", "");
}

Result<std::string> Service::Get(const base::Context& ctx, const std::string& key) {
  // Trimming serves only this check; the key is used as given, so " a" and "a" are different
  // preferences.
  if (base::TrimSpace(key).empty()) return Fail("key required");
  auto v = storage::GetPreference(holder_.Current()->conn(), key, ctx);
  if (!v) return Fail(v.error());
  // An absent key reads as "", which callers cannot tell from a stored empty value.
  return v->value_or("");
}

Status Service::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (base::TrimSpace(key).empty()) return Fail("key required");
  return storage::UpsertPreference(holder_.Current()->conn(), key, value, ctx);
}

Result<std::vector<Entry>> Service::List(const base::Context& ctx) {
  auto rows = storage::Select<storage::Preference>(holder_.Current()->conn(), "", {}, ctx);
  if (!rows) return Fail(rows.error());
  std::vector<Entry> out;
  for (auto& r : *rows) out.push_back(Entry{std::move(r.key), std::move(r.value)});
  return out;
}

Status Service::Delete(const base::Context& ctx, const std::string& key) {
  // Deleting a key that has no row still succeeds, as the statement then simply matches nothing.
  auto r =
      holder_.Current()->conn().Exec(R"(DELETE FROM "preferences" WHERE "key" = ?)", {key}, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Service::Reset(const base::Context& ctx) {
  auto r = holder_.Current()->conn().Exec(R"(DELETE FROM "preferences" WHERE 1 = 1)", {}, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace fenwyr::preferences
