#pragma once

#include "internal/platform/shell/assets.h"

namespace fenwyr::app {

// The interface's files compiled into the executable (the frontend build, or a placeholder page
// when the tree is configured without the frontend).
const shell::AssetTree& EmbeddedAssets();

}  // namespace fenwyr::app
