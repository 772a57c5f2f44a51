#pragma once

// The user's customisations: skill switches, slash commands and standing directives, each kept
// as a preference row, and the project's routines. UserCustomisations owns their bound methods and
// what a session start takes of them; it holds the record's store and routine bridge, both set
// before the record is shared, and no lock of the record (the skill switches' read, change and
// write run under a process-wide lock of their own).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage

namespace fenwyr::agentsvc {

class RoutineBridge;

// One skill of a project as the interface shows it.
struct SkillItem {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> commands;
  bool enabled = true;
  bool operator==(const SkillItem&) const = default;
};
void to_json(base::Json& j, const SkillItem& s);

// A named prompt the interface offers as a slash command.
struct UserCommandItem {
  std::string name;
  std::string description;
  std::string prompt;
  bool operator==(const UserCommandItem&) const = default;
};
void to_json(base::Json& j, const UserCommandItem& c);

class UserCustomisations {
 public:
  // `holder` may be null: lists are empty, setters of directives store nothing and succeed.
  explicit UserCustomisations(std::shared_ptr<storage::Holder> holder)
      : holder_(std::move(holder)) {}
  // Wiring, before the record is shared.
  void SetRoutineBridge(std::shared_ptr<RoutineBridge> bridge) { routines_ = std::move(bridge); }
  const std::shared_ptr<RoutineBridge>& Routines() const { return routines_; }

  // The skills of a project with their switches; the switched-off ids are kept for all projects in
  // the preference "skills.disabled".
  base::Result<std::vector<SkillItem>> ListSkills(const std::string& project_root);
  base::Status SetSkillEnabled(const std::string& skill_id, bool enabled);

  // The user's slash commands ("user.commands"), listed by name.
  base::Result<std::vector<UserCommandItem>> ListUserCommands();
  base::Status SaveUserCommand(const std::string& name, const std::string& description,
                               const std::string& prompt);
  base::Status DeleteUserCommand(const std::string& name);
  // Saves the command edited from `original` (empty for a new one) in one write: a rename takes
  // the old name's place, and a name another command holds is refused rather than written over.
  base::Status StoreUserCommand(const std::string& original, const std::string& name,
                                const std::string& description, const std::string& prompt);

  // Standing instructions for every session, and for the sessions of one project. Getters read
  // problems as an empty text; without storage a setter stores nothing and succeeds.
  std::string GetGlobalUserDirectives();
  base::Status SetGlobalUserDirectives(const std::string& text);
  std::string GetProjectUserDirectives(const std::string& project_root);
  base::Status SetProjectUserDirectives(const std::string& project_root, const std::string& text);
  std::string GetMergedUserDirectives(const std::string& project_root);

  // What a session start sends of the user's directives and the project's routines.
  std::string UserDirectivesForProject(const std::string& project_root);
  std::string RoutineInstructionsForProject(const std::string& project_root);

 private:
  const std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<RoutineBridge> routines_;
};

// "user_directives_p:" and the first 16 bytes of the SHA-256 of the trimmed root, in hex.
std::string ProjectUserDirectivesKey(std::string_view project_root);
// Trimmed, cut to at most 8000 bytes at a character boundary, trimmed again.
std::string ClampDirectivesText(std::string_view text);
// Both trimmed; joined by a blank line when both are present.
std::string MergeUserDirectives(std::string_view global, std::string_view project);

}  // namespace fenwyr::agentsvc
