#pragma once

// What every probe has in common: the argument check, the encoding of its record, and the coarse
// scales its readings are reported on. A probe reports classes and ranges, never measurements or
// names, so that nothing it writes identifies the machine or its user.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// A probe: the argument text and the project root (may be empty) in, a tool result out; it reads
// the machine only through `readers`.
using ProbeFn = tools::ToolResult (*)(const Readers& readers, std::string_view args,
                                      const std::string& root);

// What a probe changes of the frame's common handling of its arguments.
struct ProbeOptions {
  // Replaces the decoder's message when the arguments are not JSON (two probes answer with a
  // fixed word).
  std::string_view invalid_json_output;
};

// No probe takes arguments: an empty or blank text, "{}" and "null" pass; text that is not a JSON
// object gives "INVALID_ARGUMENT" with the decoder's message, an object with a key gives
// "<tool> does not accept arguments". Then the record is built and written as compact JSON; a
// record that cannot be written gives "<tool>_encode_failed" with "UPSTREAM_ERROR".
tools::ToolResult RunProbe(std::string_view tool, std::string_view args,
                           const std::function<base::Json()>& record,
                           const ProbeOptions& options = {});

// The argument check alone; nullopt when the probe may run.
std::optional<tools::ToolResult> CheckProbeArgs(std::string_view tool, std::string_view args,
                                                const ProbeOptions& options = {});

// The shared scales. Byte counts are taken in whole units, a part unit counting as one more.
std::string_view GiBBucket(uint64_t bytes);
std::string_view MiBBucket(uint64_t bytes);
std::string_view PercentBucket(int64_t percent);
// Processors, worker threads, devices.
std::string_view SmallCountBucket(int64_t count);
// Live tasks, raised to at least 1.
std::string_view TaskCountBucket(int64_t count);
// A cumulative count.
std::string_view EventCountBucket(uint64_t count);
std::string_view UptimeBucket(uint64_t seconds);

// Writes each of `keys` as false: the flags that say what a record leaves out.
void SetFalse(base::Json& record, std::initializer_list<const char*> keys);
// Writes `key` when `value` is known; an unknown optional reading is left out.
void SetIfKnown(base::Json& record, const char* key, const std::optional<bool>& value);

// Rounds to the nearest whole number, halves away from zero; NaN gives 0 and values beyond the
// range of int64_t its nearest end.
int64_t RoundHalfAway(double value);

}  // namespace fenwyr::probes
