#pragma once

// How risky one tool call is, from the tool's name and its JSON arguments alone: no file, no
// state, no project root.

#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::agentsvc::danger {

struct DangerAnalysis {
  std::string risk = "none";  // none, low, medium, high, critical
  std::string description;    // one line for the user
  std::string safer_alternate;
  std::vector<std::string> patterns;  // the findings, in the order found
  std::vector<std::string> affected_paths;
  bool destructive = false;

  bool operator==(const DangerAnalysis&) const = default;
};

class DangerDetector {
 public:
  // Judges "write_file", "apply_patch", "delete_file", "run_command" and "terminal"; every other
  // tool is "none". Never fails.
  DangerAnalysis Analyze(std::string_view tool, std::string_view args_json) const;
};

// The judgement of one program call (the "run_command" analysis). A call whose programs hide
// behind wrappers or inline scripts is judged as each of them would be on its own, and ranks
// at least as high as the worst of them.
DangerAnalysis AnalyzeCommand(const std::string& name, const std::vector<std::string>& args);

// A JSON argument read as text: a string's contents, any other value as its JSON text; empty
// when missing or when the arguments are not an object.
std::string ExtractField(std::string_view args_json, std::string_view key);

}  // namespace fenwyr::agentsvc::danger
