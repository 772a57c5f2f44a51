// The user's customisations kept as preference rows: the skill switches, slash commands and
// standing directives, and what a session start takes of them.

#include "internal/services/agentsvc/customisations.h"

#include <algorithm>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/routine_bridge.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/tools/skills/skills.h"
#include "internal/utils/logx/logx.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::agentsvc {
namespace {

// These keys name rows in the user's database: with a changed spelling the values already stored
// would no longer be found.
constexpr std::string_view kSkillsDisabledKey = "skills.disabled";
constexpr std::string_view kUserCommandsKey = "user.commands";
constexpr std::string_view kUserDirectivesKey = "user_directives";
constexpr size_t kMaxDirectivesBytes = 8000;
constexpr char kNoStorageHolder[] = "storage holder not initialized";

// Load, change and save of the skill switches run as one step.
base::Mutex g_skills_mu;
// Each change of the commands reads the list and writes it whole.
base::Mutex g_commands_mu;

// Returns shared ownership, so the database stays alive for as long as the caller works on its
// connection. A null holder and a holder without a current database give the same error.
base::Result<std::shared_ptr<storage::DB>> Database(storage::Holder* holder) {
  if (holder == nullptr) return base::Fail(kNoStorageHolder);
  auto db = holder->Current();
  if (db == nullptr) return base::Fail(kNoStorageHolder);
  return db;
}

// The stored text of a preference row; nullopt when there is none.
base::Result<std::optional<std::string>> ReadRow(storage::Holder* holder, std::string_view key) {
  auto db = Database(holder);
  if (!db) return base::Fail(db.error());
  return storage::GetPreference((*db)->conn(), key);
}

// A value that is not a JSON array of texts counts as nothing switched off.
std::vector<std::string> DecodeDisabled(const std::optional<std::string>& value) {
  std::vector<std::string> ids;
  if (!value || base::TrimSpace(*value).empty()) return ids;
  auto doc = base::ParseJSON(*value);
  if (!doc || !doc->is_array()) return ids;
  for (const auto& v : *doc) {
    // One entry of another type discards the whole list: ["a",7] reads as nothing switched off,
    // not as "a" alone.
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// An error here means the storage could not be read, unlike an unusable value, which reads as an
// empty list. The callers rely on the difference: ListSkills goes on without the switches,
// SetSkillEnabled stops before it writes.
base::Result<std::vector<std::string>> LoadDisabledSkills(storage::Holder* holder) {
  auto row = ReadRow(holder, kSkillsDisabledKey);
  if (!row) return base::Fail(row.error());
  return DecodeDisabled(*row);
}

base::Status SaveDisabledSkills(storage::Holder* holder, const std::vector<std::string>& ids) {
  auto db = Database(holder);
  if (!db) return base::Fail(db.error());
  // Created as an array explicitly, so that an empty list is stored as [] and not as null.
  base::Json list = base::Json::array();
  for (const auto& id : ids) list.push_back(id);
  return storage::UpsertPreference((*db)->conn(), kSkillsDisabledKey, base::WriteJSON(list));
}

// Strips blanks, one leading slash, then the blanks behind it: " / fix " becomes "/ fix", then "
// fix", then "fix". A second slash stays, so "//fix" gives "/fix", and "/" alone gives an empty
// name.
std::string NormalizeCommandName(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.starts_with("/")) name.remove_prefix(1);
  return std::string(base::TrimSpace(name));
}

// A missing, blank or unparsable row is an empty list and a success; a failed read of the storage
// is an error, which keeps the changing methods from writing a new list over commands they could
// not load.
base::Result<std::vector<UserCommandItem>> LoadUserCommands(storage::Holder* holder) {
  auto row = ReadRow(holder, kUserCommandsKey);
  if (!row) return base::Fail(row.error());
  std::vector<UserCommandItem> out;
  if (!*row || base::TrimSpace(**row).empty()) return out;
  auto doc = base::ParseJSON(**row);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::vector<UserCommandItem>{};
    UserCommandItem c;
    // Pairs each JSON key with the field it fills. An absent or null key leaves the field empty,
    // while a value of another type discards the whole list, as an entry that is not an object
    // does.
    for (auto [key, member] : {std::pair{"name", &UserCommandItem::name},
                               std::pair{"description", &UserCommandItem::description},
                               std::pair{"prompt", &UserCommandItem::prompt}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return std::vector<UserCommandItem>{};
      c.*member = it->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Status SaveUserCommands(storage::Holder* holder, const std::vector<UserCommandItem>& list) {
  auto db = Database(holder);
  if (!db) return base::Fail(db.error());
  base::Json arr = base::Json::array();
  // Converts through to_json for UserCommandItem, so the stored form is the one defined there.
  for (const auto& c : list) arr.push_back(c);
  // Only the value is replaced; the row's update time stays as the first write set it.
  auto r =
      (*db)->conn().Exec(R"(INSERT INTO "preferences" ("key","value","updated_at") VALUES (?,?,?) )"
                         R"(ON CONFLICT("key") DO UPDATE SET "value" = excluded."value")",
                         {std::string(kUserCommandsKey), base::WriteJSON(arr), base::NowUnixMs()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The directives under `key`: empty whenever they cannot be read.
std::string LoadDirectivesByKey(storage::Holder* holder, std::string_view key) {
  if (holder == nullptr) return "";
  auto row = ReadRow(holder, key);
  if (!row || !*row || base::TrimSpace(**row).empty()) return "";
  auto doc = base::ParseJSON(**row);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("text");
  if (it == doc->end() || !it->is_string()) return "";
  // Clamped on reading too, so the size limit holds for a row whatever wrote it.
  return ClampDirectivesText(it->get<std::string>());
}

base::Status SaveDirectivesByKey(storage::Holder* holder, std::string_view key,
                                 const std::string& project_root, const std::string& text) {
  // Only a null holder counts as running without storage. A holder that has no current database is
  // still an error, from the lookup below.
  if (holder == nullptr) return base::Ok();
  auto db = Database(holder);
  if (!db) return base::Fail(db.error());
  base::Json rec = base::Json::object();
  // The row's key holds just a hash of the root, so the readable path is kept beside the text.
  // Loading does not look at it.
  if (!project_root.empty()) rec["project_root"] = project_root;
  // An empty text is written like any other and reads back as empty, which is how directives are
  // cleared; the row itself stays.
  rec["text"] = ClampDirectivesText(text);
  return storage::UpsertPreference((*db)->conn(), key, base::WriteJSON(rec));
}

}  // namespace

void to_json(base::Json& j, const SkillItem& s) {
  j = base::Json{{"id", s.id},
                 {"name", s.name},
                 {"description", s.description},
                 {"commands", s.commands},
                 {"enabled", s.enabled}};
}

// Also the stored form of the "user.commands" row. LoadUserCommands looks for these same three
// keys, so the two have to change together.
void to_json(base::Json& j, const UserCommandItem& c) {
  j = base::Json{{"name", c.name}, {"description", c.description}, {"prompt", c.prompt}};
}

std::string ProjectUserDirectivesKey(std::string_view project_root) {
  // Just the surrounding blanks are evened out: " /work/a " and "/work/a" share a row, but
  // "/work/a/" gets one of its own.
  return "user_directives_p:" + crypto::SHA256Hex(base::TrimSpace(project_root)).substr(0, 32);
}

std::string ClampDirectivesText(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() <= kMaxDirectivesBytes) return std::string(text);
  // text[cut] is the first byte to be dropped, and it exists because the text is longer than the
  // limit. If a three-byte character fills bytes 7999 to 8001, text[8000] is a continuation byte,
  // so the cut moves back to 7999 and the character is dropped whole.
  size_t cut = kMaxDirectivesBytes;
  // Never inside a UTF-8 sequence: back up over continuation bytes to the sequence's start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The cut can leave blanks at the new end. Trimming them also means that clamping a clamped text
  // changes nothing, which matters because directives are clamped both on saving and on loading.
  return std::string(base::TrimSpace(text.substr(0, cut)));
}

// Does not clamp the result: two texts of 8000 bytes each merge into 16002 with the blank line
// between them.
std::string MergeUserDirectives(std::string_view global, std::string_view project) {
  global = base::TrimSpace(global);
  project = base::TrimSpace(project);
  if (global.empty()) return std::string(project);
  if (project.empty()) return std::string(global);
  return std::string(global) + "\n\n" + std::string(project);
}

// ---- skills ----------------------------------------------------------------------------------

base::Result<std::vector<SkillItem>> UserCustomisations::ListSkills(
    const std::string& project_root) {
  if (project_root.empty()) return base::Fail("agentsvc: project root is empty");
  skills::SkillRegistry registry;
  const auto found = registry.ScanSkills(project_root);
  std::vector<std::string> disabled;
  // Unreadable switches do not fail the listing: the problem is logged and the skills are shown as
  // enabled.
  if (auto loaded = LoadDisabledSkills(holder_.get())) {
    disabled = std::move(*loaded);
  } else {
    Log().Warn("load disabled skills failed", {logx::Err(loaded.error())});
  }
  std::vector<SkillItem> out;
  for (const auto& s : found) {
    // The disabled list serves all projects, so it may hold ids that this scan did not find; they
    // have no effect here.
    const bool off = std::find(disabled.begin(), disabled.end(), s.id) != disabled.end();
    out.push_back({s.id, s.name, s.description, s.commands, !off});
  }
  return out;
}

base::Status UserCustomisations::SetSkillEnabled(const std::string& skill_id, bool enabled) {
  if (skill_id.empty()) return base::Fail("agentsvc: skill id is empty");
  // Held from the load to the save. Otherwise two calls could read the same list, and the later
  // save would undo the other's change.
  base::MutexLock lock(g_skills_mu);
  auto loaded = LoadDisabledSkills(holder_.get());
  if (!loaded) return base::Fail(loaded.error());
  std::vector<std::string> ids = std::move(*loaded);
  const auto it = std::find(ids.begin(), ids.end(), skill_id);
  // Enabling removes every copy of the id, and disabling adds it only when absent, so repeated
  // calls add no duplicates. If the switch already stands as asked, the list is written back
  // unchanged.
  if (enabled && it != ids.end()) {
    ids.erase(std::remove(ids.begin(), ids.end(), skill_id), ids.end());
  } else if (!enabled && it == ids.end()) {
    ids.push_back(skill_id);
  }
  return SaveDisabledSkills(holder_.get(), ids);
}

// ---- commands --------------------------------------------------------------------------------

base::Result<std::vector<UserCommandItem>> UserCustomisations::ListUserCommands() {
  auto list = LoadUserCommands(holder_.get());
  if (!list) return base::Fail(list.error());
  // Sorts the returned copy only; the row keeps the order in which commands were added. Names
  // compare by byte, so "Zoo" comes before "apple", and equal names keep their stored order.
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

base::Status UserCustomisations::SaveUserCommand(const std::string& name,
                                                 const std::string& description,
                                                 const std::string& prompt) {
  const std::string normalized = NormalizeCommandName(name);
  if (normalized.empty()) return base::Fail("agentsvc: command name is empty");
  base::MutexLock lock(g_commands_mu);
  auto list = LoadUserCommands(holder_.get());
  if (!list) return base::Fail(list.error());
  // A command of this name is overwritten in place without a refusal; StoreUserCommand is the one
  // that reports a taken name.
  auto it =
      std::find_if(list->begin(), list->end(), [&](const auto& c) { return c.name == normalized; });
  if (it != list->end()) {
    it->description = description;
    it->prompt = prompt;
  } else {
    list->push_back({normalized, description, prompt});
  }
  return SaveUserCommands(holder_.get(), *list);
}

// The name is normalised as on saving, so "/fix" and "fix" delete the same command. Deleting a
// name that is not in the list succeeds.
base::Status UserCustomisations::DeleteUserCommand(const std::string& name) {
  const std::string normalized = NormalizeCommandName(name);
  if (normalized.empty()) return base::Fail("agentsvc: command name is empty");
  base::MutexLock lock(g_commands_mu);
  auto list = LoadUserCommands(holder_.get());
  if (!list) return base::Fail(list.error());
  std::erase_if(*list, [&](const auto& c) { return c.name == normalized; });
  return SaveUserCommands(holder_.get(), *list);
}

base::Status UserCustomisations::StoreUserCommand(const std::string& original,
                                                  const std::string& name,
                                                  const std::string& description,
                                                  const std::string& prompt) {
  const std::string from = NormalizeCommandName(original);
  const std::string to = NormalizeCommandName(name);
  if (to.empty()) return base::Fail("agentsvc: command name is empty");
  base::MutexLock lock(g_commands_mu);
  auto list = LoadUserCommands(holder_.get());
  if (!list) return base::Fail(list.error());
  // Looks a name up in the loaded list and gives end() when it is absent. The iterators stay valid
  // because the list grows only in the last step before the save.
  const auto named = [&](const std::string& n) {
    return std::find_if(list->begin(), list->end(), [&](const auto& c) { return c.name == n; });
  };
  // An unchanged name is let through, since the match would be the edited command itself. Changing
  // "fix" to "review" is refused if "review" exists, and so is a new command "review", because
  // `from` is then empty and differs from it.
  if (to != from && named(to) != list->end()) {
    return base::Fail("agentsvc: a command named \"" + to + "\" already exists");
  }
  // The edited command keeps its place; one that is gone meanwhile is saved anew.
  auto it = from.empty() ? list->end() : named(from);
  // With the list "a", "fix", "z", renaming "fix" to "review" gives "a", "review", "z". For a new
  // command the iterator is end() and the entry goes to the back.
  if (it != list->end()) {
    *it = {to, description, prompt};
  } else {
    list->push_back({to, description, prompt});
  }
  return SaveUserCommands(holder_.get(), *list);
}

// ---- directives and routines -----------------------------------------------------------------

std::string UserCustomisations::GetGlobalUserDirectives() {
  return LoadDirectivesByKey(holder_.get(), kUserDirectivesKey);
}

base::Status UserCustomisations::SetGlobalUserDirectives(const std::string& text) {
  // The empty project root keeps the "project_root" field out of the global row.
  return SaveDirectivesByKey(holder_.get(), kUserDirectivesKey, "", text);
}

std::string UserCustomisations::GetProjectUserDirectives(const std::string& project_root) {
  return LoadDirectivesByKey(holder_.get(), ProjectUserDirectivesKey(project_root));
}

base::Status UserCustomisations::SetProjectUserDirectives(const std::string& project_root,
                                                          const std::string& text) {
  // Trimmed just as the key function trims it, so the path in the row is exactly the one its key
  // was made from.
  return SaveDirectivesByKey(holder_.get(), ProjectUserDirectivesKey(project_root),
                             std::string(base::TrimSpace(project_root)), text);
}

std::string UserCustomisations::GetMergedUserDirectives(const std::string& project_root) {
  return UserDirectivesForProject(project_root);
}

std::string UserCustomisations::UserDirectivesForProject(const std::string& project_root) {
  // The two texts are loaded separately, and each reads as empty on a failure, so a problem with
  // one row still leaves the other's directives in force.
  return MergeUserDirectives(GetGlobalUserDirectives(), GetProjectUserDirectives(project_root));
}

std::string UserCustomisations::RoutineInstructionsForProject(const std::string& project_root) {
  // Without a routine bridge there are no instructions, which callers see as the same empty text
  // as a project that has none.
  if (routines_ == nullptr) return "";
  return std::string(base::TrimSpace(routines_->EnabledRoutineInstructions(project_root)));
}

}  // namespace fenwyr::agentsvc
