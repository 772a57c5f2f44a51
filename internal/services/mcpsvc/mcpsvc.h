#pragma once

// The user's MCP servers: their settings in the preference "mcp.servers", the live connections
// with their tools and states (each change sent to the interface as "mcp:status:<id>"), and the
// tools of connected servers offered to the agent and run for it.
//
// No server connects by itself: the table starts empty and a server is connected only when the
// interface asks. One connection per server: a connect that overlaps another of the same server
// waits for it and shares its outcome, and a connection that is replaced or dropped while it is
// being made is closed (its child ended) rather than left behind.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/mcp/mcp.h"
#include "internal/services/mcpsvc/seal.h"
#include "internal/tools/tool_result.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {
class Holder;
}

namespace fenwyr::mcpsvc {

inline constexpr std::string_view kPreferenceKey = "mcp.servers";
inline constexpr std::string_view kStatusEventPrefix = "mcp:status:";
inline constexpr std::string_view kToolPrefix = "mcp__";
// The handshake and the tool listing together; a call.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
inline constexpr auto kCallTimeout = std::chrono::seconds(120);

// One stored server. `env` and `headers` values are secrets: sealed at rest, in clear only in
// memory (the list given to the interface, the child's environment, the request headers).
struct ServerConfig {
  std::string id;
  std::string name;
  std::string transport;  // "stdio", "http" or "sse"
  bool enabled = false;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string dir;
  std::string url;
  std::map<std::string, std::string> headers;
  // Never stored: why a stored name must be renamed before the server connects ("nameProblem").
  std::string name_problem;

  bool operator==(const ServerConfig&) const = default;
};
// Keys in field order; the last six only when not empty.
void to_json(base::Json& j, const ServerConfig& s);
// From the interface: a missing or null key is empty; a key of the wrong type is refused.
void from_json(const base::Json& j, ServerConfig& s);

// The argument trimmed and checked: the first rule it breaks, as the user's message.
base::Result<ServerConfig> NormalizeServer(ServerConfig s);

struct ToolView {
  std::string name;
  std::string qualified_name;
  std::string title;
  std::string description;
  std::string input_schema;
};

struct ServerInfoView {
  std::string name;
  std::string version;
  std::string protocol_version;
  std::string instructions;
};

// One server's state, as the event and ListStatus carry it.
struct StatusPayload {
  std::string server_id;
  std::string name;
  std::string state;  // "connecting", "connected", "error", "disconnected"
  std::string last_error;
  // "error" only: the cause, when known (see FailureKind), and for a stdio server its exit code
  // and the last of its standard error, masked.
  std::string error_kind;
  std::optional<int> exit_code;
  std::string stderr_tail;
  std::optional<ServerInfoView> server_info;  // "connected" only
  std::vector<ToolView> tools;                // "connected" only; left out when empty
  int64_t tool_count = 0;
  int64_t updated_at_ms = 0;
};
void to_json(base::Json& j, const StatusPayload& p);

struct CallResult {
  bool ok = false;
  std::string output;
  std::string error_code;
  bool is_tool_error = false;

  bool operator==(const CallResult&) const = default;
};
void to_json(base::Json& j, const CallResult& r);

struct AgentToolSpec {
  std::string name;
  std::string description;
  std::string raw_json_schema;
  bool mutating = true;
};

// What the service sends events through.
class App {
 public:
  virtual ~App() = default;
  virtual base::Status Emit(std::string_view name, const base::Json& data) = 0;
};

// "mcp__" + server + "__" + tool split at the first "__" after the prefix; nullopt when either
// part would be empty.
struct ToolName {
  std::string server;
  std::string tool;
};
std::optional<ToolName> ParseToolName(std::string_view name);
std::string QualifiedToolName(std::string_view server, std::string_view tool);

// Names become part of the agent's tool names, which are routed by the table of names offered:
// a server name is ASCII letters, digits, "-" and single inner "_", unique without regard to case;
// a tool name is ASCII letters, digits, "-", "_" and "." of at most 64 bytes, neither starting with
// "_" nor holding "__", listed once by its server (case aside).
inline constexpr size_t kMaxServerNameBytes = 32;
inline constexpr size_t kMaxToolNameBytes = 64;
bool IsNameCharacter(char c);
// The user's message for a server name that breaks the rules; empty when it keeps them.
std::string ServerNameProblem(std::string_view name);
// Why a server's tool name cannot be offered (for the log); empty when it can.
std::string ToolNameProblem(std::string_view name);
// The tools whose names can be offered, in the server's order; each refused one as (its name
// quoted, why) in `refused` (may be null).
std::vector<mcp::Tool> OfferableTools(std::vector<mcp::Tool> tools,
                                      std::vector<std::pair<std::string, std::string>>* refused);
inline bool IsMCPToolName(std::string_view name) { return name.starts_with(kToolPrefix); }

// The blocks' texts, one line each.
std::string FlattenContent(const std::vector<mcp::ContentBlock>& content);
// The description offered to the agent.
std::string BuildToolDescription(std::string_view server, const mcp::Tool& tool);
// An error's text for the interface, the log and the agent: each of `secrets` as "***" (before
// the cut, so none shows in part), at most 500 bytes (then "…"), and the values of "token=",
// "apikey=", "api_key=", "access_token=" and "key=" as "***".
std::string SanitizeError(const base::Error& err, const std::vector<std::string>& secrets = {});
// What the user can act on in a failure to connect or a lost connection: "program_not_found",
// "program_not_executable", "folder_unusable", "exited", "timeout", or empty.
std::string FailureKind(const base::Error& err);
// A stdio server's last standard error as it may be shown: the content redaction, then each of
// `secrets` as "***".
std::string ShownStderr(const mcp::ServerOutput& output, const std::vector<std::string>& secrets);
// `text` with each of `secrets` (longest first) replaced by "***".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);
// What a server says in words (its errors, instructions, tools' titles and descriptions): its
// configured values masked, then the content redaction of tool output.
std::string RedactServerText(std::string text, const std::vector<std::string>& secrets);
// The same inside the texts of JSON `json` (where a secret stands in its escaped form); text
// that is not JSON is masked as it stands.
std::string MaskSecretsInJSON(std::string_view json, const std::vector<std::string>& secrets);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // `holder` may be null (nothing stored then can be read or written).
  static std::shared_ptr<Service> New(std::shared_ptr<storage::Holder> holder);
  // Closes what is still open.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Bound to the interface.
  base::Result<std::vector<ServerConfig>> ListServers(const base::Context& ctx);
  base::Result<ServerConfig> CreateServer(const base::Context& ctx, ServerConfig server);
  base::Status UpdateServer(const base::Context& ctx, ServerConfig server);
  base::Status DeleteServer(const base::Context& ctx, const std::string& id);
  base::Status SetEnabled(const base::Context& ctx, const std::string& id, bool enabled);
  base::Status Connect(const base::Context& ctx, const std::string& id);
  base::Status Reconnect(const base::Context& ctx, const std::string& id);
  void Disconnect(const std::string& id);
  std::vector<StatusPayload> ListStatus();
  CallResult CallTool(const base::Context& ctx, const std::string& name,
                      const std::string& arguments);
  CallResult CallToolForAgent(const base::Context& ctx, const std::string& name,
                              const std::string& arguments);

  // For the rest of the client.
  void AttachApp(App* app);
  // Shutdown: every connection closed, one after another; no events.
  void CloseAll(const base::Context& ctx);
  std::vector<AgentToolSpec> AgentToolSpecs();
  tools::ToolResult ExecuteForAgent(const base::Context& ctx, const std::string& name,
                                    const std::string& arguments);
  bool IsMCPTool(const std::string& name) const { return IsMCPToolName(name); }
  // The failed result ExecuteForAgent would give before the call reaches a server; none when it
  // would reach one.
  std::optional<tools::ToolResult> PrecheckForAgent(const std::string& name,
                                                    const std::string& arguments);

 private:
  // One state of one server. Never changed once stored: a change stores a new record.
  struct Conn {
    std::string server_id;
    std::string name;
    std::string state;
    std::string last_error;
    std::string error_kind;
    std::optional<int> exit_code;
    std::string stderr_tail;
    // A stdio server's standard error and exit, from its start on.
    std::shared_ptr<mcp::ServerOutput> output;
    std::shared_ptr<mcp::Client> client;  // "connected" only
    mcp::ServerInfo info;
    std::vector<mcp::Tool> tools;
    int64_t updated_ms = 0;
    uint64_t attempt = 0;  // the connect that made it
    // The server's env and header values, masked in its errors (SecretValues) and in its
    // results, schemas and descriptions (ContentSecretValues).
    std::shared_ptr<const std::vector<std::string>> secrets;
    std::shared_ptr<const std::vector<std::string>> content_secrets;
    // Connected, and its client not ended: a call fails as soon as the server exits, while
    // the record says so only once the end handler has run.
    bool Usable() const;
  };
  // One connect of one server, which overlapping connects of it wait for.
  struct Attempt {
    uint64_t number = 0;
    base::Context ctx;        // cancelled when the attempt is replaced or dropped
    base::CancelFunc cancel;  // moved out by whoever cancels
    bool cancelled = false;   // under mu_
    bool done = false;        // under wait_mu_
    base::Status result;      // under wait_mu_
  };

  explicit Service(std::shared_ptr<storage::Holder> holder);

  // The stored list with secrets in clear. A list that still holds secrets in clear is saved
  // sealed on the way.
  base::Result<std::vector<ServerConfig>> LoadLocked(const base::Context& ctx) REQUIRES(store_mu_);
  base::Status SaveLocked(const base::Context& ctx, const std::vector<ServerConfig>& servers)
      REQUIRES(store_mu_);
  base::Result<ServerConfig> FindServer(const base::Context& ctx, const std::string& id);

  base::Status RunAttempt(const ServerConfig& server, const std::shared_ptr<Attempt>& attempt);
  base::Status WaitAttempt(const base::Context& ctx, const std::shared_ptr<Attempt>& attempt);
  // Stores `conn` and sends its status, unless its attempt was cancelled meanwhile.
  bool StoreCurrent(const std::shared_ptr<Attempt>& attempt,
                    const std::shared_ptr<const Conn>& conn) EXCLUDES(mu_, emit_mu_);
  // Removes the server's entry ("disconnected" sent when there was one), cancels its connect
  // unless that is `keep_attempt`, and closes its client.
  void Drop(const std::string& id, uint64_t keep_attempt = 0) EXCLUDES(mu_, emit_mu_);
  void OnTransportEnd(const std::string& id, uint64_t attempt, const base::Error& why)
      EXCLUDES(mu_, emit_mu_);
  void EmitLocked(const std::string& id, const StatusPayload& payload) REQUIRES(emit_mu_);
  // Takes the whole table, cancels the connects under way and closes every client, one after
  // another; how many clients it closed. Connects are refused from then on.
  size_t CloseEverything() EXCLUDES(mu_);
  static StatusPayload PayloadFor(const Conn& c);
  // The connected server of that name, if any.
  std::shared_ptr<const Conn> ConnectedNamed(std::string_view name) EXCLUDES(mu_);
  // The connected server that offers the agent's tool name `qualified`, with its own name for
  // the tool in `tool`; null when none offers it.
  std::shared_ptr<const Conn> OfferedTool(std::string_view qualified, std::string* tool)
      EXCLUDES(mu_);
  // Why a call cannot go to a server (a name no server offers, a server not connected,
  // arguments that are not JSON); else none, with the connection, the tool's own name there and
  // the arguments to send.
  std::optional<CallResult> Route(const std::string& name, const std::string& arguments,
                                  std::shared_ptr<const Conn>* conn, std::string* tool,
                                  std::string_view* args) EXCLUDES(mu_);
  CallResult CallInternal(const base::Context& ctx, const std::string& name,
                          const std::string& arguments);

  const std::shared_ptr<storage::Holder> holder_;
  const std::shared_ptr<SecretSealer> sealer_;
  const logx::Logger log_;

  // Serialises load-change-save, so two changes never undo each other.
  base::Mutex store_mu_;

  // Held while an entry changes and its status goes out, so events leave in the table's order.
  base::Mutex emit_mu_ ACQUIRED_BEFORE(mu_);
  base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Conn>> conns_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ GUARDED_BY(mu_);
  uint64_t next_attempt_ GUARDED_BY(mu_) = 0;
  bool shut_ GUARDED_BY(mu_) = false;

  base::Mutex wait_mu_;
  base::CondVar wait_cv_;

  base::SharedMutex app_mu_;
  App* app_ GUARDED_BY(app_mu_) = nullptr;
};

}  // namespace fenwyr::mcpsvc
