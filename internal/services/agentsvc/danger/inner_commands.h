#pragma once

// The programs a command line really runs. A wrapper (sudo, env, nice, timeout, xargs, find
// -exec, ...) runs the command it is given, and a shell's inline script (sh -c, cmd /c,
// powershell -Command) runs every command of its lists, pipelines and substitutions; each of
// them is judged as if it ran on its own.

#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::agentsvc::danger {

struct Command {
  std::string program;
  std::vector<std::string> args;
  // A later stage of a pipeline whose earlier stage downloads (curl ... | sh).
  bool stdin_from_download = false;
  // A word of the command is the output of a download ($(curl ...), <(wget ...)).
  bool download_in_words = false;
  // The program itself is the output of a download.
  bool program_from_download = false;
  // The same for a decoder (base64 -d, xxd -r, gunzip): encoded code made readable only to run.
  bool stdin_from_decoder = false;
  bool decoded_in_words = false;
  // Parsed from a shell's script, where "$x", "${x}" and "$(...)" are expansions.
  bool in_script = false;
  // The text the command reads on its input, where the command line gives it: a here-document,
  // a here-string, or the words echo or printf write into the pipe.
  std::string stdin_text;
  bool stdin_known = false;
  bool stdin_here_document = false;
  // Run by a feeder (xargs, parallel, find -exec) with words read from its input: the command
  // acts on targets that the command line does not name.
  bool fed = false;
  // The NAME=value words that set the command's environment: a shell's words before the
  // program, env's and sudo's operands.
  std::vector<std::string> assignments;
};

struct InnerCommands {
  // The direct command first, then each inner one in the order found.
  std::vector<Command> commands;
  // Nesting or size limits stopped the search: part of the command was not seen.
  bool truncated = false;
  // Calls of an interpreter's inline script that run a command the script computes
  // (os.system(cmd)), by the name of the call.
  std::vector<std::string> computed_commands;
};

InnerCommands FindInnerCommands(std::string_view program, const std::vector<std::string>& args);

// The simple commands of a POSIX shell script (lists, pipelines, substitutions).
std::vector<Command> ParseShellScript(std::string_view script, bool* truncated);

// Whether `word` is a shell's NAME=value assignment.
bool IsIdentifierAssignment(std::string_view word);

// The arguments without the shell's redirections and their targets ("<<<" "text", "2>" "f").
std::vector<std::string> WithoutRedirections(const std::vector<std::string>& args);

// Whether `base_name` is a program that downloads (curl, wget, ...) or a shell or interpreter
// that runs what it reads.
bool IsDownloader(std::string_view base_name);
// Whether the program call turns encoded or compressed input into plain text.
bool IsDecoder(std::string_view base_name, const std::vector<std::string>& args);
bool IsScriptRunner(std::string_view base_name);

}  // namespace fenwyr::agentsvc::danger
