#pragma once

// The command table the detector's and the policy's tests share.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fenwyr::agentsvc::danger::testing {

struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  std::string risk;
  int count = -1;                     // the number of findings, when it matters
  std::vector<std::string> findings;  // each a part of some finding
  bool destructive = false;
  std::optional<std::vector<std::string>> paths;

  std::string Text() const;
};

// The Part's rows, then the Linux rows: each wrapper and each Unix form.
const std::vector<CommandCase>& CommandTable();

// {"name": ..., "args": [...]} as JSON text.
std::string RunCommand(const std::string& name, const std::vector<std::string>& args);

// The same command behind every wrapper and inside every kind of inline script and chain.
std::vector<std::pair<std::string, std::vector<std::string>>> WrappedForms(
    const std::string& name, const std::vector<std::string>& args);

// A word quoted for a POSIX shell.
std::string ShellQuote(const std::string& word);

}  // namespace fenwyr::agentsvc::danger::testing
