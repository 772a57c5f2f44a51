/*
 * Picks a wanted corner, from the work area's top right or from the edge nearest the icon, then
 * clamps each axis so that the panel stays inside.
 */
#include "internal/app/tray_placement.h"

#include <algorithm>
#include <cstdlib>

namespace fenwyr::app {
namespace {

int Fit(int pos, int size, int start, int length) {
  // The outer max wins for an oversized panel: size 320 in a length of 300 from 0 gives 0.
  return std::max(start, std::min(pos, start + length - size));
}

}  // namespace

ScreenPoint PlaceTrayPanel(int width, int height, const ScreenRect& workarea,
                           const std::optional<ScreenRect>& icon, int offset) {
  const ScreenRect& w = workarea;
  ScreenPoint p{w.x + w.width - width - offset, w.y + offset};
  if (icon) {
    // The icon sits on the panel of the desktop nearest to it: the panel opens away from there.
    const int cx = icon->x + icon->width / 2;
    const int cy = icon->y + icon->height / 2;
    // Absolute, since a bar's icon lies outside the work area: centre 15 against top edge 30 is 15
    // away.
    const int to_top = std::abs(cy - w.y);
    const int to_bottom = std::abs(w.y + w.height - cy);
    const int to_left = std::abs(cx - w.x);
    const int to_right = std::abs(w.x + w.width - cx);
    const int nearest = std::min({to_top, to_bottom, to_left, to_right});
    if (nearest == to_top || nearest == to_bottom) {
      p.x = cx - width / 2;
      p.y = nearest == to_top ? icon->y + icon->height + offset : icon->y - offset - height;
    } else {
      p.y = cy - height / 2;
      p.x = nearest == to_left ? icon->x + icon->width + offset : icon->x - offset - width;
    }
  }
  return {Fit(p.x, width, w.x, w.width), Fit(p.y, height, w.y, w.height)};
}

}  // namespace fenwyr::app
