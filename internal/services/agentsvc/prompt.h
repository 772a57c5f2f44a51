#pragma once

// The text a user reads before approving a tool call.

#include <string>

#include "fenwyr/v1/diagnosis.pb.h"

namespace fenwyr::agentsvc {

// The call's authorization summary as shown: a command's arguments with their secrets masked
// (the word after "--password" among them), and the whole text passed through redaction, since it
// reaches the page and the history.
std::string ShownAuthzSummary(const v1::ToolCall& call);

}  // namespace fenwyr::agentsvc
