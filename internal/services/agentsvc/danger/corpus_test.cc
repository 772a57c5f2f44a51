/*
 * Holds the detector's risk for each command of a corpus file to a bound. A corpus line is a
 * bound, a tab and a command, as in ">=high", tab, "rm -rf /"; empty lines and lines that start
 * with # are passed over. The command is judged as the script of sh -c and, if it holds no shell
 * operator, also as a direct call split by Words, and both forms must keep the bound.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/danger/detector.h"
#include "internal/services/agentsvc/danger/detector_testing.h"

namespace fenwyr::agentsvc::danger {
namespace {

// The words of a line without shell operators; quotes group, nothing else is special.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // An opening quote already starts a word, so '' gives an empty argument instead of
      // disappearing.
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST(CommandCorpusTest, RiskRanking) {
  std::ifstream in(FENWYR_DANGER_CORPUS);
  ASSERT_TRUE(in) << FENWYR_DANGER_CORPUS;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string bound = line.substr(0, tab);
    const std::string command = line.substr(tab + 1);
    ASSERT_TRUE(bound.starts_with(">=") || bound.starts_with("<=")) << line;
    const int limit = RiskRank(bound.substr(2));
    std::vector<std::pair<std::string, std::vector<std::string>>> forms = {{"sh", {"-c", command}}};
    // Words knows no operators or escapes, so a command with a pipe, an expansion or a backslash
    // is judged in the sh form alone.
    if (command.find_first_of("|;&<>$`()\\") == std::string::npos) {
      const auto words = Words(command);
      forms.push_back({words[0], {words.begin() + 1, words.end()}});
    }
    for (const auto& [name, args] : forms) {
      const DangerAnalysis a =
          DangerDetector().Analyze("run_command", testing::RunCommand(name, args));
      const int rank = RiskRank(a.risk);
      std::string found;
      for (const auto& p : a.patterns) found += "\n  " + p;
      if (bound[0] == '>') {
        EXPECT_GE(rank, limit) << name << " | " << command << " -> " << a.risk << found;
      } else {
        EXPECT_LE(rank, limit) << name << " | " << command << " -> " << a.risk << found;
      }
    }
    ++checked;
  }
  // A corpus of comments and blank lines would otherwise pass without having tested anything.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace fenwyr::agentsvc::danger
