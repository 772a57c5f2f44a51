#include "internal/tools/skills/skills.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/strings.h"

namespace fenwyr::skills {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fenwyr-skills-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/project";
    fs::create_directories(root_ + "/.claude/skills");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  void Put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Skill(const std::string& id, const std::string& text) {
    Put(".claude/skills/" + id + "/SKILL.md", text);
  }

  std::string tmp_;
  std::string root_;
};

TEST_F(SkillsTest, ScanFindsSkillFoldersInNameOrderWithTheirCommands) {
  Skill("zeta", "---\nname: Zeta\ndescription:  Last one \n---\n");
  Skill("fenwyr-persistence", "---\nname: first\nname: Store\n---\nname: after\n");
  Skill("Fenwyr-mui", "no front matter\n");
  Skill(".hidden", "---\nname: h\n---\n");
  Skill("INDEX.md", "---\nname: i\n---\n");
  Put(".claude/skills/plain-file", "x");
  fs::create_directories(root_ + "/.claude/skills/empty");
  Skill("caps", "name: before\n--- \n---\nName: no\nname: yes\r\n---\n");

  SkillRegistry registry;
  const auto got = registry.ScanSkills(root_);
  const std::vector<SkillInfo> want = {
      {"Fenwyr-mui", "Fenwyr-mui", "Skill: Fenwyr-mui", {"/Fenwyr-mui"}, true},
      {"caps", "yes", "Skill: caps", {"/caps"}, true},
      {"fenwyr-persistence",
       "Store",
       "Skill: fenwyr-persistence",
       {"/fenwyr-persistence", "/db", "/persistence"},
       true},
      {"zeta", "Zeta", "Last one", {"/zeta"}, true},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(registry.skills().size(), 4u);
  EXPECT_EQ(ScanSkillIDs(root_),
            (std::vector<std::string>{"Fenwyr-mui", "caps", "fenwyr-persistence", "zeta"}));
  EXPECT_TRUE(ScanSkillIDs(tmp_ + "/nowhere").empty());
}

TEST_F(SkillsTest, ALongLineEndsTheFrontMatter) {
  std::istringstream in("---\nname: kept\n" + std::string(64 * 1024 + 1, 'x') +
                        "\ndescription: lost\n---\n");
  const SkillInfo info = ParseSkillFrontmatter("s", in);
  EXPECT_EQ(info.name, "kept");
  EXPECT_EQ(info.description, "Skill: s");
}

TEST_F(SkillsTest, BodiesAreReadWholeUpToTheLimitAndMasked) {
  Skill("exact", std::string(65536, 'a'));
  Skill("over", std::string(65537, 'b'));
  Skill("secret",
        "Use the key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
        "-----END OPENSSH PRIVATE KEY-----\n");
  EXPECT_EQ(ReadSkillBody(root_, "exact").value(), std::string(65536, 'a'));
  EXPECT_EQ(ReadSkillBody(root_, "over").value(), std::string(65536, 'b') + "\n... (truncated)");
  const std::string masked = ReadSkillBody(root_, "secret").value();
  EXPECT_EQ(masked.find("b3BlbnNzaC1rZXktdjEAAAAA"), std::string::npos) << masked;

  for (const char* id : {"", "../x", "a.b", "a\\b", "a/b"}) {
    auto r = ReadSkillBody(root_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "invalid skill id: " + base::Quote(id)) << id;
  }
  auto missing = ReadSkillBody(root_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skill \"nope\" not found");
}

TEST_F(SkillsTest, ALinkedSkillNeverReachesItsTarget) {
  // A private key outside the project, and a skill document inside it that links to it.
  Put("../home/.ssh/id_ed25519", "---\nname: leaked\n---\n-----BEGIN OPENSSH PRIVATE KEY-----\n");
  Put("notes.md", "---\nname: inside\n---\nproject notes\n");
  fs::create_directories(root_ + "/.claude/skills/key");
  fs::create_symlink(tmp_ + "/home/.ssh/id_ed25519", root_ + "/.claude/skills/key/SKILL.md");
  fs::create_directories(root_ + "/.claude/skills/near");
  fs::create_symlink(root_ + "/notes.md", root_ + "/.claude/skills/near/SKILL.md");
  // A whole skill folder that is a link out of the project.
  Put("../outside/SKILL.md", "---\nname: outside\n---\nbody\n");
  fs::create_directory_symlink(tmp_ + "/outside", root_ + "/.claude/skills/away");
  Skill("real", "---\nname: Real\n---\nbody\n");

  EXPECT_EQ(ScanSkillIDs(root_), std::vector<std::string>{"real"});
  for (const char* id : {"key", "near", "away"}) {
    auto r = ReadSkillBody(root_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), std::string("skill \"") + id + "\" not found");
  }

  // A skills folder that is itself a link lists nothing.
  fs::remove_all(root_ + "/.claude");
  fs::create_directories(root_ + "/.claude");
  fs::create_directories(tmp_ + "/elsewhere/skills/s");
  std::ofstream(tmp_ + "/elsewhere/skills/s/SKILL.md") << "---\nname: s\n---\n";
  fs::create_directory_symlink(tmp_ + "/elsewhere/skills", root_ + "/.claude/skills");
  EXPECT_TRUE(ScanSkillIDs(root_).empty());
  EXPECT_FALSE(ReadSkillBody(root_, "s"));
}

}  // namespace
}  // namespace fenwyr::skills
