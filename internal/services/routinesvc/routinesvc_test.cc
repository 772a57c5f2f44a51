/*
 * Checks that enabled routines are merged in list order into one text, and that a routine's
 * permissions come through JSON either absent or as a mode with all four lists.
 */
#include "internal/services/routinesvc/routinesvc.h"

#include <gtest/gtest.h>

namespace fenwyr::routinesvc {
namespace {

// Takes the name before the root, while the struct is initialised root first; the designators keep
// the two strings from being swapped.
Routine R(std::string name, std::string root, std::string instructions, bool enabled = true) {
  return Routine{.project_root = std::move(root),
                 .name = std::move(name),
                 .instructions = std::move(instructions),
                 .enabled = enabled};
}

TEST(MergeRoutineInstructionsTest, BlocksInListOrder) {
  struct Case {
    const char* name;
    std::vector<Routine> routines;
    std::string want;
  };
  // Names, roots and instructions are expected trimmed: the root " " counts as blank, so " B "
  // comes out as the global routine B. No blank lines remain where a routine was skipped.
  const Case cases[] = {
      {"project then unnamed global",
       {R("A", "/srv/app", "X"), R("  ", "", "  keep the logs\n\t")},
       "## 套路：A（本项目）\nX\n\n## 套路：未命名套路（全局）\nkeep the logs"},
      {"disabled and blank ones add nothing",
       {R("off", "", "never", false), R("blank", "/p", " \n "), R(" B ", " ", "Y")},
       "## 套路：B（全局）\nY"},
      {"nothing applies", {R("off", "", "never", false), R("blank", "", "")}, ""},
      {"empty list", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeRoutineInstructions(c.routines), c.want) << c.name;
  }
}

TEST(RoutineJsonTest, PermissionsStayAbsentOrCarryFourLists) {
  Routine none = base::Json{{"name", "n"}, {"permissions", nullptr}}.get<Routine>();
  EXPECT_FALSE(none.permissions);
  EXPECT_TRUE(base::Json(none)["permissions"].is_null());

  // Lists missing from the input are written back as empty arrays, not left out.
  Routine some = base::Json{{"permissions", {{"mode", "never"}}}}.get<Routine>();
  ASSERT_TRUE(some.permissions);
  base::Json j = base::Json(some)["permissions"];
  EXPECT_EQ(j, (base::Json{{"mode", "never"},
                           {"command_whitelist", base::Json::array()},
                           {"command_blacklist", base::Json::array()},
                           {"dir_whitelist", base::Json::array()},
                           {"dir_blacklist", base::Json::array()}}));
}

}  // namespace
}  // namespace fenwyr::routinesvc
