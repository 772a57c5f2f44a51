// The transport's streams: the attached one and the one a cancel went out on, sends, the tokens
// and settings new streams are opened with, and the heartbeat's connection manager.

#include "internal/services/agentsvc/transport/transport.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/transport/connection.h"
#include "internal/services/agentsvc/transport/data_ack.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/services/authsvc/server_url.h"

namespace fenwyr::agentsvc::transport {

// Starts with the client's own capabilities, which hold until a session negotiates others. The
// connection manager gets hooks instead of values, so it asks for the address, token and retry
// limit when it needs them.
Transport::Transport(std::shared_ptr<Host> host, std::shared_ptr<storage::Holder> holder,
                     std::string server_url)
    : host_(std::move(host)),
      holder_(std::move(holder)),
      server_url_(std::move(server_url)),
      capabilities_(ClientAgentProtocolCapabilities()),
      reattach_(std::make_shared<ReattachState>()) {
  ConnectionManager::Hooks hooks;
  // The manager's task may outlive a call into this record's events: it holds the host itself.
  hooks.emit = [host = host_](std::string_view name, std::string_view text) {
    host->EmitText(name, text);
  };
  // The manager is the last member: it is stopped before anything these reach goes.
  hooks.server_url = [this]() -> std::string {
    // The hook has no way to report an error, so a failed lookup reaches the manager as an empty
    // address.
    auto url = ServerURL();
    return url ? *url : "";
  };
  hooks.access_token = [this](const base::Context& ctx) -> base::Result<std::string> {
    // Tokens() returns a shared copy, so mu_ is free while the access token is fetched, and the
    // runtime stays alive even if SetTokens replaces it meanwhile.
    auto tokens = Tokens();
    if (!tokens) return base::Fail("agentsvc: auth service required");
    return tokens->GetValidAccessToken(ctx);
  };
  hooks.max_retries = [this]() -> int64_t { return RuntimeSettings().reconnect_max_retries; };
  cm_ = std::make_unique<ConnectionManager>(std::move(hooks));
}

// Defined here because the header only declares ConnectionManager, and destroying the unique_ptr
// needs the whole type.
Transport::~Transport() = default;

ClientRuntimeConfig Transport::RuntimeSettings() {
  return ProcessClientRuntime().Load(holder_.get());
}

base::Result<std::string> Transport::ServerURL() {
  // A configured address that cannot be normalised is an error; it does not fall back to the
  // signed-in one.
  if (!base::TrimSpace(server_url_).empty()) {
    auto url = authsvc::NormalizeServerURL(server_url_);
    if (!url) return base::Fail(base::Error::Wrap("invalid configured server URL", url.error()));
    return *url;
  }
  auto creds = credstore::Load();
  if (!creds) return base::Fail("not logged in");
  if (creds->server_url.empty()) return base::Fail("server URL not set in credentials");
  return creds->server_url;
}

void Transport::SetTokens(std::shared_ptr<authsvc::Runtime> tokens) {
  base::MutexLock lock(mu_);
  tokens_ = std::move(tokens);
}

std::shared_ptr<authsvc::Runtime> Transport::Tokens() {
  base::MutexLock lock(mu_);
  return tokens_;
}

base::Result<OpenedDiagnosisStream> Transport::OpenStream(
    const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
    std::string_view access_token, std::string_view reconnect_token) {
  return OpenDiagnosisStreamWithAccessJWT(ctx, client, access_token, reconnect_token,
                                          [this] { return RuntimeSettings(); });
}

base::Status Transport::SendFrame(DiagnosisStream& stream, const v1::ClientFrame& frame) {
  base::MutexLock lock(send_mu_);
  return stream.Send(frame);
}

std::shared_ptr<DiagnosisStream> Transport::ActiveStream(
    protocolconst::AgentProtocolCapabilities* caps) {
  // One lock covers both reads, so the capabilities belong to the same moment as the stream. The
  // shared pointer keeps the stream alive for the caller after a detach.
  base::MutexLock lock(mu_);
  if (caps != nullptr) *caps = capabilities_;
  return active_stream_;
}

void Transport::AttachStream(std::shared_ptr<DiagnosisStream> stream) {
  base::MutexLock lock(mu_);
  active_stream_ = std::move(stream);
}

void Transport::DetachStream(const std::shared_ptr<DiagnosisStream>& stream) {
  base::MutexLock lock(mu_);
  // The comparison keeps a late detach of an old stream from dropping the one attached since.
  if (stream == nullptr || active_stream_ == stream) active_stream_.reset();
}

std::shared_ptr<DiagnosisStream> Transport::StreamForCancel() {
  // With nothing attached, the earlier mark stays as it is and the caller gets null.
  base::MutexLock lock(mu_);
  // Before the frame goes: the service may close the stream before the send returns.
  if (active_stream_ != nullptr) canceled_stream_ = active_stream_;
  return active_stream_;
}

bool Transport::CancelWasSentOn(const std::shared_ptr<DiagnosisStream>& stream) {
  base::MutexLock lock(mu_);
  // The mark is weak and does not keep the stream alive. Once that stream is gone, or before any
  // cancel, lock() gives null, which would equal a null `stream`; hence the check first.
  return stream != nullptr && canceled_stream_.lock() == stream;
}

void Transport::RunHeartbeat(const base::Context& ctx, DiagnosisStream& stream) {
  // Read once, so a changed interval takes effect with the next call.
  const auto interval = SecondsToDuration(RuntimeSettings().heartbeat_interval_sec);
  // The qualifier picks the free function, as the plain name would find this method. `stream` is
  // held by reference and must outlive the call.
  transport::RunHeartbeat(
      ctx, [this, &stream](const v1::ClientFrame& frame) { return SendFrame(stream, frame); },
      {interval}, [this] { cm_->OnConnectionLost(); });
}

void Transport::NoteConnectionGood() { cm_->NoteConnected(); }

void Transport::ResetForSession() {
  // Without this, what the last session negotiated would still bind the next one.
  SetCapabilities(ClientAgentProtocolCapabilities());
  ResetDataTransferState();
}

}  // namespace fenwyr::agentsvc::transport
