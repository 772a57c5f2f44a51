// The session driver: admission, the per-session state, the opened stream and the start request,
// then the recorded run, which carries the session over one stream after another to its end.

#include "internal/services/agentsvc/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/base/ids.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/capabilities.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/offered_tools.h"
#include "internal/services/agentsvc/receive_loop.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/tools/skills/skills.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
using base::TrimSpace;

logx::Logger Log() { return logx::For("agentsvc"); }

struct RootRefusal {
  std::string error;         // returned to the caller
  std::string user_message;  // shown in the interface
};

constexpr char kRootRequired[] = "agentsvc: project root is required";
constexpr char kRootClientOwned[] =
    "agentsvc: project root must not be inside the client install directory or update cache";
constexpr char kRootRelative[] = "agentsvc: project root must be an absolute path";
constexpr char kRootMissing[] = "agentsvc: project root is not an existing directory";
constexpr char kRootNotRegistered[] = "agentsvc: project root is not a registered project";
constexpr char kNoStorage[] = "agentsvc: storage is unavailable";

std::string UserMessageForRefusal(std::string_view error) {
  if (error == kRootClientOwned) {
    return "Project root is inside the Fenwyr install directory or its update cache. Pick a real "
           "project directory.";
  }
  if (error.ends_with(projectsvc::kInsideStateDir)) {
    return "Project root is inside the Fenwyr data or credential directory. Pick a real project "
           "directory.";
  }
  if (error.ends_with(projectsvc::kHoldsStateDir)) {
    return "Project root holds the Fenwyr data or credential directory. Pick a real project "
           "directory.";
  }
  if (error == kRootMissing) {
    return "Project root does not exist or is not a directory. Pick a real project directory.";
  }
  if (error == kRootNotRegistered) {
    return "This folder is not one of your projects. Add it as a project first.";
  }
  if (error == kNoStorage) return "The local database is not available.";
  return "Project root must be the absolute path of a project directory.";
}

std::string InheritMode(std::string_view mode) {
  return mode == "compressed" ? "compressed" : "full";
}

}  // namespace

std::string ProjectRootRefusal(std::string_view project_root, storage::Holder* holder) {
  if (TrimSpace(project_root).empty()) return kRootRequired;
  if (project_root.front() != '/') return kRootRelative;
  if (projectsvc::IsClientOwnedProjectRoot(project_root)) return kRootClientOwned;
  struct stat st {};
  if (::stat(std::string(project_root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return kRootMissing;
  }
  if (std::string refusal =
          projectsvc::StateDirRefusal(projectsvc::ClientStateDirs(), project_root);
      !refusal.empty()) {
    return "agentsvc: " + refusal;
  }
  auto db = holder != nullptr ? holder->Current() : nullptr;
  if (db == nullptr) return kNoStorage;
  // Projects are known by their exact stored path, as every other lookup by root does.
  auto found = db->conn().QueryValue(R"(SELECT COUNT(*) FROM "projects" WHERE "path" = ?)",
                                     {std::string(project_root)});
  if (!found) return kNoStorage;
  if (!*found || **found == storage::Value(int64_t{0})) return kRootNotRegistered;
  return "";
}

v1::SessionSnapshot WithoutAnsweredToolCalls(const v1::SessionSnapshot& snapshot,
                                             const std::set<std::string>& answered) {
  v1::SessionSnapshot out = snapshot;
  if (answered.empty()) return out;
  auto* calls = out.mutable_pending_tool_calls();
  calls->erase(std::remove_if(calls->begin(), calls->end(),
                              [&](const auto& c) { return answered.count(c.call_id()) != 0; }),
               calls->end());
  return out;
}

std::string SessionEndStatusFromString(std::string_view text) {
  return live::SessionEndStatusFromString(text);
}

base::Status Service::StartSessionDriver(const base::Context& ctx, const std::string& project_root,
                                         const std::string& prompt,
                                         const std::string& resume_source_id,
                                         const std::string& inherit_mode,
                                         const std::string& model_family,
                                         const std::string& reasoning_effort,
                                         const std::vector<std::string>& attachment_paths) {
  const std::string resume_source(TrimSpace(resume_source_id));

  // A root the agent must not work in is refused before anything of the record changes.
  if (std::string refusal = ProjectRootRefusal(project_root, holder_.get()); !refusal.empty()) {
    const std::string message = UserMessageForRefusal(refusal);
    EmitError("PROJECT_ROOT_REJECTED", "INVALID_ARGUMENT", message);
    Json end = {{"reason", "error"}, {"status", "error"}, {"message", message}};
    if (!resume_source.empty()) end["session_id"] = resume_source;
    EmitJSONEvent("diag:end", end);
    return base::Fail(refusal);
  }

  const std::string effort(protocolconst::NormalizeReasoningEffort(reasoning_effort));

  auto admit = [this]() -> base::Status {
    base::MutexLock lock(mu_);
    if (running_) return base::Fail("agentsvc: session already running");
    running_ = true;
    return base::Ok();
  };
  if (auto admitted = restart_gate_ ? restart_gate_->Admit(admit) : admit(); !admitted) {
    return base::Fail(base::Error::Wrap("agentsvc", admitted.error()));
  }

  text_seq_.store(0);
  canonical_event_seq_.store(0);
  canonical_client_event_announced_.store(0);
  ResetCanonicalEventState();
  {
    base::MutexLock lock(mu_);
    protocol_capabilities_ = ClientAgentProtocolCapabilities();
  }
  queued_lifecycle_frames_.store(0);
  handled_lifecycle_frames_.store(0);
  ResetDataTransferState();
  InitPhase2Runtime(ctx);

  // Every return from here on leaves the record ready for the next session.
  std::string candidate_id;
  std::shared_ptr<TranscriptRecorder> recorder;
  std::shared_ptr<PipelineManager> pipeline;
  base::ScopeExit session_cleanup([&] {
    {
      base::MutexLock lock(mu_);
      if (recorder != nullptr && transcript_ == recorder) transcript_.reset();
      pipeline_.reset();
      if (!candidate_id.empty() && current_session_id_ == candidate_id) {
        current_session_id_.clear();
        current_thread_id_.clear();
        current_branch_id_.clear();
        current_run_id_.clear();
      }
      active_stream_.reset();
    }
    ClearSnapshot();
    // No stream comes back for a finished run: a control given now must not wait for one.
    if (reattach_ != nullptr) reattach_->Reset("", "", "");
    ClearConsent();
    if (pipeline != nullptr) pipeline->Cleanup();
    base::MutexLock lock(mu_);
    running_ = false;
  });

  {
    std::string pipeline_session;
    if (live_session_ != nullptr) {
      pipeline_session = std::string(TrimSpace(live_session_->ClientID()));
    }
    if (pipeline_session.empty()) pipeline_session = base::NewID();
    auto made = PipelineManager::New(pipeline_session);
    if (!made) return base::Fail(base::Error::Wrap("agentsvc: pipeline", made.error()));
    pipeline = *made;
    std::shared_ptr<GoalManager> goals;
    if (holder_ != nullptr) {
      if (auto db = holder_->Current()) goals = std::make_shared<GoalManager>(db);
    }
    base::MutexLock lock(mu_);
    pipeline_ = pipeline;
    if (goals != nullptr) goal_manager_ = goals;
    runtime_todos_.clear();
  }

  auto server_url = GetServerURL();
  if (!server_url) {
    Log().Error("failed to get server URL", {logx::Err(server_url.error())});
    EmitError("NO_SERVER_URL", "UNAUTHORIZED", "Not logged in or server URL missing");
    return base::Fail(base::Error::Wrap("agentsvc: get server URL", server_url.error()));
  }
  std::shared_ptr<authsvc::Runtime> tokens;
  {
    base::MutexLock lock(mu_);
    tokens = auth_service_;
  }
  if (tokens == nullptr) {
    Log().Error("auth service is required");
    EmitError("AUTH_SERVICE_MISSING", "UNAUTHORIZED", "Auth service is not available");
    return base::Fail("agentsvc: auth service required");
  }
  auto token = tokens->GetValidAccessToken(ctx);
  if (!token) {
    Log().Error("failed to get valid access token", {logx::Err(token.error())});
    EmitError("AUTH_REFRESH_FAILED", "UNAUTHORIZED", "Login expired or server unavailable");
    return base::Fail(base::Error::Wrap("agentsvc: get valid access token", token.error()));
  }
  if (token->empty()) {
    Log().Error("auth service returned empty access token");
    EmitError("AUTH_TOKEN_MISSING", "UNAUTHORIZED", "Access token is not available");
    return base::Fail("agentsvc: access token required");
  }
  auto http = httpx::ConnectRPCClient(*server_url);
  if (!http) return base::Fail(base::Error::Wrap("agentsvc: connect rpc client", http.error()));
  auto client = std::make_shared<v1::fenwyrv1connect::DiagnosisServiceClient>(
      v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, *server_url));

  auto opened = OpenDiagnosisStreamWithAccessJWT(ctx, *client, *token, "");
  if (!opened) {
    Log().Error("open diagnosis stream failed",
                {logx::Err(opened.error()), {"server_url", *server_url}});
    EmitError("HANDSHAKE_FAILED", "HANDSHAKE_FAILED", opened.error().message());
    return base::Fail(base::Error::Wrap("agentsvc: open diagnosis stream", opened.error()));
  }
  NoteConnectionGood();
  // Until the run owns the stream, a failure closes it here.
  base::ScopeExit stream_cleanup([cleanup = opened->cleanup] { cleanup(); });

  candidate_id = ClientDiagnosticSessionCandidate();
  const std::string run_id = base::NewID();
  ResetReattachState(candidate_id, run_id);
  const int64_t started_at = base::NowUnixMs();
  {
    base::MutexLock lock(mu_);
    current_session_id_ = candidate_id;
    current_thread_id_.clear();
    current_branch_id_.clear();
    current_run_id_ = run_id;
    current_round_no_ = 0;
    active_stream_ = opened->stream;
    runtime_todos_.clear();
    open_asks_after_stream_loss_.clear();
  }
  InitSnapshot(project_root);

  StartParts parts;
  parts.tools = OfferedToolSpecs(mcp_bridge_.get());
  parts.handshake_session_id = opened->handshake_session_id;

  std::string chosen_family(TrimSpace(model_family));
  if (chosen_family.empty()) chosen_family = ModelFamilyForProject(project_root);
  const std::string chosen_effort(TrimSpace(effort));

  auto prepared = PrepareInputAttachments(ctx, attachment_paths, project_root);
  if (!prepared) return base::Fail(prepared.error());
  std::vector<v1::UserInputAttachment> attachment_messages;
  for (const auto& p : *prepared) attachment_messages.push_back(p.message);

  if (!resume_source.empty()) {
    v1::ResumeSession resume;
    resume.set_source_session_id(resume_source);
    resume.set_new_user_message(prompt);
    resume.set_inherit_mode(InheritMode(inherit_mode));
    resume.set_transcript_source("client_sqlite");
    for (const auto& a : attachment_messages) *resume.add_input_attachments() = a;
    if (history_ != nullptr) {
      auto transcript = history_->BuildResumeTranscript(ctx, resume_source);
      if (!transcript) {
        Log().Warn("load local resume transcript failed",
                   {{"source_session_id", resume_source}, logx::Err(transcript.error())});
      } else {
        for (auto& m : transcript->messages) *resume.add_transcript() = std::move(m);
        resume.set_transcript_truncated(transcript->truncated);
      }
    }
    parts.resume = std::move(resume);
  } else {
    parts.attachments = attachment_messages;
  }
  parts.overrides = LoadSessionOverrides();

  std::string recorder_id;
  if (live_session_ != nullptr) recorder_id = std::string(TrimSpace(live_session_->ClientID()));
  if (recorder_id.empty()) recorder_id = candidate_id;
  recorder = NewTranscriptRecorder(history_, resume_source.empty() ? recorder_id : resume_source,
                                   project_root, !resume_source.empty());
  if (recorder != nullptr) {
    recorder->Start(LiveLockedTitle(), prompt, chosen_family, chosen_effort,
                    static_cast<int>(attachment_messages.size()));
    base::MutexLock lock(mu_);
    transcript_ = recorder;
  }

  parts.identity = PrepareStartCanonicalIdentity(resume_source, run_id);

  RecordedRun run;
  *run.start_frame.mutable_start() =
      BuildStartRequest(project_root, prompt, chosen_family, chosen_effort, std::move(parts));
  run.stream = opened->stream;
  run.cleanup = opened->cleanup;
  run.project_root = project_root;
  run.prompt = prompt;
  run.resume_source_id = resume_source;
  run.attachment_messages = std::move(attachment_messages);
  run.prepared = std::move(*prepared);
  run.report = ToolReportMeta{candidate_id, started_at, false};
  run.recorder = recorder;
  run.reattach = MakeReattachStreamFactory(client);
  stream_cleanup.Release();
  return RunRecordedSession(ctx, std::move(run));
}

v1::StartRequest Service::BuildStartRequest(const std::string& project_root,
                                            const std::string& prompt,
                                            const std::string& model_family,
                                            const std::string& reasoning_effort, StartParts parts) {
  v1::StartRequest req;
  req.set_project_id(project_root);
  req.set_project_root(project_root);
  req.set_user_prompt(prompt);
  req.set_model_family(model_family);
  for (auto& t : parts.tools) *req.add_available_tools() = std::move(t);
  req.set_idempotency_key(parts.handshake_session_id + "-start");
  req.set_protocol_version(kAgentProtocolVersion);
  if (parts.resume) *req.mutable_resume_session() = std::move(*parts.resume);
  req.set_reasoning_effort(reasoning_effort);
  // Overrides are clamped into int32 range when they are read.
  req.set_max_turns(static_cast<int32_t>(parts.overrides.max_turns));
  req.set_tool_timeout_ms(static_cast<int32_t>(parts.overrides.tool_timeout_ms));
  req.set_first_token_timeout_ms(static_cast<int32_t>(parts.overrides.first_token_timeout_ms));
  req.set_context_warning_pct(static_cast<int32_t>(parts.overrides.context_warning_pct));
  req.set_context_prune_pct(static_cast<int32_t>(parts.overrides.context_prune_pct));
  req.set_context_compact_pct(static_cast<int32_t>(parts.overrides.context_compact_pct));
  for (auto& a : parts.attachments) *req.add_input_attachments() = std::move(a);
  *req.mutable_client_capabilities() =
      AgentProtocolCapabilitiesToProto(ClientAgentProtocolCapabilities());
  req.set_user_directives(UserDirectivesForProject(project_root));
  req.set_routine_instructions(RoutineInstructionsForProject(project_root));
  req.set_thread_id(parts.identity.thread_id);
  req.set_branch_id(parts.identity.branch_id);
  req.set_run_id(parts.identity.run_id);
  return req;
}

// ---- the recorded run ------------------------------------------------------------------------

base::Status Service::RunRecordedSession(const base::Context& ctx, RecordedRun run) {
  std::shared_ptr<DiagnosisStream> stream = run.stream;
  std::function<void()> cleanup = run.cleanup;
  std::shared_ptr<ServerFrameReader> reader;
  base::Error final_error;

  // The stream is closed first, which ends the reader's task, then the transcript is finished.
  base::ScopeExit final_steps([&] {
    if (cleanup) cleanup();
    reader.reset();
    if (run.recorder == nullptr) return;
    std::string status = "completed";
    if (!final_error.empty()) {
      status = base::Is(final_error, base::kCanceled) ? "canceled" : "error";
    }
    run.recorder->Finish(status, final_error.empty() ? "" : final_error.message());
  });

  reader = StartServerFrameReader(ctx, stream);
  if (auto st = SendSessionBootstrap(ctx, *stream, run.start_frame, run.prepared, run.project_root);
      !st) {
    reader->Stop();
    final_error = st.error();
    return base::Fail(final_error);
  }
  {
    std::vector<logx::Attr> attrs = PromptAttrs("prompt", run.prompt);
    attrs.emplace_back("root", run.project_root);
    attrs.emplace_back("resume_source", run.resume_source_id);
    attrs.emplace_back("attachments", static_cast<int64_t>(run.attachment_messages.size()));
    Log().Log(logx::Level::kInfo, "session start frames sent", attrs);
  }

  for (;;) {
    {
      base::MutexLock lock(mu_);
      active_stream_ = stream;
    }
    auto [hb_ctx, hb_cancel] = base::Context::WithCancel(ctx);
    std::thread heartbeat([this, hb_ctx = hb_ctx, stream] { StartHeartbeat(hb_ctx, *stream); });
    ReceiveLoopOptions options;
    options.report = run.report;
    options.reader = reader;
    options.recorder = run.recorder;
    auto result = ReceiveLoop(ctx, stream, run.project_root, std::move(options));
    hb_cancel();
    heartbeat.join();
    final_error = result ? base::Error() : result.error();
    // A session cancelled while it waited for the service did not complete.
    if (final_error.empty() && ctx.Done()) final_error = ctx.Err();

    if (final_error.empty() || !run.reattach || !ReattachReadyForError(final_error)) break;
    {
      base::MutexLock lock(mu_);
      if (active_stream_ == stream) active_stream_.reset();
    }
    if (cleanup) cleanup();
    cleanup = nullptr;
    reader.reset();

    auto reattached = ReconnectAfterStreamError(ctx, run.reattach, final_error);
    if (!reattached) {
      // Recorded as the interface is told: the stream broke, the session did not fail.
      if (run.recorder != nullptr)
        run.recorder->Finish("interrupted", reattached.error().message());
      EmitError(errcodes::kAgentStreamBroken, errcodes::kAgentStreamBroken,
                reattached.error().message());
      EmitJSONEvent("diag:end", Json{{"reason", "error"},
                                     {"status", "interrupted"},
                                     {"message", reattached.error().message()}});
      final_error = reattached.error();
      break;
    }
    stream = reattached->stream;
    cleanup = reattached->cleanup;
    if (reattached->reattach_snapshot) {
      const v1::SessionSnapshot& snap = *reattached->reattach_snapshot;
      if (auto st = ApplySessionSnapshot(snap, &run.report); !st) {
        final_error = base::Error::Wrap("agentsvc: apply reattach snapshot", st.error());
        break;
      }
      EmitConnectionEvent(
          "connected", Json{{"session_id", snap.session_id()},
                            {"last_sequence", snap.latest_sequence()},
                            {"pending_controls",
                             snap.pending_interactions_size() + snap.pending_tool_calls_size()}});
      std::set<std::string> answered;
      if (auto st = FlushOfflineControls(ctx, *stream, &answered); !st) {
        final_error = st.error();
        break;
      }
      // The snapshot was taken before the flush: a call it lists may have its result by now.
      if (auto st = ReplayPendingToolCallsFromSnapshot(ctx, *stream,
                                                       WithoutAnsweredToolCalls(snap, answered),
                                                       run.project_root, run.recorder.get());
          !st) {
        final_error =
            base::Error::Wrap("agentsvc: replay reattach snapshot pending tools", st.error());
        break;
      }
    }
    reader = StartServerFrameReader(ctx, stream);
  }
  if (final_error.empty()) return base::Ok();
  return base::Fail(final_error);
}

base::Status Service::SendSessionBootstrap(const base::Context& ctx, DiagnosisStream& stream,
                                           const v1::ClientFrame& start_frame,
                                           const std::vector<PreparedAttachment>& prepared,
                                           const std::string& project_root) {
  auto send_start = [&]() -> base::Status {
    if (auto st = SendFrame(stream, start_frame); !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send StartRequest", st.error()));
    }
    if (auto st = SendAuthzPolicy(stream); !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send AuthzPolicy", st.error()));
    }
    return base::Ok();
  };
  auto send_chunks = [&](bool acknowledged) -> base::Status {
    if (auto st = SendAttachmentChunks(ctx, stream, prepared, acknowledged); !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send attachment chunks", st.error()));
    }
    return base::Ok();
  };
  // With data upload the service acknowledges the attachments' data before the start names them.
  if (DataUploadSupported()) {
    if (auto st = send_chunks(true); !st) return st;
    if (auto st = send_start(); !st) return st;
  } else {
    if (auto st = send_start(); !st) return st;
    if (auto st = send_chunks(false); !st) return st;
  }
  SendSkillLoad(stream, project_root);
  return base::Ok();
}

base::Status Service::SendAuthzPolicy(DiagnosisStream& stream) {
  const AuthzPolicy policy = LoadAuthzPolicy();
  v1::ClientFrame frame;
  auto* body = frame.mutable_authz_policy();
  body->set_mode(policy.mode);
  for (const auto& [tool, mode] : policy.overrides) (*body->mutable_overrides())[tool] = mode;
  return SendFrame(stream, frame);
}

void Service::SendSkillLoad(DiagnosisStream& stream, const std::string& project_root) {
  // Every skill found is named, switched off or not: the switches only shape the catalogue.
  const std::vector<std::string> ids = skills::ScanSkillIDs(project_root);
  v1::ClientFrame frame;
  auto* body = frame.mutable_skill_load();
  for (const auto& id : ids) body->add_skill_ids(id);
  body->set_auto_loaded(true);
  if (auto st = SendFrame(stream, frame); !st) {
    Log().Warn("send SkillLoad failed", {logx::Err(st.error())});
    return;
  }
  Log().Info("skills sent", {{"count", static_cast<int64_t>(ids.size())}});
}

std::string Service::ModelFamilyForProject(const std::string& project_root) {
  if (holder_ == nullptr || project_root.empty()) return "standard";
  auto db = holder_->Current();
  if (!db) return "standard";
  auto row =
      storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "path" = ?)", {project_root});
  if (!row || !*row) return "standard";
  std::string family(TrimSpace((*row)->default_model_family));
  return family.empty() ? "standard" : family;
}

base::Status Service::CompactRespond(bool) {
  return base::Fail("compact: ContextAction is deprecated and ignored");
}

}  // namespace fenwyr::agentsvc
