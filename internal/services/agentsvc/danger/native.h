#pragma once

// The native command classifiers: dangerous uses of system tools, shells, interpreters and
// PowerShell in one program call, found on its command view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/agentsvc/danger/command_view.h"

namespace fenwyr::agentsvc::danger {

struct NativeVerdict {
  std::string level;  // empty, or a risk level; only ever raised
  std::vector<std::string> findings;
  bool destructive = false;

  void Add(std::string_view to_level, std::string finding, bool makes_destructive = false);
};

// Runs every classifier over the view of `program` and `args`, the Windows ones first, then the
// Unix forms of the same dangers.
NativeVerdict AnalyzeNativeCommand(std::string_view program, const std::vector<std::string>& args);

// The finding of a recursive or forced deletion whose worst target has `scope`.
void AddRecursiveDeletion(TargetScope scope, NativeVerdict& out);

// The classifiers one by one, in the order AnalyzeNativeCommand runs them.
void ClassifyIrreversibleTools(const CommandView& v, NativeVerdict& out);
void ClassifyDeletion(const CommandView& v, NativeVerdict& out);
void ClassifyPermissionTampering(const CommandView& v, NativeVerdict& out);
void ClassifyRegistryDeletion(const CommandView& v, NativeVerdict& out);
void ClassifyOpaquePayload(const CommandView& v, NativeVerdict& out);
void ClassifyDefenseTampering(const CommandView& v, NativeVerdict& out);
void ClassifyPersistenceMechanisms(const CommandView& v, NativeVerdict& out);
void ClassifyLOLBins(const CommandView& v, NativeVerdict& out);
void ClassifyUserDirectoryThreats(const CommandView& v, NativeVerdict& out);
// Unix forms: disk and partition tools, writes onto devices, shred, recursive removal and
// permission changes of the root, home or system directories, crontab -r, firewall flushes,
// stopped services, account and password changes, history-destroying git, find -delete, and
// running as root. Reads the raw arguments: Unix flags cluster ("-rf").
void ClassifyUnixDangers(const CommandView& v, const std::vector<std::string>& args,
                         NativeVerdict& out);

// The inline script an interpreter is given (python -c, perl -e, node -e, php -r, an awk
// program), or nullopt. Shells, cmd and PowerShell are not covered: their scripts are parsed.
std::optional<std::string> InterpreterInlineCode(std::string_view base,
                                                 const std::vector<std::string>& args);

// Whether a shell, interpreter or client started this way reads what it runs from its input (an
// interactive session): no script file, no inline script.
bool IsInteractiveInterpreter(std::string_view base, const std::vector<std::string>& args);

// Where a Unix path points, for the Unix forms: the root, a home directory or a system
// directory rank above the Windows scopes of ClassifyTargetScope.
TargetScope ClassifyUnixTargetScope(std::string_view path);

}  // namespace fenwyr::agentsvc::danger
