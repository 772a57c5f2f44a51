#pragma once

// The user's customisations: skill switches, slash commands and standing directives.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace fenwyr::agentsvc {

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

// "user_directives_p:" and the first 16 bytes of the SHA-256 of the trimmed root, in hex.
std::string ProjectUserDirectivesKey(std::string_view project_root);
// Trimmed, cut to at most 8000 bytes at a character boundary, trimmed again.
std::string ClampDirectivesText(std::string_view text);
// Both trimmed; joined by a blank line when both are present.
std::string MergeUserDirectives(std::string_view global, std::string_view project);

}  // namespace fenwyr::agentsvc
