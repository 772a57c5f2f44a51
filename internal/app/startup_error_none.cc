/*
 * Shows nothing and returns false, so no window is ever reported.
 */
#include "internal/app/startup_error.h"

namespace fenwyr::app {

bool ShowStartupErrorWindow(const std::string&) { return false; }

}  // namespace fenwyr::app
