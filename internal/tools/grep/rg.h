#pragma once

// The optional external searcher ripgrep.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::grep {

// The path of "rg" on the executable search path, looked up once per process; null when absent.
const std::string* RgPath();

struct RgRun {
  int exit_status = -1;  // -1 when a signal ended it
};

// Runs `program` with `args` in `dir`, passing each standard-output line (without its line end)
// to `on_line`; standard error is discarded. Stopped with its process group after `limit`
// ("rg: timed out"). Errors: "rg: start <program>: <cause>".
base::Result<RgRun> RunRg(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, std::chrono::milliseconds limit,
                          const std::function<void(std::string_view)>& on_line);

}  // namespace fenwyr::grep
