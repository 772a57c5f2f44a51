#pragma once

// Where the tray's panel opens: beside the indicator when the desktop reports where it is, else
// at the top right of the monitor under the pointer.

#include <optional>

namespace fenwyr::app {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// The panel's top-left corner inside `workarea`, `offset` pixels from the icon (on the side of it
// that faces the middle of the work area) or from the work area's top right corner. A panel
// larger than the work area is kept at its top left.
ScreenPoint PlaceTrayPanel(int width, int height, const ScreenRect& workarea,
                           const std::optional<ScreenRect>& icon, int offset);

// The work area (the monitor less the desktop's panels) of the monitor under the pointer; none
// without a display. Called on the GTK thread.
std::optional<ScreenRect> PointerMonitorWorkarea();

}  // namespace fenwyr::app
