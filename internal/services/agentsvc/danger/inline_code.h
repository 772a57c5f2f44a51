#pragma once

// The commands an interpreter's inline script hands to the system: os.system("..."),
// subprocess.run([...]), system(...), `...`, child_process.execSync(...) and their kin in the
// languages whose interpreters take a script on the command line.

#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::agentsvc::danger {

struct RunCall {
  std::string name;  // the call as the script names it: "system", "execSync", "`…`"
  // The command's literal words: one shell line when `shell`, else the program and its
  // arguments. Computed parts are left out.
  std::vector<std::string> words;
  bool shell = false;
  // Part of the command is computed by the script (a variable, a concatenation, an
  // interpolation): what runs is not known from the text.
  bool computed = false;
};

// The calls of `code`, the inline script of the interpreter `interpreter_base` (a base name
// such as "python3" or "node"), in the order they appear. Calls without arguments are none.
std::vector<RunCall> FindRunCalls(std::string_view interpreter_base, std::string_view code);

// Whether FindRunCalls knows the language of the interpreter `interpreter_base`.
bool ReadsRunCalls(std::string_view interpreter_base);

}  // namespace fenwyr::agentsvc::danger
