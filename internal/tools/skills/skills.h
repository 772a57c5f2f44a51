#pragma once

// The skills a project carries: one folder each under .claude/skills, whose SKILL.md names and
// describes the skill in its front matter. Every file is reached through the path guard, so a
// skill that is a link, or leads outside the project or into a place where secrets live, is not
// read.

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::skills {

struct SkillInfo {
  std::string id;  // the folder name
  std::string name;
  std::string description;
  std::vector<std::string> commands;  // each beginning with "/"
  bool enabled = true;

  bool operator==(const SkillInfo&) const = default;
};

class SkillRegistry {
 public:
  // The skills of `project_root` in folder-name order; each is also kept under its id. A project
  // without skills, or whose skills folder cannot be read, gives an empty list.
  std::vector<SkillInfo> ScanSkills(const std::string& project_root);

  const std::map<std::string, SkillInfo>& skills() const { return skills_; }

 private:
  std::map<std::string, SkillInfo> skills_;
};

// The ids of ScanSkills over a fresh registry, in the same order.
std::vector<std::string> ScanSkillIDs(const std::string& project_root);

// The skill of folder `id` as its SKILL.md's front matter describes it: "name:" and
// "description:" lines between the first two "---" lines; a missing name is the id, a missing
// description "Skill: <id>".
SkillInfo ParseSkillFrontmatter(const std::string& id, std::istream& file);

// The text of skill `id`'s SKILL.md with its secrets masked, cut after 65,536 bytes with a line
// "... (truncated)". "invalid skill id: %q" for an id that is empty or holds "/", "\" or ".";
// "skill %q not found" when the file cannot be read through the path guard.
base::Result<std::string> ReadSkillBody(const std::string& project_root, const std::string& id);

}  // namespace fenwyr::skills
