// The danger check of a tool call, from the tool's name (the first byte picks one of those it
// judges) and the model's argument text: its command parser takes any text, and what it answers
// is one of its ranks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/services/agentsvc/danger/detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<std::string_view, 5> kTools = {
      "run_command", "terminal", "write_file", "apply_patch", "delete_file"};
  const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto analysis =
      fenwyr::agentsvc::danger::DangerDetector().Analyze(kTools[data[0] % kTools.size()], args);
  static constexpr std::array<std::string_view, 5> kRanks = {"none", "low", "medium", "high",
                                                             "critical"};
  bool known = false;
  for (std::string_view r : kRanks) known = known || analysis.risk == r;
  if (!known) std::abort();
  return 0;
}
