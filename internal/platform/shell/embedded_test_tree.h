#pragma once

#include "internal/platform/shell/assets.h"

namespace fenwyr::shell::testing {

// testdata/embedded, embedded by the build as the interface is.
const AssetTree& EmbeddedTestTree();

}  // namespace fenwyr::shell::testing
