#pragma once

// Two views of a tool call's argument text (a JSON document from the service): the canonical text
// that keys the call in the tool execution ledger, and a redacted copy that is safe to show and
// store.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::agentsvc::canonargs {

// The same arguments give the same text however the service spelled them: members in ascending
// byte order of their keys (the last of a repeated key counts), no white space, strings decoded
// and written with one set of escapes, number literals exactly as they stood, and path values
// normalised ("./src\\a" and "src/a" agree). Empty or blank text gives "{}". Fails on text that
// is not exactly one JSON value.
base::Result<std::string> CanonicalToolArgsV2(std::string_view args_json);

// A copy of the arguments safe to show and store: the values of sensitive keys ("content",
// "password", "env", ...) become "[REDACTED_ARG]" and every other string passes the content
// sanitiser. Re-encoded compactly with sorted keys; text that is not JSON is sanitised whole;
// blank text comes back unchanged. Never fails.
std::string SanitizeToolArgsJSON(std::string_view args_json);

// The redaction of one decoded value standing under `key`.
nlohmann::json SanitizeToolArgValue(std::string_view key, const nlohmann::json& value);

// The content sanitiser that shown and stored tool texts pass (content redaction).
std::string SanitizeContent(std::string_view text);

// Compact JSON of a redacted value: sorted keys, the canonical string escapes, numbers in their
// shortest form (exponent form below 1e-6 and from 1e21 up).
std::string WriteRedactedJSON(const nlohmann::json& value);

// The first non-empty text among a tool call's path-like arguments; empty otherwise.
std::string ExtractToolTargetPath(std::string_view args_json);

}  // namespace fenwyr::agentsvc::canonargs
