// The session driver's last step before the run: the start request with its tools, attachments,
// resumed history, overrides and identity, and the transcript the run is recorded in.

#include "internal/base/strings.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/offered_tools.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Only the exact word `compressed` selects that mode. An empty string, `Compressed` or an unknown
// value gives `full`.
std::string InheritMode(std::string_view mode) {
  return mode == "compressed" ? "compressed" : "full";
}

}  // namespace

// Attachments are prepared before the recorder is created and the host is touched, so a failure
// there returns with no transcript begun. After that step nothing in this method returns an error.
base::Result<RecordedRun> SessionDriver::BuildRun(const base::Context& ctx,
                                                  const Connection& connection,
                                                  const Opened& opened) {
  const std::string& project_root = options_.project_root;
  const std::string& prompt = options_.prompt;
  const std::string& resume_source = options_.resume_source_id;

  StartParts start;
  start.tools = OfferedToolSpecs(parts_.mcp);
  start.handshake_session_id = opened.stream.handshake_session_id;

  std::string chosen_family(TrimSpace(options_.model_family));
  // The session's own choice wins; the project's stored default is looked up only when that choice
  // is blank after trimming.
  if (chosen_family.empty()) chosen_family = ModelFamilyForProject(project_root);
  const std::string chosen_effort(
      TrimSpace(protocolconst::NormalizeReasoningEffort(options_.reasoning_effort)));

  auto prepared = AttachmentPreparer(parts_.holder, parts_.transport)
                      .Prepare(ctx, options_.attachment_paths, project_root);
  if (!prepared) return base::Fail(prepared.error());
  std::vector<v1::UserInputAttachment> attachment_messages;
  // Copied rather than moved, since `prepared` is handed to the run as a whole at the end.
  for (const auto& p : *prepared) attachment_messages.push_back(p.message);

  // A resumed session carries its attachments inside the resume message and a new one carries them
  // in the start request itself, so they are sent once in either case.
  if (!resume_source.empty()) {
    v1::ResumeSession resume;
    resume.set_source_session_id(resume_source);
    resume.set_new_user_message(prompt);
    resume.set_inherit_mode(InheritMode(options_.inherit_mode));
    resume.set_transcript_source("client_sqlite");
    for (const auto& a : attachment_messages) *resume.add_input_attachments() = a;
    // The local history is optional. With no history, or when loading fails, the resume still goes
    // out with the source id and the new message, just without transcript entries.
    if (parts_.history != nullptr) {
      auto transcript = parts_.history->BuildResumeTranscript(ctx, resume_source);
      if (!transcript) {
        logx::For("agentsvc")
            .Warn("load local resume transcript failed",
                  {{"source_session_id", resume_source}, logx::Err(transcript.error())});
      } else {
        for (auto& m : transcript->messages) *resume.add_transcript() = std::move(m);
        resume.set_transcript_truncated(transcript->truncated);
      }
    }
    start.resume = std::move(resume);
  } else {
    start.attachments = attachment_messages;
  }
  start.overrides = parts_.settings.LoadSessionOverrides();

  // Picks the id the transcript is kept under. When resuming source `a`, that is `a` whatever the
  // live id is, so the new turns join the old record. Otherwise it is the live client id, or the
  // opened session's id if that one is empty.
  std::string recorder_id = host_.LiveClientID();
  if (recorder_id.empty()) recorder_id = opened.session_id;
  recorder_ =
      NewTranscriptRecorder(parts_.history, resume_source.empty() ? recorder_id : resume_source,
                            project_root, !resume_source.empty());
  // The recorder can be null, and the run then goes on unrecorded with `run.recorder` null as
  // well.
  if (recorder_ != nullptr) {
    recorder_->Start(host_.LiveLockedTitle(), prompt, chosen_family, chosen_effort,
                     static_cast<int>(attachment_messages.size()));
    host_.SetTranscript(recorder_);
  }

  start.identity = host_.PrepareStart(resume_source, opened.run_id);
  // If `routines_` holds nothing, the field stays unset and `BuildStartRequest` reads the
  // project's instructions itself.
  if (routines_.valid()) start.routine_instructions = routines_.get();

  // Filled last because `start` is moved into the request and the attachment vectors are moved
  // into the run; neither may be used by steps added below those moves.
  RecordedRun run;
  *run.start_frame.mutable_start() =
      BuildStartRequest(project_root, prompt, chosen_family, chosen_effort, std::move(start));
  run.stream = opened.stream.stream;
  run.cleanup = opened.stream.cleanup;
  run.project_root = project_root;
  run.prompt = prompt;
  run.resume_source_id = resume_source;
  run.attachment_messages = std::move(attachment_messages);
  run.prepared = std::move(*prepared);
  run.report = ToolReportMeta{opened.session_id, opened.started_at, false};
  run.recorder = recorder_;
  run.reattach = parts_.transport.MakeReattachStreamFactory(connection.client);
  return run;
}

// Takes `parts` by value and empties it into the request, so tools, attachments and the resume
// message are moved rather than copied.
v1::StartRequest SessionDriver::BuildStartRequest(const std::string& project_root,
                                                  const std::string& prompt,
                                                  const std::string& model_family,
                                                  const std::string& reasoning_effort,
                                                  StartParts parts) {
  v1::StartRequest req;
  req.set_project_id(project_root);
  req.set_project_root(project_root);
  req.set_user_prompt(prompt);
  req.set_model_family(model_family);
  for (auto& t : parts.tools) *req.add_available_tools() = std::move(t);
  // Derived from the handshake, so building the request again for the same one gives the same key:
  // `h1` always yields `h1-start`.
  req.set_idempotency_key(parts.handshake_session_id + "-start");
  req.set_protocol_version(kAgentProtocolVersion);
  // Left unset for a new session, so the presence of this message is what marks a resume.
  if (parts.resume) *req.mutable_resume_session() = std::move(*parts.resume);
  req.set_reasoning_effort(reasoning_effort);
  // Overrides are clamped into int32 range when they are read.
  req.set_max_turns(static_cast<int32_t>(parts.overrides.max_turns));
  req.set_tool_timeout_ms(static_cast<int32_t>(parts.overrides.tool_timeout_ms));
  req.set_first_token_timeout_ms(static_cast<int32_t>(parts.overrides.first_token_timeout_ms));
  req.set_context_warning_pct(static_cast<int32_t>(parts.overrides.context_warning_pct));
  req.set_context_prune_pct(static_cast<int32_t>(parts.overrides.context_prune_pct));
  req.set_context_compact_pct(static_cast<int32_t>(parts.overrides.context_compact_pct));
  // Empty on a resume, where the attachments already sit in the resume message.
  for (auto& a : parts.attachments) *req.add_input_attachments() = std::move(a);
  *req.mutable_client_capabilities() =
      transport::AgentProtocolCapabilitiesToProto(transport::ClientAgentProtocolCapabilities());
  req.set_user_directives(parts_.customisations.UserDirectivesForProject(project_root));
  req.set_routine_instructions(
      parts.routine_instructions
          ? std::move(*parts.routine_instructions)
          : parts_.customisations.RoutineInstructionsForProject(project_root));
  req.set_thread_id(parts.identity.thread_id);
  req.set_branch_id(parts.identity.branch_id);
  req.set_run_id(parts.identity.run_id);
  return req;
}

// Falls back to `standard` whenever no family can be read: no storage, an empty root, a failed
// query, an unknown project or a blank column. The path must match the stored one exactly, so
// `/a/b/` does not find `/a/b`.
std::string SessionDriver::ModelFamilyForProject(const std::string& project_root) {
  if (parts_.holder == nullptr || project_root.empty()) return "standard";
  auto db = parts_.holder->Current();
  if (!db) return "standard";
  auto row =
      storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "path" = ?)", {project_root});
  // The first test catches a failed query and the second a query that found no row.
  if (!row || !*row) return "standard";
  std::string family(TrimSpace((*row)->default_model_family));
  return family.empty() ? "standard" : family;
}

}  // namespace fenwyr::agentsvc
