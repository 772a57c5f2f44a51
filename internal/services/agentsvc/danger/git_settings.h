#pragma once

// Git's settings and options whose value git runs: core.fsmonitor, core.pager, alias.x="!…",
// filter drivers, credential helpers, GIT_SSH_COMMAND and their kin, given on the command line
// (-c, --config-env, --upload-pack), through the environment (GIT_CONFIG_COUNT and
// GIT_CONFIG_KEY_n, GIT_CONFIG_PARAMETERS, GIT_PAGER) or written into a configuration
// (git config). A plain "git status" runs whatever they name.

#include <string>
#include <string_view>
#include <vector>

#include "internal/services/agentsvc/danger/inner_commands.h"

namespace fenwyr::agentsvc::danger {

struct CarriedCommand {
  enum Kind {
    kShell,    // a shell line
    kProgram,  // a program's path
    kPath,     // a file or folder from which git takes hooks, configuration or programs
    kGitArgs,  // git's own arguments (an alias without "!")
  };
  // The setting as this table names it ("core.fsmonitor", "alias.*", "GIT_SSH_COMMAND",
  // "--upload-pack"), never the command's own text.
  std::string_view name;
  std::string value;
  bool value_known = false;  // false where the value comes from elsewhere (--config-env)
  Kind kind = kShell;
};

// What the call `c` hands git to run: its own environment words, and for git its options.
std::vector<CarriedCommand> CarriedCommands(const Command& c);

// The table's name of a configuration key that carries a command, and how its value runs;
// empty when the key carries none. Section and variable names are read without regard to case,
// as git reads them.
std::string_view CommandCarryingKey(std::string_view key, CarriedCommand::Kind* kind);

}  // namespace fenwyr::agentsvc::danger
