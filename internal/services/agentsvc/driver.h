#pragma once

// One agent session from admission to its end: the start request, the bootstrap frames and the
// run over one stream after another.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/attachments.h"

namespace fenwyr::agentsvc {

inline constexpr int32_t kAgentProtocolVersion = 3;

// What the start request carries besides the project, prompt and choices.
struct StartParts {
  std::vector<v1::ToolSpec> tools;
  std::optional<v1::ResumeSession> resume;
  std::vector<v1::UserInputAttachment> attachments;  // new sessions only
  SessionOverrideConfig overrides;
  CanonicalIdentity identity;
  std::string handshake_session_id;
};

// Everything the recorded run needs of the driver.
struct RecordedRun {
  std::shared_ptr<DiagnosisStream> stream;
  std::function<void()> cleanup;  // closes `stream`
  std::string project_root;
  std::string prompt;
  std::string resume_source_id;
  std::vector<v1::UserInputAttachment> attachment_messages;
  std::vector<PreparedAttachment> prepared;
  v1::ClientFrame start_frame;
  ToolReportMeta report;
  std::shared_ptr<TranscriptRecorder> recorder;
  ReattachStreamFactory reattach;  // none: a broken stream ends the session
};

// `snapshot` without the pending tool calls named in `answered`.
v1::SessionSnapshot WithoutAnsweredToolCalls(const v1::SessionSnapshot& snapshot,
                                             const std::set<std::string>& answered);

// The final status ("completed", "canceled", "insufficient_credit", "error", "interrupted") for
// a status word or an end reason's name.
std::string SessionEndStatusFromString(std::string_view text);

// Why a folder cannot be a session's project root: empty when it can. A root must be given as an
// absolute path of an existing directory that belongs neither to the client's program nor to its
// data or credentials, holds neither, and is a project registered in the database of `holder`.
std::string ProjectRootRefusal(std::string_view project_root, storage::Holder* holder);

}  // namespace fenwyr::agentsvc
