#pragma once

#include "internal/app/run.h"

namespace fenwyr::app {

// `fenwyr [--browser] [--port N]`: exit status 0 after a clean shutdown, 1 after an error, 2 for
// a bad command line. `--help` and `--version` print the usage or the version and exit with 0.
int Main(int argc, char** argv, const BuildSettings& build);

}  // namespace fenwyr::app
