// The danger check of a tool call, from the tool's name (the first byte picks one of those it
// judges) and the model's argument text: its command parser takes any text, and what it answers
// is one of its ranks. A program call ({"name", "args"}) behind a wrapper (env, sudo, nice,
// nohup, timeout, time, xargs) or inside `sh -c` ranks at least as high as on its own: no
// wrapper hides what it runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/danger/detector.h"

namespace danger = fenwyr::agentsvc::danger;

namespace {

int Rank(std::string_view risk) {
  static constexpr std::array<std::string_view, 5> kRanks = {"none", "low", "medium", "high",
                                                             "critical"};
  for (size_t i = 0; i < kRanks.size(); ++i) {
    if (risk == kRanks[i]) return static_cast<int>(i);
  }
  std::abort();
}

// A program name every wrapper passes on as the program: a plain word, no option, no assignment.
bool PlainProgram(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void CheckWrappers(std::string_view args_json) {
  auto parsed = fenwyr::base::ParseJSON(args_json);
  if (!parsed || !parsed->is_object()) return;
  auto name = parsed->find("name");
  auto args = parsed->find("args");
  if (name == parsed->end() || !name->is_string() || args == parsed->end() || !args->is_array()) {
    return;
  }
  const std::string program = name->get<std::string>();
  if (!PlainProgram(program)) return;
  std::vector<std::string> words;
  for (const auto& a : *args) {
    if (!a.is_string()) return;
    const std::string& w = a.get_ref<const std::string&>();
    if (w.find('\0') != std::string::npos) return;  // no argv holds a NUL
    words.push_back(w);
  }
  const int alone = Rank(danger::AnalyzeCommand(program, words).risk);
  if (alone == 0) return;

  static const std::vector<std::vector<std::string>> kWrappers = {
      {"env"}, {"sudo"}, {"nice", "-n", "5"}, {"nohup"}, {"time"}, {"timeout", "10"}, {"xargs"},
  };
  for (const auto& wrapper : kWrappers) {
    std::vector<std::string> call(wrapper.begin() + 1, wrapper.end());
    call.push_back(program);
    call.insert(call.end(), words.begin(), words.end());
    if (Rank(danger::AnalyzeCommand(wrapper[0], call).risk) < alone) std::abort();
  }
  std::string line = ShellQuoted(program);
  for (const std::string& w : words) line += " " + ShellQuoted(w);
  if (Rank(danger::AnalyzeCommand("sh", {"-c", line}).risk) < alone) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<std::string_view, 5> kTools = {
      "run_command", "terminal", "write_file", "apply_patch", "delete_file"};
  const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view tool = kTools[data[0] % kTools.size()];
  (void)Rank(danger::DangerDetector().Analyze(tool, args).risk);
  if (tool == "run_command") CheckWrappers(args);
  return 0;
}
