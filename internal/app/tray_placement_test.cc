/*
 * Runs one panel size and offset through a table of work areas and icon positions and compares
 * exact corners, with an icon nearest to each of the four edges in turn.
 */
#include "internal/app/tray_placement.h"

#include <gtest/gtest.h>

namespace fenwyr::app {
namespace {

TEST(TrayPlacementTest, BesideTheIconElseTopRightOfTheWorkArea) {
  // A 1920x1080 monitor whose desktop panel takes 30 px at the top; a 320x420 panel, 5 px away.
  const ScreenRect work{0, 30, 1920, 1050};
  struct Case {
    const char* name;
    ScreenRect workarea;
    std::optional<ScreenRect> icon;
    // Some corners are clamped: the icon at the right end has its centre at 1901, so x starts as
    // 1901 - 160 = 1741 and becomes 1920 - 320 = 1600. By the left dock, 10 + 40 + 5 = 55 becomes
    // 60.
    ScreenPoint want;
  } cases[] = {
      {"no icon position: top right", work, std::nullopt, {1595, 35}},
      {"second monitor to the right", {1920, 0, 1280, 1024}, std::nullopt, {2875, 5}},
      {"icon on a top bar: below it, centred", work, ScreenRect{1000, 4, 22, 22}, {851, 31}},
      {"icon at the right end of a top bar: kept on screen", work, ScreenRect{1890, 4, 22, 22},
       {1600, 31}},
      {"icon on a bottom bar: above it", {0, 0, 1920, 1040}, ScreenRect{1800, 1045, 24, 24},
       {1600, 620}},
      {"icon on a left dock: to its right", {60, 0, 1860, 1080}, ScreenRect{10, 500, 40, 40},
       {60, 310}},
      {"icon on a right dock: to its left", {0, 0, 1860, 1080}, ScreenRect{1870, 500, 40, 40},
       {1540, 310}},
      {"panel larger than the work area: top left", {0, 0, 300, 400}, std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) {
    const ScreenPoint got = PlaceTrayPanel(320, 420, c.workarea, c.icon, 5);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.x << "," << got.y;
  }
}

}  // namespace
}  // namespace fenwyr::app
