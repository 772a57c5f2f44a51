#pragma once

namespace fenwyr::app {

// The process entry: `fenwyr [--browser] [--port N]`.
int Main(int argc, char** argv);

}  // namespace fenwyr::app
