#include "internal/tools/skills/skills.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::skills {
namespace {

constexpr char kSkillsDir[] = ".claude/skills";
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 65536;
// Redaction needs a secret whole, so more is read than is shown.
constexpr int64_t kBodyReadBytes = 1 << 20;

// Extra commands of the built-in skills.
const std::map<std::string, std::vector<std::string>, std::less<>>& Aliases() {
  static const auto* aliases = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"fenwyr-mui", {"/mui"}},
      {"fenwyr-i18n", {"/i18n"}},
      {"shell-build", {"/build"}},
      {"fenwyr-theme", {"/theme"}},
      {"fenwyr-utils", {"/utils"}},
      {"shell-overview", {"/shell"}},
      {"fenwyr-persistence", {"/db", "/persistence"}},
  };
  return *aliases;
}

std::string SkillFile(const std::string& id) {
  return std::string(kSkillsDir) + "/" + id + "/SKILL.md";
}

}  // namespace

SkillInfo ParseSkillFrontmatter(const std::string& id, std::istream& file) {
  SkillInfo info{.id = id};
  bool inside = false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > kMaxLineBytes) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "---") {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("name:")) {
      info.name = std::string(base::TrimSpace(std::string_view(line).substr(5)));
    } else if (line.starts_with("description:")) {
      info.description = std::string(base::TrimSpace(std::string_view(line).substr(12)));
    }
  }
  if (info.name.empty()) info.name = id;
  if (info.description.empty()) info.description = "Skill: " + id;
  return info;
}

std::vector<SkillInfo> SkillRegistry::ScanSkills(const std::string& project_root) {
  std::vector<SkillInfo> out;
  auto entries = pathguard::SecureReadDir(project_root, kSkillsDir);
  if (!entries) return out;
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".") || e.name == "INDEX.md") continue;
    auto content =
        pathguard::SecureReadFileLimited(project_root, SkillFile(e.name), kBodyReadBytes);
    if (!content) continue;
    std::istringstream in(content->data);
    SkillInfo info = ParseSkillFrontmatter(e.name, in);
    info.commands.push_back("/" + e.name);
    if (auto it = Aliases().find(e.name); it != Aliases().end()) {
      info.commands.insert(info.commands.end(), it->second.begin(), it->second.end());
    }
    skills_[info.id] = info;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> ScanSkillIDs(const std::string& project_root) {
  SkillRegistry registry;
  std::vector<std::string> ids;
  for (auto& s : registry.ScanSkills(project_root)) ids.push_back(std::move(s.id));
  return ids;
}

base::Result<std::string> ReadSkillBody(const std::string& project_root, const std::string& id) {
  if (id.empty() || id.find_first_of("/\\.") != std::string::npos) {
    return base::Fail("invalid skill id: " + base::Quote(id));
  }
  auto content = pathguard::SecureReadFileLimited(project_root, SkillFile(id), kBodyReadBytes);
  if (!content) return base::Fail("skill " + base::Quote(id) + " not found");
  std::string text = redact::SanitizeContent(content->data);
  if (text.size() <= kMaxBodyBytes) return text;
  text.resize(kMaxBodyBytes);
  return text + "\n... (truncated)";
}

}  // namespace fenwyr::skills
