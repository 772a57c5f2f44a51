#pragma once

#include <string>

namespace fenwyr::app {

// Shows why the client could not start in a message window and waits until the user closes it;
// false when no window can be shown (no display), in which case the caller's printed line is all.
bool ShowStartupErrorWindow(const std::string& title, const std::string& text);

}  // namespace fenwyr::app
