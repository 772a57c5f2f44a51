#pragma once

// The short text, in the user's language, that says what an approved tool call will do.

#include <functional>
#include <string>
#include <string_view>

namespace fenwyr::agentsvc::danger {

// How argument values are made safe to show. Both are required for a readable summary; an
// unset one hides the value whole.
struct ArgRedactor {
  // A decoded argument value under its key (the edit's texts, the patch).
  std::function<std::string(std::string_view key, const std::string& value)> value;
  // A whole argument text (the arguments of a tool without a summary of its own).
  std::function<std::string(std::string_view args_json)> args_json;
};

// An absent call is an empty tool with empty arguments.
std::string BuildAuthzSummary(std::string_view tool, std::string_view args_json,
                              const ArgRedactor& redactor);

std::string BuildBrowserSummary(std::string_view args_json);
std::string BuildScreenReadSummary(std::string_view args_json);
std::string BuildRunCommandSummary(std::string_view args_json, std::string_view meaning);
std::string BuildTerminalSummary(std::string_view args_json, std::string_view meaning);

// A warning when the text names a system or user location outside the project, written with
// "/" or "\"; empty otherwise. A plain text search: no path is resolved.
std::string CheckPathOutsideProject(std::string_view text);

}  // namespace fenwyr::agentsvc::danger
