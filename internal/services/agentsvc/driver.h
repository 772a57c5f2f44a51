#pragma once

// One agent session from admission to its end: the start request, the bootstrap frames and the
// run over one stream after another.

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/attachments.h"
#include "internal/services/agentsvc/driver_host.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/receive_loop.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/transport/reattach.h"

namespace fenwyr::agentsvc {

inline constexpr int32_t kAgentProtocolVersion = 3;

// What one session is started with.
struct SessionOptions {
  std::string project_root;
  std::string prompt;
  std::string resume_source_id;  // empty for a new session
  std::string inherit_mode;      // of a resumed session: "compressed", else the full history
  std::string model_family;      // empty: the project's
  std::string reasoning_effort;
  std::vector<std::string> attachment_paths;
};

// What the start request carries besides the project, prompt and choices.
struct StartParts {
  std::vector<v1::ToolSpec> tools;
  std::optional<v1::ResumeSession> resume;
  std::vector<v1::UserInputAttachment> attachments;  // new sessions only
  SessionOverrideConfig overrides;
  CanonicalIdentity identity;
  std::string handshake_session_id;
  std::optional<std::string> routine_instructions;  // none: read when the request is built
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
  transport::ReattachStreamFactory reattach;  // none: a broken stream ends the session
};

// The session driver: one session on a record, in its steps, each in a file named after it.
// Admit (session_admit.cc) refuses a root the agent must not work in and takes the record's one
// running slot; Authenticate (session_authenticate.cc) gets the server and a valid access token;
// Open (session_open.cc) opens the stream and gives the record the session's ids; BuildRun
// (session_build_run.cc) makes the start request and the transcript; the record's recorded run
// (session_run.cc) then carries the session to its end. Every way out of Run leaves the record
// ready for the next session. The driver reaches the record only through `parts` (driver_host.h).
class SessionDriver {
 public:
  SessionDriver(DriverParts parts, SessionOptions options);
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  base::Status Run(const base::Context& ctx);

 private:
  // What the server session is reached with.
  struct Connection {
    std::string server_url;
    std::string access_token;
    std::shared_ptr<v1::fenwyrv1connect::DiagnosisServiceClient> client;
  };
  // The session's first stream and the ids it was opened under.
  struct Opened {
    transport::OpenedDiagnosisStream stream;
    std::string session_id;
    std::string run_id;
    int64_t started_at = 0;
  };

  base::Status Admit();
  // Counters, capabilities, transfers and the offline queue start over for the session.
  void ResetSessionState(const base::Context& ctx);
  // The runtime tools' state of the session: its pipeline, goals and to-dos.
  base::Status StartRuntimeTools();
  // Tells the interface that the session ended before its stream opened: "diag:error" with the
  // code and the message, and "diag:end" with status "error".
  void EndBeforeStream(std::string_view code, std::string_view domain, const std::string& message);
  base::Result<Connection> Authenticate(const base::Context& ctx);
  base::Result<Opened> Open(const base::Context& ctx, const Connection& connection);
  base::Result<RecordedRun> BuildRun(const base::Context& ctx, const Connection& connection,
                                     const Opened& opened);
  // Undoes what the session gave the record, whichever step it ended in.
  void Teardown();

  // session_build_run.cc: the start request makes no call and cannot fail.
  v1::StartRequest BuildStartRequest(const std::string& project_root, const std::string& prompt,
                                     const std::string& model_family,
                                     const std::string& reasoning_effort, StartParts parts);
  // The model family a session in that project starts with ("standard" without one).
  std::string ModelFamilyForProject(const std::string& project_root);

  // session_run.cc: carries an opened session to its end: reader, bootstrap, heartbeat and
  // receive loop per stream, reattaching when allowed; closes the stream and finishes the
  // transcript.
  base::Status RunRecordedSession(const base::Context& ctx, RecordedRun run);
  base::Status SendSessionBootstrap(const base::Context& ctx, DiagnosisStream& stream,
                                    const v1::ClientFrame& start_frame,
                                    const std::vector<PreparedAttachment>& prepared,
                                    const std::string& project_root);
  base::Status SendAuthzPolicy(DiagnosisStream& stream);
  void SendSkillLoad(DiagnosisStream& stream, const std::string& project_root);

  // receive_loop.cc
  std::shared_ptr<ServerFrameReader> StartServerFrameReader(
      const base::Context& ctx, std::shared_ptr<DiagnosisStream> stream);
  // Acts on the service's frames until the session ends, the stream fails or a handler fails.
  // `ctx` is the session's, which outlives the stream.
  base::Status ReceiveLoop(const base::Context& ctx, const std::shared_ptr<DiagnosisStream>& stream,
                           const std::string& project_root, ReceiveLoopOptions options);

  const DriverParts parts_;
  DriverHost& host_;
  const SessionOptions options_;
  // Set by the steps, for Teardown.
  std::string candidate_id_;
  std::shared_ptr<TranscriptRecorder> recorder_;
  std::shared_ptr<PipelineManager> pipeline_;
  // How the service's end frame ended the run; written and read on the session's task only.
  RunEnd end_;
  // The project's routine instructions, read beside the handshake; last, so it is waited for
  // before the rest goes.
  std::future<std::string> routines_;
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
